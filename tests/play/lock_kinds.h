// The kinds of lock calls the lock counter tells apart. No includes: the interposing functions'
// file must not see the C library's own declarations of the functions it defines.
#pragma once

// A sanitizer runtime that interposes the same functions sits between the program and the C
// library; the interposers are then left out of the build and nothing is counted.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VIRIVU_LOCKS_UNCOUNTED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define VIRIVU_LOCKS_UNCOUNTED 1
#endif
#endif

namespace lock_counter {

enum Kind { kMutex, kRwlock, kCondWait, kSemaphore, kFutexWait, kKinds };

namespace detail {
// Called by every interposed function before it forwards; lock is the lock's address.
void Note(Kind kind, const void* lock);
}  // namespace detail

}  // namespace lock_counter
