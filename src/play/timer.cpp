#include "play/timer.h"

#include <cassert>

#include "engine/settings.h"
#include "platform/system/clock.h"
#include "platform/system/interrupt_mask.h"
#include "platform/system/timer.h"
#include "play/timer_manager.h"
#include "ports/midi_in_dev.h"
#include "ports/midi_in_queue.h"

CTimerManager* CTimer::m_pHandler = nullptr;
std::atomic<int> CTimer::m_bOn{0};
std::atomic<int> CTimer::m_bHiRes{0};
WORD CTimer::m_uIdTimer = 0;
WORD CTimer::m_uPeriodMs = 2;
WORD CTimer::m_uPeriodHalfMs = 1;
WORD CTimer::m_uPeriodUsec = 2000;
WORD CTimer::m_uAccuracyMs = 1;
int CTimer::m_bSyncAllowRateTweak = 1;
DWORD CTimer::m_dwTimeParallelMs = 0;
std::atomic<DWORD> CTimer::m_dwClkCnt{0};
DWORD CTimer::m_dwDueCnt = 0;
DWORD CTimer::m_dwTimerInc = 0;
DWORD CTimer::m_dwClkCntsPerTick = 600000;
WORD CTimer::m_uClkCntsPerUsec = 120;
WORD CTimer::m_uClkRatio = 64;
DWORD CTimer::m_dwOldClkCnt = 0;
LONG CTimer::m_lRateErrAcc = 0;
DWORD CTimer::m_dwTweakMinTimerInc = 0;
DWORD CTimer::m_dwTweakMaxTimerInc = 0;
DWORD CTimer::m_dwTweakMinErr = 0;
DWORD CTimer::m_dwTweakMinClkCntWait = 0;
std::atomic<bool> CTimer::m_bOpen{false};

CTimer::TIMEINFO CTimer::s_aTimeInfo[CTimer::kTimeInfoSize];
int CTimer::s_ixTimeInfo = 0;
bool CTimer::s_bSettingsRead = false;
unsigned CTimer::s_uSystemTimerId = 0;
std::atomic<bool> CTimer::s_bDozing{false};
int CTimer::s_nIdlePasses = 0;
std::atomic<unsigned> CTimer::s_uDozeMs{CTimer::kDozeMs};
QWORD CTimer::s_qwDozePeriodsLeft = 0;
QWORD CTimer::s_qwTickUs = 0;
long long CTimer::s_llGridUs = 0;

namespace {

// Signed difference of two millisecond times, 32 bits.
inline LONG MsDiff(DWORD a, DWORD b) { return static_cast<LONG>(a - b); }

// An outside clock's messages reach the timer at once from the moment the library loads.
[[maybe_unused]] const bool g_handlingSyncInput =
    (CMidiInDev::SetSyncInputHandler(&CTimer::OnSyncInput), true);

}  // namespace

void CTimer::ComputeTimerInc() {
  assert(InCrit());
  QWORD inc = QWORD(m_uPeriodUsec) * m_uClkCntsPerUsec * m_uClkRatio;
  m_dwTimerInc = static_cast<DWORD>((inc + 32) >> 6);
  QWORD nominal = QWORD(m_uPeriodUsec) * m_uClkCntsPerUsec;
  m_dwTweakMinTimerInc = static_cast<DWORD>(nominal / 2);
  m_dwTweakMaxTimerInc = static_cast<DWORD>(nominal * 2);
  m_dwTweakMinErr = 8 * m_dwTimerInc;
  m_dwTweakMinClkCntWait = 128 * m_dwTimerInc;
}

void CTimer::SaveTimeInfo() {
  assert(InCrit());
  TIMEINFO& info = s_aTimeInfo[s_ixTimeInfo];
  info.m_dwTimeMs = SysTimeMs();
  info.m_dwTimerInc = m_dwTimerInc;
  info.m_qwCntsPerTickTimesPeriod = QWORD(m_dwClkCntsPerTick) * m_uPeriodMs;
  s_ixTimeInfo = (s_ixTimeInfo + 1) % kTimeInfoSize;
}

int CTimer::Open(CTimerManager* handler) {
  if (m_bHiRes) Close();
  {
    CCritSection mask;
    m_uClkRatio = 64;
  }
  m_bHiRes = 0;
  if (!handler) return 0;
  m_pHandler = handler;

  if (!s_bSettingsRead) {
    systimer::TimerCaps caps{};
    if (systimer::GetCaps(&caps) != systimer::kTimerOk) return 0;
    long period = ReadConfigInt("TimerPeriod", 2);
    if (period < long(caps.uPeriodMin)) period = caps.uPeriodMin;
    if (period > long(caps.uPeriodMax)) period = caps.uPeriodMax;
    if (period > 65) period = 65;
    m_uPeriodMs = static_cast<WORD>(period);
    int accuracy = ReadConfigInt("TimerResolution", 1);
    if (accuracy < 1) accuracy = 1;
    if (accuracy > 55) accuracy = 55;
    m_uAccuracyMs = static_cast<WORD>(accuracy);
    m_bSyncAllowRateTweak = ReadConfigInt("SyncAllowRateTweak", 1) != 0;
    s_bSettingsRead = true;
  }

  {
    CCritSection mask;
    m_uPeriodUsec = static_cast<WORD>(m_uPeriodMs * 1000);
    m_uPeriodHalfMs = static_cast<WORD>((m_uPeriodMs + 1) / 2);
    ComputeTimerInc();
    SaveTimeInfo();
    m_bOn = 0;
  }

  systimer::BeginResolution(m_uAccuracyMs);
  {
    CCritSection mask;
    m_dwTimeParallelMs = SysTimeMs() + m_uPeriodHalfMs;
    s_llGridUs = 0;
    s_bDozing = false;
    s_nIdlePasses = 0;
  }
  unsigned id = systimer::SetPeriodic(m_uPeriodMs, m_uAccuracyMs, Callback, nullptr);
  if (!id) {
    systimer::EndResolution(m_uAccuracyMs);
    return 0;
  }
  {
    CCritSection mask;  // the callback, running already, reads it
    s_uSystemTimerId = id;
  }
  m_uIdTimer = static_cast<WORD>(id);
  m_bHiRes = 1;
  m_bOpen = true;
  return 1;
}

void CTimer::Close() {
  m_bOn = 0;
  if (!m_bHiRes) return;
  systimer::KillTimer(s_uSystemTimerId);
  {
    CCritSection mask;
    s_bDozing = false;
  }
  systimer::EndResolution(m_uAccuracyMs);
  s_uSystemTimerId = 0;
  m_uIdTimer = 0;
  m_bHiRes = 0;
  m_bOpen = false;
}

template <class Change>
void CTimer::ChangeClock(Change change) {
  CCritSection mask;
  EndDoze();
  change();
}

template <class Change>
void CTimer::ChangeRate(Change change) {
  ChangeClock([&change] {
    change();
    SaveTimeInfo();
  });
}

void CTimer::Start() {
  ChangeClock([] { m_bOn = 1; });
}

void CTimer::Stop() {
  ChangeClock([] { m_bOn = 0; });
}

void CTimer::SetTicksPerQuarterNote(int ppq) {
  ChangeRate([ppq] {
    m_uClkCntsPerUsec = static_cast<WORD>(ppq);
    ComputeTimerInc();
  });
}

void CTimer::SetClockRatio(int ratio) {
  ChangeRate([ratio] {
    m_uClkRatio = static_cast<WORD>(ratio);
    ComputeTimerInc();
  });
}

void CTimer::SetTempoAsUsecsPerQuarterNote(DWORD usecs) {
  // A tick of 0 counts would never come due and hang the callback's tick loop.
  ChangeRate([usecs] { m_dwClkCntsPerTick = usecs ? usecs : 1; });
}

void CTimer::SetClockCount(DWORD count) {
  ChangeClock([count] {
    m_dwClkCnt.store(count, std::memory_order_relaxed);
    m_dwOldClkCnt = count;
    m_lRateErrAcc = 0;
  });
}

void CTimer::SetDueCount(DWORD count) {
  ChangeClock([count] { m_dwDueCnt = count; });
}

void CTimer::SetTweakRate(DWORD c) {
  if (!m_bSyncAllowRateTweak) {
    SetClockCount(c);
    return;
  }
  ChangeClock([c] {
    DWORD extElapsed = c - m_dwOldClkCnt;
    m_lRateErrAcc += static_cast<LONG>(c - m_dwClkCnt.load(std::memory_order_relaxed));
    DWORD intElapsed = extElapsed - static_cast<DWORD>(m_lRateErrAcc);
    LONG err = m_lRateErrAcc;
    DWORD absErr = err < 0 ? DWORD(0) - DWORD(err) : DWORD(err);
    if (intElapsed >= m_dwTweakMinClkCntWait &&
        (absErr >= m_dwTweakMinErr || (extElapsed >> 16) >= 0xE000) && m_dwTimerInc) {
      DWORD n = intElapsed / m_dwTimerInc;
      if (n) {
        DWORD newInc = static_cast<DWORD>((QWORD(extElapsed) + n / 2) / n);
        if (newInc >= m_dwTweakMinTimerInc && newInc <= m_dwTweakMaxTimerInc) {
          m_dwTimerInc = newInc;
          m_dwTweakMinErr = 8 * newInc;
          m_dwTweakMinClkCntWait = 128 * newInc;
          SaveTimeInfo();
        }
      }
      m_dwOldClkCnt = c;
      m_lRateErrAcc = 0;
    }
    m_dwClkCnt.store(c, std::memory_order_relaxed);
  });
}

WORD CTimer::TicksOld(DWORD t) {
  CCritSection mask;
  if (s_bDozing.load(std::memory_order_relaxed)) SkipPeriods(false);
  DWORD end = m_dwTimeParallelMs - m_uPeriodHalfMs;
  DWORD sum = 0;
  if (static_cast<SHORT>(static_cast<WORD>(end - t)) > 0) {
    int newest = (s_ixTimeInfo + kTimeInfoSize - 1) % kTimeInfoSize;
    int ix = newest;
    for (;;) {
      const TIMEINFO& info = s_aTimeInfo[ix];
      if (info.m_qwCntsPerTickTimesPeriod == 0) break;  // a slot never written
      DWORD start = MsDiff(info.m_dwTimeMs, t) > 0 ? info.m_dwTimeMs : t;
      LONG span = MsDiff(end, start);
      if (span > 0) {
        QWORD q = info.m_qwCntsPerTickTimesPeriod;
        sum += static_cast<DWORD>((QWORD(span) * info.m_dwTimerInc + q / 2) / q);
      }
      if (MsDiff(info.m_dwTimeMs, t) <= 0) break;
      ix = (ix + kTimeInfoSize - 1) % kTimeInfoSize;
      if (ix == newest) break;
      end = info.m_dwTimeMs;
    }
  }
  return static_cast<WORD>(sum);
}

WORD CTimer::QfsOld(DWORD t, int fps) {
  SHORT d;
  {
    CCritSection mask;
    if (s_bDozing.load(std::memory_order_relaxed)) SkipPeriods(false);
    d = static_cast<SHORT>(static_cast<WORD>(m_dwTimeParallelMs - t - m_uPeriodHalfMs));
  }
  if (d <= 0) return 0;
  return static_cast<WORD>((LONG(fps) * d + 125) / 250);
}

QWORD CTimer::NowOutUs() { return SysTimeUs() + LookAheadUs(); }

void CTimer::SkipPeriods(bool keepLatest) {
  assert(InCrit());
  const LONG late = MsDiff(SysTimeMs(), m_dwTimeParallelMs);
  if (late < 0 || m_uPeriodMs == 0) return;
  DWORD periods = static_cast<DWORD>(late) / m_uPeriodMs + 1;
  if (keepLatest) --periods;
  // Only the doze's idle periods: any due after them run as usual.
  if (periods > s_qwDozePeriodsLeft) periods = static_cast<DWORD>(s_qwDozePeriodsLeft);
  if (periods == 0) return;
  s_qwDozePeriodsLeft -= periods;
  m_dwTimeParallelMs += periods * m_uPeriodMs;
  if (s_llGridUs) s_llGridUs += static_cast<long long>(periods) * m_uPeriodUsec;
  if (!m_bOn.load(std::memory_order_relaxed)) return;
  // The count gains periods x m_dwTimerInc, and every due count it reaches on the way is a tick:
  // the first lies m_dwDueCnt - clk ahead (after a pass, always ahead), the rest a tick apart.
  const DWORD clk = m_dwClkCnt.load(std::memory_order_relaxed);
  const QWORD gain = QWORD(periods) * m_dwTimerInc;
  const long long past = static_cast<long long>(gain) - static_cast<LONG>(m_dwDueCnt - clk);
  const QWORD ticks = past >= 0 ? QWORD(past) / m_dwClkCntsPerTick + 1 : 0;
  m_dwClkCnt.store(clk + static_cast<DWORD>(gain), std::memory_order_relaxed);
  m_dwDueCnt += static_cast<DWORD>(ticks * m_dwClkCntsPerTick);
  if (ticks && m_pHandler) m_pHandler->SkipIdleTicks(ticks);
}

void CTimer::EndDoze() {
  assert(InCrit());
  s_nIdlePasses = 0;
  if (!s_bDozing.load(std::memory_order_relaxed)) return;
  SkipPeriods(false);
  s_bDozing = false;
  systimer::WakeAll();
}

void CTimer::Wake() {
  CCritSection mask;
  EndDoze();
}

void CTimer::CatchUp() {
  CCritSection mask;
  if (s_bDozing.load(std::memory_order_relaxed)) SkipPeriods(false);
}

QWORD CTimer::IdlePeriods(QWORD idleTicks) {
  assert(InCrit());
  if (idleTicks == CTimerManager::kAllTicks || !m_bOn.load(std::memory_order_relaxed) ||
      !m_dwTimerInc)
    return kAllPeriods;
  // The first tick after the idle ones is due idleTicks ticks after the next one, and falls in
  // the first period that brings the count to its due count; the periods before it are idle.
  const QWORD ticks = idleTicks < (QWORD(1) << 31) ? idleTicks : (QWORD(1) << 31);
  const LONG toNext = static_cast<LONG>(m_dwDueCnt - m_dwClkCnt.load(std::memory_order_relaxed));
  const QWORD toFirstBusy = QWORD(toNext > 0 ? toNext : 0) + ticks * m_dwClkCntsPerTick;
  return toFirstBusy ? (toFirstBusy - 1) / m_dwTimerInc : 0;
}

void CTimer::MayDoze(bool busy) {
  assert(InCrit());
  const QWORD idleTicks = busy || !CMidiInQueue::IsEmpty() ? 0
                          : m_pHandler                     ? m_pHandler->IdleTicks()
                                                           : CTimerManager::kAllTicks;
  const QWORD periods = idleTicks ? IdlePeriods(idleTicks) : 0;
  if (periods < 2) {  // one idle period is no stretch: the next call comes as soon
    s_nIdlePasses = 0;
    return;
  }
  unsigned ms = s_uDozeMs.load(std::memory_order_relaxed);
  if (periods == kAllPeriods) {
    // Without an end in sight, a doze waits for some idle passes in a row.
    if (s_nIdlePasses < kIdlePassesBeforeDoze) {
      ++s_nIdlePasses;
      return;
    }
  } else if (periods * m_uPeriodMs < ms) {
    // Until the period before the one with the next due tick: that one runs as usual.
    ms = static_cast<unsigned>(periods * m_uPeriodMs);
  }
  if (systimer::Doze(s_uSystemTimerId, ms)) {
    s_bDozing = true;
    s_qwDozePeriodsLeft = periods;
  }
}

void CTimer::DozeForTest() {
  CCritSection mask;
  if (!m_bHiRes) return;
  s_bDozing = true;
  s_qwDozePeriodsLeft = kAllPeriods;
}

void CTimer::Callback(unsigned, void*) {
  CCritSection mask;  // held already by the driver; nests
  // Back from a doze: the periods slept through had nothing to do and are counted at once; the
  // latest one due runs as usual below.
  if (s_bDozing.load(std::memory_order_relaxed)) {
    SkipPeriods(true);
    s_bDozing = false;
  }
  bool busy = false;
  // Each pass runs the period that ends at the next point of the grid of passes, which moves on
  // a period a pass, as the system timer's due times do. It is set from the call's due time (the
  // last pass due now ends then) at the first call, and again should it ever slip by more than
  // a few periods from it (a late call runs its passes after their due times: that is no slip).
  const long long periodUs = m_uPeriodUsec;
  const LONG behind = MsDiff(SysTimeMs(), m_dwTimeParallelMs);
  if (behind >= 0 && m_uPeriodMs) {
    const QWORD dueUs = systimer::CallDueUs();
    const long long due = static_cast<long long>(dueUs ? dueUs : SysTimeUs());
    const long long first = due - static_cast<long long>(behind / m_uPeriodMs) * periodUs;
    const long long slip = s_llGridUs - first;
    if (!s_llGridUs || slip > 4 * periodUs || slip < -4 * periodUs) s_llGridUs = first;
  }
  for (;;) {
    if (MsDiff(SysTimeMs(), m_dwTimeParallelMs) < 0) break;
    m_dwTimeParallelMs += m_uPeriodMs;
    if (m_bOn.load(std::memory_order_relaxed)) {
      const DWORD c0 = m_dwClkCnt.load(std::memory_order_relaxed);
      const DWORD inc = m_dwTimerInc;
      m_dwClkCnt.store(c0 + inc, std::memory_order_relaxed);
      // The handler may move the counts (a loop jump, a tempo change): read them each time.
      while (static_cast<LONG>(m_dwClkCnt.load(std::memory_order_relaxed) - m_dwDueCnt) >= 0) {
        // The tick's place: its due count's share of this period (counts moved by the handler
        // keep it within the period).
        LONG into = static_cast<LONG>(m_dwDueCnt - c0);
        if (into < 0) into = 0;
        if (DWORD(into) > inc) into = static_cast<LONG>(inc);
        const QWORD share = inc ? (QWORD(into) * QWORD(periodUs) + inc / 2) / inc : QWORD(periodUs);
        const long long at = s_llGridUs - periodUs + static_cast<long long>(share) +
                             static_cast<long long>(LookAheadUs());
        s_qwTickUs = at > 0 ? QWORD(at) : 1;
        if (m_pHandler) m_pHandler->OnTimerTick();
        m_dwDueCnt += m_dwClkCntsPerTick;
      }
      s_qwTickUs = 0;
    }
    s_llGridUs += periodUs;
    if (RunInput(m_dwTimeParallelMs)) busy = true;
  }
  MayDoze(busy);
}

bool CTimer::RunInput(DWORD untilMs) {
  // Input in time order, never ahead of the position.
  // Ticks that input runs (an external clock's) sound a look-ahead after the input's arrival,
  // where the driver knows it to the microsecond, so that a late callback plays them on time.
  bool any = false;
  DWORD time, msg;
  QWORD arrivalUs;
  while (CMidiInQueue::Peek(&time, &msg, &arrivalUs) && MsDiff(time, untilMs) <= 0) {
    CMidiInQueue::Remove();
    s_qwTickUs = arrivalUs ? arrivalUs + LookAheadUs() : 0;
    if (m_pHandler) m_pHandler->OnData(msg, time);
    s_qwTickUs = 0;
    any = true;
  }
  return any;
}

void CTimer::OnSyncInput() {
  unsigned flags = EnterCrit();
  // Only between passes on time (the next one is due half a period after m_dwTimeParallelMs): a
  // timer that is behind, or dozes, leaves the input to the pass that counts its periods.
  const DWORD now = SysTimeMs();
  const LONG ahead = MsDiff(now, m_dwTimeParallelMs);
  if (m_bOpen.load(std::memory_order_relaxed) && !s_bDozing.load(std::memory_order_relaxed) &&
      m_uPeriodMs && m_pHandler && m_pHandler->RunsOnInput() && ahead < LONG(m_uPeriodHalfMs))
    RunInput(ahead > 0 ? now : m_dwTimeParallelMs);
  LeaveCrit(flags);
}
