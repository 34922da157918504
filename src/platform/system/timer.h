// The multimedia timer: periodic events at a period of whole milliseconds, with two drivers.
// - real: one dedicated thread per timer, sleeping to absolute deadlines on the monotonic clock,
//   at real-time priority (SCHED_FIFO) when the system grants it; a wake-up that comes late runs
//   the missed periods back to back, so the count of periods never drifts from the clock. A
//   callback with nothing to do may let its thread doze (Doze): the thread then sleeps through
//   the periods until the doze ends or something wakes it (WakeAll), and calls once for all of
//   them, so that an idle timer costs next to nothing.
// - virtual: the timer is the virtual clock's client (clock.h); advancing the virtual clock runs
//   every period that falls due on the way, synchronously on the advancing thread, with the
//   clock standing at the period's due time (when dozes are on, a doze's periods are passed
//   over as the real thread sleeps through them).
// A timer takes the driver of the clock in use when it is created. The callback runs with the
// interrupt mask held (CCritSection); once KillTimer has returned it does not run again.
#pragma once
#include "platform/types.h"

namespace systimer {

struct TimerCaps {
  unsigned uPeriodMin;  // ms
  unsigned uPeriodMax;  // ms
};

enum TimerResult : int {
  kTimerOk = 0,
  kTimerErrFailed = 1,  // the system refused
  kTimerErrRange = 2,   // period or resolution outside the capabilities
};

TimerResult GetCaps(TimerCaps* caps);

// Resolution requests (the accuracy a caller wants while it runs a timer). Each Begin is paired
// with an End of the same value; they are counted, and Linux timers are always precise.
TimerResult BeginResolution(unsigned ms);
TimerResult EndResolution(unsigned ms);

using TimerCallback = void (*)(unsigned id, void* user);

// Starts a periodic timer: the first event one period from now. Returns its id (nonzero), or
// 0 when the period is outside the capabilities or the timer cannot be made.
unsigned SetPeriodic(unsigned periodMs, unsigned resolutionMs, TimerCallback callback, void* user);
// Stops a timer. May be called from its own callback (it then does not run again).
TimerResult KillTimer(unsigned id);

// Inside a timer's callback (with the interrupt mask held): the due time of the period the call
// is for, in microseconds on the SysTimeUs time line (a late call runs after it; after a doze,
// the latest period due). 0 outside a callback.
QWORD CallDueUs();

// True when the real driver's threads got real-time priority (false before the first one runs).
bool RealTimeGranted();

// Idle stretches of a timer. Called from the timer's own callback: the thread sleeps up to ms
// from the due time of the call instead of waking every period, unless WakeAll is called (a wake
// that comes while the callback still runs ends the doze at once). After it the callback comes
// once for all the periods slept through (on the grid of periods, at the latest one due), and
// then periodically again. False, and nothing changes, on the virtual driver unless its dozes
// are on (virt::SetDozes), for an id other than the running callback's, or for ms 0.
bool Doze(unsigned id, unsigned ms);
// Ends the doze of every real timer at once. From any thread, also at interrupt time: it takes no
// lock and allocates nothing (a system call only when a timer dozes).
void WakeAll();

}  // namespace systimer
