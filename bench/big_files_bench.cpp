// Loading and saving the benchmark songs of big_song.h: a format 1 (and format 0) Standard MIDI
// File of about a million MIDI events in 16 tracks, and the same song as a native song file;
// also a native song of a million event records. From memory and from disk.
//
// Counters: records_per_s (the song's event records, the same for every form of a song),
// midi_events_per_s (MIDI events in the file, Standard MIDI Files only), bytes_per_second
// (file bytes), and the heap: peak_heap_MB is the most the operation had in use above what was
// in use before it (for a load the new song included, for a save the file in memory included
// when saving to memory), peak_per_record_bytes that peak over the records' own bytes
// (records x 16).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_engine.h"
#include "big_song.h"
#include "files/seq_file.h"
#include "model/seq.h"
#include "platform/zavirev/file.h"
#include "smf_floor.h"
#include "support/heap_bytes.h"

namespace {

struct Form {
  std::vector<BYTE> bytes;
  long records = 0;
  long midiEvents = 0;  // 0 for native files
  std::string path;     // the same bytes on disk
};

class Songs {
 public:
  Songs() {
    char dir[] = "/tmp/virivu-bigfiles-XXXXXX";
    if (mkdtemp(dir)) m_dir = dir;
    m_standard = bigsong::Build(bigsong::Standard());
    m_million = bigsong::Build(bigsong::MillionRecords());
    if (!m_standard || !m_million) return;
    m_ok = Make(m_standard, CSeqFile::TypeMidi1, "smf1.mid", &smf1) &&
           Make(m_standard, CSeqFile::TypeMidi0, "smf0.mid", &smf0) &&
           Make(m_standard, CSeqFile::TypeNative, "native.vrv", &native) &&
           Make(m_million, CSeqFile::TypeNative, "million.vrv", &millionNative);
  }
  ~Songs() {
    CSeq::Destroy(m_standard);
    CSeq::Destroy(m_million);
    for (Form* f : {&smf1, &smf0, &native, &millionNative})
      if (!f->path.empty()) std::remove(f->path.c_str());
    if (!m_dir.empty()) rmdir(m_dir.c_str());
  }
  bool Ok() const { return m_ok && m_engine.Ok(); }
  CSeq* Standard() const { return m_standard; }
  CSeq* Million() const { return m_million; }
  std::string Scratch(const char* name) const { return m_dir + "/out-" + name; }

  Form smf1, smf0, native, millionNative;

 private:
  bool Make(CSeq* seq, int type, const char* name, Form* form) {
    seq->m_nFileType = type;
    CMemFile mem;
    if (CSeqFile::Save(*seq, mem) != CSeqFile::FileOk) return false;
    form->bytes.assign(mem.GetData(), mem.GetData() + mem.GetSize());
    form->records = bigsong::RecordCount(*seq);
    bigsong::SmfCounts c;
    if (type != CSeqFile::TypeNative && bigsong::CountSmf(mem.GetData(), mem.GetSize(), &c))
      form->midiEvents = c.events;
    form->path = m_dir + "/" + name;
    std::FILE* f = std::fopen(form->path.c_str(), "wb");
    if (!f) return false;
    const bool written =
        std::fwrite(form->bytes.data(), 1, form->bytes.size(), f) == form->bytes.size();
    return std::fclose(f) == 0 && written;
  }

  benchenv::Engine m_engine;
  std::string m_dir;
  CSeq* m_standard = nullptr;
  CSeq* m_million = nullptr;
  bool m_ok = false;
};

Songs& TheSongs() {
  static Songs songs;
  return songs;
}

void Counters(benchmark::State& state, const Form& form, long long peak) {
  const double n = static_cast<double>(state.iterations());
  state.counters["records_per_s"] =
      benchmark::Counter(n * static_cast<double>(form.records), benchmark::Counter::kIsRate);
  if (form.midiEvents)
    state.counters["midi_events_per_s"] =
        benchmark::Counter(n * static_cast<double>(form.midiEvents), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(form.bytes.size()));
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["peak_per_record_bytes"] =
      static_cast<double>(peak) / (16.0 * static_cast<double>(form.records));
  state.counters["file_MB"] = static_cast<double>(form.bytes.size()) / 1e6;
}

// Loads from a file in memory (or from disk) into a new song, which is destroyed untimed.
bool LoadOnce(const Form& form, bool disk, benchmark::State* state) {
  CSeq* seq = CSeq::Create();
  CSeqFile::FILERESULT r;
  if (disk) {
    CBufDiskFile file;
    if (!file.Open(form.path.c_str(), CBufDiskFile::modeRead)) return false;
    r = CSeqFile::Load(*seq, file, form.path.c_str());
  } else {
    if (state) state->PauseTiming();
    CMemFile file(form.bytes.data(), static_cast<DWORD>(form.bytes.size()));
    if (state) state->ResumeTiming();
    r = CSeqFile::Load(*seq, file, nullptr);
  }
  if (state) state->PauseTiming();
  const bool ok = r == CSeqFile::FileOk && bigsong::RecordCount(*seq) == form.records;
  CSeq::Destroy(seq);
  if (state) state->ResumeTiming();
  return ok;
}

void Load(benchmark::State& state, Form Songs::*which, bool disk) {
  Songs& songs = TheSongs();
  if (!songs.Ok()) return state.SkipWithError("the songs could not be made");
  const Form& form = songs.*which;
  heapbytes::ResetPeak();
  const long long before = heapbytes::Live();
  if (!LoadOnce(form, disk, nullptr)) return state.SkipWithError("the load failed or lost events");
  const long long peak = heapbytes::Peak() - before;
  for (auto _ : state)
    if (!LoadOnce(form, disk, &state)) return state.SkipWithError("the load failed");
  Counters(state, form, peak);
}

bool SaveOnce(CSeq* seq, int type, const std::string& path, bool disk) {
  seq->m_nFileType = type;
  if (disk) {
    CBufDiskFile file;
    if (!file.Open(path.c_str(), CBufDiskFile::modeWrite)) return false;
    const bool ok = CSeqFile::Save(*seq, file) == CSeqFile::FileOk;
    return file.Close() && ok;
  }
  CMemFile file;
  const bool ok = CSeqFile::Save(*seq, file) == CSeqFile::FileOk;
  benchmark::DoNotOptimize(file.GetSize());
  return ok;
}

void Save(benchmark::State& state, Form Songs::*which, int type, bool disk) {
  Songs& songs = TheSongs();
  if (!songs.Ok()) return state.SkipWithError("the songs could not be made");
  const Form& form = songs.*which;
  CSeq* seq = &form == &songs.millionNative ? songs.Million() : songs.Standard();
  const std::string path = songs.Scratch("save");
  heapbytes::ResetPeak();
  const long long before = heapbytes::Live();
  if (!SaveOnce(seq, type, path, disk)) return state.SkipWithError("the save failed");
  const long long peak = heapbytes::Peak() - before;
  for (auto _ : state)
    if (!SaveOnce(seq, type, path, disk)) return state.SkipWithError("the save failed");
  std::remove(path.c_str());
  Counters(state, form, peak);
}

void BM_LoadSmf1(benchmark::State& s) { Load(s, &Songs::smf1, false); }
void BM_LoadSmf0(benchmark::State& s) { Load(s, &Songs::smf0, false); }
void BM_LoadNative(benchmark::State& s) { Load(s, &Songs::native, false); }
void BM_LoadNativeMillion(benchmark::State& s) { Load(s, &Songs::millionNative, false); }
void BM_SaveSmf1(benchmark::State& s) { Save(s, &Songs::smf1, CSeqFile::TypeMidi1, false); }
void BM_SaveSmf0(benchmark::State& s) { Save(s, &Songs::smf0, CSeqFile::TypeMidi0, false); }
void BM_SaveNative(benchmark::State& s) { Save(s, &Songs::native, CSeqFile::TypeNative, false); }
void BM_SaveNativeMillion(benchmark::State& s) {
  Save(s, &Songs::millionNative, CSeqFile::TypeNative, false);
}
void BM_LoadSmf1Disk(benchmark::State& s) { Load(s, &Songs::smf1, true); }
void BM_LoadNativeDisk(benchmark::State& s) { Load(s, &Songs::native, true); }
void BM_SaveSmf1Disk(benchmark::State& s) { Save(s, &Songs::smf1, CSeqFile::TypeMidi1, true); }
void BM_SaveNativeDisk(benchmark::State& s) { Save(s, &Songs::native, CSeqFile::TypeNative, true); }

// The floor of the format 1 load and save (smf_floor.h): the load's ratio is BM_LoadSmf1 over
// BM_FloorDecodeSmf1, the save's BM_SaveSmf1 over BM_FloorEncodeSmf1.
void BM_FloorDecodeSmf1(benchmark::State& state) {
  Songs& songs = TheSongs();
  if (!songs.Ok()) return state.SkipWithError("the songs could not be made");
  const Form& form = songs.smf1;
  for (auto _ : state) {
    smffloor::Song song;  // built anew each time, as a load builds its song
    smffloor::Decode(form.bytes.data(), form.bytes.size(), &song);
    benchmark::DoNotOptimize(song.events.data());
  }
  Counters(state, form, 0);
}
void BM_FloorEncodeSmf1(benchmark::State& state) {
  Songs& songs = TheSongs();
  if (!songs.Ok()) return state.SkipWithError("the songs could not be made");
  const Form& form = songs.smf1;
  smffloor::Song song;
  smffloor::Decode(form.bytes.data(), form.bytes.size(), &song);
  std::vector<std::uint8_t> check;
  smffloor::Encode(song, form.bytes.data(), &check);
  if (check.size() > form.bytes.size())
    return state.SkipWithError("the floor's file is larger than the engine's");
  for (auto _ : state) {
    std::vector<std::uint8_t> out;  // grown anew each time, as a save into memory does
    smffloor::Encode(song, form.bytes.data(), &out);
    benchmark::DoNotOptimize(out.data());
  }
  Counters(state, form, 0);
}
BENCHMARK(BM_FloorDecodeSmf1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorEncodeSmf1)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_LoadSmf1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveSmf1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadSmf0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveSmf0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadNative)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveNative)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadNativeMillion)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveNativeMillion)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadSmf1Disk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveSmf1Disk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadNativeDisk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveNativeDisk)->Unit(benchmark::kMillisecond);

}  // namespace
