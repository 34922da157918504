// Test controls of the multimedia timer (both drivers): failures on request and a view of the
// timers that exist. Time for virtual timers is moved with VirtualClockAdvance (clock.h).
#pragma once

namespace systimer::virt {

enum Failure : unsigned {
  kFailCaps = 1u << 0,    // GetCaps reports failure
  kFailCreate = 1u << 1,  // SetPeriodic returns 0
};

void SetFailures(unsigned failures);
// Whether virtual timers doze when their callback asks (off by default): the virtual clock then
// skips the periods of a doze as the real driver sleeps through them.
void SetDozes(bool on);
// Timers alive now (started and not killed), and how many of them run on the virtual driver.
unsigned ActiveTimers();
unsigned ActiveVirtualTimers();
// Resolution requests not yet ended.
int OpenResolutionRequests();

}  // namespace systimer::virt
