// The timer's clock on the virtual clock: tick rates, speed ratios, late callbacks, input
// delivery, the rate tweak and the rate history.
#include <gtest/gtest.h>

#include "platform/system/drivers/virtual/virtual_timer.h"
#include "platform/system/settings.h"
#include "platform/system/timer.h"
#include "play/timer_manager.h"
#include "play_fixture.h"

namespace {

// A handler that only counts ticks.
class CountingManager : public CInternalTimerManager {
 public:
  void OnTimerTick() override { ++ticks; }
  QWORD IdleTicks() override { return 0; }  // every tick counts
  long ticks = 0;
};

class TimerTest : public playtest::PlayTest {
 protected:
  void SetUp() override {
    PlayTest::SetUp();
    // The song's manager gives way to the counting one.
    CTransport::SetPlaySeq(nullptr);
    ASSERT_EQ(CTimer::Open(&m_counter), 1);
    CTimer::SetClockRatio(64);
    CTimer::SetTicksPerQuarterNote(120);
    CTimer::SetTempoAsUsecsPerQuarterNote(500000);
    CTimer::SetClockCount(0);
    CTimer::SetDueCount(0);
    CTimer::Start();
  }
  void TearDown() override {
    CTimer::Close();
    PlayTest::TearDown();
  }
  CountingManager m_counter;
};

TEST_F(TimerTest, CountsTicksAtTempoResolutionAndRatio) {
  EXPECT_EQ(CTimer::m_dwTimerInc, 240000u);
  EXPECT_EQ(CTimer::m_uPeriodMs, 2);
  // Ticks fall due at counts 0, 500000, ...: 480 tick intervals (481 ticks) in 2 seconds.
  Advance(2000);
  EXPECT_EQ(m_counter.ticks, 481);

  struct Case {
    int ratio;
    long ticks;  // in the next 2 seconds
  } cases[] = {{128, 960}, {32, 240}, {64, 480}};
  for (const Case& c : cases) {
    CTimer::SetClockRatio(c.ratio);
    long before = m_counter.ticks;
    Advance(2000);
    EXPECT_NEAR(m_counter.ticks - before, c.ticks, 1) << "ratio " << c.ratio;
  }
  // Stopped: no ticks, the timer itself runs on.
  CTimer::Stop();
  long before = m_counter.ticks;
  Advance(100);
  EXPECT_EQ(m_counter.ticks, before);
  EXPECT_TRUE(CTimer::IsOpen());
}

TEST_F(TimerTest, LateCallbackRunsTheMissedPeriodsBackToBack) {
  DWORD clk = CTimer::GetClockCount();
  // The system clock moves 10 ms without the timer: the next callback catches up at once.
  VirtualClockSet(Now() + 10);
  CTimer::Callback(0, nullptr);
  EXPECT_EQ(CTimer::GetClockCount() - clk, 5 * CTimer::m_dwTimerInc);
  // The periods that the timer then delivers late find nothing more to do.
  Advance(2);
  EXPECT_EQ(CTimer::GetClockCount() - clk, 6 * CTimer::m_dwTimerInc);
}

TEST_F(TimerTest, RateTweakJumpsAndRetunesOnlyWhenAllowed) {
  const DWORD inc = CTimer::m_dwTimerInc;
  CTimer::m_bSyncAllowRateTweak = 0;
  CTimer::SetTweakRate(123456);
  EXPECT_EQ(CTimer::GetClockCount(), 123456u);
  EXPECT_EQ(CTimer::m_dwTimerInc, inc);

  // An external clock 1% faster, reported every period.
  CTimer::m_bSyncAllowRateTweak = 1;
  CTimer::SetClockCount(0);
  double ext = 0;
  int retunedAt = -1;
  for (int period = 1; period <= 2000 && retunedAt < 0; ++period) {
    Advance(2);
    ext += inc * 1.01;
    CTimer::SetTweakRate(static_cast<DWORD>(ext));
    EXPECT_EQ(CTimer::GetClockCount(), static_cast<DWORD>(ext));  // the position follows
    if (CTimer::m_dwTimerInc != inc) retunedAt = period;
  }
  // 8 increments of error at 1% a period take 800 periods; the window is long enough by then.
  EXPECT_GE(retunedAt, 799);
  EXPECT_LE(retunedAt, 801);
  EXPECT_NEAR(double(CTimer::m_dwTimerInc), inc * 1.01, 2.0);
  EXPECT_EQ(CTimer::m_dwTweakMinErr, 8 * CTimer::m_dwTimerInc);

  // A rate outside half to twice the nominal one is refused; the position still jumps.
  DWORD tuned = CTimer::m_dwTimerInc;
  DWORD c = CTimer::GetClockCount();
  for (int period = 0; period < 300; ++period) {
    Advance(2);
    c += 3 * inc;
    CTimer::SetTweakRate(c);
  }
  EXPECT_EQ(CTimer::m_dwTimerInc, tuned);
  EXPECT_EQ(CTimer::GetClockCount(), c);
}

TEST_F(TimerTest, TicksOldAndQfsOldCountAcrossRateChanges) {
  const DWORD a = Now();
  Advance(100);
  CTimer::SetTempoAsUsecsPerQuarterNote(250000);  // twice the tick rate from here
  Advance(100);
  // 50 ms at 0.24 ticks/ms, then 100 ms at 0.48 ticks/ms.
  EXPECT_EQ(CTimer::TicksOld(a + 50), 60);
  EXPECT_EQ(CTimer::TicksOld(a + 150), 24);
  EXPECT_EQ(CTimer::TicksOld(Now()), 0);
  EXPECT_EQ(CTimer::TicksOld(Now() + 5), 0);
  // 100 ms at 25 frames a second is 10 quarter frames.
  EXPECT_EQ(CTimer::QfsOld(Now() - 100, 25), 10);
  EXPECT_EQ(CTimer::QfsOld(Now() + 3, 25), 0);
}

TEST_F(TimerTest, OpenFailuresLeaveNoTimer) {
  CTimer::Close();
  EXPECT_FALSE(CTimer::IsOpen());
  EXPECT_EQ(CTimer::Open(nullptr), 0);

  unsigned before = systimer::virt::ActiveTimers();
  int requests = systimer::virt::OpenResolutionRequests();
  systimer::virt::SetFailures(systimer::virt::kFailCreate);
  EXPECT_EQ(CTimer::Open(&m_counter), 0);
  systimer::virt::SetFailures(0);
  EXPECT_EQ(systimer::virt::ActiveTimers(), before);
  EXPECT_EQ(systimer::virt::OpenResolutionRequests(), requests);
  EXPECT_EQ(CTimer::m_bHiRes.load(), 0);

  // Opening twice keeps one system timer.
  ASSERT_EQ(CTimer::Open(&m_counter), 1);
  ASSERT_EQ(CTimer::Open(&m_counter), 1);
  EXPECT_EQ(systimer::virt::ActiveTimers(), before + 1);
}

TEST_F(TimerTest, TimeMasterReportsTheTimersClock) {
  Advance(100);
  CTimeMaster& master = CTransport::m_TimeMaster;
  EXPECT_EQ(master.GetClockCount(), CTimer::GetClockCount());
  EXPECT_EQ(master.GetClockPeriod(), 240000u);
  EXPECT_EQ(master.GetClocksPerSec(), 120000000u);
  EXPECT_EQ(master.GetSampleTime(), 0);  // no play song
  ASSERT_EQ(CTransport::SetPlaySeq(m_seq), 1);
  m_seq->SetNow(240);  // two quarter notes at 100 beats a minute: 1.2 s
  EXPECT_EQ(master.GetSampleTime(), 52920);
  CTransport::SetPlaySeq(nullptr);
}

// Settings are read on the first open of the process only; the test hook reads them again.
class TimerSettingsTest : public TimerTest {
 protected:
  std::string ExtraOptions() const override {
    return "TimerPeriod=100\nTimerResolution=0\nSyncAllowRateTweak=0\n";
  }
  void TearDown() override {
    CTimer::Close();
    // Back to the defaults for the rest of the process.
    std::ofstream(m_dir.File("VIRIVU.INI")) << "[Options]\n";
    ProfileDropCopy();
    CTimer::ForgetSettingsForTest();
    ASSERT_EQ(CTimer::Open(&m_counter), 1);
    EXPECT_EQ(CTimer::m_uPeriodMs, 2);
    TimerTest::TearDown();
  }
};

TEST_F(TimerSettingsTest, PeriodAndResolutionAreKeptInRange) {
  CTimer::ForgetSettingsForTest();
  ASSERT_EQ(CTimer::Open(&m_counter), 1);
  EXPECT_EQ(CTimer::m_uPeriodMs, 65);
  EXPECT_EQ(CTimer::m_uPeriodUsec, 65000);
  EXPECT_EQ(CTimer::m_uPeriodHalfMs, 33);
  EXPECT_EQ(CTimer::m_uAccuracyMs, 1);
  EXPECT_EQ(CTimer::m_bSyncAllowRateTweak, 0);

  systimer::virt::SetFailures(systimer::virt::kFailCaps);
  CTimer::ForgetSettingsForTest();
  EXPECT_EQ(CTimer::Open(&m_counter), 0);
  systimer::virt::SetFailures(0);
}

}  // namespace
