#include "model/multi_stream.h"

#include "model/event.h"
#include "model/stream.h"
#include "model/track.h"
#include "platform/system/memory.h"

namespace {
constexpr long kNoTime = 0x7FFFFFFF;
}  // namespace

CMultiStream::~CMultiStream() { sysmem::Free(m_pStreamRefs); }

int CMultiStream::RebuildStreamRefs() {
  sysmem::Free(m_pStreamRefs);
  m_pStreamRefs = nullptr;
  m_nStreamRefs = 0;
  m_nEvents = 0;
  m_ixPos = 0;
  m_ixCurRef = -1;
  m_pHeap = nullptr;
  m_nHeap = 0;
  int n = 0;
  for (long i = 0; i < m_pTracks.GetCount(); ++i) n += m_pTracks.GetAt(i)->GetStreamCount();
  if (n == 0) return 1;
  // One block: the references, then the heap.
  std::size_t bytes = static_cast<std::size_t>(n) * (sizeof(StreamRef) + sizeof(HeapKey));
  StreamRef* refs = static_cast<StreamRef*>(sysmem::Alloc(bytes));
  if (!refs) return 0;
  m_pStreamRefs = refs;
  m_nStreamRefs = n;
  m_pHeap = reinterpret_cast<HeapKey*>(refs + n);
  m_nHeap = 0;
  int r = 0;
  for (long i = 0; i < m_pTracks.GetCount(); ++i) {
    const CTrack* t = m_pTracks.GetAt(i);
    for (int s = 0; s < t->GetStreamCount(); ++s, ++r) {
      refs[r].m_pStream = t->GetStream(s);
      refs[r].m_ixNext = 0;
      m_nEvents += refs[r].m_pStream->GetCount();
    }
  }
  return 1;
}

int CMultiStream::Rebuild(long t) {
  RebuildStreamRefs();
  return SeekToTime(t);
}

void CMultiStream::HeapSiftUp(int i) {
  HeapKey* heap = m_pHeap;
  const HeapKey e = heap[i];
  while (i > 0) {
    int parent = (i - 1) / 2;
    if (heap[parent] <= e) break;
    heap[i] = heap[parent];
    i = parent;
  }
  heap[i] = e;
}

void CMultiStream::HeapSiftDown(int i) {
  HeapKey* heap = m_pHeap;
  const int n = m_nHeap;
  const HeapKey e = heap[i];
  for (;;) {
    int child = 2 * i + 1;
    if (child >= n) break;
    if (child + 1 < n && heap[child + 1] < heap[child]) ++child;
    if (heap[child] >= e) break;
    heap[i] = heap[child];
    i = child;
  }
  heap[i] = e;
}

void CMultiStream::HeapBuild() {
  m_nHeap = 0;
  for (int r = 0; r < m_nStreamRefs; ++r) {
    const StreamRef& ref = m_pStreamRefs[r];
    if (ref.m_ixNext < ref.m_pStream->GetCount())
      m_pHeap[m_nHeap++] = MakeHeapKey(ref.m_pStream->GetAt(ref.m_ixNext).GetTime(), r);
  }
  for (int i = m_nHeap / 2 - 1; i >= 0; --i) HeapSiftDown(i);
}

void CMultiStream::HeapUpdate(int r) {
  const StreamRef& ref = m_pStreamRefs[r];
  // Its place: on top after a step forward, else found by a scan (a step back scans anyway).
  int at = m_nHeap > 0 && HeapRef(m_pHeap[0]) == r ? 0 : -1;
  for (int i = 1; at < 0 && i < m_nHeap; ++i)
    if (HeapRef(m_pHeap[i]) == r) at = i;
  if (ref.m_ixNext >= ref.m_pStream->GetCount()) {  // no next event: leaves the heap
    if (at < 0) return;
    int last = --m_nHeap;
    if (at == last) return;
    m_pHeap[at] = m_pHeap[last];
    HeapSiftDown(at);
    HeapSiftUp(at);
    return;
  }
  if (at < 0) at = m_nHeap++;
  m_pHeap[at] = MakeHeapKey(ref.m_pStream->GetAt(ref.m_ixNext).GetTime(), r);
  HeapSiftDown(at);
  HeapSiftUp(at);
}

int CMultiStream::SeekToTime(long t) {
  m_ixPos = 0;
  for (int r = 0; r < m_nStreamRefs; ++r) {
    StreamRef& ref = m_pStreamRefs[r];
    ref.m_ixNext = ref.m_pStream->IndexForTimeGE(t);
    m_ixPos += ref.m_ixNext;
  }
  HeapBuild();
  m_ixCurRef = m_nHeap > 0 ? HeapRef(m_pHeap[0]) : -1;
  if (m_ixCurRef < 0) m_ixPos = m_nEvents;
  return m_ixPos;
}

int CMultiStream::Advance() {
  if (m_ixPos >= m_nEvents || m_ixCurRef < 0) return 0;
  StreamRef& cur = m_pStreamRefs[m_ixCurRef];
  if (cur.m_ixNext < cur.m_pStream->GetCount()) ++cur.m_ixNext;
  ++m_ixPos;
  HeapUpdate(m_ixCurRef);
  m_ixCurRef = (m_ixPos < m_nEvents && m_nHeap > 0) ? HeapRef(m_pHeap[0]) : -1;
  return 1;
}

int CMultiStream::Backup() {
  if (m_ixPos <= 0) return 0;
  // From the first reference to the last, taking ties: the highest-numbered wins, which undoes
  // the tie rule of Advance.
  long best = 0;
  int candidate = -1;
  for (int r = 0; r < m_nStreamRefs; ++r) {
    const StreamRef& ref = m_pStreamRefs[r];
    if (ref.m_ixNext <= 0) continue;
    long tm = ref.m_pStream->GetAt(ref.m_ixNext - 1).GetTime();
    if (tm >= best) {
      best = tm;
      candidate = r;
    }
  }
  if (candidate < 0) return 0;
  --m_ixPos;
  --m_pStreamRefs[candidate].m_ixNext;
  HeapUpdate(candidate);
  m_ixCurRef = candidate;
  return 1;
}

int CMultiStream::Seek(int mode, int count) {
  switch (mode) {
    case SeekAbsolute:
      if (count == m_ixPos) break;
      if (count == 0) {
        SeekToTime(0);
        break;
      }
      return Seek(SeekRelative, count - m_ixPos);
    case SeekRelative:
      for (; count < 0 && Backup(); ++count) {
      }
      for (; count > 0 && Advance(); --count) {
      }
      break;
    case SeekFromEnd:
      SeekToTime(kNoTime);
      for (; count > 0 && Backup(); --count) {
      }
      break;
    default: break;
  }
  return m_ixPos;
}

int CMultiStream::GetAtCurPos(CStream** stream, int* index) const {
  if (m_ixPos >= m_nEvents || m_ixCurRef < 0) return 0;
  const StreamRef& ref = m_pStreamRefs[m_ixCurRef];
  if (stream) *stream = ref.m_pStream;
  if (index) *index = ref.m_ixNext;
  return 1;
}

int CMultiStream::IndexForTimeGE(long t) { return SeekToTime(t); }

void CMultiStream::GetAt(int i, CStream** stream, int* index) {
  Seek(SeekAbsolute, i);
  GetAtCurPos(stream, index);
}

const CEvent& CMultiStream::GetAt(int i) {
  static const CEvent kNone;
  CStream* s = nullptr;
  int ix = 0;
  if (i < 0 || i >= m_nEvents) return kNone;
  Seek(SeekAbsolute, i);
  if (!GetAtCurPos(&s, &ix)) return kNone;
  return s->GetAt(ix);
}

int CMultiStream::IndexForEvent(const CStream* stream, int index) {
  if (!stream || index < 0 || index >= stream->GetCount()) return SeekToTime(kNoTime);
  SeekToTime(stream->GetAt(index).GetTime());
  CStream* s = nullptr;
  int ix = 0;
  while (GetAtCurPos(&s, &ix)) {
    if (s == stream && ix == index) break;
    if (!Advance()) break;
  }
  return m_ixPos;
}
