#include "platform/system/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The locks this process holds, by file: flock on a second descriptor of a file the process
// has locked would wait for itself (two files missing from one folder both lock the folder).
struct HeldLock {
  dev_t dev;
  ino_t ino;
  int fd;
  int count;
};
std::mutex g_mutex;
std::vector<HeldLock> g_held;

}  // namespace

CFileLock::CFileLock(const char* path) {
  if (!path || !*path) return;
  std::string folder(path);
  std::size_t slash = folder.rfind('/');
  folder = slash == std::string::npos ? "." : folder.substr(0, slash ? slash : 1);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    struct stat before;
    const bool exists = ::stat(path, &before) == 0;
    if (!exists && ::stat(folder.c_str(), &before) != 0) return;
    {
      std::lock_guard<std::mutex> guard(g_mutex);
      for (HeldLock& h : g_held)
        if (h.dev == before.st_dev && h.ino == before.st_ino) {
          ++h.count;
          m_dev = h.dev;
          m_ino = h.ino;
          m_fd = h.fd;
          return;
        }
    }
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
      std::lock_guard<std::mutex> guard(g_mutex);
      g_held.push_back({held.st_dev, held.st_ino, fd, 1});
      m_dev = held.st_dev;
      m_ino = held.st_ino;
      m_fd = fd;
      return;
    }
    ::close(fd);
    if (rc != 0) return;
  }
}

CFileLock::~CFileLock() {
  if (m_fd < 0) return;
  std::lock_guard<std::mutex> guard(g_mutex);
  for (std::size_t i = 0; i < g_held.size(); ++i) {
    if (g_held[i].dev != m_dev || g_held[i].ino != m_ino) continue;
    if (--g_held[i].count == 0) {
      ::close(g_held[i].fd);  // closing releases the lock
      g_held.erase(g_held.begin() + static_cast<long>(i));
    }
    return;
  }
}
