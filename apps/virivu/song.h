// Songs for the commands: loading and saving with the engine's file results in the messages,
// positions typed by the user, and the time texts of the output.
#pragma once
#include <string>

#include "files/seq_file.h"
#include "output.h"
#include "seconds.h"

class CSeq;

namespace cli {

// The engine's name of a file result ("FileNotSong") and what it means.
const char* FileResultName(CSeqFile::FILERESULT r);
const char* FileResultText(CSeqFile::FILERESULT r);

// File types by the names the commands use: "native", "native-previous", "smf0", "smf1".
const char* FileTypeName(int type);
// -1 for a name that is none of them.
int FileTypeFromName(const std::string& name);
// Names of Standard MIDI Files: .mid, .midi, .kar, .smf and .rmi, in any case.
bool IsMidiName(const std::string& path);
// The type a file name asks for: kRiffMidi for .rmi, smf1 for another MIDI name, anything else
// native.
int FileTypeForPath(const std::string& path);
// The type of a RIFF MIDI file, which only a name ending in .rmi asks for.
constexpr int kRiffMidi = 100;

// The song, owned by the object, destroyed with it.
class Song {
 public:
  Song() = default;
  ~Song();
  Song(const Song&) = delete;
  Song& operator=(const Song&) = delete;

  // Loads path ("-": standard input). kExitOk (warnings go to stderr as notes), or kExitFile
  // after the one-line message.
  int Load(const char* command, const std::string& path);
  // A new empty song. kExitOk or kExitFile (out of memory) after the message.
  int CreateEmpty(const char* command);
  CSeq* Get() const { return m_pSeq; }
  CSeq& operator*() const { return *m_pSeq; }
  CSeq* operator->() const { return m_pSeq; }
  // The file type the loader found.
  int LoadedType() const { return m_nLoadedType; }
  // What the load repaired or passed over (each also printed on stderr).
  const CSeqLoadReport& Report() const { return m_report; }
  // A warning as the one line it is printed as, without the command and file.
  static std::string WarningText(const CSeqLoadReport::CItem& item);

 private:
  CSeq* m_pSeq = nullptr;
  int m_nLoadedType = -1;
  CSeqLoadReport m_report;
};

// Saves the song as type to path ("-": standard output) through an Output (a regular file is
// replaced only when the whole song was written). kExitOk or kExitFile after the message. The
// song's own file type is left as it was.
int SaveSong(const char* command, CSeq& seq, const std::string& path, int type);
// The same into an Output opened on path beforehand (a command that works long before it saves
// opens OUT first, so that it learns at once when OUT cannot be written).
int SaveSong(const char* command, CSeq& seq, Output& out, const std::string& path, int type);

// ---- positions --------------------------------------------------------------------------------

// A position typed by the user: plain ticks ("1920"), measure:beat:tick ("3:2:0", parts also
// separated by '.' or '|'; missing beat and tick are 1 and 0), or with smpte H:M:S:F of the
// song's SMPTE time (frame offset included); with either, seconds from the song's start at
// normal speed ("12.5s"). False with the reason when the text is none of
// them or lies outside 0 to 16,777,215 ticks.
bool ParsePosition(const CSeq& seq, const std::string& text, bool smpte, long* tick,
                   std::string* why);

// Time texts of a tick: "m:b:ttt" and "hh:mm:ss:ff" (its seconds: TickToSeconds of seconds.h).
std::string TickToMbt(const CSeq& seq, long tick);
std::string TickToHmsf(const CSeq& seq, long tick);
// The time from the song's start to tick as "hh:mm:ss:ff" (a length: the frame offset left out).
std::string LengthToHmsf(const CSeq& seq, long tick);

}  // namespace cli
