// An exclusive lock for the writers of a shared file (the settings, the instrument library,
// the instrument map), held while the object lives. A writer takes it, reads the file, and
// replaces it with its change, so that writers running at once each see the others' changes;
// readers need no lock, since the file is replaced whole by a rename. The lock is flock on the
// file itself (on its folder while there is no file yet), taken again when the file was
// replaced or made while waiting; no lock file is left behind. Within one process a second
// lock on what is already locked shares the first.
#pragma once
#include <sys/types.h>

class CFileLock {
 public:
  // Waits for the lock. When neither the file nor its folder can be opened nothing is held;
  // the write that follows fails on its own.
  explicit CFileLock(const char* path);
  ~CFileLock();
  CFileLock(const CFileLock&) = delete;
  CFileLock& operator=(const CFileLock&) = delete;
  bool Held() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
  dev_t m_dev = 0;
  ino_t m_ino = 0;
};
