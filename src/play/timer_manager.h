// Timer managers: where playback time comes from and how a play start is synchronised.
//
// CTimerManager is the abstract base; one static object of each concrete manager exists for the
// life of the library (GetTimerManager). The current manager is CTimer's handler: at interrupt
// time it receives every song tick (OnTimerTick) and every MIDI input message (OnData), and
// turns them into MIDI clock output, metronome clicks, calls of the transport's pump, echo,
// sync commands, the macro keyboard and timestamped record data.
//
// CInternalTimerManager runs on the engine's own clock. The external managers follow a MIDI clock
// master (CMidiTimerManager), MIDI time code (CSmpteTimerManager) or the audio engine's sample
// clock (CAudioTimerManager); all keep the timer open so that input is delivered.
//
// Threads: OnTimerTick, OnData, GetDelta and the sync callbacks run with the interrupt mask
// held. The operations the transport calls from the application thread take the mask around the
// state they share with those (the counters, the flags, the pump call of the stop code).
#pragma once
#include <atomic>

#include "platform/radore/aud_transport.h"
#include "platform/system/notify.h"
#include "platform/types.h"

class CSeq;

class CTimerManager {
 public:
  enum TIMERMANAGERTYPE { TmInternal = 0, TmMidi = 1, TmSmpte = 2, TmAudio = 3 };

  // The manager's static object, or null for a type outside 0 to 3.
  static CTimerManager* GetTimerManager(int type);

  virtual ~CTimerManager() = default;

  virtual int GotStart() = 0;
  virtual int GotStop() = 0;
  virtual int MustWaitForStart() = 0;
  virtual int CanHardLoop() = 0;
  virtual int ShouldDoCountIn() = 0;
  virtual int ShouldDoMetronome() = 0;
  virtual int ShouldSendMidiSync() = 0;
  virtual LONG GetQuarterFrame() { return 0; }
  virtual int Open() = 0;
  virtual void Close() = 0;
  virtual void Preroll(long t);
  virtual void Start(long t) = 0;
  virtual void SetReadyToPlay() = 0;
  virtual int PumpData() { return 1; }
  virtual void Stop() = 0;
  virtual int StartRecord(int playing);
  virtual int StopRecord(int playing);
  // With the mask held: one song tick.
  virtual void OnTimerTick();
  // With the mask held: how many of the song ticks to come have nothing to do but count down,
  // so that the timer may doze through them: every one (kAllTicks) while the transport stands
  // still with no count-in, no input taken and neither MIDI clock nor metronome going out; while
  // the song runs with neither of those, the ticks before the one at which the pump has
  // something to do (CTransport::NextDueTick); else 0.
  static constexpr QWORD kAllTicks = ~QWORD(0);
  virtual QWORD IdleTicks();
  // With the mask held: whether every tick has work whatever the song does (input taken while
  // it runs, a count-in, MIDI clock or the metronome going out).
  bool EveryTickCounts();
  // With the mask held: what n calls of OnTimerTick leave while they are idle (n at most
  // IdleTicks), at once.
  virtual void SkipIdleTicks(QWORD n);
  virtual void OnSetTempoRatio(int) {}
  virtual void OnMidiSpp(int position) = 0;
  virtual void OnMidiStart() = 0;
  virtual void OnMidiContinue() = 0;
  virtual void OnMidiClock() = 0;
  virtual void OnMidiStop() = 0;
  virtual void OnQuarterFrame(int data, DWORD time) = 0;
  virtual int GetTickGranularity() { return 1; }
  // 1 when the song's ticks come from input (an outside MIDI clock), not from the timer.
  virtual int RunsOnInput() { return 0; }

  // The first tick after this produces a MIDI clock and a pump call.
  void ResetCounters();
  // With the mask: 1 and the start tick once after a start, else 0.
  int GotStartTime(long* t);
  // With the mask held: ticks from the previous input message handed on to the one stamped
  // timeMs.
  DWORD GetDelta(DWORD timeMs);
  // With the mask held: one input message (status, data1, data2 from the low byte) with its
  // system time.
  void OnData(DWORD msg, DWORD timeMs);
  int IsAllowedChannel(int status) const;
  int IsAllowed(int status) const;
  // Sets m_bAudio when any audio track of the audio engine has events or any audio input is
  // armed (it stays set until the stop code).
  void DetermineAudio();
  // The play song sends MIDI sync through this manager.
  int SendsMidiSync() const;

  static void EnableMidiMacro(AppWindow hwnd, int shiftKey);
  static void DisableMidiMacro();
  static int GetLastMidiKeyPressed(int* key);

  // Members, in order.
  std::atomic<int> m_bRunning{0};
  DWORD m_dwStartClkCnt = 0;
  int m_bGotStartTime = 0;
  long m_tStart = 0;
  int m_bPrerolled = 0;
  int m_bAudio = 0;
  std::atomic<int> m_bTakeInput{0};
  int m_nNotesDown = 0;
  DWORD m_dwDeltaTicks = 0;
  int m_nClockCountdown = 1;
  int m_nDeltaCountdown = 241;
  int m_nMoreTicksCountdown = 1;
  int m_nMoreTicksLast = 0;
  // Start (FA) or Continue (FB) of sync output that goes out just before the run's first clock,
  // at that clock's time; 0: none.
  int m_nSyncStartPending = 0;

  static std::atomic<AppWindow> m_hwndMacro;
  static std::atomic<int> m_nMacroShiftKey;
  static std::atomic<int> m_bMacroShiftState;
  static std::atomic<int> m_nLastKeyPressed;
  static int m_nChaseDelay;
  static int m_nFlywheelAmount;

  // The window message posted for a macro key.
  static constexpr unsigned kMacroMessage = 0x8065;

  // Test hook: the settings are read again at the next OnOpen.
  static void ForgetSettingsForTest() { s_bSettingsRead = false; }

 protected:
  CTimerManager() = default;
  CTimerManager(const CTimerManager&) = delete;
  CTimerManager& operator=(const CTimerManager&) = delete;

  void OnOpen();
  void CommonStopCode();
  // With the mask held: Stop (FC) of sync output at the time the run stops, after the note-offs
  // of the notes still sounding.
  void StopSyncOutput();
  // The internal manager's timer set-up: ratio 64, counts 0, 120 ticks per quarter note at
  // 100.00 beats per minute, ticks on. 0 when the timer cannot open.
  int OpenInternalTimer();

 private:
  static bool s_bSettingsRead;
};

class CInternalTimerManager : public CTimerManager {
 public:
  int GotStart() override { return 1; }
  int GotStop() override { return 0; }
  int MustWaitForStart() override { return 0; }
  int CanHardLoop() override { return 1; }
  int ShouldDoCountIn() override { return 1; }
  int ShouldDoMetronome() override { return 1; }
  int ShouldSendMidiSync() override { return 1; }
  int Open() override;
  void Close() override;
  void Start(long t) override;
  void SetReadyToPlay() override {}
  int PumpData() override;
  void Stop() override;
  void OnSetTempoRatio(int ratio) override;
  void OnMidiSpp(int) override {}
  void OnMidiStart() override {}
  void OnMidiContinue() override {}
  void OnMidiClock() override {}
  void OnMidiStop() override {}
  void OnQuarterFrame(int, DWORD) override {}
};

// Follows MIDI clock. Timer ticks are ignored (the timer stays open, stopped, only to deliver
// input): every MIDI clock from the master runs the song's ticks per MIDI clock. States:
// 0 idle, 1 waiting for the master's start, 2 started by the master but the transport not yet
// ready (the clocks are counted), 3 ready (the first clock catches up the counted clocks and
// plays the start position), 4 running. Clocks without a start or continue mean nothing.
//
// Choices made here:
// - A song position pointer is also taken while ready and not yet started, so that a master
//   moved twice before it starts plays from where it was moved last.
// - SetReadyToPlay leaves an idle manager (a master that stopped meanwhile) idle.
class CMidiTimerManager : public CTimerManager {
 public:
  enum STATE { StIdle = 0, StWaiting = 1, StStartedNotReady = 2, StReady = 3, StRunning = 4 };

  int GotStart() override { return m_bStartReceived.load(); }
  int GotStop() override { return m_bStopReceived.load(); }
  int MustWaitForStart() override { return 1; }
  int CanHardLoop() override { return 0; }
  int ShouldDoCountIn() override { return 0; }
  int ShouldDoMetronome() override { return 1; }
  int ShouldSendMidiSync() override { return 0; }
  int Open() override;
  void Close() override;
  void Start(long t) override;
  void SetReadyToPlay() override;
  int PumpData() override;
  void Stop() override;
  void OnTimerTick() override {}
  // Its ticks do nothing: once the master runs the song its clocks do, and until then the
  // timer may doze, since the master's messages wake it.
  QWORD IdleTicks() override {
    return m_nState.load(std::memory_order_relaxed) == StRunning || EveryTickCounts() ? 0
                                                                                      : kAllTicks;
  }
  void SkipIdleTicks(QWORD) override {}
  void OnMidiSpp(int position) override;
  void OnMidiStart() override;
  void OnMidiContinue() override;
  void OnMidiClock() override;
  void OnMidiStop() override;
  void OnQuarterFrame(int, DWORD) override {}
  int GetTickGranularity() override;
  int RunsOnInput() override { return 1; }

  std::atomic<int> m_nState{StIdle};
  int m_nClocksCounted = 0;
  std::atomic<int> m_bStartReceived{0};
  std::atomic<int> m_bStopReceived{0};

 private:
  // Start or continue from the master; bFromZero: a start (position 0).
  void OnMasterStart(bool bFromZero);
};

// Follows MIDI time code. Quarter frames are assembled into complete time codes; the first one
// cues (the start point lies the chase delay after it, rounded up to a sixteenth note); from then
// on a flywheel counts quarter frames on the timer's clock, each complete time code corrects it
// (and steers the timer's rate), and playback starts when the flywheel reaches the start point
// and the transport is ready. Time code that stops for longer than the flywheel limit makes the
// manager cue again before the start, and stops playback after it.
//
// Choices made here:
// - A correction moves the timer's clock count by the same number of quarter frames as the
//   flywheel (the count the timer is steered or jumped to is its present count plus the
//   correction), so the flywheel and the timer stay in step.
// - Start, a retry at the wrong rate and a drop-out restart the assembly of time codes, so that
//   time code assembled before a master stopped is never taken for a new one.
// - Stop also ends the flywheel (neither locked nor playing), so that ticks stop counting, and
//   it stops the timer before machine control sends its stop, so that the song does not sound on
//   through the machine-control messages' delays.
// - The cue's tick length (for the chase target) is the tempo at the start tick.
class CSmpteTimerManager : public CTimerManager {
 public:
  enum STATE { StWaiting = 0, StReady = 1, StPlaying = 2 };

  int GotStart() override { return m_bStarted.load(); }
  int GotStop() override { return m_bStopReceived.load(); }
  int MustWaitForStart() override { return 1; }
  int CanHardLoop() override { return 0; }
  int ShouldDoCountIn() override { return 0; }
  int ShouldDoMetronome() override { return 1; }
  int ShouldSendMidiSync() override { return 1; }
  LONG GetQuarterFrame() override;
  int Open() override;
  void Close() override;
  void Start(long t) override;
  void SetReadyToPlay() override;
  int PumpData() override;
  void Stop() override;
  void OnTimerTick() override;
  QWORD IdleTicks() override;
  // Neither locked nor playing, its ticks do nothing.
  void SkipIdleTicks(QWORD) override {}
  void OnMidiSpp(int) override {}
  void OnMidiStart() override {}
  void OnMidiContinue() override {}
  void OnMidiClock() override {}
  void OnMidiStop() override {}
  void OnQuarterFrame(int data, DWORD timeMs) override;

  // Continuous frame number of a time code at the manager's rate; 23:59:xx:xx counts as the
  // minute before zero.
  LONG Hmsf2Frame(int h, int m, int s, int f) const;

  std::atomic<int> m_nState{StWaiting};
  std::atomic<int> m_bCueing{0};
  std::atomic<int> m_bLocked{0};
  std::atomic<int> m_bStarted{0};
  std::atomic<int> m_bStopReceived{0};
  std::atomic<int> m_bPlaying{0};
  // The time code being assembled.
  BYTE m_bFrames = 0, m_bSeconds = 0, m_bMinutes = 0, m_bHoursRate = 0;
  int m_nFps = 30;
  int m_bDropFrame = 0;
  int m_nRateBits = 0x60;
  // The flywheel.
  LONG m_lFlywheelLimit = 0;  // quarter frames without input allowed
  LONG m_lChaseDelay = 0;     // frames
  DWORD m_dwCntsPerQf = 0;
  DWORD m_dwCntsPerQfRem = 0;  // drop frame: 999ths of a count
  LONG m_lFraction = 0;        // drop frame: running 999ths
  DWORD m_dwNextQfCnt = 0;
  std::atomic<LONG> m_lQfPosition{0};
  LONG m_lQfsWithoutInput = 0;
  DWORD m_dwLastArrival = 0;
  int m_nPieceCounter = 0;
  int m_nExpectedPiece = 0;
  int m_nGlitchCounter = 0;
  LONG m_lChaseTarget = 0;

  // Corrections made so far and the last one (quarter frames), for tests and diagnostics.
  long m_nCorrections = 0;
  LONG m_lLastCorrection = 0;

 private:
  void CountFlywheelQfs();
  void DoSmpteCue(LONG frame);
  void DoSmpteEot();
  void Correct(LONG frame, DWORD timeMs);
  // Forgets the time code assembled so far.
  void RestartAssembly();
};

// Follows the audio engine's sample clock: the audio device's positions (OnNewTime) steer the
// timer's clock count through the rate tweak.
class CAudioTimerManager : public CTimerManager, public CAudTimeAdvise {
 public:
  int GotStart() override { return 1; }
  int GotStop() override;
  int MustWaitForStart() override { return 0; }
  int CanHardLoop() override { return 0; }
  int ShouldDoCountIn() override { return 1; }
  int ShouldDoMetronome() override { return 1; }
  int ShouldSendMidiSync() override { return 1; }
  int Open() override;
  void Close() override;
  void Start(long t) override;
  void SetReadyToPlay() override {}
  int PumpData() override;
  void Stop() override;
  int StartRecord(int playing) override;
  int StopRecord(int playing) override;
  void OnTimerTick() override;
  QWORD IdleTicks() override;
  void SkipIdleTicks(QWORD n) override;
  void OnMidiSpp(int) override {}
  void OnMidiStart() override {}
  void OnMidiContinue() override {}
  void OnMidiClock() override {}
  void OnMidiStop() override {}
  void OnQuarterFrame(int, DWORD) override {}
  // The audio engine's time advise.
  void OnStart(LONG) override {}
  void OnNewTime(LONG sample, DWORD frames) override;
  void OnStop() override { m_bAudioRunning = 0; }

  // A sample position at the run's rate as a timer clock count (microseconds x ticks per
  // quarter note), rounded.
  DWORD SampleToClockCount(LONG sample) const;

  std::atomic<DWORD> m_dwSampleRate{0};
  std::atomic<int> m_bAudioRunning{0};
  std::atomic<int> m_nPPQ{120};
};

// The clock the audio engine follows when the engine's timer is the master.
class CTimeMaster final : public CAudTimeMaster {
 public:
  DWORD GetClockCount() override;
  DWORD GetClockPeriod() override;
  DWORD GetClocksPerSec() override;
  LONG GetSampleTime() override;
};
