/*
 * Builds a path template from folder and prefix and has mkstemps fill in the random part and
 * create the file; a usable buf ends up holding either the full path or an empty string.
 */
#include "platform/system/tempfile.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

const char* SystemTempFolder() {
  const char* dir = ::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

int CreateTempFile(const char* folder, const char* prefix, char* buf, int size) {
  if (!buf || size <= 0) return 0;
  buf[0] = 0;
  if (!prefix) prefix = "";
  if (std::strchr(prefix, '/')) return 0;
  if (!folder || !*folder) folder = SystemTempFolder();
  // Trailing slashes are cut, so "/tmp//" counts as "/tmp"; stopping at length 1 keeps the root
  // "/".
  std::size_t dirLen = std::strlen(folder);
  while (dirLen > 1 && folder[dirLen - 1] == '/') --dirLen;
  static constexpr char kSuffix[] = ".tmp";
  int len = std::snprintf(buf, static_cast<std::size_t>(size), "%.*s/%sXXXXXX%s",
                          static_cast<int>(dirLen), folder, prefix, kSuffix);
  if (len < 0 || len >= size) {
    buf[0] = 0;
    return 0;
  }
  // mkstemps needs the number of characters after the X's: 4, without the terminating zero that
  // sizeof counts.
  int fd = ::mkstemps(buf, static_cast<int>(sizeof kSuffix - 1));
  if (fd < 0) {
    buf[0] = 0;
    return 0;
  }
  ::close(fd);
  return 1;
}
