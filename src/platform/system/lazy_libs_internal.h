// The optional system libraries (JACK, the ALSA library, FluidSynth, libsndfile), mapped on first
// use rather than at process start.
//
// The engine does not link them. Every function of theirs that it calls is a small trampoline,
// generated at build time from the engine's undefined symbols (cmake/lazy_stubs.cmake), that
// jumps through a pointer. Load binds all the pointers of one library at once; a trampoline
// called before that loads its library first (so no call site can miss it), and a library that
// cannot be loaded there ends the process with its reason. Drivers call Load themselves where
// they start, so that a missing library becomes a clear error or a skipped driver instead.
// Commands that never start a driver never map these libraries or their dependency trees (about
// sixty shared objects with FluidSynth's).
#pragma once
#include <string>

namespace lazylib {

enum Library { kJack = 0, kAlsa = 1, kFluidSynth = 2, kSndfile = 3, kLibraryCount = 4 };

// Loads the library and binds every function of it that the engine uses; true when all are
// there. On failure *why (when given) names the file or the function that is missing. Thread-safe;
// after the first success it costs one atomic load.
bool Load(Library lib, std::string* why = nullptr);

// The file name that Load opens ("libjack.so.0").
const char* FileName(Library lib);

namespace detail {
// One function of a library: its name and the pointer its trampoline jumps through.
struct Binding {
  const char* name;
  void** slot;
};
}  // namespace detail

}  // namespace lazylib
