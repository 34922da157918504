/*
 * Moves bytes between the song file and the chunk code, with one shared result: once it holds a
 * failure, further byte reads and writes do nothing. Reading uses a read-ahead buffer, so the
 * CFile may stand further on than m_pos, the position callers see. Code that reads the file
 * directly has to be followed by Resync. BeginChunk bounds the reader to a body, and EndChunk
 * restores the old bound and moves to the body's end. Writing fills in a chunk's length after its
 * body, so it needs a file that can seek.
 */
#include "files/native_io.h"

#include <cstring>

#include "platform/radore/audio.h"
#include "platform/zavirev/file.h"

namespace nativefile {

// Folds the audio library's last error into the file result; codes not listed are ignored. Lost
// audio is only a warning, and a caller that does not want it passes null.
void MapAudioStatus(FILERESULT& result, int* audioWarning) {
  switch (AudGetLastError(nullptr)) {
    case AUD_E_READ:
    case AUD_E_OPEN:
    case AUD_E_CORRUPT: SetResult(result, CSeqFile::FileReadError); break;
    case AUD_E_NOTWAVE:
    case AUD_E_CHANNELS:
    case AUD_E_CONFIG:
    case AUD_E_NOCONFIG:
    case AUD_E_RATE:
    case AUD_E_ENCODING:
    case AUD_E_VERSION:
    case AUD_E_TOOLONG: SetResult(result, CSeqFile::FileUnsupported); break;
    case AUD_E_NOMEM: SetResult(result, CSeqFile::FileNoMemory); break;
    case AUD_W_AUDIOLOST:
      if (audioWarning) *audioWarning = 1;
      break;
    default: break;
  }
}

// Reading ----------------------------------------------------------------------------------------

CIn::CIn(CFile& file, FILERESULT& result) : m_file(file), m_result(result) {
  m_pos = file.GetPosition();
  // No failure is set yet; BytesThroughFile refuses a negative position, so it shows at the first
  // read.
  if (m_pos < 0) return;
  // The file's end bounds every read; a file that cannot tell it is read without that bound.
  LONG end = file.Seek(0, CFile::end);
  if (end >= 0) {
    if (file.Seek(m_pos, CFile::begin) == m_pos)
      m_fileEnd = end;
    else
      SetResult(m_result, CSeqFile::FileReadError);
  }
}

CIn::~CIn() {
  // Leave the file where reading stopped; a failure here has no one left to tell.
  if (m_nAheadPos < m_nAhead && m_pos >= 0) m_file.Seek(m_pos, CFile::begin);
}

// With 100 bytes read ahead and 30 of them taken, the file stands 70 bytes past m_pos and is moved
// back by that much. If all were taken, it already stands at m_pos and no seek is needed.
void CIn::GiveBackReadAhead() {
  if (m_nAheadPos < m_nAhead && m_file.Seek(m_pos, CFile::begin) != m_pos)
    Fail(CSeqFile::FileReadError);
  m_nAhead = m_nAheadPos = 0;
}

int CIn::Resync() {
  // Bytes still waiting in the buffer make this move the file back to m_pos. Direct use of the
  // file must therefore begin with the read-ahead given back, or its movement is undone here.
  GiveBackReadAhead();
  LONG p = m_file.GetPosition();
  if (p < 0) {
    Fail(CSeqFile::FileReadError);
    return 0;
  }
  m_pos = p;
  return 1;
}

int CIn::BytesThroughFile(void* buffer, DWORD n) {
  if (!Ok()) return 0;
  if (n == 0) return 1;
  // Tested before anything is copied, so a read that is too long takes no bytes and leaves the
  // position alone.
  if (n > Left() || m_pos < 0) {
    Fail(CSeqFile::FileReadError);
    return 0;
  }
  BYTE* out = static_cast<BYTE*>(buffer);
  // For n = 10 with 4 bytes still buffered, those 4 are copied first and the other 6 come from the
  // file below.
  DWORD done = m_nAhead - m_nAheadPos;
  if (done > n) done = n;
  std::memcpy(out, m_abAhead + m_nAheadPos, done);
  m_nAheadPos += done;
  m_pos += static_cast<LONG>(done);
  if (done < n) {
    // The read-ahead is used up: a large rest comes straight from the file, a small one
    // through a new read-ahead.
    const DWORD rest = n - done;
    DWORD got;
    if (rest >= kReadAhead) {
      got = m_file.Read(out + done, rest);
    } else {
      // This may read beyond the current chunk; the test against Left() above, not the amount
      // buffered, keeps the caller inside its body.
      m_nAhead = m_file.Read(m_abAhead, kReadAhead);
      got = m_nAhead < rest ? m_nAhead : rest;
      std::memcpy(out + done, m_abAhead, got);
      m_nAheadPos = got;
    }
    m_pos += static_cast<LONG>(got);
    done += got;
  }
  // Reached when the file delivers less than was asked, for instance when its end could not be
  // determined. The bytes that did arrive are already counted in m_pos.
  if (done != n) {
    Fail(CSeqFile::FileReadError);
    return 0;
  }
  return 1;
}

// Like the other integer readers below, leaves *v untouched when the bytes cannot be read.
int CIn::U8(int* v) {
  BYTE b;
  if (!Bytes(&b, 1)) return 0;
  *v = b;
  return 1;
}

int CIn::I8(int* v) {
  BYTE b;
  if (!Bytes(&b, 1)) return 0;
  *v = static_cast<signed char>(b);
  return 1;
}

int CIn::U16(int* v) {
  BYTE b[2];
  if (!Bytes(b, 2)) return 0;
  *v = static_cast<int>(GetU16(b));
  return 1;
}

int CIn::I16(int* v) {
  BYTE b[2];
  if (!Bytes(b, 2)) return 0;
  *v = GetI16(b);
  return 1;
}

int CIn::U24(long* v) {
  BYTE b[3];
  if (!Bytes(b, 3)) return 0;
  *v = static_cast<long>(GetU24(b));
  return 1;
}

int CIn::U32(DWORD* v) {
  BYTE b[4];
  if (!Bytes(b, 4)) return 0;
  *v = GetU32(b);
  return 1;
}

int CIn::I32(long* v) {
  BYTE b[4];
  if (!Bytes(b, 4)) return 0;
  *v = GetI32(b);
  return 1;
}

int CIn::Skip(DWORD n) {
  if (!Ok()) return 0;
  if (n == 0) return 1;
  // Skipping past the bound is a failure; it does not stop at the bound.
  if (n > Left()) {
    Fail(CSeqFile::FileReadError);
    return 0;
  }
  return SeekTo(m_pos + static_cast<LONG>(n));
}

int CIn::SeekTo(LONG pos) {
  // A place within what was read ahead needs no seek.
  const long long first = static_cast<long long>(m_pos) - m_nAheadPos;
  if (m_nAhead > 0 && m_pos >= 0 && pos >= first && pos <= first + m_nAhead) {
    m_nAheadPos = static_cast<DWORD>(pos - first);
    m_pos = pos;
    return 1;
  }
  m_nAhead = m_nAheadPos = 0;
  if (pos < 0 || m_file.Seek(pos, CFile::begin) != pos) {
    // Resync takes up the place where the file really stands. The buffer was dropped above, so it
    // does not seek back first.
    Fail(CSeqFile::FileReadError);
    Resync();
    return 0;
  }
  m_pos = pos;
  return 1;
}

int BeginChunk(CIn& in, CChunkIn* chunk) {
  DWORD length = 0;
  // The length field is read without the bound of any chunk: chunks do not nest.
  chunk->m_lOldBound = in.GetBound();
  in.SetBound(-1);
  if (!in.U32(&length)) {
    // Without a length the chunk counts as empty and the reader stays unbounded; callers stop here
    // and do not call EndChunk.
    chunk->m_lStart = in.Position();
    chunk->m_llEnd = in.Position();
    return 0;
  }
  // The body starts after the length field: a field at 100 holding 20 gives start 104 and end 124.
  chunk->m_lStart = in.Position();
  chunk->m_llEnd = static_cast<long long>(chunk->m_lStart) + length;
  // A body end past what a position can hold can never be reached: it bounds nothing.
  in.SetBound(chunk->m_llEnd > 0x7FFFFFFF ? -1 : static_cast<LONG>(chunk->m_llEnd));
  return 1;
}

void EndChunk(CIn& in, const CChunkIn& chunk) {
  in.SetBound(chunk.m_lOldBound);
  // BeginChunk lets such a length through unbounded, so it becomes a read failure only here, after
  // the body reader has run.
  if (chunk.m_llEnd > 0x7FFFFFFF) {
    in.Fail(CSeqFile::FileReadError);
    return;
  }
  // Seek even after a failure inside the body, so that the file is left at the chunk's end
  // (SeekTo keeps the earlier failure).
  LONG end = static_cast<LONG>(chunk.m_llEnd);
  if (in.Position() != end) in.SeekTo(end);
}

// Writing ----------------------------------------------------------------------------------------

int COut::Bytes(const void* data, DWORD n) {
  if (!Ok()) return 0;
  if (n == 0) return 1;
  // A short write is a failure too; the part that was written stays in the file.
  if (m_file.Write(data, n) != n) {
    Fail(CSeqFile::FileWriteError);
    return 0;
  }
  return 1;
}

int COut::U8(int v) {
  BYTE b = static_cast<BYTE>(v);
  return Bytes(&b, 1);
}

int COut::U16(int v) {
  BYTE b[2];
  PutU16(b, static_cast<DWORD>(v));
  return Bytes(b, 2);
}

int COut::U32(DWORD v) {
  BYTE b[4];
  PutU32(b, v);
  return Bytes(b, 4);
}

// Writes a zero length as a placeholder and returns its position for EndChunk. The -1 of a failed
// start may be passed on as it is, because EndChunk returns at once when the result is a failure.
LONG COut::BeginChunk(BYTE id) {
  if (!U8(id)) return -1;
  LONG at = m_file.GetPosition();
  if (at < 0) {
    Fail(CSeqFile::FileWriteError);
    return -1;
  }
  if (!U32(0)) return -1;
  return at;
}

void COut::PatchU32(LONG at, DWORD v) {
  if (!Ok()) return;
  LONG end = m_file.GetPosition();
  if (end < 0 || at < 0 || m_file.Seek(at, CFile::begin) != at) {
    Fail(CSeqFile::FileWriteError);
    return;
  }
  if (!U32(v)) return;
  // Back to the old end, or the next chunk would overwrite the body just finished.
  if (m_file.Seek(end, CFile::begin) != end) Fail(CSeqFile::FileWriteError);
}

void COut::EndChunk(LONG lengthPos) {
  if (!Ok()) return;
  LONG end = m_file.GetPosition();
  if (end < 0 || lengthPos < 0) {
    Fail(CSeqFile::FileWriteError);
    return;
  }
  // The 4 bytes of the length field do not count: a field at 101 and an end at 125 give 20.
  PatchU32(lengthPos, static_cast<DWORD>(end - lengthPos - 4));
}

// For bodies whose length is known beforehand; it needs no seek back.
int COut::ChunkHeader(BYTE id, DWORD length) {
  BYTE b[5] = {id};
  PutU32(b + 1, length);
  return Bytes(b, 5);
}

// Header -----------------------------------------------------------------------------------------

WORD ReadHeader(CFile& file, FILERESULT& result) {
  char sig[8];
  // A short file or another signature is no failure here, because the caller may still try it as
  // another format. Once the signature matches, missing bytes are a read failure.
  if (file.Read(sig, 8) != 8 || std::memcmp(sig, kSignature, 8) != 0) return 0;
  BYTE b[2];
  if (file.Read(b, 1) != 1) {
    SetResult(result, CSeqFile::FileReadError);
    return 0;
  }
  if (b[0] != 0x1A) return 0;
  if (file.Read(b, 2) != 2) {
    SetResult(result, CSeqFile::FileReadError);
    return 0;
  }
  return static_cast<WORD>(GetU16(b));
}

void WriteHeader(COut& out, WORD version) {
  // Eight signature bytes, the 0x1A byte and a two-byte version, in the order ReadHeader expects.
  BYTE h[11];
  std::memcpy(h, kSignature, 8);
  h[8] = 0x1A;
  PutU16(h + 9, version);
  out.Bytes(h, sizeof h);
}

}  // namespace nativefile
