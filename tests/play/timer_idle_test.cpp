// The timer while nothing is to be serviced: the real timer's thread dozes, the periods it sleeps
// through count exactly as if they had run, and input, a start or MIDI clock output keep or make
// it awake.
#include <gtest/gtest.h>

#include <time.h>

#include "play/timer_manager.h"
#include "play_fixture.h"

namespace {

using playtest::Msg;

// The clock's whole state, and the internal manager's counters that its ticks move.
struct Snapshot {
  DWORD clk, due, parallel;
  int clockCountdown, deltaCountdown, moreTicksCountdown, moreTicksLast;
  DWORD deltaTicks;
  WORD ticksOld;
  bool operator==(const Snapshot&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Snapshot& s) {
  return os << "clk " << s.clk << " due " << s.due << " parallel " << s.parallel << " countdowns " << s.clockCountdown
            << "/" << s.deltaCountdown << "/" << s.moreTicksCountdown << " last " << s.moreTicksLast << " delta "
            << s.deltaTicks << " ticksOld " << s.ticksOld;
}

CTimerManager* Internal() { return CTimerManager::GetTimerManager(CTimerManager::TmInternal); }

// ticksOld: the ticks since `since`, a time after the timer's open (the rate history before it
// holds other runs' records).
Snapshot Take(DWORD since) {
  Snapshot s{};
  s.clk = CTimer::GetClockCount();
  s.ticksOld = CTimer::TicksOld(since);
  CCritSection mask;
  CTimerManager* m = Internal();
  s.due = CTimer::m_dwDueCnt;
  s.parallel = CTimer::m_dwTimeParallelMs;
  s.clockCountdown = m->m_nClockCountdown;
  s.deltaCountdown = m->m_nDeltaCountdown;
  s.moreTicksCountdown = m->m_nMoreTicksCountdown;
  s.moreTicksLast = m->m_nMoreTicksLast;
  s.deltaTicks = m->m_dwDeltaTicks;
  return s;
}

class TimerDozeTest : public playtest::PlayTest {
 protected:
  struct Case {
    int ppq;
    DWORD usecs;
    int ratio;
    DWORD before, slept, after;   // ms run, slept through, run again
  };

  // The stopped transport's timer from a fresh open: runs `before`, then the clock jumps by
  // `slept` with the timer away (a doze, or a callback that comes late), the next callback comes,
  // and the timer runs `after` more.
  void Run(const Case& c, bool doze, Snapshot* woken, Snapshot* later) {
    VirtualClockSet(kStartMs);
    Internal()->Close();
    ASSERT_EQ(Internal()->Open(), 1);
    CTimer::SetTicksPerQuarterNote(c.ppq);
    CTimer::SetTempoAsUsecsPerQuarterNote(c.usecs);
    CTimer::SetClockRatio(c.ratio);
    Internal()->ResetCounters();
    Advance(c.before);
    if (doze) {
      CTimer::DozeForTest();
      ASSERT_TRUE(CTimer::IsDozing());
    }
    VirtualClockSet(Now() + c.slept);
    CTimer::Callback(0, nullptr);
    EXPECT_FALSE(CTimer::IsDozing());
    *woken = Take(kStartMs + c.before);
    Advance(c.after);
    *later = Take(kStartMs + c.before);
  }
};

TEST_F(TimerDozeTest, PeriodsSleptThroughCountAsIfTheyHadRun) {
  const Case cases[] = {
      {120, 600000, 64, 7, 1234, 50},      // 100 BPM: ticks of every countdown wrap
      {960, 250000, 128, 3, 5001, 9},      // many ticks a period, double speed
      {96, 1000000, 32, 11, 3, 4},         // less than a tick slept, half speed
      {480, 500000, 64, 1, 1, 1},          // less than a period slept
      {120, 500000, 64, 0, 600000, 20},    // ten minutes: the 32-bit count wraps many times
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "ppq " << c.ppq << " usecs " << c.usecs << " ratio " << c.ratio << " slept "
                                      << c.slept);
    Snapshot plainWoken, plainLater, dozeWoken, dozeLater;
    Run(c, false, &plainWoken, &plainLater);
    Run(c, true, &dozeWoken, &dozeLater);
    EXPECT_EQ(dozeWoken, plainWoken);
    EXPECT_EQ(dozeLater, plainLater);
  }
}

TEST_F(TimerDozeTest, ReadersAndSettersSeeThePeriodsOfADozeSoFar) {
  Snapshot plain, doze, unused;
  const Case c{120, 600000, 64, 5, 0, 0};
  Run(c, false, &unused, &unused);
  VirtualClockSet(Now() + 777);
  CTimer::Callback(0, nullptr);
  CTimer::SetClockRatio(128);   // after the periods, at the old ratio
  CTimer::Callback(0, nullptr);
  plain = Take(kStartMs + 5);

  Run(c, true, &unused, &unused);
  CTimer::DozeForTest();
  const DWORD before = CTimer::GetClockCount();
  VirtualClockSet(Now() + 300);
  const DWORD midway = CTimer::GetClockCount();   // a reader: counts the periods, still dozes
  EXPECT_TRUE(CTimer::IsDozing());
  VirtualClockSet(Now() + 477);
  CTimer::SetClockRatio(128);   // a setter: counts them and ends the doze
  EXPECT_FALSE(CTimer::IsDozing());
  CTimer::Callback(0, nullptr);
  doze = Take(kStartMs + 5);
  EXPECT_EQ(doze, plain);
  EXPECT_EQ(midway - before, 150 * (2000u * 120));   // 300 ms at 2 ms a period, 240,000 counts each
}

TEST_F(TimerDozeTest, SyncOutputSwitchedOnDuringADozeSendsNoBurstOfClocks) {
  // Sync output switched on by a plain store while the timer dozes: the clocks of the periods
  // slept through are not sent all at once after it; the clock goes on from the period due.
  Advance(50);
  CTimer::DozeForTest();
  {
    CCritSection mask;
    m_seq->m_bSyncOut = 1;
    m_seq->m_nSyncOutPort = 0;
  }
  sysmidi::virt::ClearLog();
  VirtualClockSet(Now() + 1000);   // 40 clocks at 100 BPM
  CTimer::Callback(0, nullptr);
  EXPECT_LE(OfStatus(0xF8).size(), 1u);
  Advance(250);
  EXPECT_NEAR(static_cast<double>(OfStatus(0xF8).size()), 10, 1);
}

// ---- the real timer ----------------------------------------------------------------------------

template <class Pred>
bool Eventually(Pred pred, long timeoutMs = 5000) {
  for (long t = 0; t < timeoutMs; ++t) {
    if (pred()) return true;
    ClockSleepMs(1);
  }
  return pred();
}

class RealTimerDozeTest : public playtest::PlayTest {
 protected:
  bool UseRealClock() const override { return true; }
  void TearDown() override {
    CTimer::SetDozeMsForTest(0);
    PlayTest::TearDown();
  }
  // A doze far longer than any test waits: whatever ends it early was a wake.
  static constexpr unsigned kLongDozeMs = 30000;
  static bool Dozing() { return CTimer::IsDozing(); }
};

TEST_F(RealTimerDozeTest, InputWhileDozingIsEchoedAtOnceAndTheTimerDozesAgain) {
  CTimer::SetDozeMsForTest(kLongDozeMs);
  m_seq->m_echo.m_nPort = kOutB;
  // The doze in force from before the long one is set ends by itself.
  ASSERT_TRUE(Eventually([] { return Dozing(); }, 2000));
  for (int round = 0; round < 3; ++round) {
    ClockSleepMs(50);
    ASSERT_TRUE(Dozing());
    sysmidi::virt::ClearLog();
    const DWORD sent = Now();
    InjectNow(Pack(0x90, 60 + round, 100));
    ASSERT_TRUE(Eventually([] { return !OfStatus(0x90).empty(); })) << "round " << round;
    const Msg echo = OfStatus(0x90)[0];
    EXPECT_EQ(echo.device, kOutB);
    EXPECT_LT(static_cast<LONG>(echo.timeMs - sent), 1000) << "round " << round;
    EXPECT_TRUE(Eventually([] { return Dozing(); }, 2000)) << "round " << round;
  }
}

TEST_F(RealTimerDozeTest, StartWakesTheTimerAtOnce) {
  CTimer::SetDozeMsForTest(kLongDozeMs);
  CStream* s = AddStream(AddTrack(1, 0, 0));
  Note(s, 0, 0, 64, 100, 30);
  ASSERT_TRUE(Eventually([] { return Dozing(); }, 2000));
  ClockSleepMs(50);
  const DWORD start = Now();
  ASSERT_EQ(CTransport::Start(), 1);
  ASSERT_TRUE(Eventually([] { return !NoteOns().empty(); }));
  EXPECT_LT(static_cast<LONG>(NoteOns()[0].timeMs - start), 1000);
  EXPECT_FALSE(Dozing());   // playing: never
}

TEST_F(RealTimerDozeTest, AStoppedSongWithSyncOutputKeepsTheTimerAwake) {
  {
    CCritSection mask;
    m_seq->m_bSyncOut = 1;
    m_seq->m_nSyncOutPort = 0;
  }
  // Switched on by a plain store: in force once a doze already begun has ended.
  ClockSleepMs(CTimer::kDozeMs + 50);
  sysmidi::virt::ClearLog();
  bool dozed = false;
  for (int i = 0; i < 40; ++i) {
    dozed = dozed || Dozing();
    ClockSleepMs(10);
  }
  EXPECT_FALSE(dozed);
  // 400 ms at 100 BPM: 16 clocks, however late the thread ran.
  EXPECT_GE(OfStatus(0xF8).size(), 12u);
}

}  // namespace
