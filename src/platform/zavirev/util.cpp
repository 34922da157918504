/*
 * Wraps memory moves, scaled 32-bit arithmetic and the speaker tone for the engine.
 */
#include "platform/zavirev/util.h"

#include <cstdio>
#include <cstring>

#include "platform/system/speaker.h"

void HMemMove(void* dst, const void* src, DWORD n) {
  if (n) std::memmove(dst, src, n);
}

LONG MulDiv32(LONG a, LONG b, LONG c) {
  if (c == 0) return -1;
  long long p = static_cast<long long>(a) * b;
  long long q = p / c, r = p % c;
  long long absR = r < 0 ? -r : r, absC = c < 0 ? -static_cast<long long>(c) : c;
  // Halves move away from zero: 7 * 1 / 2 gives 4 and -7 * 1 / 2 gives -4.
  if (2 * absR >= absC) q += ((p < 0) != (c < 0)) ? -1 : 1;
  if (q > 0x7FFFFFFFLL || q < -0x80000000LL) return -1;
  return static_cast<LONG>(q);
}

void Beep(int hz) { SpeakerTone(hz); }
