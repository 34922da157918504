/*
 * Sorts each lock call into a per-thread or a shared tally. The interposed functions report to
 * Note, which drops the interrupt mask's own mutex, then adds the call to the thread's counts if a
 * window is open, or to the shared holder counts if watching is on and a thread other than the
 * watcher holds the mask. LearnMaskMutex must succeed first, or the mask's mutex is counted like
 * any other.
 */
#include "lock_counter.h"

#include <atomic>

#include "platform/system/interrupt_mask.h"

namespace lock_counter {
namespace {

// Only trivially initialised thread-locals: the interposers run on every thread, from its
// first instruction on, and must allocate nothing.
thread_local int t_window = 0;
thread_local long t_counts[kKinds] = {};
thread_local bool t_watcher = false;
thread_local bool t_inside = false;
thread_local bool t_learning = false;
thread_local int t_learnedCount = 0;
thread_local const void* t_learned = nullptr;

std::atomic<bool> g_watching{false};
std::atomic<long> g_holderCounts[kKinds] = {};
// Null until learned. Note tests for a null lock first, so a call reported without an address
// still counts.
std::atomic<const void*> g_maskMutex{nullptr};

}  // namespace

void detail::Note(Kind kind, const void* lock) {
  // A lock call made by Note's own work on this thread returns here uncounted instead of
  // recursing.
  if (t_inside) return;
  t_inside = true;
  if (t_learning) {
    if (kind == kMutex) {
      if (t_learnedCount++ == 0) t_learned = lock;
    }
  } else if (!lock || lock != g_maskMutex.load(std::memory_order_relaxed)) {
    // An open window takes precedence, so a call made under the mask inside one is not counted
    // twice.
    if (t_window > 0)
      ++t_counts[kind];
    else if (g_watching.load(std::memory_order_relaxed) && !t_watcher && InCrit())
      g_holderCounts[kind].fetch_add(1, std::memory_order_relaxed);
  }
  t_inside = false;
}

long Counts::Total() const {
  long total = 0;
  for (long v : n) total += v;
  return total;
}

std::string Counts::Describe() const {
  static const char* const names[kKinds] = {"mutex", "read-write lock", "condition wait",
                                            "semaphore wait", "futex wait"};
  std::string out;
  for (int k = 0; k < kKinds; ++k) {
    if (!n[k]) continue;
    if (!out.empty()) out += ", ";
    out += std::string(names[k]) + " " + std::to_string(n[k]);
  }
  return out.empty() ? "none" : out;
}

bool Active() {
#ifdef VIRIVU_LOCKS_UNCOUNTED
  return false;
#else
  return true;
#endif
}

const char* Why() {
  return Active() ? ""
                  : "the sanitizer's runtime interposes the lock functions itself; locks are "
                    "counted in the plain build";
}

bool LearnMaskMutex() {
  if (InCrit()) return false;
  t_learnedCount = 0;
  t_learned = nullptr;
  t_learning = true;
  {
    CCritSection mask;
    // Cleared while the mask is still held, so only mutexes locked by taking it are noted.
    t_learning = false;
  }
  // With no lock or several, no single mutex can be named, and an address learned earlier stays in
  // force.
  if (t_learnedCount != 1) return false;
  g_maskMutex = t_learned;
  return true;
}

const void* MaskMutex() { return g_maskMutex.load(); }

CThreadWindow::CThreadWindow() { ++t_window; }
CThreadWindow::~CThreadWindow() { --t_window; }

Counts ThreadCounts() {
  Counts c;
  for (int k = 0; k < kKinds; ++k) c.n[k] = t_counts[k];
  return c;
}

void ResetThreadCounts() {
  for (long& v : t_counts) v = 0;
}

void WatchMaskHolders() {
  t_watcher = true;
  g_watching = true;
}

void StopWatching() { g_watching = false; }

Counts MaskHolderCounts() {
  Counts c;
  for (int k = 0; k < kKinds; ++k) c.n[k] = g_holderCounts[k].load();
  return c;
}

void ResetMaskHolderCounts() {
  for (auto& v : g_holderCounts) v = 0;
}

}  // namespace lock_counter
