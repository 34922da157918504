// Small services of the utility library.
#pragma once
#include <cstddef>

#include "platform/system/module_path.h"  // MakeExePathName, which the settings file needs too
#include "platform/types.h"

// Moves n bytes; the buffers may overlap in either direction and exceed 64 KB.
void HMemMove(void* dst, const void* src, DWORD n);

// a * b / c with a 64-bit product, rounded to nearest (halves away from zero); -1 when c is 0
// or the result does not fit in 32 bits.
LONG MulDiv32(LONG a, LONG b, LONG c);

// Steady tone on the speaker at hz; 0 silences it. The tone goes to the speaker sink
// (platform/system/speaker.h).
void Beep(int hz);
