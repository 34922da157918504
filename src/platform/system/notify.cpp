#include "platform/system/notify.h"

#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>

// A bounded multi-producer, multi-consumer ring: each cell carries a sequence number that says
// whether it is free for the post of a given position or holds the message of that position.
// A producer claims a position with one compare-and-swap on the tail, fills the cell and
// publishes it through the cell's sequence; a consumer does the same on the head. Nothing
// allocates and nothing waits on a lock. A reader that sleeps waits on a futex word that every
// post bumps; posts make the wake-up system call only while a reader sleeps.

static_assert((kAppMessageCapacity & (kAppMessageCapacity - 1)) == 0,
              "capacity must be a power of two");
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the futex word must be a plain 32-bit word");

namespace {

// The sequence of the cell at index i is kept as (sequence - i), so that every cell starts at 0
// and the queue is ready before any constructor runs (posts may come from static initialisers).
struct Cell {
  std::atomic<std::uint32_t> seq{0};
  AppMessage msg{};
};

struct Queue {
  Cell cells[kAppMessageCapacity];
  alignas(64) std::atomic<std::uint32_t> tail{0};
  alignas(64) std::atomic<std::uint32_t> head{0};
  alignas(64) std::atomic<std::uint32_t> posts{0};  // futex word
  std::atomic<std::uint32_t> sleepers{0};
  std::atomic<DWORD> dropped{0};
};

constinit Queue g_queue;

constexpr std::uint32_t kMask = kAppMessageCapacity - 1;

long Futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t value,
           const struct timespec* timeout) {
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, value, timeout, nullptr,
                   0);
}

bool TryTake(AppMessage* out) {
  std::uint32_t pos = g_queue.head.load(std::memory_order_relaxed);
  Cell* cell;
  for (;;) {
    cell = &g_queue.cells[pos & kMask];
    std::uint32_t seq = cell->seq.load(std::memory_order_acquire) + (pos & kMask);
    auto diff = static_cast<std::int32_t>(seq - (pos + 1));
    if (diff == 0) {
      if (g_queue.head.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
    } else if (diff < 0) {
      return false;  // the cell at the head is not filled yet: empty
    } else {
      pos = g_queue.head.load(std::memory_order_relaxed);
    }
  }
  *out = cell->msg;
  cell->seq.store(pos + kAppMessageCapacity - (pos & kMask), std::memory_order_release);
  return true;
}

QWORD NowNs() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<QWORD>(ts.tv_sec) * 1000000000u + static_cast<QWORD>(ts.tv_nsec);
}

}  // namespace

bool PostAppMessage(AppWindow window, unsigned message, std::uintptr_t wparam,
                    std::intptr_t lparam) {
  std::uint32_t pos = g_queue.tail.load(std::memory_order_relaxed);
  Cell* cell;
  for (;;) {
    cell = &g_queue.cells[pos & kMask];
    std::uint32_t seq = cell->seq.load(std::memory_order_acquire) + (pos & kMask);
    auto diff = static_cast<std::int32_t>(seq - pos);
    if (diff == 0) {
      if (g_queue.tail.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
    } else if (diff < 0) {
      g_queue.dropped.fetch_add(1, std::memory_order_relaxed);  // full
      return false;
    } else {
      pos = g_queue.tail.load(std::memory_order_relaxed);
    }
  }
  cell->msg = AppMessage{window, message, wparam, lparam};
  cell->seq.store(pos + 1 - (pos & kMask), std::memory_order_release);
  WakeApp();
  return true;
}

void WakeApp() {
  g_queue.posts.fetch_add(1, std::memory_order_seq_cst);
  if (g_queue.sleepers.load(std::memory_order_seq_cst) != 0)
    Futex(&g_queue.posts, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

bool WaitAppWake(long long timeoutUs) {
  static std::atomic<std::uint32_t> handled{0};  // the word when the previous call returned
  const std::uint32_t seen = handled.load(std::memory_order_relaxed);
  if (g_queue.posts.load(std::memory_order_seq_cst) == seen && timeoutUs > 0) {
    struct timespec rel {
      static_cast<time_t>(timeoutUs / 1000000), static_cast<long>(timeoutUs % 1000000) * 1000L
    };
    g_queue.sleepers.fetch_add(1, std::memory_order_seq_cst);
    // Sleeps only while the word still holds `seen`: a wake in between returns at once.
    Futex(&g_queue.posts, FUTEX_WAIT_PRIVATE, seen, &rel);
    g_queue.sleepers.fetch_sub(1, std::memory_order_seq_cst);
  }
  const std::uint32_t now = g_queue.posts.load(std::memory_order_seq_cst);
  handled.store(now, std::memory_order_relaxed);
  return now != seen;
}

bool PeekAppMessage(AppMessage* out) { return out && TryTake(out); }

bool GetAppMessage(AppMessage* out, int timeoutMs) {
  if (!out) return false;
  const QWORD deadline = timeoutMs < 0 ? 0 : NowNs() + static_cast<QWORD>(timeoutMs) * 1000000u;
  for (;;) {
    std::uint32_t seen = g_queue.posts.load(std::memory_order_seq_cst);
    if (TryTake(out)) return true;
    struct timespec rel {};
    if (timeoutMs >= 0) {
      QWORD now = NowNs();
      if (now >= deadline) return false;
      QWORD left = deadline - now;
      rel.tv_sec = static_cast<time_t>(left / 1000000000u);
      rel.tv_nsec = static_cast<long>(left % 1000000000u);
    }
    g_queue.sleepers.fetch_add(1, std::memory_order_seq_cst);
    // Sleeps only while no post has happened since `seen` was read; a post in between makes the
    // call return at once, so no wake-up is lost.
    Futex(&g_queue.posts, FUTEX_WAIT_PRIVATE, seen, timeoutMs < 0 ? nullptr : &rel);
    g_queue.sleepers.fetch_sub(1, std::memory_order_seq_cst);
  }
}

DWORD AppMessagesDropped() { return g_queue.dropped.load(std::memory_order_relaxed); }

void ClearAppMessages() {
  AppMessage m;
  while (TryTake(&m)) {
  }
  g_queue.dropped.store(0, std::memory_order_relaxed);
}
