// The transport: the engine's single player and recorder. Class-wide state only.
//
// The application sets a song (SetPlaySeq, which selects the timer manager for its clock
// source), starts and stops it, and calls Idle from its message loop while it plays. Start
// locks the song, puts every stream of every unarchived track on the playing list with its
// cursor at the start, sends the tracks' patch, volume and pan, chases controllers, runs any
// count-in or waits for an external master, and starts the manager. The pump OnMoreTicks, called
// by the timer manager at interrupt time, advances the song position, follows the tempo and
// meter maps, handles loop jumps, sends due note-offs and renders every due event. Input
// reaches OnData as tick deltas and goes to the recorder or the step recorder.
//
// Threads: OnMoreTicks and OnData run with the interrupt mask held. The application-thread
// operations take the mask around every change of what the pump reads (the play song, the
// playing list, the start preparation, the record time filter) and around their reads of what
// it writes (the song position, the count-in); they never hold it across a wait.
//
// Choices made here:
// - The clock for which the audio engine's time master was last set starts as "none", so the
//   first start always hands the audio engine its master.
// - The count-in advise object is told the beats left rounded up (4, 3, 2, 1 for one measure of
//   4/4), and the waits of Start (the due time of the song position, count-in, waiting for a
//   master) let time pass in steps of a millisecond (on the virtual clock they advance it).
// - The pump also runs on the tick of the range end, so that a loop jumps exactly there (not up
//   to a MIDI clock later); the tick after the jump plays the loop start.
// - Start gives the playing list its storage before filling it, so that refilling it at a loop
//   jump (interrupt time) does not allocate; a start whose list cannot get storage fails.
// - Engine close stops a song that is still playing before it closes the timer manager.
// - Stop also clears a count-in left over and the manager's input-while-stopped flag, so that a
//   cancelled count-in leaves nothing running.
#pragma once
#include <atomic>

#include "engine/collections.h"
#include "model/seq.h"
#include "platform/system/notify.h"
#include "play/timer_manager.h"

class CTimerManager;
class CStepRecorder;
class CStream;

// Told of the steps of a start; each returns nonzero to cancel the start.
class ISeqStartPlayAdvise {
 public:
  virtual ~ISeqStartPlayAdvise() = default;
  virtual int OnCountIn(int beatsLeft) = 0;
  virtual int OnWaitForMidiSync() = 0;
  virtual int OnWaitForSmpteSync(int smpteFormat) = 0;
  virtual int OnSmpteTime(int hours, int minutes, int seconds, int frames) = 0;
  virtual int OnWaiting() = 0;
};

class CTransport {
 public:
  enum IDLERESULT { IDLE_NOTHING = 0, IDLE_STOPPED = 1, IDLE_NEXT_STARTED = 2 };

  // Creates the playing list; 0 when that fails.
  static int OnSeqOpen();
  // Destroys the playing list and lets go of the current timer manager.
  static void OnSeqClose();

  // The song's position, read as the application must while the pump may run (also while the
  // timer dozes through idle ticks, whose pump calls only move it on).
  static long SongNow(const CSeq& seq);

  // True while the transport plays this song.
  static bool IsPlaying(const CSeq* seq) { return seq && m_bPlay.load() && m_pSeqPlay == seq; }

  // Songs. SetPlaySeq is refused (0) while playing, and for a clock source outside 0 to 3.
  static int SetPlaySeq(CSeq* seq);
  static void SetNextSeq(CSeq* seq) { m_pSeqNext = seq; }
  static int SwitchToNextSeq();

  // Play and stop. Start's out-argument gets the tick playback really started at.
  static int Start(ISeqStartPlayAdvise* advise = nullptr, long* startTick = nullptr);
  static int Stop(int noWait);
  static IDLERESULT Idle();

  // With the mask held, the playback pump: n ticks passed since its last call; returns after how
  // many ticks it wants to run again (at least every MIDI clock, however far its next event).
  static int OnMoreTicks(int n, int running);
  // With the mask held, while the song runs: the song position at which the pump next has
  // something to do (a stream's next event, a note-off, a tempo or meter change, the range's
  // end), as its latest call found it; LONG_MIN when the next call may do something, LONG_MAX
  // when nothing is left. Calls before that position only move the song position on.
  static long NextDueTick() { return s_lNextDueTick; }
  // With the mask held: one input message, delta ticks after the previous one.
  static void OnData(DWORD delta, int status, int data1, int data2);
  static void OnDataEnd() { m_bGotDataEnd = 1; }
  // The song's speed ratio in effect changed.
  static void OnSetTempoRatio(CSeq* seq, int ratio);

  static void AddStreamToPlayingList(CStream* stream, long t);
  static void RemoveStreamFromPlayingList(CStream* stream);

  // Recording.
  static int StartRecord();
  static int StopRecord();
  static void SetRecordTrack(int track);
  static int GetCurrentRecordStream(CStream** stream);
  static CStreamPtrList& GetStreamsLastRecorded();
  static int CanCancelLoopRecordTake();
  static void CancelLoopRecordTake();
  static void EnableRecordTimeFilter(long from, long thru);
  static void DisableRecordTimeFilter();
  static int GetRecordTimeFilter(long* from, long* thru);

  // Step recording (only while not playing).
  static int StartStepRecording(CStream* stream, AppWindow window);
  static int IsStepRecording() { return m_bStepRec.load(); }
  static int StopStepRecording();
  static void SetStepRecordProps(long time, WORD duration, WORD velocity);

  // The macro keyboard.
  static void EnableMidiMacro(AppWindow window, int shiftKey) {
    CTimerManager::EnableMidiMacro(window, shiftKey);
  }
  static void DisableMidiMacro() { CTimerManager::DisableMidiMacro(); }
  static int GetLastMidiKeyPressed(int* key) { return CTimerManager::GetLastMidiKeyPressed(key); }

  // Sync conversions: a SMPTE frame to ticks rounded up to a sixteenth note; a song position.
  static long TranslateFrameToTime(long frame);
  static long TranslateSppToTime(WORD position);

  static CSeq* m_pSeqPlay;
  static CSeq* m_pSeqNext;
  static std::atomic<int> m_bPlay;
  static std::atomic<int> m_bRec;
  static std::atomic<int> m_bStepRec;
  static std::atomic<long> m_tRec;
  static int m_bRecordTimeFilter;
  static long m_tRecordTimeFilterFrom;
  static long m_tRecordTimeFilterThru;
  static std::atomic<int> m_bGotDataEnd;
  static std::atomic<int> m_nCtrCountIn;
  static int m_ixTempoMap;
  static int m_ixMeterMap;
  static CTimerManager* m_pTimerManager;
  static CStreamPtrArray* m_pPlayingList;
  static CStepRecorder* m_pStepRecorder;
  static CSeq::CLOCK m_eLastClock;
  static int m_bIdleResultPending;
  static IDLERESULT m_nIdleResultPending;
  static CTimeMaster m_TimeMaster;

  // The time (SysTimeUs line) the first tick the pump ran in the latest start was to sound at,
  // and that tick; 0 before the pump has run with a time, for tests and diagnostics.
  static QWORD RunStartTimeUs(long* tick) {
    if (tick) *tick = s_lRunStartTick.load(std::memory_order_relaxed);
    return s_qwRunStartUs.load(std::memory_order_acquire);
  }

  // Test hook: makes the next OnSeqOpen fail as if the playing list could not be created.
  static void FailNextOpenForTest() { s_bFailNextOpen = true; }

 private:
  static long SendSpp(int round, DWORD* due);
  // atUs: when the messages are to sound (0: now).
  static void ZeroControllers(QWORD atUs = 0);
  static int MetroCnt(long t);
  static int MetroShouldBeOn();
  static void PrepareToPlay(long t, int looping, QWORD atUs = 0);
  static void UnprepareToPlay();
  static void ChaseControllers(long t, CStreamPtrArray* list);
  static int PlayNext();
  // With the mask held: the metronome's beat count from now on, and on.
  static void RestartMetronome(long t);

  // The steps of Start.
  // The audio engine follows the transport's time master unless the song runs on the audio
  // clock of installed hardware; told again only when the clock source changed.
  static void HandOverTimeMaster(CSeq::CLOCK clock);
  // Locks the song, the playing list (given its storage first) and the recorder's takes; 0,
  // with nothing left locked, when one of them cannot be.
  static int LockForRun(CSeq* seq);
  // The transport plays from the song's now, where recording starts too, with the playing
  // list prepared from there; returns now.
  static long BeginRun(CSeq* seq);
  // The count-in before t: the metronome clicks while the song stands, and advise hears the
  // beats left. Nonzero when advise cancelled.
  static int CountIn(ISeqStartPlayAdvise* advise, long t);
  // Waits while the manager follows a master that has not started; a start time the master
  // gives moves the song to it (*t). Nonzero when the master stopped or advise cancelled.
  static int WaitForMaster(ISeqStartPlayAdvise* advise, CSeq::CLOCK clock, long* t);
  // The time code position of the master being followed, as hours, minutes, seconds, frames.
  static void MasterSmpteTime(int* h, int* m, int* s, int* f);

  static bool s_bFailNextOpen;
  static bool s_bLastClockSet;
  static std::atomic<QWORD> s_qwRunStartUs;
  static std::atomic<long> s_lRunStartTick;
  static long s_lNextDueTick;  // guarded by the mask
};

// Wraps an edit of the play song: stops it (remembering whether it played and recorded) and
// starts it again in ResumeNow or at the end of the scope.
class CPauser {
 public:
  explicit CPauser(CSeq* seq);
  ~CPauser() { ResumeNow(); }
  CPauser(const CPauser&) = delete;
  CPauser& operator=(const CPauser&) = delete;

  void ResumeNow();
  void CancelPendingResumption() { m_bWasPlaying = m_bWasRecording = 0; }

 private:
  int m_bWasPlaying = 0;
  int m_bWasRecording = 0;
};
