#include "support/fuzz_support.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/registries.h"
#include "instr/inst_map.h"
#include "instr/instrument.h"
#include "instr/name_list.h"
#include "files/seq_file.h"
#include "model/seq.h"
#include "model/sysx_bank.h"
#include "model/track.h"
#include "timemaps/meter_map.h"
#include "platform/radore/audio.h"
#include "platform/system/settings.h"
#include "platform/zavirev/file.h"
#include "ports/out_ports.h"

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

const std::string& ScratchDir() {
  if (g_scratch.empty()) {
    const char* base = std::getenv("TMPDIR");
    std::string root = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : (base && *base ? base : "/tmp");
    std::string pattern = root + "/virivu-fuzz-XXXXXX";
    char* made = mkdtemp(pattern.data());
    if (!made) {
      std::fprintf(stderr, "fuzz: cannot make a scratch folder under %s\n", root.c_str());
      std::abort();
    }
    g_scratch = made;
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
  return Format("at byte %zu: %s vs %s (sizes %zu and %zu)", i, at(a, i).c_str(), at(b, i).c_str(), a.size(), b.size());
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
  if (!g_pDiatonic || !g_pZeroBased || !g_pOneBased) Fail(__FILE__, __LINE__, "Create", "generated lists");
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

void CheckRoundTrip(CSeq& loaded, int type, SongLoader load) {
  // A native file keeps the song as it is: its first save must already be the fixed point. A
  // Standard MIDI File may take a few passes, since which track a channel-less event (a
  // system-exclusive reference in format 0) is read into depends on the events before it.
  const bool native = type == CSeqFile::TypeNative || type == CSeqFile::TypeNativePrevious;
  const int maxPasses = native ? 1 : 4;
  const int loadedType = loaded.m_nFileType;
  int saved;
  std::string previous = SaveSong(loaded, type, &saved);
  loaded.m_nFileType = loadedType;
  FUZZ_CHECK(saved == CSeqFile::FileOk, "saving as type %d gave %d", type, saved);
  std::string last;
  for (int pass = 1; pass <= maxPasses + 1; ++pass) {
    CSeq* song = CSeq::Create();
    FUZZ_CHECK(song, "CSeq::Create");
    int result = load(*song, previous);
    FUZZ_CHECK(result == CSeqFile::FileOk, "pass %d: the type %d file loaded with %d", pass, type, result);
    FUZZ_CHECK(song->m_nFileType == type, "pass %d: saved as type %d, loaded as %d", pass, type, song->m_nFileType);
    std::string next = SaveSong(*song, type, &saved);
    FUZZ_CHECK(saved == CSeqFile::FileOk, "pass %d: saving as type %d gave %d", pass, type, saved);
    CSeq::Destroy(song);
    if (next == previous) return;
    last = previous;
    previous = next;
    if (pass == maxPasses && !KnownFault(loaded, type))
      FUZZ_CHECK(false, "type %d: no fixed point after %d passes of save and load %s", type, pass,
                 FirstDifference(last, next).c_str());
  }
}

const char* KnownFault(const CSeq& seq, int type) {
  static const bool strict = [] {
    const char* v = std::getenv("VIRIVU_FUZZ_STRICT");
    return v && *v && *v != '0';
  }();
  if (strict) return nullptr;
  if (type == CSeqFile::TypeMidi1)
    for (long i = 0; i < seq.m_sysxBanks.GetCount(); ++i)
      if (seq.m_sysxBanks.GetAt(i)->GetAutoSend()) return "conductor track";
  if (type == CSeqFile::TypeNative || type == CSeqFile::TypeNativePrevious)
    for (long i = 0; i < seq.m_tracks.GetCount(); ++i)
      if (seq.m_tracks.GetAt(i)->GetPort() > 127) return "port range";
  const CMeterMap* meter = seq.m_pMeterMap;
  for (int i = 1; meter && i < meter->GetCount(); ++i)
    if (meter->GetAt(i).m_nMeasure <= meter->GetAt(i - 1).m_nMeasure || meter->GetAt(i).m_lTime < 0)
      return "meter order";
  return nullptr;
}

}  // namespace fuzz
