// The system clock: milliseconds (a 32-bit count that wraps after about 49.7 days) and
// microseconds on the same time line, from one of two drivers:
// - real: the monotonic clock (CLOCK_MONOTONIC); SysTimeUs() is that clock in microseconds, so
//   a thread may sleep to an absolute CLOCK_MONOTONIC deadline computed from it;
// - virtual: a count that only moves when a test or an offline render sets or advances it.
// Callers read the time through SysTimeMs/SysTimeUs and cannot tell the drivers apart.
// Reading is lock-free and allocation-free, so interrupt-time code may read the clock.
#pragma once
#include "platform/types.h"

enum class ClockDriver { REAL, VIRTUAL };

// Chooses the driver (real by default). The virtual clock keeps its value across switches.
void SetClockDriver(ClockDriver driver);
ClockDriver GetClockDriver();

// Milliseconds: SysTimeUs() / 1000 modulo 2^32. Compare two readings by their signed
// difference, never by <, so that the wrap does no harm.
DWORD SysTimeMs();
// Microseconds on the same time line, 64 bits (no wrap).
QWORD SysTimeUs();

// The virtual clock. Set jumps (forward or back) and runs nothing; Advance moves forward and
// lets the virtual clock's client (below) run everything that falls due on the way, each at its
// own time. Setting in milliseconds puts the microseconds at ms * 1000.
void VirtualClockSet(DWORD ms);
void VirtualClockSetUs(QWORD us);
void VirtualClockAdvance(DWORD ms);
void VirtualClockAdvanceUs(QWORD us);
QWORD VirtualClockNowUs();

// The one client of the virtual clock (the virtual timer driver): when the clock advances,
// nextDue is asked for the client's next due time in microseconds (false: nothing due); while
// that time lies within the advance, the clock is moved to it and onDue runs (on the advancing
// thread, synchronously). Then the clock moves on to the end of the advance. An advance made
// from inside onDue only moves the clock forward; the outer advance carries on from there.
// Pass nulls to remove the client. Not to be changed while an advance runs.
using VirtualClockNextDue = bool (*)(void* context, QWORD* dueUs);
using VirtualClockOnDue = void (*)(void* context, QWORD dueUs);
void SetVirtualClockClient(VirtualClockNextDue nextDue, VirtualClockOnDue onDue, void* context);

// Waits until SysTimeMs() has reached dueMs (signed difference >= 0). The real driver sleeps in
// steps of at most a millisecond; the virtual driver advances the virtual clock to dueMs, since
// the waiting code is what lets the time pass. Not for interrupt time.
void ClockWaitUntilMs(DWORD dueMs);
// Waits ms milliseconds from now in the same way.
void ClockSleepMs(DWORD ms);
