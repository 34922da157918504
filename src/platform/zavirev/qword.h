// Unsigned 64-bit arithmetic in the calling style the engine uses: each call updates its first
// operand. Rounding divisions (DivR...) give the nearest integer, exact halves rounded up.
// Division by zero leaves the quotient at the largest QWORD and the remainder at 0.
#pragma once
#include "platform/types.h"

inline void AddQQ(QWORD& a, QWORD b) { a += b; }
inline void SubQQ(QWORD& a, QWORD b) { a -= b; }
inline void SubQD(QWORD& a, DWORD b) { a -= b; }
inline void MulQD(QWORD& a, DWORD b) { a *= b; }
inline void MulQW(QWORD& a, WORD b) { a *= b; }

inline void DivQQ(QWORD& a, QWORD b, QWORD& r) {
  if (b == 0) {
    a = ~QWORD{0};
    r = 0;
    return;
  }
  r = a % b;
  a /= b;
}

inline void DivRQQ(QWORD& a, QWORD b) {
  if (b == 0) {
    a = ~QWORD{0};
    return;
  }
  QWORD q = a / b, r = a % b;
  // r >= b - r, written so that it cannot overflow.
  a = (r >= b - r) ? q + 1 : q;
}
inline void DivRQD(QWORD& a, DWORD b) { DivRQQ(a, b); }
inline void DivRQW(QWORD& a, WORD b) { DivRQQ(a, b); }

inline int CmpQQ(QWORD a, QWORD b) { return a < b ? -1 : (a > b ? 1 : 0); }
