// Live and peak heap bytes of the process, counted by wrapping the C allocator (the engine's
// allocations all end in malloc, calloc or realloc). Include in exactly one file of a program;
// it replaces the allocator functions for the whole process, the engine library included.
#pragma once
#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstring>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace heapmeter {

inline std::atomic<long long> g_live{0};
inline std::atomic<long long> g_peak{0};

inline void Add(void* p) {
  if (!p) return;
  const long long now = g_live.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                        static_cast<long long>(malloc_usable_size(p));
  long long peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
inline void Sub(void* p) {
  if (p) g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}

// Bytes in use now; the most in use since the last ResetPeak.
inline long long Live() { return g_live.load(); }
inline long long Peak() { return g_peak.load(); }
inline void ResetPeak() { g_peak.store(g_live.load()); }

}  // namespace heapmeter

extern "C" {
void* malloc(std::size_t n) {
  void* p = __libc_malloc(n);
  heapmeter::Add(p);
  return p;
}
void* calloc(std::size_t n, std::size_t size) {
  void* p = __libc_calloc(n, size);
  heapmeter::Add(p);
  return p;
}
void* realloc(void* old, std::size_t n) {
  if (!old) return malloc(n);
  if (n == 0) {
    free(old);
    return nullptr;
  }
  const long long was = static_cast<long long>(malloc_usable_size(old));
  void* p = __libc_realloc(old, n);
  if (p) {
    heapmeter::g_live.fetch_sub(was);
    heapmeter::Add(p);
  }
  return p;
}
void free(void* p) {
  heapmeter::Sub(p);
  __libc_free(p);
}
void* memalign(std::size_t align, std::size_t n) {
  void* p = __libc_memalign(align, n);
  heapmeter::Add(p);
  return p;
}
void* aligned_alloc(std::size_t align, std::size_t n) { return memalign(align, n); }
int posix_memalign(void** out, std::size_t align, std::size_t n) {
  void* p = memalign(align, n);
  if (!p) return 12;  // ENOMEM
  *out = p;
  return 0;
}
}
