// Counts the calls that take a lock or wait for one, so that a test can show that interrupt-time
// code (the timer callback, the MIDI input callback) takes none: pthread mutexes (std::mutex
// goes through them), read-write locks, condition variables, semaphores and futex waits (the
// C++ atomic waits). The functions are interposed for the whole test program and forward to the
// C library's own.
//
// Two ways of counting:
// - a window on the calling thread (CThreadWindow): every call the thread makes inside it, but
//   the interrupt mask's own mutex (the virtual clock and the virtual MIDI input run the
//   callbacks on the thread that advances or injects);
// - every other thread while it holds the interrupt mask (WatchMaskHolders): the real timer's
//   thread and the MIDI drivers' input threads hold it for the whole run of each callback, and
//   only then; their waits between callbacks are the driver's own pacing and are not counted.
//   The thread that called WatchMaskHolders is left out: it plays the application's part.
//
// The mask's mutex is told apart by its address, which LearnMaskMutex finds by taking the mask
// once and noting the mutex that EnterCrit locks.
#pragma once
#include <string>

#include "lock_kinds.h"

namespace lock_counter {

struct Counts {
  long n[kKinds] = {};
  long Total() const;
  // "mutex 2, condition wait 1", or "none".
  std::string Describe() const;
};

// False when the program is built with a sanitizer whose runtime interposes the same
// functions; then nothing is counted (Why says so).
bool Active();
const char* Why();

// Takes the mask once on this thread (which must not hold it) and notes its mutex. True when
// EnterCrit locked exactly one pthread mutex, which is then never counted.
bool LearnMaskMutex();
const void* MaskMutex();

// Counts this thread's calls from its construction to its destruction into ThreadCounts.
class CThreadWindow {
 public:
  CThreadWindow();
  ~CThreadWindow();
  CThreadWindow(const CThreadWindow&) = delete;
  CThreadWindow& operator=(const CThreadWindow&) = delete;
};
Counts ThreadCounts();  // this thread, all its windows so far
void ResetThreadCounts();

// From now on, counts the calls that other threads make while they hold the interrupt mask.
void WatchMaskHolders();
void StopWatching();
Counts MaskHolderCounts();
void ResetMaskHolderCounts();

}  // namespace lock_counter
