// Interrupt-time code takes no lock but the interrupt mask: no mutex, read-write lock, condition
// wait, semaphore or futex wait while the transport plays a looping song, records and echoes.
// Counted on the virtual clock around each advance and each injected message (the callbacks run
// on the test's thread then), and on the real timer's thread while it holds the mask.
#include <gtest/gtest.h>

#include <linux/futex.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "busy_fixture.h"
#include "lock_counter.h"
#include "record/rec_streams.h"

namespace {

using lock_counter::Counts;

// Skips the test where locks are not counted; learns the mask's mutex.
#define SKIP_UNLESS_COUNTING()                                                                 \
  do {                                                                                         \
    if (!lock_counter::Active()) GTEST_SKIP() << lock_counter::Why();                          \
    ASSERT_TRUE(lock_counter::LearnMaskMutex()) << "EnterCrit did not lock exactly one mutex"; \
  } while (0)

Counts InWindow(const std::function<void()>& f) {
  lock_counter::ResetThreadCounts();
  {
    lock_counter::CThreadWindow window;
    f();
  }
  return lock_counter::ThreadCounts();
}

// The counter itself: it sees every kind of call on the thread it watches, and never the mask.
TEST(LockCounter, SeesEveryKindOfLockButTheMask) {
  SKIP_UNLESS_COUNTING();
  std::mutex m;
  std::timed_mutex tm;
  std::shared_mutex rw;
  std::condition_variable cv;
  sem_t sem;
  ASSERT_EQ(sem_init(&sem, 0, 1), 0);
  int word = 0;
  struct Case {
    const char* what;
    std::function<void()> run;
    lock_counter::Kind kind;
  };
  const Case cases[] = {
      {"std::mutex", [&] { std::lock_guard<std::mutex> g(m); }, lock_counter::kMutex},
      {"try_lock",
       [&] {
         if (m.try_lock()) m.unlock();
       },
       lock_counter::kMutex},
      {"timed mutex",
       [&] {
         if (tm.try_lock_for(std::chrono::milliseconds(1))) tm.unlock();
       },
       lock_counter::kMutex},
      {"shared lock", [&] { std::shared_lock<std::shared_mutex> g(rw); }, lock_counter::kRwlock},
      {"exclusive lock", [&] { std::unique_lock<std::shared_mutex> g(rw); }, lock_counter::kRwlock},
      {"condition wait_for",
       [&] {
         std::unique_lock<std::mutex> g(m);
         cv.wait_for(g, std::chrono::microseconds(10));
       },
       lock_counter::kCondWait},
      {"sem_wait",
       [&] {
         sem_wait(&sem);
         sem_post(&sem);
       },
       lock_counter::kSemaphore},
      {"sem_timedwait",
       [&] {
         timespec now{};
         clock_gettime(CLOCK_REALTIME, &now);
         if (sem_timedwait(&sem, &now) == 0) sem_post(&sem);
       },
       lock_counter::kSemaphore},
      {"futex wait (as an atomic wait makes it)",
       [&] {
         timespec zero{0, 0};
         syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, 1, &zero, nullptr,
                 0);  // word is 0: returns at once
       },
       lock_counter::kFutexWait},
  };
  for (const Case& c : cases) {
    Counts n = InWindow(c.run);
    EXPECT_GE(n.n[c.kind], 1) << c.what << ": " << n.Describe();
    // Nothing of another kind (a condition wait takes its mutex too).
    for (int k = 0; k < lock_counter::kKinds; ++k) {
      if (k == c.kind || k == lock_counter::kMutex) continue;
      EXPECT_EQ(n.n[k], 0) << c.what << ": " << n.Describe();
    }
  }
  sem_destroy(&sem);

  // The mask, nested or not, and the futex calls that wake rather than wait.
  Counts none = InWindow([&] {
    CCritSection outer;
    CCritSection inner;
    syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  });
  EXPECT_EQ(none.Total(), 0) << none.Describe();
  // Outside a window nothing is counted on this thread.
  lock_counter::ResetThreadCounts();
  { std::lock_guard<std::mutex> g(m); }
  EXPECT_EQ(lock_counter::ThreadCounts().Total(), 0);
}

TEST(LockCounter, CountsOtherThreadsOnlyWhileTheyHoldTheMask) {
  SKIP_UNLESS_COUNTING();
  std::mutex m;
  lock_counter::ResetMaskHolderCounts();
  lock_counter::WatchMaskHolders();
  {  // This thread plays the application: its calls under the mask are its own business.
    CCritSection mask;
    std::lock_guard<std::mutex> g(m);
  }
  std::thread([&] {
    { std::lock_guard<std::mutex> g(m); }  // between callbacks: not counted
    CCritSection mask;                     // a callback: the mask's own mutex is not counted
    { std::lock_guard<std::mutex> g(m); }  // this is
    if (m.try_lock()) m.unlock();          // and this
  }).join();
  Counts n = lock_counter::MaskHolderCounts();
  lock_counter::StopWatching();
  EXPECT_EQ(n.n[lock_counter::kMutex], 2) << n.Describe();
  EXPECT_EQ(n.Total(), 2) << n.Describe();
}

using playtest::BusyTest;
using LockTest = BusyTest;

TEST_F(LockTest, PlayingRecordingAndEchoOnTheVirtualClockTakeNoLock) {
  SKIP_UNLESS_COUNTING();
  BuildBusySong(m_seq);
  ASSERT_EQ(CTransport::StartRecord(), 1);
  ASSERT_EQ(CTransport::Start(), 1);
  lock_counter::ResetThreadCounts();
  const DWORD start = Now();
  int step = 0;
  while (Now() - start < 16000) {  // over three loop passes
    {
      lock_counter::CThreadWindow window;  // the input callback runs inside InjectNow
      if (++step % 37 == 0) {
        InjectNow(Pack(0x90, 40 + step % 30, 80));
        InjectNow(Pack(0xB0, 1, step % 128));
      }
      if (step % 37 == 20) InjectNow(Pack(0x80, 40 + (step - 20) % 30, 0));
      if (step % 401 == 0) InjectNow(Pack(0xC0, step % 100));
      Advance(1);
    }
    // The application's side, outside the window.
    ASSERT_EQ(CTransport::Idle(), CTransport::IDLE_NOTHING);
  }
  Counts n = lock_counter::ThreadCounts();
  EXPECT_EQ(n.Total(), 0) << n.Describe();
  ReleaseKeys();
  Advance(4);
  CTransport::Stop(0);
  EXPECT_GE(CTransport::GetStreamsLastRecorded().GetCount(), 3);
  EXPECT_GT(NoteOns().size(), 100u);
  EXPECT_TRUE(NothingSounds());
}

class RealTimerLockTest : public BusyTest {
 protected:
  bool UseRealClock() const override { return true; }
};

TEST_F(RealTimerLockTest, TimerThreadTakesNoLockWhilePlayingAndRecording) {
  SKIP_UNLESS_COUNTING();
  BuildBusySong(m_seq);
  m_seq->GetTempoMap()->Clear(CTempo{0, 40000, 0});  // faster, so that the loop comes round
  ASSERT_EQ(CTransport::StartRecord(), 1);
  lock_counter::ResetThreadCounts();
  lock_counter::ResetMaskHolderCounts();
  lock_counter::WatchMaskHolders();
  ASSERT_EQ(CTransport::Start(), 1);
  const DWORD start = Now();
  int step = 0;
  while (Now() - start < 1500) {
    ++step;
    {
      lock_counter::CThreadWindow window;  // the input callback runs on this thread
      if (step % 7 == 0) InjectNow(Pack(0x90, 40 + step % 30, 80));
      if (step % 7 == 3) InjectNow(Pack(0x80, 40 + (step - 3) % 30, 0));
    }
    ClockSleepMs(1);
    ASSERT_EQ(CTransport::Idle(), CTransport::IDLE_NOTHING);
    if (step == 400) m_seq->GetTempoMap()->SetWhichTempoRatioInEffect(CTempoMap::RATIO_FAST);
  }
  ReleaseKeys();
  ClockSleepMs(10);
  Counts timer = lock_counter::MaskHolderCounts();
  Counts input = lock_counter::ThreadCounts();
  ASSERT_EQ(CTransport::Stop(0), 1);
  lock_counter::StopWatching();
  EXPECT_EQ(timer.Total(), 0) << "timer thread: " << timer.Describe();
  EXPECT_EQ(input.Total(), 0) << "input callback: " << input.Describe();
  EXPECT_GE(CTransport::GetStreamsLastRecorded().GetCount(), 2);
  EXPECT_GT(NoteOns().size(), 50u);
  EXPECT_TRUE(NothingSounds());
}

}  // namespace
