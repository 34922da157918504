#include <gtest/gtest.h>

#include <vector>

#include "platform/system/clock.h"

namespace {

class VirtualClock : public ::testing::Test {
 protected:
  void SetUp() override {
    SetClockDriver(ClockDriver::VIRTUAL);
    VirtualClockSet(0);
  }
  void TearDown() override {
    SetVirtualClockClient(nullptr, nullptr, nullptr);
    SetClockDriver(ClockDriver::REAL);
  }
};

TEST_F(VirtualClock, MovesOnlyWhenToldAndWraps) {
  VirtualClockSet(1000);
  EXPECT_EQ(SysTimeMs(), 1000u);
  EXPECT_EQ(SysTimeMs(), 1000u);
  VirtualClockAdvanceUs(1500);
  EXPECT_EQ(SysTimeUs(), 1001500u);
  EXPECT_EQ(SysTimeMs(), 1001u);  // milliseconds truncate
  VirtualClockAdvance(2);
  EXPECT_EQ(SysTimeMs(), 1003u);

  VirtualClockSet(0xFFFFFFF0u);
  VirtualClockAdvance(0x20);
  EXPECT_EQ(SysTimeMs(), 0x10u);                          // the millisecond count wraps...
  EXPECT_EQ(SysTimeUs(), (0xFFFFFFF0ull + 0x20) * 1000);  // ...the microseconds do not

  // The virtual value survives a trip to the real driver.
  VirtualClockSet(5000);
  SetClockDriver(ClockDriver::REAL);
  EXPECT_EQ(GetClockDriver(), ClockDriver::REAL);
  SetClockDriver(ClockDriver::VIRTUAL);
  EXPECT_EQ(SysTimeMs(), 5000u);
}

// A periodic client such as the virtual timer: due every 2 ms from 2 ms on.
struct Periodic {
  QWORD next = 2000;
  QWORD period = 2000;
  std::vector<QWORD> firedAt;  // clock reading inside the callback
  std::vector<QWORD> dueTimes;
  QWORD nestedAdvance = 0;  // an advance made from inside the first callback
  static bool NextDue(void* c, QWORD* due) {
    *due = static_cast<Periodic*>(c)->next;
    return true;
  }
  static void OnDue(void* c, QWORD due) {
    auto* p = static_cast<Periodic*>(c);
    p->firedAt.push_back(SysTimeUs());
    p->dueTimes.push_back(due);
    p->next += p->period;
    if (p->nestedAdvance && p->firedAt.size() == 1) VirtualClockAdvanceUs(p->nestedAdvance);
  }
};

TEST_F(VirtualClock, AdvanceRunsTheClientAtEachDueTime) {
  Periodic timer;
  SetVirtualClockClient(&Periodic::NextDue, &Periodic::OnDue, &timer);
  VirtualClockAdvance(9);
  EXPECT_EQ(timer.firedAt, (std::vector<QWORD>{2000, 4000, 6000, 8000}));
  EXPECT_EQ(timer.dueTimes, timer.firedAt);
  EXPECT_EQ(SysTimeUs(), 9000u);
  VirtualClockAdvance(1);  // 10 ms is due and falls inside the advance
  EXPECT_EQ(timer.firedAt.back(), 10000u);
  VirtualClockSet(20);  // a jump runs nothing
  EXPECT_EQ(timer.firedAt.size(), 5u);
}

TEST_F(VirtualClock, NestedAdvanceOnlyMovesForward) {
  Periodic timer;
  timer.nestedAdvance = 5000;  // the first callback spends 5 ms
  SetVirtualClockClient(&Periodic::NextDue, &Periodic::OnDue, &timer);
  VirtualClockAdvance(10);
  // 2 ms fires, moves the clock to 7 ms; 4 and 6 ms are overdue and run at 7 ms, never earlier.
  EXPECT_EQ(timer.dueTimes, (std::vector<QWORD>{2000, 4000, 6000, 8000, 10000}));
  EXPECT_EQ(timer.firedAt, (std::vector<QWORD>{2000, 7000, 7000, 8000, 10000}));
  EXPECT_EQ(SysTimeUs(), 10000u);
}

TEST_F(VirtualClock, WaitingLetsTheTimePass) {
  Periodic timer;
  SetVirtualClockClient(&Periodic::NextDue, &Periodic::OnDue, &timer);
  VirtualClockSetUs(100500);
  ClockWaitUntilMs(160);
  EXPECT_EQ(SysTimeUs(), 160000u);  // exactly the start of the due millisecond
  EXPECT_FALSE(timer.firedAt.empty());
  ClockWaitUntilMs(150);  // already past
  EXPECT_EQ(SysTimeMs(), 160u);
  ClockSleepMs(60);
  EXPECT_EQ(SysTimeMs(), 220u);

  SetVirtualClockClient(nullptr, nullptr, nullptr);
  VirtualClockSet(0xFFFFFFFEu);
  ClockWaitUntilMs(3);  // due after the wrap
  EXPECT_EQ(SysTimeMs(), 3u);
}

TEST(RealClock, MonotonicAndSleeps) {
  SetClockDriver(ClockDriver::REAL);
  QWORD a = SysTimeUs();
  DWORD ms = SysTimeMs();
  QWORD b = SysTimeUs();
  EXPECT_LE(a, b);
  EXPECT_LE(static_cast<DWORD>(a / 1000), ms);
  EXPECT_LE(ms, static_cast<DWORD>(b / 1000));
  DWORD start = SysTimeMs();
  ClockSleepMs(15);
  EXPECT_GE(static_cast<LONG>(SysTimeMs() - start), 15);
}

}  // namespace
