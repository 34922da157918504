/*
 * Replaces the ordinary and nothrow forms of operator new with malloc and adds one to a per-thread
 * count on each request. A test reads the count before and after a path and compares.
 */
#include "alloc_counter.h"

#include <cstdlib>
#include <new>

namespace {
thread_local long t_allocations = 0;
}

long alloc_counter::ThreadAllocations() { return t_allocations; }

void* operator new(std::size_t n) {
  ++t_allocations;
  // malloc(0) may return null, which would pass for a failure here, so zero bytes become one.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  ++t_allocations;
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return operator new(n, std::nothrow);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
