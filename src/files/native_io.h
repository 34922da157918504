// Reading and writing the fields of the native song file: little-endian integers, byte strings
// and chunk framing, with the file result kept alongside.
//
// The result follows one rule everywhere: it starts at FileOk and the first failure sticks;
// later failures do not replace it, and every step checks it before doing anything.
//
// Reading is bounded: a reader never goes past the end of the chunk it is in, nor past the end
// of the file when the file can tell its size. A field that would cross that bound is a short
// read (FileReadError), so a length or count that points past its chunk stops the reader before
// anything is allocated for it.
#pragma once
#include "files/seq_file.h"
#include "platform/types.h"

class CFile;

namespace nativefile {

using FILERESULT = CSeqFile::FILERESULT;

// Sets the result unless an earlier failure is already there.
inline void SetResult(FILERESULT& result, FILERESULT value) {
  if (result == CSeqFile::FileOk) result = value;
}

// Reads and clears the audio engine's last status and folds it into the result: 4, 15 and 16
// are read failures, 7 to 11, 13, 17 and 18 unsupported content, 12 lack of memory; 14 sets
// *audioWarning (when not null). Any other status changes nothing.
void MapAudioStatus(FILERESULT& result, int* audioWarning);

inline void PutU16(BYTE* p, DWORD v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
}
inline void PutU24(BYTE* p, DWORD v) {
  PutU16(p, v);
  p[2] = static_cast<BYTE>(v >> 16);
}
inline void PutU32(BYTE* p, DWORD v) {
  PutU24(p, v);
  p[3] = static_cast<BYTE>(v >> 24);
}
inline DWORD GetU16(const BYTE* p) {
  return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8);
}
inline DWORD GetU24(const BYTE* p) { return GetU16(p) | (static_cast<DWORD>(p[2]) << 16); }
inline DWORD GetU32(const BYTE* p) { return GetU24(p) | (static_cast<DWORD>(p[3]) << 24); }
inline int GetI16(const BYTE* p) { return static_cast<SHORT>(GetU16(p)); }
inline long GetI32(const BYTE* p) { return static_cast<LONG>(GetU32(p)); }

// The reading side. It reads ahead from the file in blocks of its own (the readers ask for a
// few bytes at a time), so the file itself is usually further on than Position(): File() gives
// back what was read ahead and leaves the file at Position() for the readers that take it
// directly (the audio archive, bags, bank data), and the destructor does the same, so that the
// file is left where reading stopped.
class CIn {
 public:
  // Starts at the file's current position with no bound but the file's end (found once here
  // when the file can tell it).
  CIn(CFile& file, FILERESULT& result);
  ~CIn();
  CIn(const CIn&) = delete;
  CIn& operator=(const CIn&) = delete;

  // The file at Position(); Resync after reading from it.
  CFile& File() {
    GiveBackReadAhead();
    return m_file;
  }
  FILERESULT& Result() const { return m_result; }
  bool Ok() const { return m_result == CSeqFile::FileOk; }
  void Fail(FILERESULT value) { SetResult(m_result, value); }

  // Where the next read starts, as this reader counts it.
  LONG Position() const { return m_pos; }
  // Takes the position from the file again, after somebody else read from it.
  int Resync();
  // Reads may not pass this position (and never the file's end); -1 removes the bound.
  void SetBound(LONG bound) { m_bound = bound; }
  LONG GetBound() const { return m_bound; }
  // Bytes left before the bound, or before the file's end when that comes first.
  DWORD Left() const {
    LONG limit = m_bound;
    if (m_fileEnd >= 0 && (limit < 0 || m_fileEnd < limit)) limit = m_fileEnd;
    if (limit < 0) return 0xFFFFFFFFu;
    return limit > m_pos ? static_cast<DWORD>(limit - m_pos) : 0;
  }

  // Each returns 1, or 0 after setting FileReadError (also when the result was already a
  // failure, without reading).
  int Bytes(void* buffer, DWORD n) {
    // The common case here: a field that lies in what was read ahead.
    if (n - 1 < m_nAhead - m_nAheadPos && Ok() && n <= Left() && m_pos >= 0) {
      const BYTE* from = m_abAhead + m_nAheadPos;
      BYTE* to = static_cast<BYTE*>(buffer);
      for (DWORD i = 0; i < n; ++i) to[i] = from[i];
      m_nAheadPos += n;
      m_pos += static_cast<LONG>(n);
      return 1;
    }
    return BytesThroughFile(buffer, n);
  }
  int U8(int* v);
  int I8(int* v);
  int U16(int* v);
  int I16(int* v);
  int U24(long* v);
  int U32(DWORD* v);
  int I32(long* v);
  // Moves n bytes forward, within the bound.
  int Skip(DWORD n);
  // Moves to an absolute position (either direction); FileReadError when the seek fails.
  int SeekTo(LONG pos);

 private:
  static constexpr DWORD kReadAhead = 4096;
  // Bytes' general case: what is left of the read-ahead, then the file.
  int BytesThroughFile(void* buffer, DWORD n);
  // Seeks the file back to Position() when bytes were read ahead, and forgets them.
  void GiveBackReadAhead();

  CFile& m_file;
  FILERESULT& m_result;
  LONG m_pos = 0;
  LONG m_bound = -1;
  LONG m_fileEnd = -1;
  // Bytes read ahead of Position(): m_abAhead[m_nAheadPos, m_nAhead) come next in the file.
  DWORD m_nAhead = 0;
  DWORD m_nAheadPos = 0;
  BYTE m_abAhead[kReadAhead];
};

// One chunk being read: the body's start and end as the length field gives them.
struct CChunkIn {
  LONG m_lStart = 0;
  long long m_llEnd = 0;
  LONG m_lOldBound = -1;
};

// Reads the length field of a chunk whose identifier was just read and bounds the reader to
// the body. 0 after a short read.
int BeginChunk(CIn& in, CChunkIn* chunk);
// Leaves the file at the end of the body (seeking there when the reader stopped elsewhere, in
// either direction) and restores the old bound. A body end the file cannot reach is a read
// failure.
void EndChunk(CIn& in, const CChunkIn& chunk);

// The writing side.
class COut {
 public:
  COut(CFile& file, FILERESULT& result) : m_file(file), m_result(result) {}

  CFile& File() const { return m_file; }
  FILERESULT& Result() const { return m_result; }
  bool Ok() const { return m_result == CSeqFile::FileOk; }
  void Fail(FILERESULT value) { SetResult(m_result, value); }

  // Each returns 1, or 0 after setting FileWriteError (without writing once the result is a
  // failure).
  int Bytes(const void* data, DWORD n);
  int U8(int v);
  int U16(int v);
  int U32(DWORD v);
  // The identifier and a placeholder length; returns the position of the length field, or -1
  // (FileWriteError) when the position cannot be found.
  LONG BeginChunk(BYTE id);
  // Patches the length of the chunk begun at lengthPos with the bytes written since.
  void EndChunk(LONG lengthPos);
  // Writes v at position at and comes back to where the file was.
  void PatchU32(LONG at, DWORD v);
  // A chunk whose body length is known in advance.
  int ChunkHeader(BYTE id, DWORD length);

 private:
  CFile& m_file;
  FILERESULT& m_result;
};

// The native header: "HALVORIN", 0x1A, uint16 version.
constexpr char kSignature[8] = {'H', 'A', 'L', 'V', 'O', 'R', 'I', 'N'};
constexpr WORD kVersionCurrent = 0x0300;
constexpr WORD kVersionPrevious = 0x0200;
constexpr BYTE kEndMarker = 0xFF;

// Reads the header at the file's position: the version, or 0 when the header is absent. A
// short read of the byte after the signature or of the version is a read failure.
WORD ReadHeader(CFile& file, FILERESULT& result);
void WriteHeader(COut& out, WORD version);

}  // namespace nativefile
