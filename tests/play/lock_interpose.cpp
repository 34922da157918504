// The lock functions of the C library, interposed for the whole test program: each notes the
// call for the lock counter and forwards to the next definition, the C library's own, found
// once with dlsym(RTLD_NEXT). Left out under the sanitizers that interpose the same functions.
//
// This file sees none of the C library's declarations of these functions (their noexcept
// markings differ between them and between versions): the parameters are plain pointers,
// which is all the forwarding needs, and C linkage matches them by name.
#include "lock_kinds.h"

#ifndef VIRIVU_LOCKS_UNCOUNTED
#include <dlfcn.h>
#include <linux/futex.h>
#include <sys/syscall.h>

#include <cstdarg>

using lock_counter::Kind;
using lock_counter::detail::Note;

namespace {

void* Resolve(const char* name, const char* version) {
  void* p = version ? dlvsym(RTLD_NEXT, name, version) : nullptr;
  if (!p) p = dlsym(RTLD_NEXT, name);
  if (!p) __builtin_trap();  // no C library below us: nothing sensible can go on
  return p;
}

// The next definition of name, resolved on first use (a race resolves it twice, to the same).
// The condition variable functions exist in two versions on some targets; the current one is
// asked for by name so that an old one is never picked.
template <class Fn>
Fn Next(Fn* cache, const char* name, const char* version = nullptr) {
  Fn fn = __atomic_load_n(cache, __ATOMIC_ACQUIRE);
  if (!fn) {
    fn = reinterpret_cast<Fn>(Resolve(name, version));
    __atomic_store_n(cache, fn, __ATOMIC_RELEASE);
  }
  return fn;
}

#if defined(__x86_64__)
constexpr const char* kCondVersion = "GLIBC_2.3.2";
#else
constexpr const char* kCondVersion = nullptr;
#endif

using Fn1 = int (*)(void*);
using Fn2 = int (*)(void*, const void*);
using Fn3 = int (*)(void*, int, const void*);
using CondFn = int (*)(void*, void*);
using CondTimedFn = int (*)(void*, void*, const void*);
using CondClockFn = int (*)(void*, void*, int, const void*);
using SyscallFn = long (*)(long, long, long, long, long, long, long);

// Futex operations that wait (the command without the private and clock flags).
bool IsFutexWait(long op) {
  switch (static_cast<int>(op) & FUTEX_CMD_MASK) {
    case FUTEX_WAIT:
    case FUTEX_WAIT_BITSET:
    case FUTEX_LOCK_PI:
    case FUTEX_WAIT_REQUEUE_PI:
#ifdef FUTEX_LOCK_PI2
    case FUTEX_LOCK_PI2:
#endif
      return true;
    default: return false;
  }
}

}  // namespace

#define VIRIVU_FORWARD1(name, kind)  \
  int name(void* lock) {             \
    static Fn1 next = nullptr;       \
    Note(kind, lock);                \
    return Next(&next, #name)(lock); \
  }
#define VIRIVU_FORWARD2(name, kind)           \
  int name(void* lock, const void* abstime) { \
    static Fn2 next = nullptr;                \
    Note(kind, lock);                         \
    return Next(&next, #name)(lock, abstime); \
  }
#define VIRIVU_FORWARD3(name, kind)                      \
  int name(void* lock, int clock, const void* abstime) { \
    static Fn3 next = nullptr;                           \
    Note(kind, lock);                                    \
    return Next(&next, #name)(lock, clock, abstime);     \
  }

extern "C" {

VIRIVU_FORWARD1(pthread_mutex_lock, lock_counter::kMutex)
VIRIVU_FORWARD1(pthread_mutex_trylock, lock_counter::kMutex)
VIRIVU_FORWARD2(pthread_mutex_timedlock, lock_counter::kMutex)
VIRIVU_FORWARD3(pthread_mutex_clocklock, lock_counter::kMutex)

VIRIVU_FORWARD1(pthread_rwlock_rdlock, lock_counter::kRwlock)
VIRIVU_FORWARD1(pthread_rwlock_wrlock, lock_counter::kRwlock)
VIRIVU_FORWARD1(pthread_rwlock_tryrdlock, lock_counter::kRwlock)
VIRIVU_FORWARD1(pthread_rwlock_trywrlock, lock_counter::kRwlock)
VIRIVU_FORWARD2(pthread_rwlock_timedrdlock, lock_counter::kRwlock)
VIRIVU_FORWARD2(pthread_rwlock_timedwrlock, lock_counter::kRwlock)
VIRIVU_FORWARD3(pthread_rwlock_clockrdlock, lock_counter::kRwlock)
VIRIVU_FORWARD3(pthread_rwlock_clockwrlock, lock_counter::kRwlock)

VIRIVU_FORWARD1(sem_wait, lock_counter::kSemaphore)
VIRIVU_FORWARD1(sem_trywait, lock_counter::kSemaphore)
VIRIVU_FORWARD2(sem_timedwait, lock_counter::kSemaphore)
VIRIVU_FORWARD3(sem_clockwait, lock_counter::kSemaphore)

int pthread_cond_wait(void* cond, void* mutex) {
  static CondFn next = nullptr;
  Note(lock_counter::kCondWait, cond);
  return Next(&next, "pthread_cond_wait", kCondVersion)(cond, mutex);
}

int pthread_cond_timedwait(void* cond, void* mutex, const void* abstime) {
  static CondTimedFn next = nullptr;
  Note(lock_counter::kCondWait, cond);
  return Next(&next, "pthread_cond_timedwait", kCondVersion)(cond, mutex, abstime);
}

int pthread_cond_clockwait(void* cond, void* mutex, int clock, const void* abstime) {
  static CondClockFn next = nullptr;
  Note(lock_counter::kCondWait, cond);
  return Next(&next, "pthread_cond_clockwait")(cond, mutex, clock, abstime);
}

// The C++ atomic waits and the C++ runtime's own futexes call the futex system call through
// syscall(); every call passes six arguments on, as the C library's own syscall() reads them.
long syscall(long number, ...) {
  static SyscallFn next = nullptr;
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (long& x : a) x = va_arg(ap, long);
  va_end(ap);
  if (number == SYS_futex && IsFutexWait(a[1]))
    Note(lock_counter::kFutexWait, reinterpret_cast<const void*>(a[0]));
#ifdef SYS_futex_waitv
  if (number == SYS_futex_waitv) Note(lock_counter::kFutexWait, nullptr);
#endif
  return Next(&next, "syscall")(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

}  // extern "C"

#endif  // VIRIVU_LOCKS_UNCOUNTED
