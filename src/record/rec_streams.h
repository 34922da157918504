// Record streams: MIDI input captured into new streams of the record track while the transport
// plays.
//
// Recording works in takes. A run (OnStart to OnStop, one per transport start) keeps in m_list
// the completed takes, then the current take (index m_ixCur), then a spare. Events are appended
// at interrupt time into the current take, a stream created and page-locked beforehand with room
// for m_nInitialSize events; a note-on is stored at once and gets its duration when its note-off
// arrives (CDurationCreator). Each loop pass closes the current take (SwitchToNext) and goes on
// in the spare, which the idle processing replaces, so that loop recording never allocates at
// interrupt time. When the run ends, the kept takes become ordinary streams of the track.
//
// A pass may take more than one stream: when the current take has no room for the next event,
// the recorder closes it as a *piece* of the pass and goes on in the spare, at interrupt time and
// without allocating; OnIdle then makes a new spare as after a loop pass. m_aPassStart, beside
// m_list, marks the first piece of each pass, so that the pieces of one pass are kept, dropped
// and cancelled together.
//
// Threads: OnData and SwitchToNext run at interrupt time; everything else on the application
// thread, which takes the interrupt mask wherever it changes what those two read.
//
// Choices made here:
// - "No room" means that Append would fail: the take's storage is full or it holds
//   CStream::kMaxEvents. A patch change is folded with its bank select only where the fold
//   cannot grow the take's storage (a fold inserts, which could reallocate); where the fold does
//   not fit but one more record does, the patch goes in unfolded after its bank selects (they
//   play the same); with no room at all it goes to the next piece, folded there.
// - A closed piece is no longer being recorded into: like a completed take it plays back on the
//   passes after its own.
// - When the current take is full and there is no spare yet (OnIdle has not caught up), and
//   while a loop pass has left no current take, incoming events are dropped and counted
//   (GetDroppedCount, reset at OnStart). A note-on that was dropped waits for no note-off.
// - CDurationCreator remembers the take of every pending note-on, so a note that began in a full
//   piece gets its duration in that piece; a take is forgotten by the table before it is
//   destroyed, so a late note-off never writes into freed memory.
// - On abort (bAbort) every piece of the current pass is dropped; the completed passes stay.
//   CanZap and Zap act on the whole last completed pass. The kept pieces of a pass become track
//   streams of their own, in time order.
// - OnIdle keeps a spare after the current take even when several loop passes went by since
//   the last idle call (the current take may then be past the last stream; it is added first,
//   as the first piece of a new pass).
// - SetDefaultTrack locks the new track only when it creates it (as OnStart does), so that the
//   song's unlock at the stop balances every lock; a created old track is kept while any take of
//   the run lives in it. Closed pieces of the current pass stay in the old track, as completed
//   takes do.
// - A kept take that cannot join its track's stream array (out of memory) is destroyed rather
//   than left owned by nobody.
#pragma once
#include <atomic>

#include "engine/collections.h"
#include "platform/types.h"
#include "platform/zavirev/collections.h"

class CSeq;
class CStream;
class CTrack;

class CDurationCreator {
 public:
  CDurationCreator() { Clear(); }

  // A note-on at event index of stream; one already pending on the key ends at t first.
  void OnNoteOn(CStream* stream, long t, int chan, int key, int index);
  // Gives the pending note on (chan, key) its duration up to t (65,535 when it does not fit), in
  // the stream it was recorded into.
  void OnNoteOff(long t, int chan, int key);
  // Ends every pending note at t, or at the record time filter's thru time when that is on and
  // earlier.
  void OnStop(long t);
  // Drops the notes pending in stream, which is about to go away.
  void Forget(const CStream* stream);
  void Clear();

  SHORT m_aIndex[16][128];      // event index of the pending note-on, -1 for none
  CStream* m_aStream[16][128];  // the take that holds it
};

class CRecStreams {
 public:
  CRecStreams() = delete;

  static void SetInitialStreamSize(int n) { m_nInitialSize = n; }
  // Finds or creates the record track and prepares the current take and the spare; 0, with
  // nothing left behind, on failure.
  static int OnStart(CSeq* seq);
  // With the mask held: one input message at song time t. When the current take has no room, goes
  // on in the spare (the full take stays a piece of the pass); without a spare the event is dropped
  // and counted.
  static void OnData(long t, int status, int data1, int data2);
  // Ends the current pass at t (when it has events) and goes on in the spare.
  static void SwitchToNext(long t);
  // Keeps a spare ready; stops the transport when it cannot.
  static void OnIdle(CSeq* seq);
  // Ends the run: the takes with events become track streams (unless bAbort drops every piece
  // of the current pass), listed in m_listLastRecStreams.
  static void OnStop(CSeq* seq, long t, int bAbort);
  static void SetDefaultTrack(CSeq* seq, int track);
  static int GetCurrentRecordStream(CStream** stream);
  static CStreamPtrList& GetStreamsLastRecorded() { return m_listLastRecStreams; }
  // A completed pass of this run exists / removes the last completed pass, all its pieces.
  static int CanZap();
  static void Zap();
  // Events lost since OnStart because no take had room for them.
  static long GetDroppedCount() { return m_nDropped.load(std::memory_order_relaxed); }

  static CStreamPtrList m_list;
  static CDurationCreator m_DurationCreator;
  static CStreamPtrList m_listLastRecStreams;
  static int m_nInitialSize;
  static int m_ixCur;
  static int m_nTrack;
  static int m_bWeCreatedTrack;
  // One entry per take of m_list: nonzero for the first piece of a pass. Entries of takes not
  // yet current are set when they become current.
  static CPtrArray m_aPassStart;
  static std::atomic<long> m_nDropped;

 private:
  // The stream at m_ixCur, or null.
  static CStream* CurrentTake();
  // Index of the first piece of the pass that holds take ix (ix itself when it is past the list:
  // a pass begins there).
  static int PassStart(int ix);
  // Appends a take to m_list and m_aPassStart (under the mask); 0, with nothing changed, on
  // failure.
  static int AddTake(CStream* stream);
  // Takes take ix out of both lists and out of the duration table (under the mask).
  static void RemoveTakeAt(int ix);
  // Room for one more appended event.
  static bool HasRoom(const CStream* take);
  // Interrupt time: the current take, or when it has no room the spare after it (the full one is
  // closed as a piece of the pass); null, counting a dropped event, when neither can take it.
  static CStream* TakeWithRoom();
  static CTrack* FindTrack(CSeq* seq, int number);
  // A locked, empty take stream of track, marked as being recorded; null on failure.
  static CStream* CreateTake(CTrack* track);
  static void DestroyTake(CStream* stream);
};
