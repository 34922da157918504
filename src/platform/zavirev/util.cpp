#include "platform/zavirev/util.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "platform/system/speaker.h"

void HMemMove(void* dst, const void* src, DWORD n) {
  if (n) std::memmove(dst, src, n);
}

int MakeExePathName(const void* instance, char* buffer, int size, const char* name) {
  if (!buffer || size <= 0) return 0;
  buffer[0] = 0;
  Dl_info info{};
  if (!dladdr(instance, &info) || !info.dli_fname) return 0;
  const char* file = info.dli_fname;
  const char* slash = std::strrchr(file, '/');
  std::size_t dirLen = slash ? static_cast<std::size_t>(slash - file + 1) : 0;
  std::size_t nameLen = std::strlen(name);
  if (dirLen + nameLen + 1 > static_cast<std::size_t>(size)) return 0;
  std::memcpy(buffer, file, dirLen);
  std::memcpy(buffer + dirLen, name, nameLen + 1);
  return 1;
}

LONG MulDiv32(LONG a, LONG b, LONG c) {
  if (c == 0) return -1;
  long long p = static_cast<long long>(a) * b;
  long long q = p / c, r = p % c;
  long long absR = r < 0 ? -r : r, absC = c < 0 ? -static_cast<long long>(c) : c;
  if (2 * absR >= absC) q += ((p < 0) != (c < 0)) ? -1 : 1;
  if (q > 0x7FFFFFFFLL || q < -0x80000000LL) return -1;
  return static_cast<LONG>(q);
}

void Beep(int hz) { SpeakerTone(hz); }
