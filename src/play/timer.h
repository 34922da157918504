// The engine's timer: one periodic system timer (a few milliseconds) whose callback turns real
// time into song ticks and hands queued MIDI input to the current timer manager.
//
// Clock model. The position is a 32-bit clock count m_dwClkCnt; one tick is m_dwClkCntsPerTick
// counts (the tempo in microseconds per quarter note). Every period adds m_dwTimerInc =
// (period in us x ticks per quarter note x m_uClkRatio + 32) >> 6 counts, so that at ratio 64
// the count gains (ticks per quarter note) per microsecond and a quarter note of tempo T lasts
// exactly T microseconds. Ratio 32 is half speed, 128 double speed. Counts are compared by
// their signed 32-bit difference, so they may wrap.
//
// Rate history: every change of the tick rate (resolution, ratio, tempo, a tweak) is recorded
// with its system time, so that TicksOld can turn an input timestamp into ticks before now
// across rate changes.
//
// Threads: Callback runs with the interrupt mask held. Every setter takes the mask (it nests
// when the caller already holds it, as the pump does at a tempo change), so the application
// thread and the callback never see half-changed clock state. m_bOn and m_dwClkCnt may be read
// from any thread.
//
// Idle stretches. After a pass of the callback with no input queued or delivered, the handler
// says how many of the ticks to come are idle (CTimerManager::IdleTicks), and the callback turns
// that into idle periods. With all of them idle (stopped) for kIdlePassesBeforeDoze passes in a
// row, it lets the timer's thread doze for up to kDozeMs; with an end in sight (playing), at
// once until the period before the one with the next busy tick, at most kDozeMs. The periods it
// sleeps through are not run one by one: the first callback after the doze, and any operation
// of this class before it, count them at once (SkipPeriods: the parallel time, the clock count,
// the due count and the handler's idle ticks, exactly as that many idle periods would), never
// more than the doze's idle periods, and the periods due after them run as usual. A doze ends
// at once when this class changes the clock (every setter, Start, Stop, Wake) or MIDI input
// arrives (the input layer wakes the timer); anything else that ends the handler's idleness
// (a song's sync output switched on while stopped, say) takes effect at the doze's end. The
// virtual timer dozes only when its dozes are on (systimer::virt::SetDozes).
//
// Timed output. Every tick the callback runs has a place in time: its due count's share of the
// period in which the count passes it (the period ending at the system timer's due time for the
// call), so that ticks are spaced exactly as the tempo map says. TickTimeUs hands that time plus
// one period (the look-ahead) to whatever the tick sends: a message sent while a tick runs is
// sent before its time (the period in which its tick falls is run at the period's end), and a
// driver that places messages in time plays every one at its own place, a constant
// LookAheadUs (plus the driver's own latency) after its tick. Ticks that input runs (a MIDI
// clock master's) take the input's arrival, where the driver knows it to the microsecond, in
// place of their share of the period. The transport's messages outside a tick (song position,
// sync start and stop, machine control) take NowOutUs; what means "now" (echo, panic, anything
// else from the application) is untimed.
//
// Choices made here: the callback's lateness test and the input-time test compare 32-bit signed
// differences of the millisecond clock (a jump of more than 32 s in the clock does not freeze
// the timer); the products of TicksOld are computed in 64 bits.
#pragma once
#include <atomic>

#include "platform/types.h"

class CTimerManager;

class CTimer {
 public:
  CTimer() = delete;

  static constexpr int kTimeInfoSize = 85;

  // Opens the system timer with this manager as handler; 0 when the handler is null, the
  // system timer's capabilities cannot be read on the first open, or the timer cannot be made.
  // An open timer is closed first.
  static int Open(CTimerManager* handler);
  // Stops the periodic timer when it runs. Safe to call at any time.
  static void Close();
  static bool IsOpen() { return m_bOpen; }

  // Tick generation on and off; the system timer keeps running (input is still delivered).
  static void Start();
  static void Stop();

  static void SetTicksPerQuarterNote(int ppq);
  // Ratio in 64ths (64 normal speed).
  static void SetClockRatio(int ratio);
  static void SetTempoAsUsecsPerQuarterNote(DWORD usecs);
  // Jumps the position and restarts the rate measurement.
  static void SetClockCount(DWORD count);
  static void SetDueCount(DWORD count);
  // External sync: the count the outside source says the engine has now. Jumps to it and, when
  // allowed, retunes m_dwTimerInc to the rate measured over a long enough window.
  static void SetTweakRate(DWORD count);

  // Ticks between the system time t (ms) and the current position.
  static WORD TicksOld(DWORD t);
  // MIDI time code quarter frames between t and the current position at fps frames a second.
  static WORD QfsOld(DWORD t, int fps);

  // The system timer's callback.
  static void Callback(unsigned id, void* user);
  // From the input callback, after a MIDI clock, start, continue, stop or song position was
  // queued: while the handler's ticks come from its input (an outside MIDI clock), the queued
  // input is handed to it at once rather than at the next pass, so that the ticks a clock runs
  // are not held back up to a period and their messages go out within the look-ahead. Not while
  // the timer is behind or dozes (its next pass runs the input then).
  static void OnSyncInput();

  static DWORD GetClockCount() {
    if (s_bDozing.load(std::memory_order_relaxed)) CatchUp();
    return m_dwClkCnt.load(std::memory_order_relaxed);
  }

  // While the callback runs a tick: the time the tick's messages are to sound (SysTimeUs time
  // line); 0 outside a tick.
  static QWORD TickTimeUs() { return s_qwTickUs; }
  // The look-ahead of timed output: one timer period.
  static DWORD LookAheadUs() { return DWORD(m_uPeriodMs) * 1000u; }
  // "Now" on the time line of the ticks' messages: a tick run now sounds a look-ahead later.
  // For what the transport sends outside a tick (song position, start and stop of sync output,
  // machine control), so that it keeps its place among the ticks' messages.
  static QWORD NowOutUs();

  // Idle stretches of the real timer (see above).
  static constexpr unsigned kDozeMs = 100;
  static constexpr int kIdlePassesBeforeDoze = 16;
  // True while the timer's thread dozes.
  static bool IsDozing() { return s_bDozing.load(); }
  // Ends a doze at once, for a change that the callback is to see now.
  static void Wake();
  // Counts the periods of a doze so far, for readers of the clock and the song position.
  static void CatchUp();
  // Test hooks: the longest doze (kDozeMs by default), and a doze begun as the real timer's
  // thread begins one (so that the virtual clock can stand in for the time slept).
  static void SetDozeMsForTest(unsigned ms) { s_uDozeMs = ms ? ms : kDozeMs; }
  static void DozeForTest();

  static CTimerManager* m_pHandler;
  static std::atomic<int> m_bOn;
  static std::atomic<int> m_bHiRes;
  static WORD m_uIdTimer;
  static WORD m_uPeriodMs;
  static WORD m_uPeriodHalfMs;
  static WORD m_uPeriodUsec;
  static WORD m_uAccuracyMs;
  static int m_bSyncAllowRateTweak;
  static DWORD m_dwTimeParallelMs;
  static std::atomic<DWORD> m_dwClkCnt;
  static DWORD m_dwDueCnt;
  static DWORD m_dwTimerInc;
  static DWORD m_dwClkCntsPerTick;
  static WORD m_uClkCntsPerUsec;
  static WORD m_uClkRatio;
  static DWORD m_dwOldClkCnt;
  static LONG m_lRateErrAcc;
  static DWORD m_dwTweakMinTimerInc;
  static DWORD m_dwTweakMaxTimerInc;
  static DWORD m_dwTweakMinErr;
  static DWORD m_dwTweakMinClkCntWait;

  // Mirrors m_bHiRes for engine close.
  static std::atomic<bool> m_bOpen;

  // Test hook: the settings are read again at the next Open.
  static void ForgetSettingsForTest() { s_bSettingsRead = false; }

 private:
  struct TIMEINFO {
    DWORD m_dwTimeMs;                  // system time from which this rate is in force
    DWORD m_dwTimerInc;                // counts per period
    QWORD m_qwCntsPerTickTimesPeriod;  // counts per tick x period in ms
  };

  // The one scope of every change of the clock: takes the mask (it nests), ends a doze (its
  // periods counted at the old rate), then runs change.
  template <class Change>
  static void ChangeClock(Change change);
  // The same for a change of the tick rate, which is then recorded in the rate history.
  template <class Change>
  static void ChangeRate(Change change);
  // With the mask held: m_dwTimerInc from the resolution and the ratio.
  static void ComputeTimerInc();
  // With the mask held: records the tick rate in force from now in the rate history.
  static void SaveTimeInfo();
  // With the mask held: counts the periods due now that a doze slept through, all of them or all
  // but the latest, as idle periods.
  static void SkipPeriods(bool keepLatest);
  // With the mask held: before a change of the clock; ends a doze after counting its periods.
  static void EndDoze();
  // With the mask held, after a pass: how many periods from the next one on run only the
  // handler's idle ticks (kAllPeriods: every one).
  static constexpr QWORD kAllPeriods = ~QWORD(0);
  static QWORD IdlePeriods(QWORD idleTicks);
  // With the mask held, at the end of a pass of the callback: dozes off through the idle
  // periods to come.
  static void MayDoze(bool busy);
  // With the mask held: hands the input queued up to untilMs to the handler; true when there
  // was any.
  static bool RunInput(DWORD untilMs);

  static TIMEINFO s_aTimeInfo[kTimeInfoSize];
  static int s_ixTimeInfo;
  static bool s_bSettingsRead;
  static unsigned s_uSystemTimerId;
  static std::atomic<bool> s_bDozing;  // written with the mask held
  static int s_nIdlePasses;            // guarded by the mask
  static std::atomic<unsigned> s_uDozeMs;
  static QWORD s_qwDozePeriodsLeft;  // guarded by the mask: the doze's idle periods not yet counted
  static QWORD s_qwTickUs;           // guarded by the mask
  static long long s_llGridUs;       // end of the next pass's period; 0: unset
};
