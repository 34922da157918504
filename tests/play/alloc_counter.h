// Counts heap allocations (operator new is replaced for the whole test program): those of the
// calling thread, and those of every thread other than the one marked as the test's own.
#pragma once

namespace alloc_counter {
long ThreadAllocations();
// From now on allocations of other threads are counted in OtherThreadAllocations.
void MarkTestThread();
long OtherThreadAllocations();
void ResetOtherThreadAllocations();
}  // namespace alloc_counter
