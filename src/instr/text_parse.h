// Small text helpers of the instrument files: letter-case-blind comparison and decimal numbers.
#pragma once
#include <cctype>

#include "platform/types.h"

namespace instrtext {

inline int Lower(char c) { return std::tolower(static_cast<unsigned char>(c)); }

// Nonzero when a and b are equal with letter case ignored.
inline int EqualNoCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (Lower(*a) != Lower(*b)) return 0;
  return *a == *b;
}

// Nonzero when the first n characters of a and b are equal with letter case ignored.
inline int EqualNoCase(const char* a, const char* b, int n) {
  for (int i = 0; i < n; ++i) {
    if (Lower(a[i]) != Lower(b[i])) return 0;
    if (!a[i]) return 1;
  }
  return 1;
}

inline int StartsWithNoCase(const char* s, const char* prefix) {
  for (; *prefix; ++s, ++prefix)
    if (!*s || Lower(*s) != Lower(*prefix)) return 0;
  return 1;
}

// A decimal number as the C library's integer conversion reads it: leading white space, an
// optional sign, then digits up to the first other character (none: 0).
struct Number {
  LONG low32 = 0;         // the value's low 32 bits (so its low 16 bits are exact however long)
  bool overflow = false;  // the value lies outside the 32-bit range
  bool digits = false;    // at least one digit was read
};

inline Number ParseDecimal(const char* s, const char** end = nullptr) {
  Number result;
  while (*s && std::isspace(static_cast<unsigned char>(*s))) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  DWORD wrapped = 0;
  QWORD magnitude = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    result.digits = true;
    DWORD digit = static_cast<DWORD>(*s - '0');
    wrapped = wrapped * 10 + digit;
    if (magnitude <= 0xFFFFFFFFull) magnitude = magnitude * 10 + digit;
  }
  if (negative) wrapped = 0u - wrapped;
  result.low32 = static_cast<LONG>(wrapped);
  result.overflow = negative ? magnitude > 0x80000000ull : magnitude > 0x7FFFFFFFull;
  if (end) *end = s;
  return result;
}

}  // namespace instrtext
