// Timer managers: where playback time comes from and how a play start is synchronised.
//
// CTimerManager is the abstract base; one static object of each concrete manager exists for the
// life of the library (GetTimerManager). The current manager is CTimer's handler: at interrupt
// time it receives every song tick (OnTimerTick) and every MIDI input message (OnData), and
// turns them into MIDI clock output, metronome clicks, calls of the transport's pump, echo,
// sync commands, the macro keyboard and timestamped record data.
//
// CInternalTimerManager runs on the engine's own clock. The external managers (MIDI clock, MIDI
// time code, audio clock) give their constant answers here and keep the timer open so that
// input is delivered; following an external master (their Start, Stop and sync callbacks) is not
// built yet: they start and stop like a manager that never hears from its master.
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
  virtual void OnTimerTick();
  virtual void OnSetTempoRatio(int) {}
  virtual void OnMidiSpp(int position) = 0;
  virtual void OnMidiStart() = 0;
  virtual void OnMidiContinue() = 0;
  virtual void OnMidiClock() = 0;
  virtual void OnMidiStop() = 0;
  virtual void OnQuarterFrame(int data, DWORD time) = 0;
  virtual int GetTickGranularity() { return 1; }

  // The first tick after this produces a MIDI clock and a pump call.
  void ResetCounters();
  // With the mask: 1 and the start tick once after a start, else 0.
  int GotStartTime(long* t);
  // Ticks from the previous input message handed on to the one stamped timeMs.
  DWORD GetDelta(DWORD timeMs);
  // One input message (status, data1, data2 from the low byte) with its system time.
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

// Follows MIDI clock (not built yet beyond its constant answers; see the top of this file).
class CMidiTimerManager : public CTimerManager {
 public:
  int GotStart() override { return m_bStartReceived; }
  int GotStop() override { return m_bStopReceived; }
  int MustWaitForStart() override { return 1; }
  int CanHardLoop() override { return 0; }
  int ShouldDoCountIn() override { return 0; }
  int ShouldDoMetronome() override { return 1; }
  int ShouldSendMidiSync() override { return 0; }
  int Open() override;
  void Close() override;
  void Start(long t) override;
  void SetReadyToPlay() override {}
  int PumpData() override;
  void Stop() override;
  void OnTimerTick() override {}
  void OnMidiSpp(int) override {}
  void OnMidiStart() override {}
  void OnMidiContinue() override {}
  void OnMidiClock() override {}
  void OnMidiStop() override {}
  void OnQuarterFrame(int, DWORD) override {}
  int GetTickGranularity() override;

  int m_bStartReceived = 0;
  int m_bStopReceived = 0;
};

// Follows MIDI time code (not built yet beyond its constant answers).
class CSmpteTimerManager : public CTimerManager {
 public:
  int GotStart() override { return m_bStartReceived; }
  int GotStop() override { return m_bStopReceived; }
  int MustWaitForStart() override { return 1; }
  int CanHardLoop() override { return 0; }
  int ShouldDoCountIn() override { return 0; }
  int ShouldDoMetronome() override { return 1; }
  int ShouldSendMidiSync() override { return 1; }
  int Open() override;
  void Close() override;
  void Start(long t) override;
  void SetReadyToPlay() override {}
  int PumpData() override;
  void Stop() override;
  void OnTimerTick() override {}
  void OnMidiSpp(int) override {}
  void OnMidiStart() override {}
  void OnMidiContinue() override {}
  void OnMidiClock() override {}
  void OnMidiStop() override {}
  void OnQuarterFrame(int, DWORD) override {}

  int m_bStartReceived = 0;
  int m_bStopReceived = 0;
};

// Follows the audio engine's sample clock (not built yet beyond its constant answers).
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
  void OnMidiSpp(int) override {}
  void OnMidiStart() override {}
  void OnMidiContinue() override {}
  void OnMidiClock() override {}
  void OnMidiStop() override {}
  void OnQuarterFrame(int, DWORD) override {}
  // The audio engine's time advise.
  void OnStart(LONG) override {}
  void OnNewTime(LONG, DWORD) override {}
  void OnStop() override { m_bAudioRunning = 0; }

  DWORD m_dwSampleRate = 0;
  std::atomic<int> m_bAudioRunning{0};
};

// The clock the audio engine follows when the engine's timer is the master.
class CTimeMaster final : public CAudTimeMaster {
 public:
  DWORD GetClockCount() override;
  DWORD GetClockPeriod() override;
  DWORD GetClocksPerSec() override;
  LONG GetSampleTime() override;
};
