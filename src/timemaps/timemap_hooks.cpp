#include "timemaps/timemap_hooks.h"

namespace timemap_hooks {

namespace {
// Constant-initialised, so that an observer may be added while the library loads.
TempoRatioObserver g_observers[kMaxTempoRatioObservers] = {};
}  // namespace

void TempoRatioChanged(CSeq* seq, int ratio) {
  for (TempoRatioObserver observer : g_observers)
    if (observer) observer(seq, ratio);
}

bool AddTempoRatioObserver(TempoRatioObserver observer) {
  for (TempoRatioObserver& slot : g_observers) {
    if (!slot) {
      slot = observer;
      return true;
    }
  }
  return false;
}

void RemoveTempoRatioObserver(TempoRatioObserver observer) {
  // Closes the gap, so that the calls keep the order of adding.
  int kept = 0;
  for (TempoRatioObserver slot : g_observers)
    if (slot != observer) g_observers[kept++] = slot;
  while (kept < kMaxTempoRatioObservers) g_observers[kept++] = nullptr;
}

}  // namespace timemap_hooks
