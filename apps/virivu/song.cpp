/*
 * Loads and saves songs, and translates between position texts and ticks. Load builds a CSeq from
 * a regular file or from a stream gathered in memory, and hands it to the Song only on success;
 * every failing path destroys it first. SaveSong lends the song the wanted file type while the
 * writer runs, puts the old one back and commits the output last. ParsePosition tries seconds,
 * then plain ticks, then separated parts, using the song's tempo and meter maps; the formatting
 * functions at the end go through the same maps.
 */
#include "song.h"

#include <sys/stat.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cli.h"
#include "model/event.h"
#include "model/seq.h"
#include "platform/zavirev/file.h"
#include "timemaps/meter_map.h"
#include "timemaps/tempo_map.h"

namespace cli {

const char* FileResultName(CSeqFile::FILERESULT r) {
  // There is no default case, so compilers that check enum switches can point out a result added
  // later; a value outside the enum reaches the return below.
  switch (r) {
    case CSeqFile::FileNoMemory: return "FileNoMemory";
    case CSeqFile::FileUnsupported: return "FileUnsupported";
    case CSeqFile::FileNotSong: return "FileNotSong";
    case CSeqFile::FileReadError: return "FileReadError";
    case CSeqFile::FileWriteError: return "FileWriteError";
    case CSeqFile::FileAudioWarning: return "FileAudioWarning";
    case CSeqFile::FileLoopWarning: return "FileLoopWarning";
    case CSeqFile::FileOk: return "FileOk";
  }
  return "unknown result";
}

// The two texts beginning with "loaded" belong to results that Load accepts as success; it prints
// them as notes.
const char* FileResultText(CSeqFile::FILERESULT r) {
  switch (r) {
    case CSeqFile::FileNoMemory: return "out of memory";
    case CSeqFile::FileUnsupported: return "holds content this engine does not support";
    case CSeqFile::FileNotSong: return "not a song file of a known kind or version";
    case CSeqFile::FileReadError: return "read error (the file is cut short or damaged)";
    case CSeqFile::FileWriteError: return "write error";
    case CSeqFile::FileAudioWarning: return "loaded, but some audio was converted or lost";
    case CSeqFile::FileLoopWarning: return "loaded, but a track loop count was reduced";
    case CSeqFile::FileOk: return "ok";
  }
  return "unknown result";
}

namespace {
struct TypeName {
  int type;
  const char* name;
};
// Read in both directions, by FileTypeName and FileTypeFromName, so types and names must each stay
// unique: the first match wins.
constexpr TypeName kTypeNames[] = {
    {CSeqFile::TypeNative, "native"},
    {CSeqFile::TypeNativePrevious, "native-previous"},
    {CSeqFile::TypeMidi0, "smf0"},
    {CSeqFile::TypeMidi1, "smf1"},
};

// Only s is lowered, so suffix must be given in lower case: ".mid" matches "SONG.MID", but ".MID"
// would match nothing. The cast to unsigned char is needed because tolower is undefined for
// negative values, which bytes of non-ASCII names can be.
bool EndsWithNoCase(const std::string& s, const char* suffix) {
  std::size_t n = std::strlen(suffix);
  if (s.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != suffix[i]) return false;
  return true;
}
}  // namespace

const char* FileTypeName(int type) {
  for (const TypeName& t : kTypeNames)
    if (t.type == type) return t.name;
  return "unknown";
}

int FileTypeFromName(const std::string& name) {
  for (const TypeName& t : kTypeNames)
    if (name == t.name) return t.type;
  // No entry has the name "unknown", so the fallback of FileTypeName does not convert back to a
  // type.
  return -1;
}

// Judges by the name alone; the file is not opened.
bool IsMidiName(const std::string& path) {
  for (const char* suffix : {".mid", ".midi", ".kar", ".smf", ".rmi"})
    if (EndsWithNoCase(path, suffix)) return true;
  return false;
}

int FileTypeForPath(const std::string& path) {
  // Must come before IsMidiName, which accepts .rmi as well and would make it a plain format 1
  // file.
  if (EndsWithNoCase(path, ".rmi")) return kRiffMidi;
  return IsMidiName(path) ? CSeqFile::TypeMidi1 : CSeqFile::TypeNative;
}

// ---- loading and saving -----------------------------------------------------------------------

Song::~Song() {
  // m_pSeq stays null when nothing was loaded or created.
  if (m_pSeq) CSeq::Destroy(m_pSeq);
}

int Song::CreateEmpty(const char* command) {
  // Meant for a Song that holds no sequence yet: m_pSeq is set without a look at its old value.
  // Load does the same.
  m_pSeq = CSeq::Create();
  if (!m_pSeq) return Fail(kExitFile, command, "cannot make a song: out of memory (FileNoMemory)");
  m_nLoadedType = CSeqFile::TypeNative;
  return kExitOk;
}

std::string Song::WarningText(const CSeqLoadReport::CItem& item) {
  char where[64];
  // A chunk number of 0 or less means the place is known only by its byte offset. The longer form
  // needs at most 12 + 10 + 9 + 20 characters, 51 in all, and so fits the buffer.
  if (item.m_nChunk > 0)
    std::snprintf(where, sizeof where, "track chunk %d at byte %ld", item.m_nChunk, item.m_lOffset);
  else
    std::snprintf(where, sizeof where, "at byte %ld", item.m_lOffset);
  return std::string(where) + ": " + item.m_szText;
}

namespace {

// The most a stream is read for one song.
constexpr std::size_t kMaxStreamBytes = 512u << 20;

// Reads a song from a stream into data: to its end, or only its first bytes when those start
// no song file (the loader then names what they are), at most kMaxStreamBytes. False with the
// reason when the stream cannot be read or is too long.
bool ReadSongStream(std::FILE* in, std::vector<char>* data, std::string* why) {
  char buf[65536];
  std::size_t n;
  bool checked = false;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
    data->insert(data->end(), buf, buf + n);
    // Tested once, as soon as there are 8 bytes, enough for the longest of the three marks. A
    // stream that ends sooner goes to the loader untested.
    if (!checked && data->size() >= 8) {
      checked = true;
      if (std::memcmp(data->data(), "HALVORIN", 8) != 0 &&
          std::memcmp(data->data(), "MThd", 4) != 0 && std::memcmp(data->data(), "RIFF", 4) != 0) {
        // Stopping here keeps a long or endless stream of something else from being read up to the
        // limit. The result is true because reading worked; refusing the content is left to the
        // loader.
        data->resize(8);
        return true;
      }
    }
    // Checked after each block, so data can pass the limit by at most one 64 KB buffer before
    // reading stops.
    if (data->size() > kMaxStreamBytes) {
      *why = "cannot load: more than 512 MB, too long for a song (FileUnsupported)";
      return false;
    }
  }
  // fread returns 0 both at the end and on an error; without this test a failed read would pass
  // for a shorter song.
  if (std::ferror(in)) {
    *why = "cannot read (" + ErrnoText() + ")";
    return false;
  }
  return true;
}

}  // namespace

int Song::Load(const char* command, const std::string& path) {
  // Kept in a local until the load has succeeded, so m_pSeq never points to a half-read song. Each
  // early return below has to destroy it.
  CSeq* seq = CSeq::Create();
  if (!seq)
    return Fail(kExitFile, command, "%s: cannot load: out of memory (FileNoMemory)", path.c_str());
  CSeqFile::FILERESULT r;
  struct stat st;
  const bool standardInput = path == "-";
  if (!standardInput && ::stat(path.c_str(), &st) != 0) {
    CSeq::Destroy(seq);
    return Fail(kExitFile, command, "%s: cannot open (%s)", path.c_str(), ErrnoText().c_str());
  }
  // On Linux a folder can be opened for reading and fails only at the first read, so it is caught
  // here with a clearer message.
  if (!standardInput && S_ISDIR(st.st_mode)) {
    CSeq::Destroy(seq);
    return Fail(kExitFile, command, "%s: is a folder, not a song file", path.c_str());
  }
  // st is filled in only for a named path; testing standardInput first keeps it from being read
  // unset.
  if (standardInput || !S_ISREG(st.st_mode)) {
    // Standard input, a pipe, a device: read once from the start, as no seek can go back.
    std::FILE* in = standardInput ? stdin : std::fopen(path.c_str(), "rb");
    if (!in) {
      CSeq::Destroy(seq);
      return Fail(kExitFile, command, "%s: cannot open (%s)", path.c_str(), ErrnoText().c_str());
    }
    std::vector<char> data;
    std::string why;
    bool read = ReadSongStream(in, &data, &why);
    // Only a stream opened here is closed; stdin belongs to the process.
    if (!standardInput) std::fclose(in);
    if (!read) {
      CSeq::Destroy(seq);
      return Fail(kExitFile, command, "%s: %s", standardInput ? "standard input" : path.c_str(),
                  why.c_str());
    }
    // data must outlive the load, as file is built on its buffer. The cast loses nothing, since
    // ReadSongStream refuses more than 512 MB. A stream has no path to find other files by, hence
    // the nullptr.
    CMemFile file(data.data(), static_cast<DWORD>(data.size()));
    r = CSeqFile::Load(*seq, file, nullptr, &m_report);
  } else {
    CBufDiskFile file;
    if (!file.Open(path.c_str(), CBufDiskFile::modeRead)) {
      CSeq::Destroy(seq);
      return Fail(kExitFile, command, "%s: cannot open (%s)", path.c_str(), ErrnoText().c_str());
    }
    // The previous native form finds the waves it embeds through the file's full path.
    char* full = ::realpath(path.c_str(), nullptr);
    // When realpath fails, the path is used as typed. With a null second argument realpath
    // allocates the result, so it is freed here; free accepts null.
    r = CSeqFile::Load(*seq, file, full ? full : path.c_str(), &m_report);
    std::free(full);
    file.Close();
  }
  const char* name = path.c_str();
  // The two warning results still leave a usable song, so they go on to the notes below.
  if (r != CSeqFile::FileOk && r != CSeqFile::FileAudioWarning && r != CSeqFile::FileLoopWarning) {
    CSeq::Destroy(seq);
    // Where and why the reader gave up, and the kind of file it found, when it said so.
    const CSeqLoadReport::CItem& why = m_report.GetFailure();
    std::string kind =
        *m_report.GetFileKind() ? std::string(" (") + m_report.GetFileKind() + ")" : "";
    // From the most exact message to the least: an empty file, then the recorded place and cause,
    // then the general text of the result.
    if (why.m_eKind == CSeqLoadReport::Empty)
      return Fail(kExitFile, command, "%s: cannot load: the file is empty (%s)", name,
                  FileResultName(r));
    if (why.m_eKind != CSeqLoadReport::None)
      return Fail(kExitFile, command, "%s: cannot load%s: %s (%s)", name, kind.c_str(),
                  WarningText(why).c_str(), FileResultName(r));
    // A load writes nothing: its write result is a seek back to the start that failed.
    const char* text = r == CSeqFile::FileWriteError
                           ? "read error (the file cannot go back to its start)"
                           : FileResultText(r);
    return Fail(kExitFile, command, "%s: cannot load%s: %s (%s)", name, kind.c_str(), text,
                FileResultName(r));
  }
  for (int i = 0; i < m_report.GetCount(); ++i)
    Note(command, "%s: %s", name, WarningText(m_report.GetAt(i)).c_str());
  // Warnings the report counted without keeping them get one line together.
  if (m_report.GetDropped() > 0)
    Note(command, "%s: %ld more warnings", name, m_report.GetDropped());
  // Only the two warning results can get here with r other than FileOk.
  if (r != CSeqFile::FileOk)
    Note(command, "%s: %s (%s)", name, FileResultText(r), FileResultName(r));
  // From here the Song owns the sequence and its destructor destroys it.
  m_pSeq = seq;
  m_nLoadedType = seq->m_nFileType;
  return kExitOk;
}

int SaveSong(const char* command, CSeq& seq, const std::string& path, int type) {
  Output out;
  // Opened before the song is touched, so a path that cannot be written leaves seq as it was.
  if (!out.Open(path))
    return Fail(kExitFile, command, "%s: %s", OutputName(path).c_str(), out.Error().c_str());
  return SaveSong(command, seq, out, path, type);
}

int SaveSong(const char* command, CSeq& seq, Output& out, const std::string& path, int type) {
  const std::string name = OutputName(path);
  // The writer is told the format through the song itself, so the old type is kept and put back on
  // failure too; saving a native song as MIDI must not change what the song is.
  int oldType = seq.m_nFileType;
  // A RIFF MIDI file holds format 1.
  const bool riff = type == kRiffMidi;
  seq.m_nFileType = riff ? CSeqFile::TypeMidi1 : type;
  auto save = [riff](CSeq& s, CFile& f) {
    return riff ? CSeqFile::SaveRiffMidi(s, f) : CSeqFile::Save(s, f);
  };
  CSeqFile::FILERESULT r;
  bool written = true;
  if (out.Direct()) {
    // The writer goes back to fill in sizes: the song is made in memory, then sent.
    CMemFile file;
    r = save(seq, file);
    std::FILE* f = out.Stream();
    // Nothing is sent when the writer failed, so a direct output does not receive part of a song.
    // A short count from fwrite is reported below.
    if (r == CSeqFile::FileOk)
      written = std::fwrite(file.GetData(), 1, file.GetSize(), f) == file.GetSize();
  } else {
    CBufDiskFile file;
    if (!file.Open(out.FilePath().c_str(), CBufDiskFile::modeWrite)) {
      seq.m_nFileType = oldType;
      return Fail(kExitFile, command, "%s: cannot write (%s)", name.c_str(), ErrnoText().c_str());
    }
    r = save(seq, file);
    // Buffered data may reach the disk only when the file closes, so the result of Close is part
    // of the write.
    written = file.Close() != 0;
  }
  seq.m_nFileType = oldType;
  // The writer's own result comes first, as it tells more than a failed transfer.
  if (r != CSeqFile::FileOk)
    return Fail(kExitFile, command, "%s: cannot save: %s (%s)", name.c_str(), FileResultText(r),
                FileResultName(r));
  if (!written)
    return Fail(kExitFile, command,
                "%s: cannot save: the data did not reach the %s (FileWriteError)", name.c_str(),
                out.Direct() ? "output" : "disk");
  // Reached only when both the writer and the transfer succeeded; the earlier returns leave the
  // output uncommitted.
  if (!out.Commit()) return Fail(kExitFile, command, "%s: %s", name.c_str(), out.Error().c_str());
  return kExitOk;
}

// ---- positions --------------------------------------------------------------------------------

namespace {

bool IsSeparator(char c) { return c == ':' || c == '.' || c == '|' || c == ' '; }

// The parts of a position text: runs of digits between single separators; false for anything
// else (letters, signs, empty parts, parts too long for the engine's reader).
bool SplitParts(const std::string& text, std::vector<long>* parts) {
  std::size_t i = 0;
  parts->clear();
  while (true) {
    std::size_t start = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t len = i - start;
    // An empty part covers doubled, leading and trailing separators: "1::2" and "1:2:" are both
    // refused. Five digits allow at most 99999, which fits an int.
    if (len == 0 || len > 5) return false;
    parts->push_back(std::strtol(text.substr(start, len).c_str(), nullptr, 10));
    if (i == text.size()) return true;
    if (!IsSeparator(text[i])) return false;
    ++i;
  }
}

}  // namespace

namespace {

// "12.5s": seconds from the song's start at normal speed, through the tempo map. 0 when the
// text is not of that form, 1 with the tick, -1 with the reason.
int ParseSeconds(const CSeq& seq, const std::string& text, long* tick, std::string* why) {
  // Returning 0 lets ParsePosition try the other forms. None of them accepts an "s", so such text
  // ends in the general message there.
  if (text.size() < 2 || (text.back() != 's' && text.back() != 'S')) return 0;
  std::string number = text.substr(0, text.size() - 1);
  std::size_t dot = number.find('.');
  // Without a dot, find gives npos and substr takes the whole number.
  std::string whole = number.substr(0, dot),
              fraction = dot == std::string::npos ? "" : number.substr(dot + 1);
  auto digits = [](const std::string& s) {
    return s.find_first_not_of("0123456789") == std::string::npos;
  };
  // ".5s" and "12s" are accepted, while "12.s" and a lone "." are not. Signs and exponents fail
  // the digit test, so strtold sees only plain decimals.
  if ((whole.empty() && fraction.empty()) || !digits(whole) || !digits(fraction) ||
      whole.size() > 7 || (dot != std::string::npos && fraction.empty()))
    return 0;
  long double seconds = std::strtold(number.c_str(), nullptr);
  const CTempoMap* tempo = seq.GetTempoMap();
  const long double ppq = seq.GetPPQ() > 0 ? seq.GetPPQ() : 1;
  const long double clock = seconds * 1e6L * ppq;  // microseconds x PPQ, as the map counts
  int i = 0;
  // Finds the last tempo entry that starts at or before clock; entry 0 serves when no later one
  // does. This needs a map with at least one entry and rising clocks.
  while (i + 1 < tempo->GetCount() &&
         static_cast<long double>(tempo->GetAt(i + 1).m_qwClock) <= clock)
    ++i;
  const CTempo& e = tempo->GetAt(i);
  // With PPQ 480 and a single tempo of 500000 us per quarter note, 12.5s gives a clock of
  // 6000000000, and dividing by 500000 gives tick 12000. The 0.5 added below rounds to the nearest
  // tick.
  long double t =
      e.m_lTime + (clock - static_cast<long double>(e.m_qwClock)) / TempoToUsecsPerQN(e.m_wTempo);
  if (t > CEvent::kMaxTime + 0.5L) {
    *why = "'" + text + "' lies past the song's last tick (16777215)";
    return -1;
  }
  *tick = static_cast<long>(t + 0.5L);
  return 1;
}

}  // namespace

bool ParsePosition(const CSeq& seq, const std::string& text, bool smpte, long* tick,
                   std::string* why) {
  std::vector<long> parts;
  // 0 means another form, so parsing goes on; -1 ends in false with why already filled in.
  if (int r = ParseSeconds(seq, text, tick, why)) return r > 0;
  // Nine digits fit a 32-bit long. A plain number is always a tick here, so "5" is tick 5 and
  // measure 5 has to be written "5:1". A longer run of digits is refused by SplitParts.
  if (!smpte && !text.empty() && text.size() <= 9 &&
      text.find_first_not_of("0123456789") == std::string::npos) {
    long t = std::strtol(text.c_str(), nullptr, 10);
    if (t > CEvent::kMaxTime) {
      *why = "'" + text + "' is past the last tick (16777215)";
      return false;
    }
    *tick = t;
    return true;
  }
  if (!SplitParts(text, &parts)) {
    *why = smpte ? "'" + text + "' is not a position (H:M:S:F or seconds such as 12.5s)"
                 : "'" + text +
                       "' is not a position (ticks, measure:beat:tick or seconds such as 12.5s)";
    return false;
  }
  long t;
  if (smpte) {
    const CTempoMap* tempo = seq.GetTempoMap();
    if (parts.size() != 4) {
      *why = "'" + text + "' is not a position (H:M:S:F, four parts)";
      return false;
    }
    int h, m, s, f;
    CTempoMap::HMSFStr2HMSF(text.c_str(), &h, &m, &s, &f);
    // The hours are tested as typed, the other parts as the engine's reader returned them. Frames
    // count from 0, so at 25 frames a second the last one is 24.
    if (parts[0] > 23 || m > 59 || s > 59 || f >= tempo->GetFpsForNumbering()) {
      *why = "'" + text +
             "' is not an SMPTE time (hours to 23, minutes and seconds to 59, frames below " +
             std::to_string(tempo->GetFpsForNumbering()) + ")";
      return false;
    }
    LONG frame = tempo->HMSF2Frame(h, m, s, f, 0);
    // SMPTE times include the song's start offset, so a song that starts at one hour has no tick
    // for a time of 59 minutes. The message shows the time of tick 0.
    if (frame < tempo->GetFrameOffset()) {
      char start[CTempoMap::kHMSFStrSize];
      tempo->Tick2HMSFStr(0, start, sizeof start);
      *why = "'" + text + "' lies before the song's start (" + start + ")";
      return false;
    }
    // A frame seldom falls exactly on a tick, so the nearest one is taken.
    t = tempo->Frame2Tick(frame, CTempoMap::ROUND_NEAREST);
  } else {
    if (parts.size() > 3) {
      *why = "'" + text + "' is not a position (measure:beat:tick)";
      return false;
    }
    // The tick part counts from 0 and has no limit of its own here; a result that is too large is
    // caught by the range test below.
    if (parts[0] < 1 || (parts.size() > 1 && parts[1] < 1) || parts[0] > 32767 ||
        (parts.size() > 1 && parts[1] > 32767)) {
      *why = "'" + text + "': measures and beats count from 1";
      return false;
    }
    int measure, beat, tk;
    CMeterMap::MBTStr2MBT(text.c_str(), &measure, &beat, &tk);
    t = seq.GetMeterMap()->MBT2Tick(measure, beat, tk);
  }
  // Shared by both forms, since large but well-formed parts can still lead past the last tick.
  if (t < 0 || t > CEvent::kMaxTime) {
    *why = "'" + text + "' lies outside the song's ticks (0 to 16777215)";
    return false;
  }
  *tick = t;
  return true;
}

std::string TickToMbt(const CSeq& seq, long tick) {
  char buf[CMeterMap::kMBTStrSize];
  seq.GetMeterMap()->Tick2MBTStr(tick, buf, 0, sizeof buf);
  return buf;
}

// Gives a time of day on the SMPTE scale, start offset included; LengthToHmsf gives a duration.
std::string TickToHmsf(const CSeq& seq, long tick) {
  char buf[CTempoMap::kHMSFStrSize];
  seq.GetTempoMap()->Tick2HMSFStr(tick, buf, sizeof buf);
  return buf;
}

std::string LengthToHmsf(const CSeq& seq, long tick) {
  const CTempoMap* tempo = seq.GetTempoMap();
  // Subtracting the frame of tick 0 takes out the start offset: at 25 frames a second and a start
  // of one hour, tick 0 is frame 90000, so a tick at frame 90250 is 250 frames long, or
  // 00:00:10:00.
  LONG frames = tempo->Tick2Frame(tick) - tempo->Tick2Frame(0);
  int h, m, s, f;
  // A negative length is shown as zero.
  tempo->Frame2HMSF(frames < 0 ? 0 : frames, &h, &m, &s, &f);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d:%02d", h, m, s, f);
  return buf;
}

}  // namespace cli
