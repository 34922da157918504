// Song files: loading a song from, and saving it to, the engine's own chunked file (signature
// "HALVORIN", versions 0x0300 and 0x0200) or a Standard MIDI File, and listing the audio files a
// native file refers to.
//
// The application opens the file and hands an open CFile; reading and writing start at the
// file's current position. Every operation returns a FILERESULT: FileOk (8) on success, and
// otherwise the first failure met. Loading into a song adds to what it holds (tracks, streams,
// banks, bags, map entries) and leaves in the song whatever was read before a failure; the
// application destroys a song whose load returned neither FileOk nor one of the two warnings.
//
// These are the song's Load, Save and GetAudioFileReferences; CSeq forwards to them.
//
// Choices made here (native file):
// - Reading stays within the chunk being read and within the file: a length or count that
//   points past either is a read failure before anything is allocated for it. A bank whose data
//   run past its chunk is created and left empty.
// - The record and kind masks of the song record are sets of bits and are read zero-extended,
//   so that 0xFFFF stays 0xFFFF. The notes count is read as an unsigned 16-bit value; notes
//   longer than 65,534 bytes (after conversion) are cut there when written.
// - A patch change's instrument is that of the track's port and channel, or of the event's own
//   channel when the track plays events on their own channels. A bank the instrument's method
//   cannot select is dropped and the program change written alone.
// - The previous form merges each track's streams into one; when they hold more events than
//   one stream can, the track gets several event chunks (read back as several streams) instead
//   of losing events. An audio event whose wave cannot be exported ends that save with a
//   failure; the temporary wave file is removed after copying.
// - A track chunk sets the port before the time offset, so that the offset read is kept.
// - Each native load starts and each current-form save starts and ends without an audio archive
//   session, so that audio records never refer to another file's archive. When the audio
//   engine cannot start a session, no archive chunk is written and records carry their samples.
// - An embedded wave that cannot be read reports the audio engine's reason (lack of memory,
//   unsupported content) and otherwise a read failure.
// - Track loop copies that would place events past the last tick an event can hold are not
//   made, with the loop warning. A second loop chunk for a track replaces the first. A track
//   whose first stream is empty gets no copies (they would hold only a start time, which the
//   formats do not keep, so the song's length would change on its first save).
//
// Limit of the native format: the notes are kept in the OEM code page (437) and held in ANSI
// (Windows-1252). A character one page lacks becomes its nearest equivalent in the other (OEM
// 0xF9 "∙" is read as ANSI 0x95 "•", which is written back as "o", or else "?"), so such notes
// change on their first save. Keeping the bytes instead would need a one-to-one table between
// the pages, which would show those characters as unrelated ones.
//
// What the native file cannot keep of a song read from a Standard MIDI File: the mode (major
// or minor) of a key signature; the meter record holds the sharps or flats only, and the key
// comes back as the major key of that signature. The song's end (its latest End-of-Track) goes
// in the song properties' last-event field, written as the later of the two and read back as
// the end.
//
// Choices made here (Standard MIDI Files):
// - Load recognises a Standard MIDI File of any format (format 2 and unknown formats are read
//   by the reader with a warning), one behind a 128-byte header, and a RIFF MIDI file ("RIFF"
//   of form "RMID", whose "data" chunk holds the file). An empty file is a read failure.
#pragma once
#include "platform/types.h"

class CSeq;
class CFile;
class CStringPtrArray;

namespace seqfile {
// 16-bit result of every song file operation (CSeqFile::FILERESULT; CSeq's file calls return
// it too, so model/seq.h declares it opaquely).
enum FILERESULT : SHORT {
  FileNoMemory = 0,      // an allocation, creation or insertion failed
  FileUnsupported = 1,   // content this engine does not support
  FileNotSong = 2,       // not a song file of a known kind or version
  FileReadError = 4,     // a short read or a failed seek while reading
  FileWriteError = 5,    // a short write or a failed position while writing
  FileAudioWarning = 6,  // loaded; the audio engine converted or lost some audio
  FileLoopWarning = 7,   // loaded; a track loop count from an old file was reduced
  FileOk = 8,
};
}  // namespace seqfile

// What a load repaired or passed over (warnings, each with its place in the file), where and
// why a failed load gave up, and the kind of file it found. A valid file gives no warning.
class CSeqLoadReport {
 public:
  enum KIND : int {
    None = 0,
    Truncated,    // the file ends inside a chunk, a message or the header
    ChunkLength,  // a track chunk's declared length does not match its events
    TrackCount,   // the header's track count differs from the track chunks held
    Format,       // format 2, or a format field of no known format
    Skipped,      // bytes passed over: stray status or data bytes, a foreign header, trailing bytes
    NoEndOfTrack,  // a track chunk without its end-of-track event
    HangingNotes,  // note-ons without a note-off, ended at the end of their track
    Limit,         // content past what the song can hold, left out or cut
    NotSong,       // not a song file of a known kind
    Empty,         // the file holds no byte
  };
  struct CItem {
    KIND m_eKind = None;
    long m_lOffset = 0;  // byte offset in the file
    int m_nChunk = 0;    // track chunk, counted from 1; 0 outside track chunks
    char m_szText[120] = {};
  };
  static constexpr int kMaxItems = 32;

  int GetCount() const { return m_nCount; }
  const CItem& GetAt(int i) const { return m_aItems[i]; }
  // Warnings past kMaxItems, counted but not kept.
  long GetDropped() const { return m_lDropped; }
  // Why the load failed; m_eKind None when no reason was given.
  const CItem& GetFailure() const { return m_failure; }
  // The kind of file found ("Standard MIDI File, format 1", "RIFF MIDI file"); empty when none.
  const char* GetFileKind() const { return m_szKind; }

  void Clear();
  void Warn(KIND kind, long offset, int chunk, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  // The first reason given stays.
  void Fail(KIND kind, long offset, int chunk, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  void SetFileKind(const char* kind);

 private:
  CItem m_aItems[kMaxItems];
  int m_nCount = 0;
  long m_lDropped = 0;
  CItem m_failure;
  char m_szKind[48] = {};
};

class CSeqFile {
 public:
  using FILERESULT = seqfile::FILERESULT;
  using enum seqfile::FILERESULT;

  // The file types a song keeps in m_nFileType: which format Load found and Save writes.
  enum FILETYPE { TypeNative = 0, TypeNativePrevious = 1, TypeMidi0 = 2, TypeMidi1 = 3 };

  // Fills seq (newly created) from the file, native or Standard MIDI File. pathName is the full
  // path of the file that `file` reads, or null; the previous native form needs it for the
  // waves it embeds. report, when given, is cleared and receives the warnings and the reason of
  // a failure.
  static FILERESULT Load(CSeq& seq, CFile& file, const char* pathName,
                         CSeqLoadReport* report = nullptr);
  // Writes seq in the format its file type names.
  static FILERESULT Save(CSeq& seq, CFile& file);
  // Writes seq as a RIFF MIDI file: a Standard MIDI File of format 1 in the "data" chunk of a
  // "RIFF" chunk of form "RMID".
  static FILERESULT SaveRiffMidi(CSeq& seq, CFile& file);
  // Appends to refs the audio files (lower case) that a version 0x0300 file refers to: with
  // bBoth nonzero each reference's file name and then its full path, else the path only.
  static FILERESULT GetAudioFileReferences(CFile& file, CStringPtrArray& refs, int bBoth);
};

// Progress of long operations, implemented by the application. The song file operations take no
// progress sink and report none.
class IProgressAdvise {
 public:
  virtual ~IProgressAdvise() = default;
  // done of total units; returns 0 to ask for the operation to stop.
  virtual int OnProgress(long done, long total) = 0;
};
