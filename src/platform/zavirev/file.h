// Files handed to the song readers and writers: the abstract CFile, a buffered disk file and an
// in-memory file (tests and in-process conversions).
#pragma once
#include "platform/system/memory.h"
#include "platform/types.h"

class CFile {
 public:
  enum SEEKFROM { begin = 0, current = 1, end = 2 };
  virtual ~CFile() = default;
  // Position from the start; negative on failure.
  virtual LONG GetPosition() = 0;
  // New position from the start; negative on failure (also for a position before the start).
  virtual LONG Seek(LONG offset, SEEKFROM from) = 0;
  // Count of bytes transferred.
  virtual DWORD Read(void* buffer, DWORD count) = 0;
  virtual DWORD Write(const void* buffer, DWORD count) = 0;
};

// A buffered disk file. Open returns nonzero on success.
class CBufDiskFile : public CFile {
 public:
  enum OPENMODE { modeRead = 0, modeWrite = 1, modeReadWrite = 2 };
  explicit CBufDiskFile(DWORD bufferSize = 16384);
  ~CBufDiskFile() override;
  CBufDiskFile(const CBufDiskFile&) = delete;
  CBufDiskFile& operator=(const CBufDiskFile&) = delete;

  // modeWrite creates or truncates; modeReadWrite opens an existing file.
  int Open(const char* path, OPENMODE mode);
  // Flushes and closes; nonzero when everything written reached the file.
  int Close();
  int IsOpen() const { return m_fd >= 0; }

  LONG GetPosition() override;
  LONG Seek(LONG offset, SEEKFROM from) override;
  DWORD Read(void* buffer, DWORD count) override;
  DWORD Write(const void* buffer, DWORD count) override;

 private:
  int Flush();
  void DropReadAhead();
  // Read's general case: flushing what waits to be written, refilling the read-ahead.
  DWORD ReadThrough(void* buffer, DWORD count);
  int m_fd = -1;
  CMemBlock m_buffer;
  DWORD m_nBufSize;
  LONG m_filePos = 0;  // position of the descriptor
  DWORD m_nValid = 0;  // bytes read ahead in the buffer
  DWORD m_nPos = 0;    // read position within the read-ahead
  DWORD m_nDirty = 0;  // bytes written into the buffer, not yet in the file
  bool m_bFailed = false;
};

// A file held in memory. Writing past the end grows it. SetWriteLimit makes writes stop after
// that many bytes in all (a full disk), for tests of write failures.
class CMemFile : public CFile {
 public:
  CMemFile() = default;
  CMemFile(const void* data, DWORD size);
  ~CMemFile() override = default;

  LONG GetPosition() override { return m_nPos; }
  LONG Seek(LONG offset, SEEKFROM from) override;
  DWORD Read(void* buffer, DWORD count) override;
  DWORD Write(const void* buffer, DWORD count) override;

  const BYTE* GetData() const { return static_cast<const BYTE*>(m_block.Data()); }
  DWORD GetSize() const { return m_nSize; }
  void SetWriteLimit(long bytes) { m_nWriteLimit = bytes; }

 private:
  CMemBlock m_block;
  DWORD m_nSize = 0;
  LONG m_nPos = 0;
  long m_nWriteLimit = -1;
  long m_nWritten = 0;
};
