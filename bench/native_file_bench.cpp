// Speed of the native song file: saving and loading a song of a million events, in both native
// forms, to and from memory.
#include <benchmark/benchmark.h>

#include "engine/registries.h"
#include "files/seq_file.h"
#include "instr/inst_map.h"
#include "instr/instrument.h"
#include "model/event.h"
#include "model/seq.h"
#include "model/stream.h"
#include "model/track.h"
#include "platform/zavirev/file.h"

namespace {

// Builds one song in memory on first use and measures how fast it can be written and read back.
// The four benchmarks share that song and go through two helpers, which differ only in the file
// type they set on it. Saving writes a fresh memory file on each pass; loading first saves once,
// untimed, then reads those bytes into a new song on each pass.
constexpr int kTracks = 32;
constexpr int kEventsPerTrack = 31250;  // 32 x 31250 = 1,000,000

// A song of a million events: per track one stream of notes with a controller every eighth
// event and a patch change every 500th, a sixteenth note apart.
class BigSong {
 public:
  BigSong() {
    g_pTheDefaultInstrument = CInstrument::Create("<default>");
    CTheInstrMap::OnSeqOpen();
    m_seq = CSeq::Create();
    for (int t = 1; t <= kTracks; ++t) {
      CTrack* track = CTrack::Create(m_seq, t);
      track->SetName("Track");
      CStream* s =
          CStream::Create(track, kEventsPerTrack, CStream::AutoShrink, CStream::TrackStream);
      for (int i = 0; i < kEventsPerTrack; ++i) {
        CEvent e(CEvent::Note);
        // Tested before the eighths because the two overlap: event 1000 divides by both 500 and 8
        // and must become a patch change, while 500 divides only by the first.
        if (i % 500 == 0)
          e = CEvent(CEvent::Patch, i % 1000 == 0 ? 3 : -1, i % 100);
        else if (i % 8 == 0)
          e = CEvent(CEvent::Control, 7, i % 128);
        else
          e.SetKey(36 + i % 48);
        // Channel and time come after the branches, since assigning a new CEvent replaces the
        // whole record. Tracks 1 to 32 give channels 1 to 15, then 0, twice over.
        e.SetChan(t % 16);
        e.SetTime(i * 30L);
        s->InsertAt(s->GetCount(), e, 1);
      }
    }
  }
  ~BigSong() {
    CSeq::Destroy(m_seq);
    CTheInstrMap::OnSeqClose();
    CInstrument::Destroy(g_pTheDefaultInstrument);
    g_pTheDefaultInstrument = nullptr;
  }
  CSeq* Seq() const { return m_seq; }

 private:
  CSeq* m_seq = nullptr;
};

// Both helpers call this ahead of their timed loops, so building the song never counts.
BigSong& Song() {
  static BigSong song;
  return song;
}

void Save(benchmark::State& state, int fileType) {
  CSeq* seq = Song().Seq();
  // Set on every call, because the shared song still carries the type of the benchmark that ran
  // before.
  seq->m_nFileType = fileType;
  for (auto _ : state) {
    CMemFile f;
    if (CSeqFile::Save(*seq, f) != CSeqFile::FileOk) state.SkipWithError("save failed");
    benchmark::DoNotOptimize(f.GetSize());
  }
  state.SetItemsProcessed(state.iterations() * kTracks * kEventsPerTrack);
}

void Load(benchmark::State& state, int fileType) {
  CSeq* seq = Song().Seq();
  seq->m_nFileType = fileType;
  CMemFile saved;
  if (CSeqFile::Save(*seq, saved) != CSeqFile::FileOk) {
    state.SkipWithError("save failed");
    return;
  }
  for (auto _ : state) {
    CMemFile f(saved.GetData(), saved.GetSize());
    CSeq* loaded = CSeq::Create();
    if (CSeqFile::Load(*loaded, f, nullptr) != CSeqFile::FileOk) state.SkipWithError("load failed");
    // Creating the song counts towards the load time; tearing it down does not.
    state.PauseTiming();
    CSeq::Destroy(loaded);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kTracks * kEventsPerTrack);
}

void BM_SaveCurrent(benchmark::State& state) { Save(state, CSeqFile::TypeNative); }
void BM_LoadCurrent(benchmark::State& state) { Load(state, CSeqFile::TypeNative); }
void BM_SavePrevious(benchmark::State& state) { Save(state, CSeqFile::TypeNativePrevious); }
void BM_LoadPrevious(benchmark::State& state) { Load(state, CSeqFile::TypeNativePrevious); }

BENCHMARK(BM_SaveCurrent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadCurrent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SavePrevious)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadPrevious)->Unit(benchmark::kMillisecond);

}  // namespace
