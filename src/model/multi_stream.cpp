/*
 * Merges the events of all the tracks' streams into one time-ordered sequence with a single
 * cursor. Each stream reference keeps the index of its next event, the cursor's position is the
 * sum of those indexes, and a heap with one key per stream picks the stream to step in. The heap
 * serves one direction at a time, so Advance and Backup rebuild it when the walk turns round. The
 * references must be rebuilt, and then a seek done, before the cursor can be used.
 */
#include "model/multi_stream.h"

#include "model/event.h"
#include "model/stream.h"
#include "model/track.h"
#include "platform/system/memory.h"

namespace {
// Later than any event, as event times have 24 bits; seeking to it puts every stream at its end.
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
  m_heapHolds = HeapHolds::Nothing;
  int n = 0;
  for (long i = 0; i < m_pTracks.GetCount(); ++i) n += m_pTracks.GetAt(i)->GetStreamCount();
  if (n == 0) return 1;
  // One block: the references, then the heap.
  std::size_t bytes = static_cast<std::size_t>(n) * (sizeof(StreamRef) + sizeof(HeapKey));
  StreamRef* refs = static_cast<StreamRef*>(sysmem::Alloc(bytes));
  if (!refs) return 0;
  m_pStreamRefs = refs;
  m_nStreamRefs = n;
  // Room for n keys is enough, since a stream has at most one key in the heap. The heap shares the
  // references' block and is never freed by itself.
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

// Depends on m_heapHolds, which must be set first: with m_ixNext at 3, the key is that of event 3
// going forward and of event 2 going backward. False means the stream has no event left that way.
bool CMultiStream::HeapKeyOf(int r, HeapKey* key) const {
  const StreamRef& ref = m_pStreamRefs[r];
  const int i = m_heapHolds == HeapHolds::PreviousEvents ? ref.m_ixNext - 1 : ref.m_ixNext;
  if (i < 0 || i >= ref.m_pStream->GetCount()) return false;
  *key = MakeHeapKey(ref.m_pStream->GetAt(i).GetTime(), r);
  return true;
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

void CMultiStream::HeapBuild(HeapHolds holds) {
  m_heapHolds = holds;
  m_nHeap = 0;
  for (int r = 0; r < m_nStreamRefs; ++r)
    if (HeapKeyOf(r, &m_pHeap[m_nHeap])) ++m_nHeap;
  // Starts at the last parent, as leaves are heaps already: with 5 keys, index 1 and then 0.
  for (int i = m_nHeap / 2 - 1; i >= 0; --i) HeapSiftDown(i);
}

// r must be the reference on top, with its m_ixNext already moved by the caller.
void CMultiStream::HeapReplaceTop(int r) {
  if (!HeapKeyOf(r, &m_pHeap[0])) {  // no event that way: leaves the heap
    if (--m_nHeap == 0) return;
    m_pHeap[0] = m_pHeap[m_nHeap];
  }
  HeapSiftDown(0);
}

// For streams with times 0, 10, 20 and 10, 30, seeking to 10 gives indexes 1 and 0, so position 1.
int CMultiStream::SeekToTime(long t) {
  m_ixPos = 0;
  for (int r = 0; r < m_nStreamRefs; ++r) {
    StreamRef& ref = m_pStreamRefs[r];
    ref.m_ixNext = ref.m_pStream->IndexForTimeGE(t);
    m_ixPos += ref.m_ixNext;
  }
  HeapBuild(HeapHolds::NextEvents);
  m_ixCurRef = m_nHeap > 0 ? HeapTopRef() : -1;
  if (m_ixCurRef < 0) m_ixPos = m_nEvents;
  return m_ixPos;
}

int CMultiStream::Advance() {
  if (m_ixPos >= m_nEvents || m_ixCurRef < 0) return 0;
  StreamRef& cur = m_pStreamRefs[m_ixCurRef];
  if (cur.m_ixNext < cur.m_pStream->GetCount()) ++cur.m_ixNext;
  ++m_ixPos;
  // Walking forward the cursor's reference is on top; else the heap is built for this way.
  if (m_heapHolds == HeapHolds::NextEvents)
    HeapReplaceTop(m_ixCurRef);
  else
    HeapBuild(HeapHolds::NextEvents);
  // Stepping past the last event still returns 1, but leaves no current reference; the next call
  // returns 0.
  m_ixCurRef = (m_ixPos < m_nEvents && m_nHeap > 0) ? HeapTopRef() : -1;
  return 1;
}

int CMultiStream::Backup() {
  if (m_ixPos <= 0) return 0;
  if (m_heapHolds != HeapHolds::PreviousEvents) HeapBuild(HeapHolds::PreviousEvents);
  if (m_nHeap == 0) return 0;
  // The latest previous event, the highest reference among equal times: undoes Advance's tie rule.
  const int r = HeapTopRef();
  --m_ixPos;
  // The index now names the event stepped onto, which is what GetAtCurPos reports.
  --m_pStreamRefs[r].m_ixNext;
  HeapReplaceTop(r);
  m_ixCurRef = r;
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
    // A count of 1 lands on the last event, 0 stays past it.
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
  int own = -1;
  if (stream && index >= 0 && index < stream->GetCount())
    for (int r = 0; r < m_nStreamRefs && own < 0; ++r)
      if (m_pStreamRefs[r].m_pStream == stream) own = r;
  if (own < 0) return SeekToTime(kNoTime);
  // Before the event come earlier references' events at or before its time, later references'
  // events before its time and its own stream's events before it. The cursor stops on it.
  const long t = stream->GetAt(index).GetTime();
  m_ixPos = 0;
  for (int r = 0; r < m_nStreamRefs; ++r) {
    StreamRef& ref = m_pStreamRefs[r];
    ref.m_ixNext = r < own   ? ref.m_pStream->IndexForTimeGT(t)
                   : r > own ? ref.m_pStream->IndexForTimeGE(t)
                             : index;
    m_ixPos += ref.m_ixNext;
  }
  // The indexes moved without the heap, so its keys are stale; this makes the next Advance or
  // Backup rebuild it.
  m_heapHolds = HeapHolds::Nothing;
  m_ixCurRef = own;
  return m_ixPos;
}
