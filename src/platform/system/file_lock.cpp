#include "platform/system/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

CFileLock::CFileLock(const char* path) {
  if (!path || !*path) return;
  std::string folder(path);
  std::size_t slash = folder.rfind('/');
  folder = slash == std::string::npos ? "." : folder.substr(0, slash ? slash : 1);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    struct stat before;
    const bool exists = ::stat(path, &before) == 0;
    int fd = ::open(exists ? path : folder.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (exists && errno == ENOENT) continue;  // replaced in between
      return;
    }
    int rc;
    while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    struct stat held, now;
    const bool nowExists = ::stat(path, &now) == 0;
    // The lock counts only while it is on what the path names: the file, or the folder of a
    // file that is still missing.
    if (rc == 0 && ::fstat(fd, &held) == 0 && nowExists == exists &&
        (!exists || (held.st_dev == now.st_dev && held.st_ino == now.st_ino))) {
      m_fd = fd;
      return;
    }
    ::close(fd);
    if (rc != 0) return;
  }
}

CFileLock::~CFileLock() {
  if (m_fd >= 0) ::close(m_fd);  // closing releases the lock
}
