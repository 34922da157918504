/*
 * Asks the dynamic linker which loaded file holds an address, then swaps that path's last
 * component for the given name.
 */
#include "platform/system/module_path.h"

#include <dlfcn.h>

#include <cstddef>
#include <cstring>

int MakeExePathName(const void* instance, char* buffer, int size, const char* name) {
  if (!buffer || size <= 0) return 0;
  buffer[0] = 0;
  Dl_info info{};
  if (!dladdr(instance, &info) || !info.dli_fname) return 0;
  const char* file = info.dli_fname;
  const char* slash = std::strrchr(file, '/');
  // Counts the slash too: "/opt/a/x.so" gives 7. Without a slash the result is the bare name.
  std::size_t dirLen = slash ? static_cast<std::size_t>(slash - file + 1) : 0;
  std::size_t nameLen = std::strlen(name);
  if (dirLen + nameLen + 1 > static_cast<std::size_t>(size)) return 0;
  std::memcpy(buffer, file, dirLen);
  // The extra byte is the only terminator, since the directory copy may have overwritten the zero
  // at buffer[0].
  std::memcpy(buffer + dirLen, name, nameLen + 1);
  return 1;
}
