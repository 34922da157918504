// The multimedia timer: capabilities and failures, the virtual driver to the microsecond, and
// the real driver's behaviour (periods keep coming, missed ones are made up, Kill is final)
// without assertions on how punctual the machine is.
#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <vector>

#include "platform/system/clock.h"
#include "platform/system/drivers/virtual/virtual_timer.h"
#include "platform/system/interrupt_mask.h"
#include "platform/system/timer.h"
#include "support/alloc_counter.h"

using namespace systimer;

namespace {

void SleepMs(long ms) {
  struct timespec ts {
    ms / 1000, (ms % 1000) * 1000000L
  };
  nanosleep(&ts, nullptr);
}

// Waits (up to a long time-out) until pred holds.
template <class Pred>
bool Eventually(Pred pred, long timeoutMs = 10000) {
  for (long t = 0; t < timeoutMs; t += 2) {
    if (pred()) return true;
    SleepMs(2);
  }
  return pred();
}

TEST(Timer, CapabilitiesRangesAndFailures) {
  TimerCaps caps{};
  ASSERT_EQ(GetCaps(&caps), kTimerOk);
  EXPECT_EQ(caps.uPeriodMin, 1u);
  EXPECT_GE(caps.uPeriodMax, 65u);
  EXPECT_EQ(GetCaps(nullptr), kTimerErrFailed);

  auto cb = [](unsigned, void*) {};
  EXPECT_EQ(SetPeriodic(0, 1, cb, nullptr), 0u);
  EXPECT_EQ(SetPeriodic(caps.uPeriodMax + 1, 1, cb, nullptr), 0u);
  EXPECT_EQ(SetPeriodic(2, 1, nullptr, nullptr), 0u);
  EXPECT_EQ(KillTimer(0), kTimerErrFailed);
  EXPECT_EQ(KillTimer(0xFFFFFFF0u), kTimerErrFailed);

  virt::SetFailures(virt::kFailCaps);
  EXPECT_EQ(GetCaps(&caps), kTimerErrFailed);
  virt::SetFailures(virt::kFailCreate);
  EXPECT_EQ(SetPeriodic(2, 1, cb, nullptr), 0u);
  virt::SetFailures(0);

  int before = virt::OpenResolutionRequests();
  EXPECT_EQ(BeginResolution(1), kTimerOk);
  EXPECT_EQ(virt::OpenResolutionRequests(), before + 1);
  EXPECT_EQ(EndResolution(1), kTimerOk);
  EXPECT_EQ(virt::OpenResolutionRequests(), before);
  EXPECT_EQ(BeginResolution(0), kTimerErrRange);
}

class VirtualTimer : public ::testing::Test {
 protected:
  void SetUp() override {
    SetClockDriver(ClockDriver::VIRTUAL);
    VirtualClockSet(5000);
  }
  void TearDown() override {
    EXPECT_EQ(virt::ActiveVirtualTimers(), 0u);
    SetClockDriver(ClockDriver::REAL);
  }
};

struct Fired {
  unsigned id;
  QWORD us;
  bool inCrit;
};

struct Log {
  std::vector<Fired> fired;
  unsigned killAt = 0;  // kill itself on this call (1 = first)
  static void Callback(unsigned id, void* user) {
    auto* log = static_cast<Log*>(user);
    log->fired.push_back(Fired{id, SysTimeUs(), InCrit()});
    if (log->killAt && log->fired.size() == log->killAt) KillTimer(id);
  }
};

TEST_F(VirtualTimer, AdvancingTheClockRunsEachPeriodAtItsOwnTime) {
  Log log;
  unsigned id = SetPeriodic(2, 1, Log::Callback, &log);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(virt::ActiveVirtualTimers(), 1u);
  VirtualClockAdvance(1);
  EXPECT_TRUE(log.fired.empty());
  VirtualClockAdvance(10);  // to 5011: due at 5002, 5004, ..., 5010
  ASSERT_EQ(log.fired.size(), 5u);
  for (std::size_t i = 0; i < log.fired.size(); ++i) {
    EXPECT_EQ(log.fired[i].us, (5002 + 2 * i) * 1000u) << i;
    EXPECT_EQ(log.fired[i].id, id);
    EXPECT_TRUE(log.fired[i].inCrit);
  }
  EXPECT_EQ(SysTimeMs(), 5011u);
  ASSERT_EQ(KillTimer(id), kTimerOk);
  VirtualClockAdvance(100);
  EXPECT_EQ(log.fired.size(), 5u);
  EXPECT_EQ(KillTimer(id), kTimerErrFailed);
}

TEST_F(VirtualTimer, TwoTimersInterleaveInTimeOrder) {
  Log log;
  unsigned a = SetPeriodic(2, 1, Log::Callback, &log);
  unsigned b = SetPeriodic(3, 1, Log::Callback, &log);
  VirtualClockAdvance(6);
  // a at 2, 4, 6; b at 3, 6.
  std::vector<std::pair<unsigned, QWORD>> want = {
      {a, 5002}, {b, 5003}, {a, 5004}, {a, 5006}, {b, 5006}};
  ASSERT_EQ(log.fired.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(log.fired[i].id, want[i].first) << i;
    EXPECT_EQ(log.fired[i].us, want[i].second * 1000u) << i;
  }
  KillTimer(a);
  KillTimer(b);
}

TEST_F(VirtualTimer, ATimerMayKillItselfAndTheCallbackAllocatesNothingOfItsOwn) {
  Log log;
  log.fired.reserve(16);
  log.killAt = 3;
  ASSERT_NE(SetPeriodic(5, 1, Log::Callback, &log), 0u);
  long before = alloc_counter::ThreadAllocations();
  VirtualClockAdvance(100);
  EXPECT_EQ(alloc_counter::ThreadAllocations(), before);
  EXPECT_EQ(log.fired.size(), 3u);
  EXPECT_EQ(virt::ActiveVirtualTimers(), 0u);
}

TEST_F(VirtualTimer, ClockSetJumpsWithoutRunningAndTimersComeFromTheClockInUse) {
  Log log;
  unsigned id = SetPeriodic(10, 1, Log::Callback, &log);
  VirtualClockSet(4000);  // back in time: nothing runs until the due time comes again
  VirtualClockAdvance(1000);
  EXPECT_TRUE(log.fired.empty());
  VirtualClockAdvance(10);
  ASSERT_EQ(log.fired.size(), 1u);
  EXPECT_EQ(log.fired[0].us, 5010u * 1000u);
  // A timer made on the real clock is not moved by the virtual clock.
  SetClockDriver(ClockDriver::REAL);
  Log real;
  unsigned r = SetPeriodic(1000, 1, Log::Callback, &real);
  SetClockDriver(ClockDriver::VIRTUAL);
  VirtualClockAdvance(5000);
  EXPECT_TRUE(real.fired.empty());
  EXPECT_EQ(virt::ActiveVirtualTimers(), 1u);
  EXPECT_EQ(virt::ActiveTimers(), 2u);
  KillTimer(r);
  KillTimer(id);
}

// ---- real driver ------------------------------------------------------------------------------

struct RealLog {
  std::atomic<int> calls{0};
  std::atomic<bool> notInCrit{false};
  std::atomic<bool> backwards{false};
  std::atomic<QWORD> lastUs{0};
  int killAt = 0;
  static void Callback(unsigned id, void* user) {
    auto* log = static_cast<RealLog*>(user);
    if (!InCrit()) log->notInCrit = true;
    QWORD now = SysTimeUs();
    if (now < log->lastUs.load()) log->backwards = true;
    log->lastUs = now;
    int n = ++log->calls;
    if (log->killAt && n == log->killAt) KillTimer(id);
  }
};

TEST(RealTimer, PeriodsKeepComingUnderTheMaskUntilKilled) {
  ASSERT_EQ(GetClockDriver(), ClockDriver::REAL);
  RealLog log;
  QWORD start = SysTimeUs();
  unsigned id = SetPeriodic(2, 1, RealLog::Callback, &log);
  ASSERT_NE(id, 0u);
  EXPECT_TRUE(Eventually([&] { return log.calls.load() >= 20; }));
  ASSERT_EQ(KillTimer(id), kTimerOk);
  int atKill = log.calls.load();
  QWORD elapsedMs = (SysTimeUs() - start) / 1000u;
  // Deadlines are absolute: never more periods than the time allows.
  EXPECT_LE(atKill, int(elapsedMs / 2) + 1);
  SleepMs(20);
  EXPECT_EQ(log.calls.load(), atKill);  // nothing after KillTimer returned
  EXPECT_FALSE(log.notInCrit.load());
  EXPECT_FALSE(log.backwards.load());
}

TEST(RealTimer, PeriodsMissedWhileBlockedAreMadeUp) {
  RealLog log;
  QWORD start = SysTimeUs();
  unsigned id;
  {
    // Holding the mask keeps the callback out, as a long interrupt-off stretch would.
    CCritSection crit;
    id = SetPeriodic(2, 1, RealLog::Callback, &log);
    ASSERT_NE(id, 0u);
    SleepMs(60);
    EXPECT_EQ(log.calls.load(), 0);
  }
  // Every period since the start comes, back to back, not just one per wake-up.
  EXPECT_TRUE(Eventually([&] { return log.calls.load() >= 30; }));
  KillTimer(id);
  EXPECT_LE(log.calls.load(), int((SysTimeUs() - start) / 2000u) + 1);
}

TEST(RealTimer, KillFromTheCallbackAndWithTheMaskHeld) {
  RealLog self;
  self.killAt = 3;
  ASSERT_NE(SetPeriodic(1, 1, RealLog::Callback, &self), 0u);
  EXPECT_TRUE(Eventually([&] { return self.calls.load() >= 3; }));
  SleepMs(20);
  EXPECT_EQ(self.calls.load(), 3);

  RealLog held;
  unsigned id = SetPeriodic(1, 1, RealLog::Callback, &held);
  EXPECT_TRUE(Eventually([&] { return held.calls.load() >= 2; }));
  int atKill;
  {
    CCritSection crit;  // the timer thread may be waiting for the mask: Kill must not wait for it
    EXPECT_EQ(KillTimer(id), kTimerOk);
    atKill = held.calls.load();
  }
  SleepMs(20);
  EXPECT_EQ(held.calls.load(), atKill);
  EXPECT_EQ(virt::ActiveTimers(), 0u);
}

// A callback that dozes off on a given call, and notes when each call came.
struct DozeLog {
  std::atomic<int> calls{0};
  std::atomic<QWORD> lastUs{0};
  std::atomic<int> dozeAt{0};  // doze on this call (1 = first)
  std::atomic<unsigned> dozeMs{0};
  std::atomic<bool> dozeRefused{false};
  std::atomic<bool> wakeInCallback{false};  // and wake all at once, still in the call
  static void Callback(unsigned id, void* user) {
    auto* log = static_cast<DozeLog*>(user);
    log->lastUs = SysTimeUs();
    int n = ++log->calls;
    if (n == log->dozeAt.load()) {
      if (!Doze(id, log->dozeMs.load())) log->dozeRefused = true;
      if (log->wakeInCallback.load()) WakeAll();
    }
  }
};

TEST(RealTimer, ADozeSleepsThroughPeriodsUntilWokenAndTheyComeAsOneCall) {
  DozeLog log;
  log.dozeAt = 5;
  log.dozeMs = 60000;
  unsigned id = SetPeriodic(2, 1, DozeLog::Callback, &log);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(Eventually([&] { return log.calls.load() >= 5; }));
  SleepMs(200);
  EXPECT_EQ(log.calls.load(), 5);  // a hundred periods slept through
  EXPECT_FALSE(log.dozeRefused.load());
  QWORD woke = SysTimeUs();
  WakeAll();
  ASSERT_TRUE(Eventually([&] { return log.calls.load() >= 6; }, 2000));
  // Periodic again, from the grid: the periods slept through did not come back to back (a
  // hundred calls at once), only those the time since the wake allows.
  ASSERT_TRUE(Eventually([&] { return log.calls.load() >= 9; }, 2000));
  int after = log.calls.load() - 5;
  EXPECT_LE(after, int((SysTimeUs() - woke) / 2000u) + 2);
  KillTimer(id);
}

TEST(RealTimer, ADozeEndsByItselfAndAWakeDuringTheCallbackIsNotLost) {
  DozeLog timed;
  timed.dozeAt = 2;
  timed.dozeMs = 100;
  QWORD start = SysTimeUs();
  unsigned a = SetPeriodic(2, 1, DozeLog::Callback, &timed);
  ASSERT_TRUE(Eventually([&] { return timed.calls.load() >= 3; }));
  EXPECT_GE(SysTimeUs() - start, 100000u);  // the doze ran its time
  KillTimer(a);

  DozeLog woken;
  woken.dozeAt = 2;
  woken.dozeMs = 60000;
  woken.wakeInCallback = true;  // between the decision and the sleep
  unsigned b = SetPeriodic(2, 1, DozeLog::Callback, &woken);
  EXPECT_TRUE(Eventually([&] { return woken.calls.load() >= 10; }, 2000));
  KillTimer(b);
}

TEST(RealTimer, KillEndsADozeAndDozeIsOnlyForTheRunningRealCallback) {
  DozeLog log;
  log.dozeAt = 1;
  log.dozeMs = 60000;
  unsigned id = SetPeriodic(2, 1, DozeLog::Callback, &log);
  ASSERT_TRUE(Eventually([&] { return log.calls.load() >= 1; }));
  SleepMs(10);
  QWORD before = SysTimeUs();
  ASSERT_EQ(KillTimer(id), kTimerOk);
  EXPECT_LT(SysTimeUs() - before, 2000000u);
  EXPECT_EQ(log.calls.load(), 1);

  // Outside a callback, from another timer's callback, or on the virtual driver: refused.
  EXPECT_FALSE(Doze(id, 100));
  DozeLog other;
  other.dozeAt = 1;
  other.dozeMs = 100;
  unsigned b = SetPeriodic(2, 1, DozeLog::Callback, &other);
  struct Foreign {
    unsigned victim;
    std::atomic<int> calls{0};
    std::atomic<bool> accepted{false};
    static void Callback(unsigned, void* user) {
      auto* f = static_cast<Foreign*>(user);
      if (Doze(f->victim, 100)) f->accepted = true;
      ++f->calls;
    }
  } foreign;
  foreign.victim = b;
  unsigned c = SetPeriodic(2, 1, Foreign::Callback, &foreign);
  ASSERT_TRUE(Eventually([&] { return foreign.calls.load() >= 5; }));
  EXPECT_FALSE(foreign.accepted.load());
  KillTimer(c);
  KillTimer(b);

  SetClockDriver(ClockDriver::VIRTUAL);
  DozeLog virtualLog;
  virtualLog.dozeAt = 1;
  virtualLog.dozeMs = 100;
  unsigned v = SetPeriodic(2, 1, DozeLog::Callback, &virtualLog);
  VirtualClockAdvance(20);
  EXPECT_TRUE(virtualLog.dozeRefused.load());
  EXPECT_EQ(virtualLog.calls.load(), 10);
  KillTimer(v);
  SetClockDriver(ClockDriver::REAL);
}

}  // namespace
