// The halving search that the tempo and meter maps use to find the entry in effect.
#pragma once

namespace timemaps {

// cmp(i) is negative when entry i starts before the position sought, 0 when it starts there and
// positive when it starts after it; entries are in increasing order. Returns the last entry
// starting at or before the position, or 0 when every entry starts after it.
//
// A position at or after the last entry gives the last index at once. Otherwise the search
// halves [low, high] from the probe (count - 1) / 2: a later entry becomes high, an earlier one
// low, an equal one ends the search; it stops when the probe meets low or high. A forward step
// then advances low while the next entry starts at or before the position.
template <class Cmp>
int IndexAtOrBefore(int count, Cmp cmp) {
  if (count <= 0) return 0;
  if (cmp(count - 1) <= 0) return count - 1;
  int low = 0, high = count - 1, probe = (count - 1) / 2;
  while (probe != low && probe != high) {
    int c = cmp(probe);
    if (c > 0) {
      high = probe;
    } else if (c < 0) {
      low = probe;
    } else {
      low = probe;
      break;
    }
    probe = (low + high) / 2;
  }
  while (low + 1 < count && cmp(low + 1) <= 0) ++low;
  return low;
}

}  // namespace timemaps
