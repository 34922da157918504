// The multimedia timer's two drivers. Virtual timers live in a table guarded by the interrupt
// mask (their callbacks run under it anyway); real timers each own a thread, listed under a
// mutex that only the application-side calls take.
//
// Real timer threads sleep on one futex word (g_wakeWord) with an absolute CLOCK_MONOTONIC
// deadline: a change of the word wakes them early. KillTimer and WakeAll change it; a thread
// reads it before each callback, so that a wake that comes between the callback's decision to
// doze and the sleep is never lost.
#include "platform/system/timer.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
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

// The due time of the period the running callback is called for (0: none runs); callbacks run
// one at a time under the interrupt mask, which guards it.
QWORD g_callDueUs = 0;

unsigned NewId() {
  unsigned id;
  do id = g_nextId.fetch_add(1);
  while (id == 0);
  return id;
}

// ---- virtual ----------------------------------------------------------------------------------

std::atomic<std::uint32_t> g_wakeWord{0};

struct VirtualTimer {
  unsigned id;  // 0: free
  QWORD periodUs;
  QWORD dueUs;  // of the next call; in a doze, of the call at its end
  TimerCallback callback;
  void* user;
  unsigned dozeMs;         // asked for by the running callback
  QWORD dozeFromUs;        // in a doze: the due time of the call that began it; else 0
  std::uint32_t dozeSeen;  // the wake word before that call
};

VirtualTimer g_virtual[kMaxVirtual];       // guarded by the interrupt mask
bool g_clientSet = false;                  // guarded by the interrupt mask
VirtualTimer* g_runningVirtual = nullptr;  // guarded by the interrupt mask
std::atomic<bool> g_virtualDozes{false};

// The due time of a virtual timer's next call. A doze that a wake ended calls at once for the
// latest period due (the next one when none is yet), as the real driver does.
QWORD DueOf(const VirtualTimer& t) {
  if (!t.dozeFromUs || g_wakeWord.load() == t.dozeSeen) return t.dueUs;
  QWORD due = t.dozeFromUs + t.periodUs;
  const QWORD now = VirtualClockNowUs();
  if (now > due) due += (now - due) / t.periodUs * t.periodUs;
  return due < t.dueUs ? due : t.dueUs;
}

bool NextDue(void*, QWORD* dueUs) {
  CCritSection crit;
  bool any = false;
  for (const VirtualTimer& t : g_virtual) {
    if (t.id && (!any || DueOf(t) < *dueUs)) {
      *dueUs = DueOf(t);
      any = true;
    }
  }
  return any;
}

void OnDue(void*, QWORD dueUs) {
  CCritSection crit;
  for (VirtualTimer& t : g_virtual) {
    if (!t.id) continue;
    const QWORD callDue = DueOf(t);
    if (callDue > dueUs) continue;
    const QWORD outer = g_callDueUs;
    VirtualTimer* outerTimer = g_runningVirtual;
    const std::uint32_t seen = g_wakeWord.load();
    g_callDueUs = callDue;
    g_runningVirtual = &t;
    t.dueUs = callDue + t.periodUs;  // before the call: a nested advance sees the next due time
    t.dozeFromUs = 0;
    t.dozeMs = 0;
    t.callback(t.id, t.user);
    g_callDueUs = outer;
    g_runningVirtual = outerTimer;
    if (t.id && t.dozeMs) {
      // The call at the doze's end is for the latest period due then.
      const QWORD periods = QWORD(t.dozeMs) * 1000u / t.periodUs;
      t.dueUs = callDue + (periods ? periods : 1) * t.periodUs;
      t.dozeFromUs = callDue;
      t.dozeSeen = seen;
    }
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
    t = VirtualTimer{NewId(), period, VirtualClockNowUs() + period, callback, user, 0, 0, 0};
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

std::atomic<int> g_dozing{0};  // real timers in a doze
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

std::uint32_t* WakeWordAddress() { return reinterpret_cast<std::uint32_t*>(&g_wakeWord); }

std::int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Sleeps until the deadline (monotonic ns) or until the wake word is no longer seen.
void SleepUntil(std::uint32_t seen, std::int64_t deadlineNs) {
  timespec ts{time_t(deadlineNs / 1000000000), long(deadlineNs % 1000000000)};
  syscall(SYS_futex, WakeWordAddress(), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, seen, &ts, nullptr,
          FUTEX_BITSET_MATCH_ANY);
}

void WakeSleepers() {
  g_wakeWord.fetch_add(1);
  syscall(SYS_futex, WakeWordAddress(), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT_MAX, nullptr, nullptr,
          0);
}

struct RealTimer {
  unsigned id = 0;
  std::int64_t periodNs = 0;
  TimerCallback callback = nullptr;
  void* user = nullptr;
  std::atomic<bool> stop{false};
  // Set by the thread when it ends and by a KillTimer that cannot wait for it: whichever comes
  // second frees the timer.
  std::atomic<bool> released{false};
  unsigned dozeMs = 0;  // asked for by the running callback (this thread only)
  pthread_t thread{};

  void Run();
  // One call of the callback under the mask for the period due at dueNs; the doze it asks for
  // (0: none).
  unsigned Call(std::int64_t dueNs);
  static void* Main(void* self) {
    static_cast<RealTimer*>(self)->Run();
    return nullptr;
  }
};

// The real timer whose callback runs now. Callbacks run one at a time under the interrupt mask,
// which guards this.
RealTimer* g_running = nullptr;

void TryRealTime() {
  sched_param param{};
  param.sched_priority = sched_get_priority_min(SCHED_FIFO) + 4;
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) g_realTime = true;
}

unsigned RealTimer::Call(std::int64_t dueNs) {
  CCritSection mask;
  unsigned doze = 0;
  if (!stop.load()) {
    dozeMs = 0;
    RealTimer* outer = g_running;
    const QWORD outerDue = g_callDueUs;
    g_running = this;
    g_callDueUs = QWORD(dueNs / 1000);
    callback(id, user);
    g_running = outer;
    g_callDueUs = outerDue;
    doze = stop.load() ? 0 : dozeMs;
  }
  return doze;
}

void RealTimer::Run() {
  TryRealTime();
  std::int64_t next = MonotonicNs() + periodNs;
  while (!stop.load()) {
    const std::uint32_t seen = g_wakeWord.load();
    if (MonotonicNs() < next) {
      if (!stop.load()) SleepUntil(seen, next);
      continue;
    }
    // The period due at `next`; a late wake-up comes round again at once for the next one, so
    // that missed periods run back to back.
    const unsigned doze = Call(next);
    // A doze, until it times out on the grid of periods or the wake word leaves its value from
    // before the call (so that a wake the callback did not see ends it at once).
    const std::int64_t end = next + std::int64_t(doze) * 1000000;
    next += periodNs;
    if (!doze) continue;
    g_dozing.fetch_add(1);
    while (!stop.load() && g_wakeWord.load() == seen && MonotonicNs() < end) SleepUntil(seen, end);
    g_dozing.fetch_sub(1);
    // The periods slept through come as one call: back on the grid at the latest period due.
    const std::int64_t now = MonotonicNs();
    if (next <= now) next += (now - next) / periodNs * periodNs;
  }
  if (released.exchange(true)) delete this;
}

struct RealTimers {
  std::mutex m;
  std::vector<RealTimer*> live;
};

RealTimers& Real() {
  static RealTimers* r = new RealTimers;  // never destroyed: threads may outlive statics
  return *r;
}

unsigned StartReal(unsigned periodMs, TimerCallback callback, void* user) {
  std::lock_guard<std::mutex> lock(Real().m);
  auto* t = new (std::nothrow) RealTimer;
  if (!t) return 0;
  t->id = NewId();
  t->periodNs = std::int64_t(periodMs) * 1000000;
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
  t->stop = true;
  WakeSleepers();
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

unsigned SetPeriodic(unsigned periodMs, unsigned resolutionMs, TimerCallback callback, void* user) {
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

QWORD CallDueUs() { return g_callDueUs; }

bool RealTimeGranted() { return g_realTime.load(); }

bool Doze(unsigned id, unsigned ms) {
  // With the mask held and a callback running, this is that callback's thread.
  if (!InCrit() || ms == 0) return false;
  if (RealTimer* t = g_running; t && t->id == id) {
    t->dozeMs = ms;
    return true;
  }
  if (VirtualTimer* t = g_runningVirtual; t && t->id == id && g_virtualDozes.load()) {
    t->dozeMs = ms;
    return true;
  }
  return false;
}

void WakeAll() {
  g_wakeWord.fetch_add(1);
  if (g_dozing.load() > 0)
    syscall(SYS_futex, WakeWordAddress(), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT_MAX, nullptr,
            nullptr, 0);
}

namespace virt {

void SetFailures(unsigned failures) { g_failures = failures; }

void SetDozes(bool on) { g_virtualDozes = on; }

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
