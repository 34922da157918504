/*
 * Provides a file on disk behind one buffer, and a file held in a growable memory block. The disk
 * file's buffer holds either read-ahead (m_nValid bytes loaded, m_nPos of them consumed) or
 * m_nDirty bytes still to be written, never both: ReadThrough flushes first, and Write drops the
 * read-ahead first. m_filePos follows the descriptor's own offset, from which the caller's
 * position is worked out. A failed write sets m_bFailed, which refuses further writes and makes
 * Close report failure.
 */
#include "platform/zavirev/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// The size must not be 0, or the loop in Write would make no progress.
CBufDiskFile::CBufDiskFile(DWORD bufferSize) : m_nBufSize(bufferSize ? bufferSize : 16384) {}

// The result of Close is lost here, so a writer who needs it calls Close beforehand.
CBufDiskFile::~CBufDiskFile() { Close(); }

int CBufDiskFile::Open(const char* path, OPENMODE mode) {
  Close();
  if (!path || !m_buffer.Resize(m_nBufSize)) return 0;
  // Writing also opens for reading, so written data can be read back; the remaining mode neither
  // creates nor truncates the file.
  int flags = mode == modeRead    ? O_RDONLY
              : mode == modeWrite ? (O_RDWR | O_CREAT | O_TRUNC)
                                  : O_RDWR;
  m_fd = ::open(path, flags | O_CLOEXEC, 0666);
  m_filePos = 0;
  m_nValid = m_nPos = m_nDirty = 0;
  m_bFailed = false;
  return m_fd >= 0;
}

int CBufDiskFile::Close() {
  if (m_fd < 0) return 1;
  // m_bFailed brings in write errors from earlier flushes, and the descriptor is closed even when
  // this flush fails.
  int ok = Flush() && !m_bFailed;
  if (::close(m_fd) != 0) ok = 0;
  m_fd = -1;
  return ok;
}

int CBufDiskFile::Flush() {
  DWORD done = 0;
  const char* p = static_cast<const char*>(m_buffer.Data());
  while (done < m_nDirty) {
    // write may take fewer bytes than asked, so the loop goes on from done; an interrupted call is
    // simply repeated.
    ssize_t n = ::write(m_fd, p + done, m_nDirty - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      m_bFailed = true;
      // The unwritten bytes are given up, so a later Flush does not try them again.
      m_nDirty = 0;
      return 0;
    }
    done += static_cast<DWORD>(n);
    m_filePos += static_cast<LONG>(n);
  }
  m_nDirty = 0;
  return 1;
}

// Moves the descriptor back to where the caller stands, so that the next write lands there. With
// 100 bytes loaded from offset 0 and 30 consumed, it goes from 100 to 30.
void CBufDiskFile::DropReadAhead() {
  if (m_nValid > m_nPos) {
    m_filePos = static_cast<LONG>(
        ::lseek(m_fd, m_filePos - static_cast<LONG>(m_nValid - m_nPos), SEEK_SET));
  }
  m_nValid = m_nPos = 0;
}

LONG CBufDiskFile::GetPosition() {
  if (m_fd < 0) return -1;
  // With the descriptor at 100, 70 unread bytes give position 30, while 20 unwritten bytes give
  // 120.
  return m_filePos - static_cast<LONG>(m_nValid - m_nPos) + static_cast<LONG>(m_nDirty);
}

LONG CBufDiskFile::Seek(LONG offset, SEEKFROM from) {
  if (m_fd < 0 || !Flush()) return -1;
  // Taken after the flush but before the counters are cleared, as unread bytes still count in the
  // caller's position.
  LONG here = GetPosition();
  m_nValid = m_nPos = 0;
  off_t target;
  if (from == begin)
    target = offset;
  else if (from == current)
    target = static_cast<off_t>(here) + offset;
  else {
    off_t size = ::lseek(m_fd, 0, SEEK_END);
    if (size < 0) return -1;
    target = size + offset;
  }
  if (target < 0 || target > 0x7FFFFFFF) {
    // Finding the size may have moved the descriptor and the read-ahead is gone, so the descriptor
    // returns to the caller's position.
    m_filePos = static_cast<LONG>(::lseek(m_fd, here, SEEK_SET));
    return -1;
  }
  off_t r = ::lseek(m_fd, target, SEEK_SET);
  if (r < 0) return -1;
  m_filePos = static_cast<LONG>(r);
  return m_filePos;
}

DWORD CBufDiskFile::Read(void* buffer, DWORD count) {
  // The common case of the song readers, a few bytes that lie in the read-ahead, without the
  // general loop (nothing is waiting to be written then, so there is nothing to flush).
  if (count <= m_nValid - m_nPos && m_nDirty == 0 && m_fd >= 0) {
    // Close leaves the read-ahead counters as they were; the m_fd test above keeps old bytes from
    // being served afterwards.
    const char* in = static_cast<const char*>(m_buffer.Data()) + m_nPos;
    if (count == 1)
      *static_cast<char*>(buffer) = *in;
    else
      std::memcpy(buffer, in, count);
    m_nPos += count;
    return count;
  }
  return ReadThrough(buffer, count);
}

DWORD CBufDiskFile::ReadThrough(void* buffer, DWORD count) {
  if (m_fd < 0 || !Flush()) return 0;
  char* out = static_cast<char*>(buffer);
  DWORD done = 0;
  char* buf = static_cast<char*>(m_buffer.Data());
  while (done < count) {
    if (m_nPos == m_nValid) {
      // Large requests skip the buffer and its extra copy. With a 16384-byte buffer holding 100
      // unread bytes, a request for 20000 copies those, then asks for 19900 directly.
      if (count - done >= m_nBufSize) {
        ssize_t n = ::read(m_fd, out + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        m_filePos += static_cast<LONG>(n);
        done += static_cast<DWORD>(n);
        continue;
      }
      ssize_t n = ::read(m_fd, buf, m_nBufSize);
      if (n < 0 && errno == EINTR) continue;
      // End of file and a read error both end the loop, and the caller sees only a short count.
      if (n <= 0) break;
      m_filePos += static_cast<LONG>(n);
      m_nValid = static_cast<DWORD>(n);
      m_nPos = 0;
    }
    DWORD take = m_nValid - m_nPos;
    if (take > count - done) take = count - done;
    std::memcpy(out + done, buf + m_nPos, take);
    m_nPos += take;
    done += take;
  }
  return done;
}

DWORD CBufDiskFile::Write(const void* buffer, DWORD count) {
  if (m_fd < 0 || m_bFailed) return 0;
  DropReadAhead();
  const char* in = static_cast<const char*>(buffer);
  char* buf = static_cast<char*>(m_buffer.Data());
  DWORD done = 0;
  while (done < count) {
    // A full buffer is flushed only when more bytes follow. The result counts bytes accepted into
    // the buffer; whether they reached the file shows in Flush or Close.
    if (m_nDirty == m_nBufSize && !Flush()) return done;
    DWORD take = m_nBufSize - m_nDirty;
    if (take > count - done) take = count - done;
    std::memcpy(buf + m_nDirty, in + done, take);
    m_nDirty += take;
    done += take;
  }
  return done;
}

CMemFile::CMemFile(const void* data, DWORD size) {
  // Every byte is copied in at once: no zero-filling first.
  if (size && m_block.ResizeUninitialized(size)) {
    std::memcpy(m_block.Data(), data, size);
    m_nSize = size;
  }
}

LONG CMemFile::Seek(LONG offset, SEEKFROM from) {
  long long base = from == begin ? 0 : from == current ? m_nPos : m_nSize;
  // The sum is made in 64 bits so it cannot overflow. A target past the end is allowed, and a
  // refused one leaves the position unchanged.
  long long target = base + offset;
  if (target < 0 || target > 0x7FFFFFFF) return -1;
  m_nPos = static_cast<LONG>(target);
  return m_nPos;
}

DWORD CMemFile::Read(void* buffer, DWORD count) {
  // Also keeps the subtraction below from wrapping when the position is past the end.
  if (static_cast<DWORD>(m_nPos) >= m_nSize) return 0;
  DWORD take = m_nSize - static_cast<DWORD>(m_nPos);
  if (take > count) take = count;
  const char* in = static_cast<const char*>(m_block.Data()) + m_nPos;
  // The song readers ask for one byte at a time more often than not.
  if (take == 1)
    *static_cast<char*>(buffer) = *in;
  else
    std::memcpy(buffer, in, take);
  m_nPos += static_cast<LONG>(take);
  return take;
}

DWORD CMemFile::Write(const void* buffer, DWORD count) {
  // A negative limit means none. The limit covers all bytes ever written, rewrites included: with
  // limit 100 and 90 written, a write of 30 is cut to 10 and the next returns 0.
  if (m_nWriteLimit >= 0 && m_nWritten + static_cast<long>(count) > m_nWriteLimit)
    count = static_cast<DWORD>(m_nWriteLimit > m_nWritten ? m_nWriteLimit - m_nWritten : 0);
  if (count == 0) return 0;
  DWORD end = static_cast<DWORD>(m_nPos) + count;
  // The room beyond the size is not zero-filled as it grows: a write after a seek past the end
  // zeroes the gap it leaves, and no one reads past the size.
  if (end > m_block.Size()) {
    // Doubles until the write fits: a 4096-byte block needing 10000 goes through 8192 to 16384.
    std::size_t want = m_block.Size() ? m_block.Size() * 2 : 4096;
    while (want < end) want *= 2;
    if (!m_block.ResizeUninitialized(want)) return 0;
  }
  char* data = static_cast<char*>(m_block.Data());
  if (static_cast<DWORD>(m_nPos) > m_nSize)
    std::memset(data + m_nSize, 0, static_cast<DWORD>(m_nPos) - m_nSize);
  std::memcpy(data + m_nPos, buffer, count);
  m_nPos = static_cast<LONG>(end);
  if (end > m_nSize) m_nSize = end;
  m_nWritten += static_cast<long>(count);
  return count;
}
