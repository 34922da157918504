// CStream: a run of events of one track, in one growable block of event records, with a start
// time, a cached end time and two sets of observers (the stream as a whole, and its events).
//
// Order: MergeFrom and TemporalSort keep events in non-decreasing time order; InsertAt, SetAt
// and Append put an event exactly where the caller says (callers that want order pick the index
// with IndexForTimeGT). The searches assume order.
//
// Capacity: always a multiple of 256 records, at least 256; at most kMaxEvents events. The
// storage grows in steps of 256 and, in AutoShrink mode, shrinks when the count falls.
//
// Scratch streams (CreateScratch) are the exception, for work inside one operation of the
// engine (a file reader's track before it is handed to the song, a writer's merge of a track's
// streams): they hold up to kMaxScratchEvents events, grow by half their capacity at a time,
// keep the capacity they were made with while their count grows, and give memory back once
// removals leave them a quarter full. A scratch stream never joins a track's stream
// array, so no song ever holds one; HandOutTo gives its events to ordinary streams. Its room
// is not zero-filled when it is made or grows (a file's chunk presizes megabytes): every way
// into a slot beyond the count constructs the record there whole, and the storage HandOutTo
// hands on is zero beyond the count, as every ordinary stream's is.
//
// Interrupt-time readers: the transport reads a locked stream's records from its timer
// callback. When a locked stream's storage is reallocated, the new block is filled first and the
// pointer is swapped in under the interrupt mask, so such a reader sees either the old block or
// the new one, never freed memory (an unlocked stream is resized in place). Edits of the records
// themselves are kept from playing streams by the transport (it pauses playback around edits).
//
// Time shifts: an event time cannot be negative, so TimeShift puts an event that would move
// before tick 0 at tick 0.
//
// Out of memory leaves the stream as it was: a block insertion or merge that fails part way
// takes back what it had inserted (observers see the insertions and then their removal).
#pragma once
#include <new>

#include "engine/collections.h"
#include "model/event.h"
#include "platform/system/memory.h"
#include "platform/zavirev/lockable.h"
#include "platform/zavirev/zstring.h"

class CStream;
class CTrack;
class CAudioEventSink;

// Observers of a stream as a whole.
class IStreamAdviseSink {
 public:
  virtual void OnStreamDestroy(CStream* stream) = 0;

 protected:
  ~IStreamAdviseSink() = default;
};

// Observers of a stream's events.
class IStreamEventsAdviseSink {
 public:
  virtual void OnEventsInserted(CStream* stream, int index, int count) = 0;
  virtual void OnEventsRemoved(CStream* stream, int index, int count) = 0;
  // i < j.
  virtual void OnEventsSwapped(CStream* stream, int i, int j) = 0;

 protected:
  ~IStreamEventsAdviseSink() = default;
};

class CStream : public CLockableObject {
 public:
  enum ERECORDSTREAM { TakeStream = 0, TrackStream = 1 };
  enum EAUTOSHRINK { AutoShrink = 0, NoAutoShrink = 1 };
  enum ECLONEEVENTS { WithoutEvents = 0, WithEvents = 1 };
  enum ECLONEPROPS { WithoutProps = 0, WithProps = 1 };

  static constexpr int kGrain = 256;
  static constexpr int kMaxEvents = 32510;
  // The largest capacity: the multiple of kGrain above kMaxEvents.
  static constexpr int kMaxAlloc = (kMaxEvents / kGrain + 1) * kGrain;
  // What a scratch stream holds at most (2 GB of records).
  static constexpr int kMaxScratchEvents = (1 << 27) - 2 * kGrain;
  // An ordinary stream's count + kGrain stays below this.
  static constexpr int kMaxCount = 32767;

  // A TrackStream is appended to the track's stream array. Null on failure (nothing left
  // behind). The capacity is initialSize rounded up to a multiple of 256, at least 256 and at
  // most kMaxAlloc.
  static CStream* Create(CTrack* track, int initialSize, EAUTOSHRINK autoShrink,
                         ERECORDSTREAM recordStream);
  static void Destroy(CStream* stream);
  // A scratch stream, not bound by kMaxEvents: a TakeStream of track (which may be null; it only
  // gives the song for durations and the audio sink) that never becomes a TrackStream. For
  // the engine's own work inside one operation. Null on failure.
  static CStream* CreateScratch(CTrack* track, int initialSize);
  // A copy in track (appended to its stream array); null unless cloneProps is WithProps, this
  // is a TrackStream in AutoShrink mode, and everything could be allocated.
  CStream* CreateClone(CTrack* track, ECLONEEVENTS cloneEvents, ECLONEPROPS cloneProps) const;

  // Exchanges everything but the parent track, the observers and the scratch kind; a scratch
  // stream and an ordinary one are not exchanged (nothing happens).
  void SwapWith(CStream* other);
  ERECORDSTREAM GetIsRecordStream() const { return m_eRecordStream; }
  // Only the change to TrackStream acts: the stream joins its track's array (0 when it cannot,
  // and always for a scratch stream).
  int SetIsRecordStream(ERECORDSTREAM recordStream);
  int GetIsScratch() const { return m_bScratch; }
  CTrack* GetParentTrack() const { return m_pTrack; }
  // 0, with nothing changed, when the stream cannot join the new track's array.
  int SetParentTrack(CTrack* track, int moveInArrays);
  int GetIsBeingRecorded() const { return m_bBeingRecorded; }
  void SetIsBeingRecorded(int f) { m_bBeingRecorded = f ? 1 : 0; }
  const char* GetName() const { return m_strName.GetText(); }
  void SetName(const char* name) { m_strName = name; }

  long GetStartTime() const { return m_lStartTime; }
  void SetStartTime(long time, int shiftEvents);
  // Updates the cache when it is stale.
  long GetEndTime() const;
  long GetLastEventStartTime() const { return m_nCount ? m_pEvents[m_nCount - 1].GetTime() : 0; }
  void SetEndTimeStale() { m_bEndTimeStale = 1; }

  int GetCount() const { return m_nCount; }
  int GetAlloc() const { return m_nAlloc; }
  int GetWaveEventCount() const { return m_nWaveEvents; }
  EAUTOSHRINK GetAutoShrink() const { return m_eAutoShrink; }
  void SetAutoShrink(EAUTOSHRINK mode);

  // The index is not range-tested.
  const CEvent& GetAt(int i) const { return m_pEvents[i]; }
  void SetAt(int i, const CEvent& event);
  // Gives event i a new time and, when duration is not negative, a new duration in place, as
  // SetAt with a changed copy would (the audio bridge hears the event leave and come back),
  // without copying its payload.
  void RetimeAt(int i, long time, long duration = -1) {
    // Inline for what concerns neither the audio bridge nor the start time.
    if (i > 0 && i < m_nCount && m_pEvents[i].GetType() != CEvent::Wave) {
      m_pEvents[i].SetTime(time);
      if (duration >= 0) m_pEvents[i].SetDuration(static_cast<WORD>(duration));
      m_bEndTimeStale = 1;
      return;
    }
    RetimeAtAny(i, time, duration);
  }
  // Gives event i a new duration in place, its time left as it is; not for Wave events, and
  // the index is not range-tested.
  void SetDurationAt(int i, WORD duration) {
    m_pEvents[i].SetDuration(duration);
    m_bEndTimeStale = 1;
  }
  int InsertAt(int index, const CEvent& event, int n = 1) {
    // The common case of the file readers and the recorders inline: one event without a
    // payload appended into room the storage has, with nobody listening.
    if (index == m_nCount && n == 1 && AppendsInPlace(event)) {
      new (m_pEvents + index) CEvent(event);  // the slot holds no event
      if (m_nCount++ == 0) m_lStartTime = event.GetTime();
      m_bEndTimeStale = 1;
      return 1;
    }
    return InsertAtAny(index, event, n);
  }
  // A copy of every event of stream, the first at index; the flags are not used.
  int InsertAt(int index, const CStream& stream, int flags = 0);
  // Into capacity already there: no growth, no observers, no Wave count.
  int Append(const CEvent& event);
  void RemoveAt(int index, int n = 1);
  void RemoveAll();
  // The first count events of source, each offset and inserted after the events of equal time.
  // Without events observers, and with both runs in time order, the merge is done in one pass
  // (the result is the same as inserting the events one by one).
  int MergeFrom(const CStream& source, int count, long offset);
  // Moves events [index, index + n) to the end of dest as they are (payloads move with them,
  // nothing is copied) and closes the gap here; the audio bridges and the observers of both
  // streams hear of it as removal and insertion. 0, with nothing changed, when dest cannot take
  // them (its limit, or memory).
  int MoveEventsTo(int index, int n, CStream& dest);
  // Gives every event, in order, to new TrackStreams of track in AutoShrink mode, each named as
  // this stream and holding at most kMaxEvents (an empty stream gives one empty stream with this
  // stream's start time); this stream is left empty. 0, with nothing changed, when memory runs
  // out. Each new stream starts at its first event. Events that one stream holds (without audio
  // events, observers or page locks) keep their storage, cut to the capacity of their count.
  int HandOutTo(CTrack* track);
  void TemporalSort();
  void TimeShift(long from, long delta);

  int IndexForTimeGE(long t) const;
  int IndexForTimeGT(long t) const;

  int Advise(IStreamAdviseSink* sink);
  int Unadvise(IStreamAdviseSink* sink);
  int AdviseEvents(IStreamEventsAdviseSink* sink);
  int UnadviseEvents(IStreamEventsAdviseSink* sink);

  int Lock() override;
  void Unlock() override;
  int GetPageLockCount() const { return m_block.LockCount(); }

  // Play cursor kept by the transport.
  int m_ixPlay = 0;

 private:
  CStream() = default;
  ~CStream() override = default;
  CStream(const CStream&) = delete;
  CStream& operator=(const CStream&) = delete;

  CAudioEventSink* GetAudioSink() const;
  // Sets the count to n, growing or shrinking the storage; 0 with nothing changed on failure.
  int Resize(int n);
  // The capacity for n events: the next multiple of kGrain above n (a scratch stream keeps or
  // widens what it has, as its header says).
  int CapacityFor(int n) const;
  // The count that no stream of this kind reaches (count + kGrain stays below it).
  int Limit() const { return m_bScratch ? kMaxScratchEvents + 2 * kGrain : kMaxCount; }
  // Whether InsertAt(m_nCount, event) would only copy the record into the next slot: a record
  // without a payload (so no Wave event), no events observer, and a Resize to one more that
  // keeps the storage as it is (CapacityFor gives the capacity there already, or a smaller one
  // that NoAutoShrink keeps).
  bool AppendsInPlace(const CEvent& event) const {
    if (event.GetPayload() != nullptr || event.GetStatus() < 16 || m_eventSinks.GetCount() != 0)
      return false;
    const int n = m_nCount + 1;
    if (n >= m_nAlloc || n + kGrain >= Limit()) return false;
    if (m_eAutoShrink == NoAutoShrink) return true;
    // A scratch stream keeps its storage while its count grows.
    return m_bScratch || (n / kGrain + 1) * kGrain == m_nAlloc;
  }
  void RetimeAtAny(int i, long time, long duration);
  int InsertAtAny(int index, const CEvent& event, int n);
  // The one-pass MergeFrom: 0 when memory runs out (nothing changed), -1 when it does not apply.
  int MergeSorted(const CEvent* events, int count, long offset);
  int Reallocate(int alloc);
  void AnnounceWaveEvents(CAudioEventSink* sink, int added) const;
  void NotifyInserted(int index, int n);
  void NotifyRemoved(int index, int n);
  void NotifySwapped(int i, int j);
  void Swap(int i, int j);
  // Inserts copies of events[0..n) one by one from index; takes them back on failure.
  int InsertEachAt(int index, const CEvent* events, int n);

  CTrack* m_pTrack = nullptr;
  int m_bScratch = 0;
  ERECORDSTREAM m_eRecordStream = TrackStream;
  int m_bBeingRecorded = 0;
  int m_nCount = 0;
  int m_nAlloc = 0;
  EAUTOSHRINK m_eAutoShrink = AutoShrink;
  CEvent* m_pEvents = nullptr;  // the records of m_block
  int m_nWaveEvents = 0;
  long m_lStartTime = 0;
  mutable long m_lEndTime = 0;
  mutable int m_bEndTimeStale = 0;
  CString m_strName;
  CStreamAdviseSinkPtrSet m_sinks;
  int m_bNotifyingSinks = 0;
  CStreamEventsAdviseSinkPtrSet m_eventSinks;
  int m_bNotifyingEventSinks = 0;
  CMemBlock m_block;
};
