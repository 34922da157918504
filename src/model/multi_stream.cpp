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
  m_pHeapPos = nullptr;
  m_nHeap = 0;
  int n = 0;
  for (long i = 0; i < m_pTracks.GetCount(); ++i) n += m_pTracks.GetAt(i)->GetStreamCount();
  if (n == 0) return 1;
  // One block: the references, then the heap and each reference's place in it.
  std::size_t bytes = static_cast<std::size_t>(n) * (sizeof(StreamRef) + sizeof(HeapEntry) + sizeof(int));
  StreamRef* refs = static_cast<StreamRef*>(sysmem::Alloc(bytes));
  if (!refs) return 0;
  m_pStreamRefs = refs;
  m_nStreamRefs = n;
  m_pHeap = reinterpret_cast<HeapEntry*>(refs + n);
  m_pHeapPos = reinterpret_cast<int*>(m_pHeap + n);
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
  HeapEntry e = m_pHeap[i];
  while (i > 0) {
    int parent = (i - 1) / 2;
    if (!HeapLess(e, m_pHeap[parent])) break;
    HeapPlace(i, m_pHeap[parent]);
    i = parent;
  }
  HeapPlace(i, e);
}

void CMultiStream::HeapSiftDown(int i) {
  HeapEntry e = m_pHeap[i];
  for (;;) {
    int child = 2 * i + 1;
    if (child >= m_nHeap) break;
    if (child + 1 < m_nHeap && HeapLess(m_pHeap[child + 1], m_pHeap[child])) ++child;
    if (!HeapLess(m_pHeap[child], e)) break;
    HeapPlace(i, m_pHeap[child]);
    i = child;
  }
  HeapPlace(i, e);
}

void CMultiStream::HeapBuild() {
  m_nHeap = 0;
  for (int r = 0; r < m_nStreamRefs; ++r) {
    const StreamRef& ref = m_pStreamRefs[r];
    m_pHeapPos[r] = -1;
    if (ref.m_ixNext < ref.m_pStream->GetCount()) {
      HeapPlace(m_nHeap++, HeapEntry{ref.m_pStream->GetAt(ref.m_ixNext).GetTime(), r});
    }
  }
  for (int i = m_nHeap / 2 - 1; i >= 0; --i) HeapSiftDown(i);
}

void CMultiStream::HeapUpdate(int r) {
  const StreamRef& ref = m_pStreamRefs[r];
  int at = m_pHeapPos[r];
  if (ref.m_ixNext >= ref.m_pStream->GetCount()) {  // no next event: leaves the heap
    if (at < 0) return;
    m_pHeapPos[r] = -1;
    int last = --m_nHeap;
    if (at == last) return;
    HeapPlace(at, m_pHeap[last]);
    HeapSiftDown(at);
    HeapSiftUp(at);
    return;
  }
  HeapEntry e{ref.m_pStream->GetAt(ref.m_ixNext).GetTime(), r};
  if (at < 0) {
    at = m_nHeap++;
    HeapPlace(at, e);
    HeapSiftUp(at);
    return;
  }
  HeapPlace(at, e);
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
  m_ixCurRef = m_nHeap > 0 ? m_pHeap[0].m_ref : -1;
  if (m_ixCurRef < 0) m_ixPos = m_nEvents;
  return m_ixPos;
}

int CMultiStream::Advance() {
  if (m_ixPos >= m_nEvents || m_ixCurRef < 0) return 0;
  StreamRef& cur = m_pStreamRefs[m_ixCurRef];
  if (cur.m_ixNext < cur.m_pStream->GetCount()) ++cur.m_ixNext;
  ++m_ixPos;
  HeapUpdate(m_ixCurRef);
  m_ixCurRef = (m_ixPos < m_nEvents && m_nHeap > 0) ? m_pHeap[0].m_ref : -1;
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
