// The audio archive: how audio events are kept inside a song file.
//
// Saving: CreateChunk(file) starts a save session on the song file; AddToChunk gathers the
// sample data of each audio event; SaveChunk writes the archive body (the pool of sample data)
// at the file's position. Later in the same file, Write(file, event) writes each event's record,
// which refers to its data in the pool by number. An event whose data is not in the saved pool
// (no session, another file, a failed session) gets a record that carries its samples itself.
//
// Loading: ReadChunk(file) reads an archive body into the pool of the load session; Read(file,
// &event) then reads a record and makes an event on the pool's data. A record that refers to a
// clip the pool does not have gives a silent event and the warning AUD_W_AUDIOLOST.
//
// A session lasts until the next CreateChunk, ReadChunk, Clear or AudClose; so every save
// that writes event records begins with CreateChunk.
//
// Everything is little-endian. Version numbers are major * 256 + minor: a reader accepts any
// minor of its major and skips the fields a later minor appends (every part carries its
// length); a later major gives AUD_E_VERSION. Readers check every length against the bytes
// the file still holds and never read past a part's stated end. Bad data gives AUD_E_CORRUPT,
// short data AUD_E_READ.
//
// Archive body, version 1.0:
//   offset size
//    0      4   "RDAR"
//    4      2   version, 0x0100
//    6      2   header size in bytes (16 in 1.0; the clips start here)
//    8      4   body size in bytes, from offset 0 to the end of the body
//   12      4   clip count N
//   then N clips, numbered from 0:
//           4   clip size in bytes, after this field
//           4   sample rate, 8000 to 192000
//           2   origin length L, then L bytes: the wave file the data came from ("" none)
//           4   frame count F
//           2F  samples, signed 16-bit
//
// Event record, version 1.0 (inside a song's event record of kind 4):
//    0      4   record size in bytes, after this field
//    4      2   version, 0x0100
//    6      1   form: 0 no sample data, 1 a clip of the pool, 2 samples held here
//    7      4   start sample (signed)
//   11      4   offset (signed)
//   15      2   gain, 0 to 32767
//   form 1: 4   clip number
//   form 2: 4   sample rate; 2 origin length L, L bytes; 4 frame count F; 2F samples
//
// Sample data at a rate other than the engine's is converted on reading, with the warning
// AUD_W_AUDIOLOST.
#pragma once
#include "platform/types.h"

class CFile;
class CAudEvent;
class CStringPtrArray;

class CAudArchive {
 public:
  // Starts a save session on `file`, dropping any earlier session. Writes nothing. Nonzero on
  // success (zero only when memory is short).
  static int CreateChunk(CFile& file);
  // Adds the event's sample data to the pool (once per data block; an event without data adds
  // nothing). Zero without a save session (AUD_E_FAILED), for null (AUD_E_ARGUMENT) or when
  // memory is short.
  static int AddToChunk(const CAudEvent* event);
  // Writes the archive body at the session file's position. Zero without a session
  // (AUD_E_FAILED) or when a write fails (AUD_E_WRITE); records then carry their own samples.
  static int SaveChunk();

  // Reads an archive body at the file's position into the load session's pool, leaving the
  // file after the body. Nonzero on success; on failure the pool is empty.
  static int ReadChunk(CFile& file);
  // Reads one event record at the file's position and makes a new event for it in *event,
  // which the caller owns; the file is left after the record. Zero on failure, and *event is
  // null.
  static int Read(CFile& file, CAudEvent** event);
  // Writes the event's record at the file's position. Nonzero on success.
  static int Write(CFile& file, const CAudEvent* event);

  // Reads the archive body at the file's position without its samples and appends, for each
  // distinct wave file that its clips came from, in the order first met, the file's path to
  // `first` and its name (the path after the last '/') to `second`. The strings are new
  // CString objects that the caller owns. Leaves the file after the body. Nonzero on success;
  // on failure the arrays hold what was appended before it.
  static int GetFileRefs(CFile& file, CStringPtrArray& first, CStringPtrArray& second);

  // Ends the current session and releases the pool.
  static void Clear();
};
