// Allocation fault sweeps: run an operation with its first allocation failing, then its second,
// and so on, until it runs without meeting the fault, and check every run.
//
// A run is a function of n that builds what it needs (no fault armed), arms the fault with
// Inject, checks the outcome and frees everything it built. Sweep measures the heap before and
// after each run, so memory that a failed operation lost shows as a leak of that run.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "support/fault_inject.h"
#include "support/heap_bytes.h"

namespace sweep {

// Success when the two pictures are equal; else the first lines where they part ("-" got,
// "+" wanted).
::testing::AssertionResult Same(const std::string& got, const std::string& want);

struct Result {
  long faults = 0;  // runs in which the fault fired
  bool completed = false;
};

// Failed checks of the running test so far.
inline int FailuresSoFar() {
  const ::testing::TestResult* r =
      ::testing::UnitTest::GetInstance()->current_test_info()->result();
  int failed = 0;
  for (int i = 0; i < r->total_part_count(); ++i) failed += r->GetTestPartResult(i).failed();
  return failed;
}

// Calls run(0) once to warm up (lazily made engine state appears there), then run(1), run(2),
// ... while run reports that its fault fired, at most limit times. Fails the test on a leak or
// when the operation never completes. Prints "sweep NAME: N faults".
inline Result Sweep(const char* name, const std::function<bool(long)>& run, long limit = 20000) {
  Result result;
  const int failuresAtStart = FailuresSoFar();
  run(0);
  for (long n = 1; n <= limit; ++n) {
    long long before = heapbytes::Live();
    bool fired = run(n);
    long long after = heapbytes::Live();
    // A failed check keeps its message, which would count as a leak: look only at clean runs.
    if (FailuresSoFar() == failuresAtStart) {
      EXPECT_EQ(after, before) << name << ": " << (after - before)
                               << " bytes leaked with allocation " << n
                               << (fired ? " failing" : " (no fault fired)");
    }
    if (FailuresSoFar() != failuresAtStart) {
      ADD_FAILURE() << name << ": stopped at allocation " << n;
      return result;
    }
    if (!fired) {
      result.completed = true;
      break;
    }
    ++result.faults;
  }
  EXPECT_TRUE(result.completed) << name << ": still failing after " << limit << " faults";
  std::printf("sweep %s: %ld faults\n", name, result.faults);
  ::testing::Test::RecordProperty(std::string("sweep_") + name, static_cast<int>(result.faults));
  return result;
}

}  // namespace sweep
