// The multimedia timer's two drivers. Virtual timers live in a table guarded by the interrupt
// mask (their callbacks run under it anyway); real timers each own a thread, listed under a
// mutex that only the application-side calls take.
#include "platform/system/timer.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/system/clock.h"
#include "platform/system/drivers/virtual/virtual_timer.h"
#include "platform/system/interrupt_mask.h"

namespace systimer {
namespace {

constexpr unsigned kPeriodMin = 1;
constexpr unsigned kPeriodMax = 1000000;
constexpr unsigned kMaxVirtual = 64;

std::atomic<unsigned> g_failures{0};
std::atomic<int> g_resolutionRequests{0};
std::atomic<bool> g_realTime{false};
std::atomic<unsigned> g_nextId{1};

unsigned NewId() {
  unsigned id;
  do id = g_nextId.fetch_add(1); while (id == 0);
  return id;
}

// ---- virtual ----------------------------------------------------------------------------------

struct VirtualTimer {
  unsigned id;        // 0: free
  QWORD periodUs;
  QWORD dueUs;
  TimerCallback callback;
  void* user;
};

VirtualTimer g_virtual[kMaxVirtual];   // guarded by the interrupt mask
bool g_clientSet = false;              // guarded by the interrupt mask

bool NextDue(void*, QWORD* dueUs) {
  CCritSection crit;
  bool any = false;
  for (const VirtualTimer& t : g_virtual) {
    if (t.id && (!any || t.dueUs < *dueUs)) {
      *dueUs = t.dueUs;
      any = true;
    }
  }
  return any;
}

void OnDue(void*, QWORD dueUs) {
  CCritSection crit;
  for (VirtualTimer& t : g_virtual) {
    if (!t.id || t.dueUs > dueUs) continue;
    t.dueUs += t.periodUs;   // before the call: a nested advance sees the next due time
    t.callback(t.id, t.user);
  }
}

unsigned StartVirtual(unsigned periodMs, TimerCallback callback, void* user) {
  CCritSection crit;
  for (VirtualTimer& t : g_virtual) {
    if (t.id) continue;
    if (!g_clientSet) {
      SetVirtualClockClient(NextDue, OnDue, nullptr);
      g_clientSet = true;
    }
    QWORD period = QWORD(periodMs) * 1000u;
    t = VirtualTimer{NewId(), period, VirtualClockNowUs() + period, callback, user};
    return t.id;
  }
  return 0;
}

bool KillVirtual(unsigned id) {
  CCritSection crit;
  for (VirtualTimer& t : g_virtual) {
    if (t.id == id) {
      t.id = 0;
      return true;
    }
  }
  return false;
}

// ---- real -------------------------------------------------------------------------------------

struct RealTimer {
  unsigned id = 0;
  std::chrono::microseconds period{0};
  TimerCallback callback = nullptr;
  void* user = nullptr;
  std::atomic<bool> stop{false};
  // Set by the thread when it ends and by a KillTimer that cannot wait for it: whichever comes
  // second frees the timer.
  std::atomic<bool> released{false};
  std::mutex m;
  std::condition_variable cv;
  pthread_t thread{};

  void Run();
  static void* Main(void* self) {
    static_cast<RealTimer*>(self)->Run();
    return nullptr;
  }
};

void TryRealTime() {
  sched_param param{};
  param.sched_priority = sched_get_priority_min(SCHED_FIFO) + 4;
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) g_realTime = true;
}

void RealTimer::Run() {
  TryRealTime();
  auto next = std::chrono::steady_clock::now() + period;   // CLOCK_MONOTONIC
  std::unique_lock<std::mutex> lock(m);
  while (!stop.load()) {
    if (cv.wait_until(lock, next, [this] { return stop.load(); })) break;
    lock.unlock();
    // Every period that has come due, back to back when the wake-up was late.
    auto now = std::chrono::steady_clock::now();
    while (next <= now) {
      unsigned flags = EnterCrit();
      bool stopped = stop.load();
      if (!stopped) callback(id, user);
      LeaveCrit(flags);
      if (stopped) break;
      next += period;
    }
    lock.lock();
  }
  lock.unlock();
  if (released.exchange(true)) delete this;
}

struct RealTimers {
  std::mutex m;
  std::vector<RealTimer*> live;
};

RealTimers& Real() {
  static RealTimers* r = new RealTimers;   // never destroyed: threads may outlive statics
  return *r;
}

unsigned StartReal(unsigned periodMs, TimerCallback callback, void* user) {
  std::lock_guard<std::mutex> lock(Real().m);
  auto* t = new (std::nothrow) RealTimer;
  if (!t) return 0;
  t->id = NewId();
  t->period = std::chrono::microseconds(QWORD(periodMs) * 1000u);
  t->callback = callback;
  t->user = user;
  if (pthread_create(&t->thread, nullptr, RealTimer::Main, t) != 0) {
    delete t;
    return 0;
  }
  Real().live.push_back(t);
  return t->id;
}

bool KillReal(unsigned id) {
  std::lock_guard<std::mutex> lock(Real().m);
  auto& live = Real().live;
  RealTimer* t = nullptr;
  for (std::size_t i = 0; i < live.size(); ++i) {
    if (live[i]->id == id) {
      t = live[i];
      live.erase(live.begin() + long(i));
      break;
    }
  }
  if (!t) return false;
  {
    std::lock_guard<std::mutex> tl(t->m);
    t->stop = true;
  }
  t->cv.notify_all();
  // From the timer's own callback, or with the mask held (the thread may be waiting for it),
  // the thread cannot be joined now: it is let go, sees the stop flag once it has the mask, and
  // ends by itself without calling the callback again.
  if (pthread_equal(t->thread, pthread_self()) || InCrit()) {
    pthread_detach(t->thread);
    if (t->released.exchange(true)) delete t;
    return true;
  }
  pthread_join(t->thread, nullptr);
  delete t;
  return true;
}

}  // namespace

TimerResult GetCaps(TimerCaps* caps) {
  if (!caps || (g_failures.load() & virt::kFailCaps)) return kTimerErrFailed;
  caps->uPeriodMin = kPeriodMin;
  caps->uPeriodMax = kPeriodMax;
  return kTimerOk;
}

TimerResult BeginResolution(unsigned ms) {
  if (ms < kPeriodMin || ms > kPeriodMax) return kTimerErrRange;
  g_resolutionRequests.fetch_add(1);
  return kTimerOk;
}

TimerResult EndResolution(unsigned ms) {
  if (ms < kPeriodMin || ms > kPeriodMax) return kTimerErrRange;
  int n = g_resolutionRequests.load();
  while (n > 0 && !g_resolutionRequests.compare_exchange_weak(n, n - 1)) {
  }
  return n > 0 ? kTimerOk : kTimerErrFailed;
}

unsigned SetPeriodic(unsigned periodMs, unsigned resolutionMs, TimerCallback callback,
                     void* user) {
  (void)resolutionMs;
  if (!callback || periodMs < kPeriodMin || periodMs > kPeriodMax) return 0;
  if (g_failures.load() & virt::kFailCreate) return 0;
  if (GetClockDriver() == ClockDriver::VIRTUAL) return StartVirtual(periodMs, callback, user);
  return StartReal(periodMs, callback, user);
}

TimerResult KillTimer(unsigned id) {
  if (id == 0) return kTimerErrFailed;
  if (KillVirtual(id) || KillReal(id)) return kTimerOk;
  return kTimerErrFailed;
}

bool RealTimeGranted() { return g_realTime.load(); }

namespace virt {

void SetFailures(unsigned failures) { g_failures = failures; }

unsigned ActiveVirtualTimers() {
  CCritSection crit;
  unsigned n = 0;
  for (const VirtualTimer& t : g_virtual) n += t.id ? 1 : 0;
  return n;
}

unsigned ActiveTimers() {
  unsigned n = ActiveVirtualTimers();
  std::lock_guard<std::mutex> lock(Real().m);
  return n + unsigned(Real().live.size());
}

int OpenResolutionRequests() { return g_resolutionRequests.load(); }

}  // namespace virt
}  // namespace systimer
