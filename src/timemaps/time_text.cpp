#include "timemaps/time_text.h"

namespace timetext {

static bool IsSeparator(char c) { return c == ':' || c == ' ' || c == '|' || c == '.'; }

int ReadParts(const char* text, int maxParts, long values[], bool set[]) {
  for (int i = 0; i < maxParts; ++i) {
    values[i] = 0;
    set[i] = false;
  }
  if (!text) return 0;
  const char* p = text;
  int n = 0;
  while (n < maxParts) {
    while (*p && IsSeparator(*p)) ++p;
    if (!*p) break;
    const char* start = p;
    // Measure the part, but stop counting (not scanning) once it is known to be too long.
    int length = 0;
    while (*p && !IsSeparator(*p)) {
      if (length < kMaxPartLength) ++length;
      ++p;
    }
    if (length < kMaxPartLength) {
      long v = 0;
      for (const char* q = start; q < p && *q >= '0' && *q <= '9'; ++q) v = v * 10 + (*q - '0');
      values[n] = v;
      set[n] = true;
    }
    ++n;
  }
  return n;
}

}  // namespace timetext
