#include "model/stream.h"

#include <cstring>
#include <new>
#include <utility>

#include "model/audio_event_sink.h"
#include "model/seq.h"
#include "model/track.h"
#include "platform/system/interrupt_mask.h"
#include "platform/zavirev/util.h"

namespace {

void ZeroRecords(CEvent* p, int n) {
  if (n > 0) std::memset(static_cast<void*>(p), 0, static_cast<std::size_t>(n) * sizeof(CEvent));
}

void MoveRecords(CEvent* dst, const CEvent* src, int n) {
  if (n > 0)
    HMemMove(static_cast<void*>(dst), static_cast<const void*>(src),
             static_cast<DWORD>(n * sizeof(CEvent)));
}

// A copy whose source had a payload but which did not get one ran out of memory.
bool PayloadLost(const CEvent& src, const CEvent& copy) {
  return src.GetPayload() != nullptr && copy.GetPayload() == nullptr;
}

// A temporary copy of events, for operations whose source is the stream being changed.
class CEventSnapshot {
 public:
  ~CEventSnapshot() {
    for (int i = 0; i < m_n; ++i) m_p[i].~CEvent();
    sysmem::Free(m_p);
  }
  int Take(const CEvent* events, int n) {
    m_p = static_cast<CEvent*>(sysmem::Alloc(static_cast<std::size_t>(n) * sizeof(CEvent)));
    if (!m_p) return 0;
    for (int i = 0; i < n; ++i) {
      m_p[i] = events[i];  // a zero-filled record is an event of kind None
      ++m_n;
      if (PayloadLost(events[i], m_p[i])) return 0;
    }
    return 1;
  }
  const CEvent* Events() const { return m_p; }

 private:
  CEvent* m_p = nullptr;
  int m_n = 0;
};
}  // namespace

// Creation and destruction -----------------------------------------------------------------------

CStream* CStream::Create(CTrack* track, int initialSize, EAUTOSHRINK autoShrink,
                         ERECORDSTREAM recordStream) {
  if (sysmem::ShouldFail()) return nullptr;
  CStream* s = new (std::nothrow) CStream;
  if (!s) return nullptr;
  s->m_eRecordStream = recordStream;
  if (recordStream == TrackStream && track && !track->m_streams.Add(s)) {
    delete s;
    return nullptr;
  }
  s->m_pTrack = track;
  s->m_eAutoShrink = autoShrink;
  int alloc = kGrain;
  if (initialSize > kGrain) {
    alloc = initialSize >= kMaxAlloc ? kMaxAlloc : ((initialSize + kGrain - 1) / kGrain) * kGrain;
  }
  if (!s->Reallocate(alloc)) {
    Destroy(s);
    return nullptr;
  }
  return s;
}

CStream* CStream::CreateScratch(CTrack* track, int initialSize) {
  if (sysmem::ShouldFail()) return nullptr;
  CStream* s = new (std::nothrow) CStream;
  if (!s) return nullptr;
  s->m_bScratch = 1;
  s->m_eRecordStream = TakeStream;
  s->m_pTrack = track;
  int alloc = kGrain;
  if (initialSize > kGrain) {
    if (initialSize > kMaxScratchEvents) initialSize = kMaxScratchEvents;
    alloc = ((initialSize + kGrain - 1) / kGrain) * kGrain;
  }
  if (!s->Reallocate(alloc)) {
    Destroy(s);
    return nullptr;
  }
  return s;
}

void CStream::Destroy(CStream* stream) {
  if (!stream) return;
  stream->m_bNotifyingSinks = 1;
  for (long i = 0; i < stream->m_sinks.GetCount(); ++i)
    stream->m_sinks.GetAt(i)->OnStreamDestroy(stream);
  stream->m_bNotifyingSinks = 0;
  if (stream->m_eRecordStream == TrackStream && stream->m_pTrack)
    stream->m_pTrack->m_streams.Remove(stream);
  stream->RemoveAll();
  while (stream->m_block.LockCount() > 0) stream->m_block.PageUnlock();
  stream->m_block.Release();
  delete stream;
}

CStream* CStream::CreateClone(CTrack* track, ECLONEEVENTS cloneEvents,
                              ECLONEPROPS cloneProps) const {
  if (cloneProps != WithProps || m_eRecordStream != TrackStream || m_eAutoShrink != AutoShrink)
    return nullptr;
  bool withEvents = cloneEvents == WithEvents;
  CStream* c = Create(track, withEvents ? m_nAlloc : kGrain, m_eAutoShrink, m_eRecordStream);
  if (!c) return nullptr;
  c->m_bBeingRecorded = m_bBeingRecorded;
  if (!c->m_strName.SetText(m_strName.m_pchData)) {
    Destroy(c);
    return nullptr;
  }
  if (withEvents) {
    // The new storage is zero-filled: every slot already holds a None event.
    c->m_nCount = m_nCount;
    for (int i = 0; i < m_nCount; ++i) {
      c->SetAt(i, m_pEvents[i]);
      if (PayloadLost(m_pEvents[i], c->m_pEvents[i])) {
        Destroy(c);
        return nullptr;
      }
    }
    c->m_lStartTime = m_lStartTime;
    c->m_lEndTime = m_lEndTime;
    c->m_bEndTimeStale = m_bEndTimeStale;
    c->m_ixPlay = m_ixPlay;
  }
  return c;
}

// Parent, kind and exchange ----------------------------------------------------------------------

CAudioEventSink* CStream::GetAudioSink() const {
  if (!m_pTrack || !m_pTrack->m_pSeq) return nullptr;
  return m_pTrack->m_pSeq->m_pAudioSink;
}

void CStream::AnnounceWaveEvents(CAudioEventSink* sink, int added) const {
  if (!sink || m_nWaveEvents == 0) return;
  for (int i = 0; i < m_nCount; ++i) {
    if (m_pEvents[i].GetType() != CEvent::Wave) continue;
    if (added)
      sink->OnAudioEventAdded(*this, m_pEvents[i]);
    else
      sink->OnAudioEventRemoved(*this, m_pEvents[i]);
  }
}

void CStream::SwapWith(CStream* other) {
  // A scratch stream's events may be more than an ordinary stream holds.
  if (!other || other == this || other->m_bScratch != m_bScratch) return;
  CAudioEventSink* mine = GetAudioSink();
  CAudioEventSink* theirs = other->GetAudioSink();
  for (int i = 0; i < m_nCount; ++i) {
    if (m_pEvents[i].GetType() != CEvent::Wave) continue;
    if (mine) mine->OnAudioEventRemoved(*this, m_pEvents[i]);
    if (theirs) theirs->OnAudioEventAdded(*other, m_pEvents[i]);
  }
  for (int i = 0; i < other->m_nCount; ++i) {
    if (other->m_pEvents[i].GetType() != CEvent::Wave) continue;
    if (theirs) theirs->OnAudioEventRemoved(*other, other->m_pEvents[i]);
    if (mine) mine->OnAudioEventAdded(*this, other->m_pEvents[i]);
  }
  CCritSection mask;
  std::swap(m_eRecordStream, other->m_eRecordStream);
  std::swap(m_bBeingRecorded, other->m_bBeingRecorded);
  std::swap(m_nCount, other->m_nCount);
  std::swap(m_nAlloc, other->m_nAlloc);
  std::swap(m_eAutoShrink, other->m_eAutoShrink);
  std::swap(m_pEvents, other->m_pEvents);
  std::swap(m_nWaveEvents, other->m_nWaveEvents);
  std::swap(m_lStartTime, other->m_lStartTime);
  std::swap(m_lEndTime, other->m_lEndTime);
  std::swap(m_bEndTimeStale, other->m_bEndTimeStale);
  std::swap(m_ixPlay, other->m_ixPlay);
  std::swap(m_strName.m_pchData, other->m_strName.m_pchData);
  std::swap(m_bNotifyingSinks, other->m_bNotifyingSinks);
  std::swap(m_bNotifyingEventSinks, other->m_bNotifyingEventSinks);
  m_block.Swap(other->m_block);
}

int CStream::SetIsRecordStream(ERECORDSTREAM recordStream) {
  if (recordStream != TrackStream || m_eRecordStream == TrackStream) return 1;
  if (m_bScratch) return 0;
  if (m_pTrack && !m_pTrack->m_streams.Add(this)) return 0;
  m_eRecordStream = TrackStream;
  return 1;
}

int CStream::SetParentTrack(CTrack* track, int moveInArrays) {
  bool move = moveInArrays && m_eRecordStream == TrackStream;
  // Join the new array first: when that fails nothing has changed.
  if (move && track && !track->m_streams.Add(this)) return 0;
  AnnounceWaveEvents(GetAudioSink(), 0);
  if (move && m_pTrack) {
    long i;
    if (m_pTrack->m_streams.Find(this, &i)) m_pTrack->m_streams.RemoveAt(i);
  }
  m_pTrack = track;
  AnnounceWaveEvents(GetAudioSink(), 1);
  return 1;
}

// Times ------------------------------------------------------------------------------------------

void CStream::SetStartTime(long time, int shiftEvents) {
  if (time != m_lStartTime && shiftEvents) TimeShift(m_lStartTime, time - m_lStartTime);
  m_lStartTime = time;
  m_bEndTimeStale = 1;
}

long CStream::GetEndTime() const {
  if (m_bEndTimeStale) {
    const CSeq* seq = m_pTrack ? m_pTrack->m_pSeq : nullptr;
    long end = m_lStartTime;
    for (int i = 0; i < m_nCount; ++i) {
      long t = m_pEvents[i].GetTime() + m_pEvents[i].GetTickDuration(seq);
      if (t > end) end = t;
    }
    m_lEndTime = end;
    m_bEndTimeStale = 0;
  }
  return m_lEndTime;
}

// Storage ----------------------------------------------------------------------------------------

int CStream::Reallocate(int alloc) {
  std::size_t bytes = static_cast<std::size_t>(alloc) * sizeof(CEvent);
  if (m_block.LockCount() == 0) {
    // Nothing reads an unlocked stream at interrupt time: resize in place where possible.
    // The slots beyond the count hold no event, so what a shrink cuts off needs no destroying;
    // a scratch stream's room is not zero-filled (see the header).
    if (!(m_bScratch ? m_block.ResizeUninitialized(bytes) : m_block.Resize(bytes))) return 0;
    m_pEvents = static_cast<CEvent*>(m_block.Data());
    m_nAlloc = alloc;
    return 1;
  }
  CMemBlock block;
  if (!block.Resize(bytes)) return 0;
  CEvent* p = static_cast<CEvent*>(block.Data());
  int keep = m_nCount < alloc ? m_nCount : alloc;
  if (m_pEvents && keep > 0)
    std::memcpy(static_cast<void*>(p), static_cast<const void*>(m_pEvents),
                static_cast<std::size_t>(keep) * sizeof(CEvent));
  // The page locks belong to the stream's storage, whichever block holds it.
  for (int i = m_block.LockCount(); i > 0; --i) block.PageLock();
  {
    CCritSection mask;
    m_block.Swap(block);
    m_pEvents = p;
    m_nAlloc = alloc;
  }
  return 1;  // the old block is freed with `block`
}

int CStream::CapacityFor(int n) const {
  int alloc = (n / kGrain + 1) * kGrain;
  if (!m_bScratch) return alloc;
  if (alloc > m_nAlloc) {
    // Grow by half: a long run of insertions then copies each record only a few times.
    long long grown = (static_cast<long long>(m_nAlloc) * 3 / 2 + kGrain - 1) / kGrain * kGrain;
    if (grown > alloc && grown + kGrain < Limit()) alloc = static_cast<int>(grown);
  } else if (alloc > m_nAlloc / 4 || n >= m_nCount) {
    alloc = m_nAlloc;  // room enough, or not fewer events than before: keep it
  }
  return alloc;
}

int CStream::Resize(int n) {
  if (n < 0 || n + kGrain >= Limit()) return 0;
  int alloc = CapacityFor(n);
  if (alloc != m_nAlloc && !(alloc < m_nAlloc && m_eAutoShrink == NoAutoShrink)) {
    if (!Reallocate(alloc)) return 0;
  }
  m_nCount = n;
  return 1;
}

void CStream::SetAutoShrink(EAUTOSHRINK mode) {
  m_eAutoShrink = mode;
  if (mode == AutoShrink) Resize(m_nCount);
}

// Editing ----------------------------------------------------------------------------------------

void CStream::SetAt(int i, const CEvent& event) {
  if (i < 0 || i >= m_nCount) return;
  CAudioEventSink* sink = GetAudioSink();
  CEvent& slot = m_pEvents[i];
  if (slot.GetType() == CEvent::Wave) {
    --m_nWaveEvents;
    if (sink) sink->OnAudioEventRemoved(*this, slot);
  }
  slot = event;
  if (slot.GetType() == CEvent::Wave) {
    ++m_nWaveEvents;
    if (sink) sink->OnAudioEventAdded(*this, slot);
  }
  if (i == 0) SetStartTime(m_pEvents[0].GetTime(), 0);
  m_bEndTimeStale = 1;
}

void CStream::RetimeAtAny(int i, long time, long duration) {
  if (i < 0 || i >= m_nCount) return;
  CEvent& slot = m_pEvents[i];
  // Only audio events concern the bridge.
  CAudioEventSink* sink = slot.GetType() == CEvent::Wave ? GetAudioSink() : nullptr;
  if (sink) sink->OnAudioEventRemoved(*this, slot);
  slot.SetTime(time);
  if (duration >= 0) slot.SetDuration(static_cast<WORD>(duration));
  if (sink) sink->OnAudioEventAdded(*this, slot);
  if (i == 0) SetStartTime(m_pEvents[0].GetTime(), 0);
  m_bEndTimeStale = 1;
}

int CStream::InsertAtAny(int index, const CEvent& event, int n) {
  if (n < 0 || index < 0 || index > m_nCount) return 0;
  if (n == 0) return 1;
  if (static_cast<long long>(m_nCount) + n >= Limit()) return 0;
  // The event may be one of this stream's own records, which the growth below may move.
  CEvent local;
  const CEvent* src = &event;
  if (src >= m_pEvents && src < m_pEvents + m_nAlloc) {
    local = event;
    if (PayloadLost(event, local)) return 0;
    src = &local;
  }
  int old = m_nCount;
  if (!Resize(old + n)) return 0;
  MoveRecords(m_pEvents + index + n, m_pEvents + index, old - index);
  for (int i = index; i < index + n; ++i) {
    // The slot holds the bytes of a record moved up (or none): construct over them.
    new (m_pEvents + i) CEvent(*src);
    if (PayloadLost(*src, m_pEvents[i])) {
      // Out of memory for a payload: take the copies back out.
      for (int j = index; j <= i; ++j) m_pEvents[j].~CEvent();
      MoveRecords(m_pEvents + index, m_pEvents + index + n, old - index);
      ZeroRecords(m_pEvents + old, n);
      if (!Resize(old)) m_nCount = old;
      return 0;
    }
  }
  if (src->GetType() == CEvent::Wave) {
    CAudioEventSink* sink = GetAudioSink();
    for (int i = index; i < index + n; ++i) {
      ++m_nWaveEvents;
      if (sink) sink->OnAudioEventAdded(*this, m_pEvents[i]);
    }
  }
  if (index == 0) SetStartTime(m_pEvents[0].GetTime(), 0);
  m_bEndTimeStale = 1;
  NotifyInserted(index, n);
  return 1;
}

int CStream::InsertEachAt(int index, const CEvent* events, int n) {
  long startTime = m_lStartTime;
  for (int k = 0; k < n; ++k) {
    if (!InsertAt(index + k, events[k], 1)) {
      if (k > 0) RemoveAt(index, k);
      m_lStartTime = startTime;
      return 0;
    }
  }
  return 1;
}

int CStream::InsertAt(int index, const CStream& stream, int) {
  if (index < 0 || index > m_nCount) return 0;
  int n = stream.m_nCount;
  if (n > 0) {
    if (static_cast<long long>(m_nCount) + n >= Limit()) return 0;
    CEventSnapshot snapshot;
    const CEvent* events = stream.m_pEvents;
    if (&stream == this) {
      if (!snapshot.Take(m_pEvents, n)) return 0;
      events = snapshot.Events();
    }
    if (!InsertEachAt(index, events, n)) return 0;
  }
  m_bEndTimeStale = 1;
  return 1;
}

int CStream::Append(const CEvent& event) {
  if (m_nCount >= m_nAlloc || (!m_bScratch && m_nCount >= kMaxEvents)) return 0;
  CEvent* slot = m_pEvents + m_nCount;
  ZeroRecords(slot, 1);
  *slot = event;
  ++m_nCount;
  m_bEndTimeStale = 1;
  return 1;
}

void CStream::RemoveAt(int index, int n) {
  if (index < 0 || index >= m_nCount || n <= 0) return;
  if (n > m_nCount - index) n = m_nCount - index;
  CAudioEventSink* sink = GetAudioSink();
  for (int i = index; i < index + n; ++i) {
    if (m_pEvents[i].GetType() == CEvent::Wave) {
      --m_nWaveEvents;
      if (sink) sink->OnAudioEventRemoved(*this, m_pEvents[i]);
    }
    m_pEvents[i].~CEvent();
  }
  const int old = m_nCount;
  const int count = old - n;
  MoveRecords(m_pEvents + index, m_pEvents + index + n, old - index - n);
  // The slots from count on must hold zero bytes again; those that a shrink gives back are
  // not cleared first (a failed shrink keeps the larger storage, all of it cleared).
  if (Resize(count)) {
    ZeroRecords(m_pEvents + count, (old < m_nAlloc ? old : m_nAlloc) - count);
  } else {
    m_nCount = count;
    ZeroRecords(m_pEvents + count, n);
  }
  if (index == 0 && m_nCount > 0) SetStartTime(m_pEvents[0].GetTime(), 0);
  m_bEndTimeStale = 1;
  NotifyRemoved(index, n);
}

void CStream::RemoveAll() {
  if (m_nCount) RemoveAt(0, m_nCount);
  m_bEndTimeStale = 1;
}

int CStream::MergeFrom(const CStream& source, int count, long offset) {
  if (count > source.m_nCount) count = source.m_nCount;
  if (count > 0) {
    if (static_cast<long long>(m_nCount) + count >= Limit()) return 0;
    if (&source != this) {
      int merged = MergeSorted(source.m_pEvents, count, offset);
      if (merged >= 0) return merged;
    }
    CEventSnapshot snapshot;
    const CEvent* events = source.m_pEvents;
    if (&source == this) {
      if (!snapshot.Take(m_pEvents, count)) return 0;
      events = snapshot.Events();
    }
    // Where each event went, to take them back out in reverse order on failure.
    int* where = static_cast<int*>(sysmem::Alloc(static_cast<std::size_t>(count) * sizeof(int)));
    if (!where) return 0;
    long startTime = m_lStartTime;
    for (int k = 0; k < count; ++k) {
      CEvent e(events[k]);
      if (offset) e.SetTime(e.GetTime() + offset);
      int ix = IndexForTimeGT(e.GetTime());
      if (PayloadLost(events[k], e) || !InsertAt(ix, e, 1)) {
        for (int j = k - 1; j >= 0; --j) RemoveAt(where[j], 1);
        m_lStartTime = startTime;
        sysmem::Free(where);
        return 0;
      }
      where[k] = ix;
    }
    sysmem::Free(where);
  }
  m_bEndTimeStale = 1;
  return 1;
}

int CStream::MergeSorted(const CEvent* events, int count, long offset) {
  // Inserting one by one tells each insertion to the events observers as it happens; a merge in
  // one pass can only stand in for that when nobody listens.
  if (m_eventSinks.GetCount() > 0) return -1;
  // A source time as the event record keeps it (24 bits).
  auto timeOf = [events, offset](int k) {
    return static_cast<long>((static_cast<DWORD>(events[k].GetTime() + offset) << 8) >> 8);
  };
  for (int i = 1; i < m_nCount; ++i)
    if (m_pEvents[i].GetTime() < m_pEvents[i - 1].GetTime()) return -1;
  for (int k = 1; k < count; ++k)
    if (timeOf(k) < timeOf(k - 1)) return -1;

  const int total = m_nCount + count;
  if (total + kGrain >= Limit()) return 0;
  const int alloc = CapacityFor(total);
  CMemBlock block;
  if (!block.Resize(static_cast<std::size_t>(alloc) * sizeof(CEvent))) return 0;
  CEvent* p = static_cast<CEvent*>(block.Data());
  const CEvent* old = m_pEvents;
  const int oldCount = m_nCount;
  // Whether output slot `out` takes the next source event (k) or this stream's next record (i):
  // a source event goes after the records of equal time.
  auto fromSource = [&](int i, int k) {
    return k < count && (i == oldCount || timeOf(k) < old[i].GetTime());
  };

  // This stream's records move bytewise (the old block is then freed without destroying them);
  // the source's events are copied into the zero-filled slots.
  int wave = 0;
  for (int out = 0, i = 0, k = 0; out < total; ++out) {
    if (!fromSource(i, k)) {
      std::memcpy(static_cast<void*>(p + out), static_cast<const void*>(old + i), sizeof(CEvent));
      ++i;
      continue;
    }
    p[out] = events[k];
    if (PayloadLost(events[k], p[out])) {
      // Out of memory for a payload: the copies made so far go; the records of this stream
      // were only copied and stay where they are.
      for (int o = 0, i2 = 0, k2 = 0; o <= out; ++o) {
        if (fromSource(i2, k2)) {
          p[o].~CEvent();
          ++k2;
        } else {
          ++i2;
        }
      }
      return 0;
    }
    if (offset) p[out].SetTime(events[k].GetTime() + offset);
    if (p[out].GetType() == CEvent::Wave) ++wave;
    ++k;
  }
  for (int l = m_block.LockCount(); l > 0; --l) block.PageLock();
  {
    CCritSection mask;
    m_block.Swap(block);
    m_pEvents = p;
    m_nAlloc = alloc;
    m_nCount = total;
  }
  // `block` now holds the old records' bytes until it is freed on return.
  if (wave > 0) {
    CAudioEventSink* sink = GetAudioSink();
    for (int out = 0, i = 0, k = 0; out < total; ++out) {
      if (!fromSource(i, k)) {
        ++i;
        continue;
      }
      ++k;
      if (m_pEvents[out].GetType() != CEvent::Wave) continue;
      ++m_nWaveEvents;
      if (sink) sink->OnAudioEventAdded(*this, m_pEvents[out]);
    }
  }
  // Inserting at index 0 makes the inserted event's time the start time.
  if (count > 0 && fromSource(0, 0)) SetStartTime(m_pEvents[0].GetTime(), 0);
  m_bEndTimeStale = 1;
  return 1;
}

int CStream::MoveEventsTo(int index, int n, CStream& dest) {
  if (&dest == this || index < 0 || n < 0 || index > m_nCount - n) return 0;
  if (n == 0) return 1;
  if (static_cast<long long>(dest.m_nCount) + n >= dest.Limit()) return 0;
  const int at = dest.m_nCount;
  if (!dest.Resize(at + n)) return 0;
  std::memcpy(static_cast<void*>(dest.m_pEvents + at), static_cast<const void*>(m_pEvents + index),
              static_cast<std::size_t>(n) * sizeof(CEvent));
  // The records now live in dest: close the gap here without destroying them.
  MoveRecords(m_pEvents + index, m_pEvents + index + n, m_nCount - index - n);
  const int count = m_nCount - n;
  ZeroRecords(m_pEvents + count, n);
  // A failed shrink keeps the larger storage.
  if (!Resize(count)) m_nCount = count;
  CAudioEventSink* from = GetAudioSink();
  CAudioEventSink* to = dest.GetAudioSink();
  for (int i = at; i < at + n; ++i) {
    if (dest.m_pEvents[i].GetType() != CEvent::Wave) continue;
    --m_nWaveEvents;
    ++dest.m_nWaveEvents;
    if (from) from->OnAudioEventRemoved(*this, dest.m_pEvents[i]);
    if (to) to->OnAudioEventAdded(dest, dest.m_pEvents[i]);
  }
  if (index == 0 && m_nCount > 0) SetStartTime(m_pEvents[0].GetTime(), 0);
  m_bEndTimeStale = 1;
  if (at == 0) dest.SetStartTime(dest.m_pEvents[0].GetTime(), 0);
  dest.m_bEndTimeStale = 1;
  NotifyRemoved(index, n);
  dest.NotifyInserted(at, n);
  return 1;
}

int CStream::HandOutTo(CTrack* track) {
  // What one stream holds takes this stream's storage as it is, cut to an ordinary stream's
  // capacity, instead of copying the records. Audio events (which the bridges hear of one by
  // one), observers and locked storage take the general way below.
  if (m_nCount > 0 && m_nCount <= kMaxEvents && m_nWaveEvents == 0 &&
      m_eventSinks.GetCount() == 0 && m_block.LockCount() == 0) {
    CStream* s = Create(track, 1, AutoShrink, TrackStream);
    if (!s || !s->m_strName.SetText(m_strName.m_pchData)) {
      Destroy(s);
      return 0;
    }
    auto exchange = [this, s] {
      m_block.Swap(s->m_block);
      std::swap(m_pEvents, s->m_pEvents);
      std::swap(m_nAlloc, s->m_nAlloc);
      std::swap(m_nCount, s->m_nCount);
    };
    exchange();
    const int alloc = (s->m_nCount / kGrain + 1) * kGrain;
    if (alloc != s->m_nAlloc && !s->Reallocate(alloc)) {
      exchange();
      Destroy(s);
      return 0;
    }
    // The slots beyond the count of a scratch stream's storage were never zeroed.
    ZeroRecords(s->m_pEvents + s->m_nCount, s->m_nAlloc - s->m_nCount);
    s->m_lStartTime = s->m_pEvents[0].GetTime();
    s->m_bEndTimeStale = 1;
    m_bEndTimeStale = 1;
    return 1;
  }
  const int parts = m_nCount == 0 ? 1 : (m_nCount + kMaxEvents - 1) / kMaxEvents;
  // An array of pointers is meant.
  // NOLINTBEGIN(bugprone-sizeof-expression)
  CStream** made =
      static_cast<CStream**>(sysmem::Alloc(static_cast<std::size_t>(parts) * sizeof(CStream*)));
  // NOLINTEND(bugprone-sizeof-expression)
  if (!made) return 0;
  // Every stream is made (with the room it needs) before any event moves, so that running out
  // of memory leaves the track and this stream as they were.
  for (int k = 0; k < parts; ++k) {
    const int share = k < parts - 1 ? kMaxEvents : m_nCount - k * kMaxEvents;
    made[k] = Create(track, share + 1, AutoShrink, TrackStream);
    if (!made[k] || !made[k]->m_strName.SetText(m_strName.m_pchData)) {
      for (int j = k; j >= 0; --j) Destroy(made[j]);
      sysmem::Free(made);
      return 0;
    }
  }
  if (m_nCount == 0) made[0]->m_lStartTime = m_lStartTime;
  // From the last part back, so that nothing moves down in this stream.
  int ok = 1;
  for (int k = parts - 1; k >= 0 && ok; --k) {
    const int first = k * kMaxEvents;
    ok = MoveEventsTo(first, m_nCount - first, *made[k]);
  }
  sysmem::Free(made);
  return ok;
}

void CStream::Swap(int i, int j) {
  alignas(CEvent) unsigned char tmp[sizeof(CEvent)];
  std::memcpy(tmp, static_cast<const void*>(m_pEvents + i), sizeof(CEvent));
  std::memcpy(static_cast<void*>(m_pEvents + i), static_cast<const void*>(m_pEvents + j),
              sizeof(CEvent));
  std::memcpy(static_cast<void*>(m_pEvents + j), tmp, sizeof(CEvent));
}

void CStream::TemporalSort() {
  int n = m_nCount;
  // A stream already in order (what the file readers and most edits leave) exchanges nothing
  // in the passes below, so one look over it does.
  int sorted = 1;
  for (int i = 1; i < n && sorted; ++i)
    sorted = m_pEvents[i].GetTime() >= m_pEvents[i - 1].GetTime();
  if (n >= 2 && !sorted) {
    for (int gap = n / 2; gap > 0; gap /= 2) {
      for (int i = gap; i < n; ++i) {
        for (int j = i - gap; j >= 0 && m_pEvents[j + gap].GetTime() < m_pEvents[j].GetTime();
             j -= gap) {
          Swap(j, j + gap);
          NotifySwapped(j, j + gap);
        }
      }
    }
  }
  if (m_nCount > 0 && m_pEvents[0].GetTime() <= m_lStartTime) m_lStartTime = m_pEvents[0].GetTime();
  m_bEndTimeStale = 1;
}

void CStream::TimeShift(long from, long delta) {
  for (int i = IndexForTimeGE(from); i < m_nCount; ++i) {
    long t = m_pEvents[i].GetTime() + delta;
    m_pEvents[i].SetTime(t < 0 ? 0 : t);
  }
  if (delta < 0 && from > 0) TemporalSort();
  m_bEndTimeStale = 1;
  if (m_nWaveEvents) {
    if (CAudioEventSink* sink = GetAudioSink()) sink->OnTempoChanged(from);
  }
}

// Searching --------------------------------------------------------------------------------------

int CStream::IndexForTimeGE(long t) const {
  int n = m_nCount;
  if (n == 0) return 0;
  if (m_pEvents[n - 1].GetTime() < t) return n;
  if (m_pEvents[0].GetTime() >= t) return 0;
  int low = 0, high = n - 1;
  int mid = (low + high) / 2;
  while (mid != low && mid != high) {
    long tm = m_pEvents[mid].GetTime();
    if (tm > t) {
      high = mid;
    } else if (tm < t) {
      low = mid;
    } else {
      // An event exactly at t: the first one at or after t lies in (low, mid]. Halving on
      // (the event at low is always earlier than t) finds it without walking the run of
      // events from low, which could be half the stream.
      int first = mid;
      while (first - low > 1) {
        int probe = low + (first - low) / 2;
        if (m_pEvents[probe].GetTime() < t)
          low = probe;
        else
          first = probe;
      }
      return first;
    }
    mid = (low + high) / 2;
  }
  // low and high are neighbours here: at most a step or two.
  int i = low;
  while (i < n && m_pEvents[i].GetTime() < t) ++i;
  return i;
}

int CStream::IndexForTimeGT(long t) const {
  int i = IndexForTimeGE(t);
  while (i < m_nCount && m_pEvents[i].GetTime() == t) ++i;
  return i;
}

// Observers --------------------------------------------------------------------------------------

int CStream::Advise(IStreamAdviseSink* sink) {
  if (m_bNotifyingSinks || !sink) return 0;
  return m_sinks.Add(sink);
}

int CStream::Unadvise(IStreamAdviseSink* sink) {
  if (m_bNotifyingSinks) return 0;
  return m_sinks.Remove(sink);
}

int CStream::AdviseEvents(IStreamEventsAdviseSink* sink) {
  if (m_bNotifyingEventSinks || !sink) return 0;
  return m_eventSinks.Add(sink);
}

int CStream::UnadviseEvents(IStreamEventsAdviseSink* sink) {
  if (m_bNotifyingEventSinks) return 0;
  return m_eventSinks.Remove(sink);
}

void CStream::NotifyInserted(int index, int n) {
  if (m_eventSinks.GetCount() == 0) return;
  int was = m_bNotifyingEventSinks;
  m_bNotifyingEventSinks = 1;
  for (long i = 0; i < m_eventSinks.GetCount(); ++i)
    m_eventSinks.GetAt(i)->OnEventsInserted(this, index, n);
  m_bNotifyingEventSinks = was;
}

void CStream::NotifyRemoved(int index, int n) {
  if (m_eventSinks.GetCount() == 0) return;
  int was = m_bNotifyingEventSinks;
  m_bNotifyingEventSinks = 1;
  for (long i = 0; i < m_eventSinks.GetCount(); ++i)
    m_eventSinks.GetAt(i)->OnEventsRemoved(this, index, n);
  m_bNotifyingEventSinks = was;
}

void CStream::NotifySwapped(int i, int j) {
  if (m_eventSinks.GetCount() == 0) return;
  int was = m_bNotifyingEventSinks;
  m_bNotifyingEventSinks = 1;
  for (long k = 0; k < m_eventSinks.GetCount(); ++k)
    m_eventSinks.GetAt(k)->OnEventsSwapped(this, i, j);
  m_bNotifyingEventSinks = was;
}

// Locking ----------------------------------------------------------------------------------------

int CStream::Lock() {
  if (!CLockableObject::Lock()) return 0;
  if (!m_block.PageLock()) {
    CLockableObject::Unlock();
    return 0;
  }
  return 1;
}

void CStream::Unlock() {
  CLockableObject::Unlock();
  m_block.PageUnlock();
}
