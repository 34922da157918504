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
// Threads: OnData and SwitchToNext run at interrupt time; everything else on the application
// thread, which takes the interrupt mask wherever it changes what those two read.
//
// Choices made here:
// - A full take drops further events; a patch change is folded with its bank select only while
//   the take has room for it without growing (a fold inserts, which could reallocate).
// - A note-on that a full take dropped waits for no note-off.
// - OnIdle keeps a spare after the current take even when several loop passes went by since
//   the last idle call (the current take may then be past the last stream; it is added first).
// - SetDefaultTrack locks the new track only when it creates it (as OnStart does), so that the
//   song's unlock at the stop balances every lock; a created old track is kept while any take of
//   the run lives in it.
// - A kept take that cannot join its track's stream array (out of memory) is destroyed rather
//   than left owned by nobody.
#pragma once
#include "engine/collections.h"
#include "platform/types.h"

class CSeq;
class CStream;
class CTrack;

class CDurationCreator {
 public:
  CDurationCreator() { Clear(); }

  // A note-on at event index of stream; one already pending on the key ends at t first.
  void OnNoteOn(CStream* stream, long t, int chan, int key, int index);
  // Gives the pending note on (chan, key) its duration up to t (65,535 when it does not fit).
  void OnNoteOff(CStream* stream, long t, int chan, int key);
  // Ends every pending note at t, or at the record time filter's thru time when that is on and
  // earlier.
  void OnStop(CStream* stream, long t);
  void Clear();

  SHORT m_aIndex[16][128];   // event index of the pending note-on, -1 for none
};

class CRecStreams {
 public:
  CRecStreams() = delete;

  static void SetInitialStreamSize(int n) { m_nInitialSize = n; }
  // Finds or creates the record track and prepares the current take and the spare; 0, with
  // nothing left behind, on failure.
  static int OnStart(CSeq* seq);
  // One input message at song time t.
  static void OnData(long t, int status, int data1, int data2);
  // Closes the current take at t (when it has events) and goes on in the spare.
  static void SwitchToNext(long t);
  // Keeps a spare ready; stops the transport when it cannot.
  static void OnIdle(CSeq* seq);
  // Ends the run: the takes with events become track streams (unless bAbort drops the current
  // one), listed in m_listLastRecStreams.
  static void OnStop(CSeq* seq, long t, int bAbort);
  static void SetDefaultTrack(CSeq* seq, int track);
  static int GetCurrentRecordStream(CStream** stream);
  static CStreamPtrList& GetStreamsLastRecorded() { return m_listLastRecStreams; }
  // A completed take of this run exists / removes the last completed take.
  static int CanZap();
  static void Zap();

  static CStreamPtrList m_list;
  static CDurationCreator m_DurationCreator;
  static CStreamPtrList m_listLastRecStreams;
  static int m_nInitialSize;
  static int m_ixCur;
  static int m_nTrack;
  static int m_bWeCreatedTrack;

 private:
  // The stream at m_ixCur, or null.
  static CStream* CurrentTake();
  static CTrack* FindTrack(CSeq* seq, int number);
  // A locked, empty take stream of track, marked as being recorded; null on failure.
  static CStream* CreateTake(CTrack* track);
  static void DestroyTake(CStream* stream);
};
