// The allocation counter of the device tests, for this program too.
#include "../system_midi/alloc_counter.cpp"
