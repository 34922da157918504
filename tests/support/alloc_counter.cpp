/*
 * Replaces the plain and nothrow forms of global new so that Count runs before malloc supplies the
 * memory. Each thread keeps its own tally, while shared atomics tally unmarked threads once some
 * thread has called MarkTestThread.
 */
#include "support/alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "platform/system/interrupt_mask.h"

namespace {
thread_local long t_allocations = 0;
thread_local bool t_testThread = false;
std::atomic<bool> g_marked{false};
std::atomic<long> g_other{0};
std::atomic<long> g_maskHolder{0};

void Count() {
  ++t_allocations;
  if (g_marked.load(std::memory_order_relaxed) && !t_testThread) {
    g_other.fetch_add(1, std::memory_order_relaxed);
    // Such an allocation is already in g_other too, so the totals overlap, yet each is reset
    // separately.
    if (InCrit()) g_maskHolder.fetch_add(1, std::memory_order_relaxed);
  }
}
}  // namespace

long alloc_counter::ThreadAllocations() { return t_allocations; }
void alloc_counter::MarkTestThread() {
  t_testThread = true;
  g_marked = true;
}
long alloc_counter::OtherThreadAllocations() { return g_other.load(); }
void alloc_counter::ResetOtherThreadAllocations() { g_other = 0; }
long alloc_counter::MaskHolderAllocations() { return g_maskHolder.load(); }
void alloc_counter::ResetMaskHolderAllocations() { g_maskHolder = 0; }

void* operator new(std::size_t n) {
  Count();
  // malloc(0) may return null, which would look like exhaustion here, so a zero-size request asks
  // for 1 byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Forwarding leaves the counting to the scalar form, so an array counts once.
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  Count();
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return operator new(n, std::nothrow);
}
// Frees leave the tallies alone: they count allocations made, not blocks still live.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
