// One allocation fault around an operation, for tests and fuzz targets alike (no test framework
// needed here).
#pragma once
#include <functional>

#include "platform/system/memory.h"

namespace sweep {

// Runs op with the n-th allocation attempt from now failing (n = 0: none) and returns whether
// the fault fired; *attempts (when not null) gets how many allocations op attempted. The
// injector is off again afterwards.
inline bool Inject(long n, const std::function<void()>& op, long* attempts = nullptr) {
  if (n > 0)
    sysmem::FailNth(n);
  else
    sysmem::StopFailing();
  op();
  if (attempts) *attempts = sysmem::AttemptsSinceArmed();
  bool fired = n > 0 && sysmem::FaultWasInjected();
  sysmem::StopFailing();
  return fired;
}

}  // namespace sweep
