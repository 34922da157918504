#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/system/notify.h"

namespace {

class Notify : public ::testing::Test {
 protected:
  void SetUp() override { ClearAppMessages(); }
  void TearDown() override { ClearAppMessages(); }
};

TEST_F(Notify, FifoWithAllFields) {
  AppMessage m{};
  EXPECT_FALSE(PeekAppMessage(&m));
  EXPECT_TRUE(PostAppMessage(7, 0x8064, 0, 0));
  EXPECT_TRUE(PostAppMessage(9, 0x8065, 60, -3));
  ASSERT_TRUE(PeekAppMessage(&m));
  EXPECT_EQ(m.window, 7u);
  EXPECT_EQ(m.message, 0x8064u);
  ASSERT_TRUE(GetAppMessage(&m, 0));
  EXPECT_EQ(m.window, 9u);
  EXPECT_EQ(m.message, 0x8065u);
  EXPECT_EQ(m.wparam, 60u);
  EXPECT_EQ(m.lparam, -3);
  EXPECT_FALSE(PeekAppMessage(&m));
  EXPECT_FALSE(PeekAppMessage(nullptr));
}

TEST_F(Notify, FullQueueDropsAndCounts) {
  // Go round the ring a few times first so that the indexes wrap inside it.
  AppMessage m{};
  for (unsigned i = 0; i < 3 * kAppMessageCapacity + 5; ++i) {
    ASSERT_TRUE(PostAppMessage(0, 1, i, 0));
    ASSERT_TRUE(PeekAppMessage(&m));
    ASSERT_EQ(m.wparam, i);
  }
  for (unsigned i = 0; i < kAppMessageCapacity; ++i) ASSERT_TRUE(PostAppMessage(0, 2, i, 0));
  EXPECT_FALSE(PostAppMessage(0, 2, 999, 0));
  EXPECT_FALSE(PostAppMessage(0, 2, 999, 0));
  EXPECT_EQ(AppMessagesDropped(), 2u);
  ASSERT_TRUE(PeekAppMessage(&m));
  EXPECT_EQ(m.wparam, 0u);
  EXPECT_TRUE(PostAppMessage(0, 2, 1000, 0));  // room again
  for (unsigned i = 1; i < kAppMessageCapacity; ++i) {
    ASSERT_TRUE(PeekAppMessage(&m));
    ASSERT_EQ(m.wparam, i);
  }
  ASSERT_TRUE(PeekAppMessage(&m));
  EXPECT_EQ(m.wparam, 1000u);
  ClearAppMessages();
  EXPECT_EQ(AppMessagesDropped(), 0u);
}

TEST_F(Notify, GetWaitsForAPostOrTheTimeout) {
  AppMessage m{};
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(GetAppMessage(&m, 30));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));

  std::thread poster([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    PostAppMessage(1, 42, 0, 0);
  });
  ASSERT_TRUE(GetAppMessage(&m, -1));  // without limit: only the post ends the wait
  EXPECT_EQ(m.message, 42u);
  poster.join();
}

TEST_F(Notify, AWakeOrPostEndsTheApplicationsWaitAndIsSeenOnce) {
  WaitAppWake(0);  // forgets earlier wakes
  EXPECT_FALSE(WaitAppWake(0));
  // One that came while the thread was busy ends the next wait at once, and only that one.
  WakeApp();
  EXPECT_TRUE(WaitAppWake(60 * 1000000LL));
  EXPECT_FALSE(WaitAppWake(0));
  PostAppMessage(1, 7, 0, 0);
  EXPECT_TRUE(WaitAppWake(60 * 1000000LL));
  // From another thread while it sleeps: far sooner than the minute it would wait.
  std::thread waker([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    WakeApp();
  });
  EXPECT_TRUE(WaitAppWake(60 * 1000000LL));
  waker.join();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitAppWake(20000));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(20));
}

// Two threads post at once while the application's thread takes: every message arrives once,
// in its poster's order, or is counted as dropped.
TEST_F(Notify, ConcurrentPostersLoseNothingUncounted) {
  constexpr unsigned kPerThread = 100000;
  std::atomic<bool> go{false};
  auto post = [&](std::intptr_t id) {
    while (!go.load()) {
    }
    for (unsigned i = 0; i < kPerThread; ++i) {
      if (!PostAppMessage(0, 5, i, id) && i % 64 == 0) std::this_thread::yield();
    }
  };
  std::thread a(post, 0), b(post, 1);
  go = true;
  std::vector<long> last = {-1, -1};
  unsigned received = 0;
  bool ordered = true;
  auto take = [&](int timeoutMs) {
    AppMessage m{};
    if (!GetAppMessage(&m, timeoutMs)) return false;
    if (static_cast<long>(m.wparam) <= last[m.lparam]) ordered = false;
    last[m.lparam] = static_cast<long>(m.wparam);
    ++received;
    return true;
  };
  while (received + AppMessagesDropped() < 2 * kPerThread) {
    if (!take(1000)) break;  // a whole second without a message: something is stuck
  }
  a.join();
  b.join();
  while (take(0)) {
  }
  EXPECT_TRUE(ordered);
  EXPECT_EQ(received + AppMessagesDropped(), 2 * kPerThread);
  EXPECT_GT(received, 0u);
}

}  // namespace
