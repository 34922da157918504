// Counts heap allocations (operator new is replaced for the whole test program): those of the
// calling thread, and those of every thread other than the one marked as the test's own.
#pragma once

namespace alloc_counter {
long ThreadAllocations();
// From now on allocations of other threads are counted in OtherThreadAllocations.
void MarkTestThread();
long OtherThreadAllocations();
void ResetOtherThreadAllocations();
// Allocations of threads other than the test's own while they hold the interrupt mask (the
// real-time callbacks hold it for their whole run).
long MaskHolderAllocations();
void ResetMaskHolderAllocations();
}  // namespace alloc_counter
