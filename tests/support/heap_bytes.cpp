// The heap in use (heap_bytes.h). Without a sanitizer this replaces the C library's allocator for
// the whole program it is linked into.
#include "support/heap_bytes.h"

#include <malloc.h>

#include <atomic>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VIRIVU_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VIRIVU_SANITIZER_HEAP 1
#endif
#endif

#ifdef VIRIVU_SANITIZER_HEAP
// From the sanitizer runtime's allocator interface (declared here: not every compiler installs
// its header).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes(void);

namespace heapbytes {
long long Live() { return static_cast<long long>(__sanitizer_get_current_allocated_bytes()); }
long long Peak() { return Live(); }
void ResetPeak() {}
}  // namespace heapbytes

#else
// Without a sanitizer the C library's allocator is wrapped for this program: every block handed
// out is counted with its usable size until it is given back. (The allocator's own statistics
// count blocks parked in its per-thread caches as in use, so they cannot show a leak exactly.)
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};
void Change(long long bytes) {
  const long long now = g_live.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  long long peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
void Count(void* p) {
  if (p) Change(static_cast<long long>(malloc_usable_size(p)));
}
void Uncount(void* p) {
  if (p) Change(-static_cast<long long>(malloc_usable_size(p)));
}
}  // namespace

extern "C" {
void* malloc(std::size_t n) {
  void* p = __libc_malloc(n);
  Count(p);
  return p;
}
void* calloc(std::size_t n, std::size_t size) {
  void* p = __libc_calloc(n, size);
  Count(p);
  return p;
}
void* realloc(void* old, std::size_t n) {
  const long long before = old ? static_cast<long long>(malloc_usable_size(old)) : 0;
  void* p = __libc_realloc(old, n);
  if (p) {
    Change(static_cast<long long>(malloc_usable_size(p)) - before);
  } else if (old && n == 0) {
    Change(-before);
  }
  return p;
}
void free(void* p) {
  Uncount(p);
  __libc_free(p);
}
void* memalign(std::size_t alignment, std::size_t n) {
  void* p = __libc_memalign(alignment, n);
  Count(p);
  return p;
}
void* aligned_alloc(std::size_t alignment, std::size_t n) { return memalign(alignment, n); }
int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
  void* p = memalign(alignment, n);
  if (!p) return 12;  // ENOMEM
  *out = p;
  return 0;
}
void* valloc(std::size_t n) { return memalign(4096, n); }
void* pvalloc(std::size_t n) {
  return memalign(4096, (n + 4095) & ~static_cast<std::size_t>(4095));
}
}

namespace heapbytes {
long long Live() { return g_live.load(std::memory_order_relaxed); }
long long Peak() { return g_peak.load(std::memory_order_relaxed); }
void ResetPeak() { g_peak.store(Live(), std::memory_order_relaxed); }
}  // namespace heapbytes
#endif
