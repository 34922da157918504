// Counts heap allocations made by the calling thread (operator new is replaced for the whole
// test program), so a test can show that a path allocates nothing.
#pragma once

namespace alloc_counter {
long ThreadAllocations();
}  // namespace alloc_counter
