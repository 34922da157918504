// The play tests' allocation counter (operator new replaced for the whole program), so that the
// recorder's interrupt-time path is shown to allocate nothing here as well.
#include "play/alloc_counter.cpp"
