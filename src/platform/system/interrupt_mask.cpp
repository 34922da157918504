/*
 * Wraps one mutex with a per-thread held flag, so only the outermost EnterCrit locks and only its
 * matching LeaveCrit unlocks.
 */
#include "platform/system/interrupt_mask.h"

#include <mutex>

namespace {
std::mutex g_mask;
thread_local bool t_held = false;
}  // namespace

unsigned EnterCrit() {
  if (t_held) return 0;
  g_mask.lock();
  t_held = true;
  return kInterruptsEnabled;
}

void LeaveCrit(unsigned flags) {
  if (!(flags & kInterruptsEnabled) || !t_held) return;
  t_held = false;
  g_mask.unlock();
}

bool InCrit() { return t_held; }
