// The heap in use by the whole program: the fault sweeps' leak checks compare it before and after
// a run, the benchmarks report the peak of a load or save. A program that uses it links the
// virivu_test_heap library, which (without a sanitizer) replaces the C library's allocator.
#pragma once

namespace heapbytes {

// Bytes in use now (the sanitizer's allocator when one is in use, else the C library's).
long long Live();
// The most in use since the last ResetPeak (the same as Live under a sanitizer, which keeps no
// peak of its own).
long long Peak();
void ResetPeak();

}  // namespace heapbytes
