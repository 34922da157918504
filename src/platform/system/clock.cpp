/*
 * Serves time from either the monotonic clock or an atomic microsecond counter, picked on each
 * read by the current driver. Milliseconds are derived from the microsecond reading, so both units
 * share one time line. Advancing the counter steps through the registered client's due times, and
 * waiting under the virtual driver is itself such an advance.
 */
#include "platform/system/clock.h"

#include <time.h>

#include <atomic>

namespace {
std::atomic<ClockDriver> g_driver{ClockDriver::REAL};
std::atomic<QWORD> g_virtualUs{0};

std::atomic<VirtualClockNextDue> g_nextDue{nullptr};
std::atomic<VirtualClockOnDue> g_onDue{nullptr};
std::atomic<void*> g_clientContext{nullptr};
thread_local bool t_advancing = false;

QWORD RealUs() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<QWORD>(ts.tv_sec) * 1000000u + static_cast<QWORD>(ts.tv_nsec) / 1000u;
}

// Moves the virtual clock forward to at least us (never back).
void MoveForwardTo(QWORD us) {
  QWORD now = g_virtualUs.load(std::memory_order_relaxed);
  // A failed exchange reloads now, so the loop also ends once another thread has moved the clock
  // to us or beyond.
  while (now < us && !g_virtualUs.compare_exchange_weak(now, us, std::memory_order_release)) {
  }
}
}  // namespace

void SetClockDriver(ClockDriver driver) { g_driver.store(driver, std::memory_order_release); }
ClockDriver GetClockDriver() { return g_driver.load(std::memory_order_acquire); }

QWORD SysTimeUs() {
  if (g_driver.load(std::memory_order_acquire) == ClockDriver::VIRTUAL)
    return g_virtualUs.load(std::memory_order_acquire);
  return RealUs();
}

DWORD SysTimeMs() { return static_cast<DWORD>(SysTimeUs() / 1000u); }

void VirtualClockSet(DWORD ms) { VirtualClockSetUs(static_cast<QWORD>(ms) * 1000u); }
void VirtualClockSetUs(QWORD us) { g_virtualUs.store(us, std::memory_order_release); }
QWORD VirtualClockNowUs() { return g_virtualUs.load(std::memory_order_acquire); }

void VirtualClockAdvance(DWORD ms) { VirtualClockAdvanceUs(static_cast<QWORD>(ms) * 1000u); }

void VirtualClockAdvanceUs(QWORD us) {
  QWORD target = g_virtualUs.load(std::memory_order_acquire) + us;
  VirtualClockNextDue nextDue = g_nextDue.load(std::memory_order_acquire);
  VirtualClockOnDue onDue = g_onDue.load(std::memory_order_acquire);
  if (t_advancing || !nextDue || !onDue) {
    MoveForwardTo(target);
    return;
  }
  void* context = g_clientContext.load(std::memory_order_acquire);
  t_advancing = true;
  QWORD due = 0;
  // onDue must move the client's next due time on, or leave nothing due, for this loop to end. An
  // overdue time leaves the clock where it is but still runs.
  while (nextDue(context, &due) && due <= target) {
    MoveForwardTo(due);
    onDue(context, due);
    // A nested advance may have gone past the end of this one.
    QWORD now = g_virtualUs.load(std::memory_order_acquire);
    if (now > target) target = now;
  }
  t_advancing = false;
  MoveForwardTo(target);
}

void SetVirtualClockClient(VirtualClockNextDue nextDue, VirtualClockOnDue onDue, void* context) {
  // Stored in the reverse of the order VirtualClockAdvanceUs loads them, so an advance that sees
  // the new nextDue also sees its onDue and context.
  g_clientContext.store(context, std::memory_order_release);
  g_onDue.store(onDue, std::memory_order_release);
  g_nextDue.store(nextDue, std::memory_order_release);
}

void ClockWaitUntilMs(DWORD dueMs) {
  for (;;) {
    DWORD now = SysTimeMs();
    // Survives the wrap: dueMs 5 with now 0xFFFFFFFB gives 10. A due time 2^31 ms or more ahead
    // counts as past.
    auto left = static_cast<LONG>(dueMs - now);
    if (left <= 0) return;
    if (GetClockDriver() == ClockDriver::VIRTUAL) {
      // Advance to the start of the due millisecond: what remains of the current one, plus the
      // whole milliseconds in between.
      QWORD nowUs = VirtualClockNowUs();
      // With nowUs 12300 and left 3, dueUs is 15000 and the advance is 2700.
      QWORD dueUs = (nowUs / 1000u + static_cast<QWORD>(left)) * 1000u;
      VirtualClockAdvanceUs(dueUs - nowUs);
      continue;
    }
    struct timespec step {
      // The last step sleeps only the rest of the current millisecond: 250 us into it, 750 us.
      0, left > 1 ? 1000000L : 1000000L - static_cast<long>(SysTimeUs() % 1000u)
    };
    ::nanosleep(&step, nullptr);
  }
}

void ClockSleepMs(DWORD ms) { ClockWaitUntilMs(SysTimeMs() + ms); }
