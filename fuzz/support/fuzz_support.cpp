#include "support/fuzz_support.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include "engine/registries.h"
#include "files/seq_file.h"
#include "instr/inst_map.h"
#include "instr/instrument.h"
#include "instr/name_list.h"
#include "model/event.h"
#include "model/seq.h"
#include "model/stream.h"
#include "model/sysx_bank.h"
#include "model/track.h"
#include "platform/radore/audio.h"
#include "platform/system/codepage.h"
#include "platform/system/settings.h"
#include "platform/zavirev/file.h"
#include "ports/out_ports.h"
#include "support/dump.h"
#include "timemaps/marker_map.h"
#include "timemaps/meter_map.h"
#include "timemaps/tempo_map.h"

namespace fuzz {

namespace {
std::string g_scratch;

void RemoveScratch() {
  if (g_scratch.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(g_scratch, ec);
}

CNameList* g_pDiatonic = nullptr;
CNameList* g_pZeroBased = nullptr;
CNameList* g_pOneBased = nullptr;

bool IsGenerated(CNameList* list) {
  return list == g_pDiatonic || list == g_pZeroBased || list == g_pOneBased;
}
}  // namespace

// Folders of processes that ended without removing theirs (a crash, or libFuzzer leaving
// through _Exit) go when the next process starts.
static void RemoveStaleScratch(const std::string& root) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    std::string name = entry.path().filename().string();
    if (name.compare(0, 12, "virivu-fuzz-") != 0) continue;
    char* end = nullptr;
    long pid = std::strtol(name.c_str() + 12, &end, 10);
    if (pid <= 0 || !end || *end) continue;
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
      std::filesystem::remove_all(entry.path(), ec);
  }
}

const std::string& ScratchDir() {
  if (g_scratch.empty()) {
    const char* base = std::getenv("TMPDIR");
    std::string root =
        std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : (base && *base ? base : "/tmp");
    RemoveStaleScratch(root);
    std::string path = root + "/virivu-fuzz-" + std::to_string(getpid());
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (!std::filesystem::create_directory(path, ec)) {
      std::fprintf(stderr, "fuzz: cannot make the scratch folder %s\n", path.c_str());
      std::abort();
    }
    g_scratch = path;
    setenv(kSettingsFolderVariable, g_scratch.c_str(), 1);
    std::atexit(RemoveScratch);
  }
  return g_scratch;
}

std::string WriteScratchFile(const char* name, const std::uint8_t* data, std::size_t size) {
  std::string path = ScratchDir() + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) Fail(__FILE__, __LINE__, "fopen", "cannot write " + path);
  if (size && std::fwrite(data, 1, size, f) != size) Fail(__FILE__, __LINE__, "fwrite", path);
  std::fclose(f);
  return path;
}

std::string WriteScratchFile(const char* name, const std::string& text) {
  return WriteScratchFile(name, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::string ReadWholeFile(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  if (ok) *ok = static_cast<bool>(in);
  if (!in) return std::string();
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

std::string FirstDifference(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  auto at = [](const std::string& s, std::size_t k) {
    return k < s.size() ? Format("0x%02x", static_cast<unsigned char>(s[k])) : std::string("end");
  };
  return Format("at byte %zu: %s vs %s (sizes %zu and %zu)", i, at(a, i).c_str(), at(b, i).c_str(),
                a.size(), b.size());
}

long FaultAt(std::size_t size, long attempts) {
  return 1 + static_cast<long>(size * 2654435761u % static_cast<unsigned long>(attempts));
}

void Fail(const char* file, int line, const char* cond, const std::string& message) {
  std::fprintf(stderr, "\n%s:%d: check failed: %s\n  %s\n", file, line, cond, message.c_str());
  std::fflush(stderr);
  std::abort();
}

std::string Format(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

void InstrumentWorld::Open() {
  if (g_pThePatchNames) return;
  ScratchDir();
  g_pThePatchNames = new CNameListSet(16, 0);
  g_pTheNoteNames = new CNameListSet(16, 0);
  g_pTheCtrlNames = new CNameListSet(16, 0);
  g_pDiatonic = CDiatonicNoteNames::Create("Diatonic", nullptr);
  g_pZeroBased = CNumericNames0To127::Create("0..127", nullptr);
  g_pOneBased = CNumericNames1To128::Create("1..128", nullptr);
  if (!g_pDiatonic || !g_pZeroBased || !g_pOneBased)
    Fail(__FILE__, __LINE__, "Create", "generated lists");
  g_pThePatchNames->Add(g_pZeroBased);
  g_pThePatchNames->Add(g_pOneBased);
  g_pTheNoteNames->Add(g_pDiatonic);
  g_pTheNoteNames->Add(g_pZeroBased);
  g_pTheCtrlNames->Add(g_pZeroBased);
  g_pTheInstruments = new CInstrumentSet(16, 0);
  g_pTheDefaultInstrument = CInstrument::Create("<default>");
  if (!g_pTheDefaultInstrument || !g_pTheInstruments->Add(g_pTheDefaultInstrument))
    Fail(__FILE__, __LINE__, "Create", "default instrument");
  if (!CTheInstrMap::OnSeqOpen()) Fail(__FILE__, __LINE__, "OnSeqOpen", "instrument map");
  Reset();
}

void InstrumentWorld::Reset() {
  // Instruments first: each leaves the set and the map as it goes.
  for (long i = g_pTheInstruments->GetCount() - 1; i >= 0; --i) {
    CInstrument* instrument = g_pTheInstruments->GetAt(i);
    if (instrument != g_pTheDefaultInstrument) CInstrument::Destroy(instrument);
  }
  // Then every real list: deleting a list takes it out of every set.
  for (CNameListSet* set : {g_pThePatchNames, g_pTheNoteNames, g_pTheCtrlNames}) {
    for (long i = set->GetCount() - 1; i >= 0; --i) {
      if (i >= set->GetCount()) continue;
      CNameList* list = set->GetAt(i);
      if (!IsGenerated(list)) delete list;
    }
  }
  CInstrument::SetDefaultPatchNames(g_pZeroBased);
  CInstrument::SetDefaultNoteNames(g_pDiatonic);
  CInstrument::SetDefaultCtrlNames(g_pZeroBased);
  // Entries that still name the default instrument.
  CTheInstrMap::OnSeqClose();
  if (!CTheInstrMap::OnSeqOpen()) Fail(__FILE__, __LINE__, "OnSeqOpen", "instrument map");
}

long InstrumentWorld::ExtraCount() {
  long n = g_pTheInstruments->GetCount() - 1;
  for (CNameListSet* set : {g_pThePatchNames, g_pTheNoteNames, g_pTheCtrlNames})
    for (long i = 0; i < set->GetCount(); ++i)
      if (!IsGenerated(set->GetAt(i))) ++n;
  return n;
}

void SongWorld::Open() {
  InstrumentWorld::Open();
  AudOpen(nullptr);
  AudGetLastError(nullptr);
  CTheOutPorts::m_nAudioPorts = 2;
}

std::string SaveSong(CSeq& seq, int fileType, int* result) {
  seq.m_nFileType = fileType;
  CMemFile file;
  *result = CSeqFile::Save(seq, file);
  return std::string(reinterpret_cast<const char*>(file.GetData()), file.GetSize());
}

void CheckSong(const CSeq& seq) {
  const CTempoMap* tempo = seq.m_pTempoMap;
  FUZZ_CHECK(tempo && tempo->GetCount() >= 1 && tempo->GetAt(0).m_lTime == 0,
             "tempo map does not start at tick 0");
  for (int i = 1; i < tempo->GetCount(); ++i)
    FUZZ_CHECK(tempo->GetAt(i).m_lTime > tempo->GetAt(i - 1).m_lTime, "tempo entry %d out of order",
               i);
  const CMeterMap* meter = seq.m_pMeterMap;
  FUZZ_CHECK(meter && meter->GetCount() >= 1 && meter->GetAt(0).m_nMeasure == 1 &&
                 meter->GetAt(0).m_lTime == 0,
             "meter map does not start at measure 1");
  if (!KnownFault(seq, -1))
    for (int i = 1; i < meter->GetCount(); ++i)
      FUZZ_CHECK(meter->GetAt(i).m_nMeasure > meter->GetAt(i - 1).m_nMeasure &&
                     meter->GetAt(i).m_lTime >= 0,
                 "meter entry %d out of order (measure %d after %d, tick %ld)", i,
                 meter->GetAt(i).m_nMeasure, meter->GetAt(i - 1).m_nMeasure,
                 static_cast<long>(meter->GetAt(i).m_lTime));
  const CMarkerMap* markers = seq.m_pMarkerMap;
  for (int i = 1; markers && i < markers->GetCount(); ++i)
    FUZZ_CHECK(
        markers->GetTickTime(markers->GetAt(i - 1)) <= markers->GetTickTime(markers->GetAt(i)),
        "marker %d out of order", i);
  for (long k = 0; k < seq.m_tracks.GetCount(); ++k) {
    const CTrack* track = seq.m_tracks.GetAt(k);
    for (int s = 0; s < track->GetStreamCount(); ++s) {
      const CStream* stream = track->GetStream(s);
      FUZZ_CHECK(stream->GetCount() <= CStream::kMaxEvents, "stream of %d events",
                 stream->GetCount());
      for (int i = 1; i < stream->GetCount(); ++i)
        FUZZ_CHECK(stream->GetAt(i - 1).GetTime() <= stream->GetAt(i).GetTime(),
                   "track %d stream %d: event %d at %ld after one at %ld", track->GetTrackNumber(),
                   s, i, stream->GetAt(i).GetTime(), stream->GetAt(i - 1).GetTime());
    }
  }
}

namespace {
// The picture of a song, bags in name order (a loaded set lists them in reverse).
std::string Picture(const CSeq& seq) {
  std::string picture = dump::Seq(seq);
  std::vector<std::string> lines, bags;
  std::size_t start = 0;
  for (std::size_t end; (end = picture.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = picture.substr(start, end - start);
    (line.compare(0, 4, "bag ") == 0 ? bags : lines).push_back(line);
  }
  std::sort(bags.begin(), bags.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  for (const std::string& b : bags) out += b + "\n";
  return out;
}

// What a song should be after a trip through the current native file: the same, but for what
// the format keeps in less than the model holds. An empty title is not written (the default one
// comes back), the record kind mask is written from its low byte and read only when not 0, and a
// locked marker is kept as its tick (its frame rounded up), so that where one tick spans several
// frames it comes back as the last frame of that tick (elsewhere as itself).
std::string NativePicture(const CSeq& seq, int type) {
  CSeq* expected = seq.CreateClone();
  FUZZ_CHECK(expected, "CreateClone");
  expected->m_nFileType = type;
  // What a clone does not take over: the application value (the file keeps its low byte) and
  // table, and the tracks' two application tables.
  expected->m_nAppValue = seq.m_nAppValue & 0xFF;
  std::memcpy(expected->m_abAppTable, seq.m_abAppTable, sizeof seq.m_abAppTable);
  for (long i = 0; i < seq.m_tracks.GetCount(); ++i) {
    const CTrack* from = seq.m_tracks.GetAt(i);
    CTrack* to = nullptr;
    if (expected->m_tracks.Lookup(from->GetTrackNumber(), &to) && to) {
      std::memcpy(to->m_abTable1, from->m_abTable1, sizeof from->m_abTable1);
      std::memcpy(to->m_abTable2, from->m_abTable2, sizeof from->m_abTable2);
    }
  }
  if (seq.m_strTitle.IsEmpty()) expected->m_strTitle = "untitled";
  CMarkerMap* markers = expected->m_pMarkerMap;
  for (int i = 0; markers && i < markers->GetCount(); ++i) {
    if (!markers->GetAt(i).m_bSmpteLocked) continue;
    CMarker m(0, markers->GetAt(i).m_bSmpteLocked, markers->GetAt(i).m_strName.GetText());
    markers->SetTickTime(&m, markers->GetTickTime(markers->GetAt(i)));
    FUZZ_CHECK(markers->SetAt(i, m, 0), "CMarkerMap::SetAt");
  }
  // The notes go through the OEM code page, which lacks some ANSI characters (the format's
  // limit, files/seq_file.h).
  std::string notes = seq.m_strNotes.GetText();
  AnsiToOem(notes.data(), notes.data());
  OemToAnsi(notes.data(), notes.data());
  FUZZ_CHECK(expected->m_strNotes.SetText(notes.c_str()), "CString::SetText");
  expected->m_nRecKindMask &= 0xFF;
  if (expected->m_nRecKindMask == 0) expected->m_nRecKindMask = 0x005B;
  std::string picture = Picture(*expected);
  CSeq::Destroy(expected);
  return picture;
}

std::string FirstLineDifference(const std::string& a, const std::string& b) {
  std::size_t i = 0, line = 1;
  while (i < a.size() && i < b.size() && a[i] == b[i]) line += a[i++] == '\n';
  auto lineAt = [&](const std::string& s) {
    std::size_t from = s.rfind('\n', i == 0 ? 0 : i - 1);
    from = from == std::string::npos || i == 0 ? 0 : from + 1;
    return s.substr(from, s.find('\n', from) - from);
  };
  return Format("line %zu: \"%s\" vs \"%s\"", line, lineAt(a).c_str(), lineAt(b).c_str());
}
}  // namespace

void CheckRoundTrip(CSeq& loaded, int type, SongLoader load) {
  // The saves settle within a few passes into a fixed point or a cycle of two, not at once:
  // a native file brings a song's bags back in reverse order and an empty title back as the
  // default one; in a Standard MIDI File the track that a channel-less event (a
  // system-exclusive reference in format 0) is read into depends on the events before it.
  const int maxPasses = 5;
  const int loadedType = loaded.m_nFileType;
  int saved;
  std::vector<std::string> files;
  files.push_back(SaveSong(loaded, type, &saved));
  loaded.m_nFileType = loadedType;
  FUZZ_CHECK(saved == CSeqFile::FileOk, "saving as type %d gave %d", type, saved);
  for (int pass = 1; pass <= maxPasses; ++pass) {
    CSeq* song = CSeq::Create();
    FUZZ_CHECK(song, "CSeq::Create");
    int result = load(*song, files.back());
    FUZZ_CHECK(result == CSeqFile::FileOk, "pass %d: the type %d file loaded with %d", pass, type,
               result);
    FUZZ_CHECK(song->m_nFileType == type, "pass %d: saved as type %d, loaded as %d", pass, type,
               song->m_nFileType);
    CheckSong(*song);
    // The current native form keeps everything a song holds.
    if (pass == 1 && type == CSeqFile::TypeNative && !KnownFault(loaded, type)) {
      std::string before = NativePicture(loaded, type), after = Picture(*song);
      FUZZ_CHECK(before == after, "the native file lost or changed part of the song: %s",
                 FirstLineDifference(before, after).c_str());
    }
    files.push_back(SaveSong(*song, type, &saved));
    FUZZ_CHECK(saved == CSeqFile::FileOk, "pass %d: saving as type %d gave %d", pass, type, saved);
    CSeq::Destroy(song);
    const std::size_t n = files.size();
    if (files[n - 1] == files[n - 2] || (n >= 3 && files[n - 1] == files[n - 3])) return;
  }
  if (KnownFault(loaded, type)) return;
  const std::size_t n = files.size();
  FUZZ_CHECK(false, "type %d: save and load do not settle in %d passes %s", type, maxPasses,
             FirstDifference(files[n - 3], files[n - 1]).c_str());
}

namespace {
bool Strict() {
  static const bool strict = [] {
    const char* v = std::getenv("VIRIVU_FUZZ_STRICT");
    return v && *v && *v != '0';
  }();
  return strict;
}
}  // namespace

const char* KnownFault(const CSeq& seq, int type) {
  if (Strict()) return nullptr;
  // The native notes chunk marks the notes flag with a leading 0x40 byte, so notes that begin
  // with "@" and have the flag off read back as flagged notes without their "@".
  if ((type == CSeqFile::TypeNative || type == CSeqFile::TypeNativePrevious) &&
      seq.m_strNotes.GetText()[0] == '@' && !seq.m_bNotesFlag)
    return "notes beginning with the flag byte";
  // Loading a native file folds bank select messages just before a patch change into it
  // (CInstrument::CombineBankAndPatch): a patch change of 100 or more within 15 ticks, or
  // controls 0 or 32 within 120 ticks, before another patch change of the channel.
  if (type == CSeqFile::TypeNative || type == CSeqFile::TypeNativePrevious)
    for (long k = 0; k < seq.m_tracks.GetCount(); ++k) {
      const CTrack* track = seq.m_tracks.GetAt(k);
      for (int s = 0; s < track->GetStreamCount(); ++s) {
        const CStream* stream = track->GetStream(s);
        for (int i = 0; i < stream->GetCount(); ++i) {
          const CEvent& e = stream->GetAt(i);
          if (e.GetType() != CEvent::Patch) continue;
          for (int j = i - 1; j >= 0 && e.GetTime() - stream->GetAt(j).GetTime() <= 120; --j) {
            const CEvent& b = stream->GetAt(j);
            if (b.GetChan() != e.GetChan()) continue;
            if ((b.GetType() == CEvent::Patch && b.GetPatch() >= 100 &&
                 e.GetTime() - b.GetTime() <= 15) ||
                (b.GetType() == CEvent::Control &&
                 (b.GetController() == 0 || b.GetController() == 32)))
              return "bank folding";
          }
        }
      }
    }
  return nullptr;
}

}  // namespace fuzz
