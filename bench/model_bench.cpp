// Speed of the song data model: stream insertion, merging, sorting, and a walk over a song of a
// million events through the merged view.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "model/event.h"
#include "model/multi_stream.h"
#include "model/seq.h"
#include "model/stream.h"
#include "model/track.h"

namespace {

CEvent Note(long t) {
  CEvent e(CEvent::Note);
  e.SetTime(t);
  return e;
}

// A song with one track whose streams the benchmarks make and destroy.
struct Song {
  Song() {
    seq = CSeq::Create();
    track = CTrack::Create(seq, 1);
  }
  ~Song() { CSeq::Destroy(seq); }
  CStream* NewStream() {
    return CStream::Create(track, 1, CStream::AutoShrink, CStream::TrackStream);
  }
  CSeq* seq;
  CTrack* track;
};

// Appending n events one by one at the end (the storage grows in steps of 256).
void BM_InsertAtEnd(benchmark::State& state) {
  Song song;
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    CStream* s = song.NewStream();
    for (int i = 0; i < n; ++i) s->InsertAt(s->GetCount(), Note(i));
    benchmark::DoNotOptimize(s->GetCount());
    CStream::Destroy(s);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_InsertAtEnd)->Arg(1000)->Arg(32000);

// Inserting n events of random times each at its place in time order, as an editor does.
void BM_InsertInOrder(benchmark::State& state) {
  Song song;
  const int n = static_cast<int>(state.range(0));
  std::mt19937 rng(1);
  std::vector<long> times(static_cast<std::size_t>(n));
  for (long& t : times) t = static_cast<long>(rng() % 1000000);
  for (auto _ : state) {
    CStream* s = song.NewStream();
    for (long t : times) s->InsertAt(s->IndexForTimeGT(t), Note(t));
    benchmark::DoNotOptimize(s->GetCount());
    CStream::Destroy(s);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_InsertInOrder)->Arg(1000)->Arg(32000);

// Merging a take of m events into a stream of 30,000.
void BM_MergeFrom(benchmark::State& state) {
  Song song;
  const int m = static_cast<int>(state.range(0));
  CStream* base = song.NewStream();
  for (int i = 0; i < 30000; ++i) base->InsertAt(i, Note(i * 10L));
  CStream* take = song.NewStream();
  for (int i = 0; i < m; ++i) take->InsertAt(i, Note(i * 300L + 5));
  for (auto _ : state) {
    state.PauseTiming();
    CStream* s = base->CreateClone(song.track, CStream::WithEvents, CStream::WithProps);
    state.ResumeTiming();
    s->MergeFrom(*take, m, 0);
    benchmark::DoNotOptimize(s->GetCount());
    state.PauseTiming();
    CStream::Destroy(s);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * m);
}
BENCHMARK(BM_MergeFrom)->Arg(100)->Arg(1000);

// Sorting a full stream of shuffled times.
void BM_TemporalSort(benchmark::State& state) {
  Song song;
  const int n = static_cast<int>(state.range(0));
  std::mt19937 rng(2);
  CStream* shuffled = song.NewStream();
  for (int i = 0; i < n; ++i) shuffled->InsertAt(i, Note(static_cast<long>(rng() % 5000000)));
  for (auto _ : state) {
    state.PauseTiming();
    CStream* s = shuffled->CreateClone(song.track, CStream::WithEvents, CStream::WithProps);
    state.ResumeTiming();
    s->TemporalSort();
    benchmark::DoNotOptimize(s->GetAt(0).GetTime());
    state.PauseTiming();
    CStream::Destroy(s);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_TemporalSort)->Arg(1000)->Arg(32000);

// A song of a million events: 32 tracks, one stream of 31,250 events each, times interleaved.
struct BigSong {
  BigSong() {
    seq = CSeq::Create();
    for (int t = 0; t < 32; ++t) {
      CTrack* track = CTrack::Create(seq, t + 1);
      CStream* s = CStream::Create(track, 31250, CStream::AutoShrink, CStream::TrackStream);
      for (int i = 0; i < 31250; ++i) s->Append(Note(i * 16L + t % 7));
    }
  }
  ~BigSong() { CSeq::Destroy(seq); }
  CSeq* seq;
};

BigSong& TheBigSong() {
  static BigSong song;
  return song;
}

void BM_MultiStreamWalkForward(benchmark::State& state) {
  BigSong& song = TheBigSong();
  CMultiStream view(song.seq->m_tracks);
  for (auto _ : state) {
    view.Rebuild(0);
    long sum = 0;
    CStream* s = nullptr;
    int ix = 0;
    for (int i = 0; i < view.GetCount(); ++i) {
      view.GetAt(i, &s, &ix);
      sum += ix;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_MultiStreamWalkForward)->Unit(benchmark::kMillisecond);

void BM_MultiStreamWalkBackward(benchmark::State& state) {
  BigSong& song = TheBigSong();
  CMultiStream view(song.seq->m_tracks);
  for (auto _ : state) {
    view.Rebuild(0);
    view.Seek(CMultiStream::SeekFromEnd, 0);
    long sum = 0;
    while (view.GetPos() > 0) sum += view.Seek(CMultiStream::SeekRelative, -1);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_MultiStreamWalkBackward)->Unit(benchmark::kMillisecond);

void BM_MultiStreamIndexForEvent(benchmark::State& state) {
  BigSong& song = TheBigSong();
  CMultiStream view(song.seq->m_tracks);
  view.Rebuild(0);
  CTrack* t = song.seq->m_tracks.GetAt(17);
  CStream* s = t->GetStream(0);
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(view.IndexForEvent(s, i));
    i = (i + 7919) % s->GetCount();
  }
}
BENCHMARK(BM_MultiStreamIndexForEvent);

}  // namespace
