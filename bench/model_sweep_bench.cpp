// How the data model's searches, conversions and edits grow with size: each benchmark runs over
// a sweep of sizes and fits its growth (Google Benchmark's BigO line after each sweep: lgN for
// a logarithmic one). Also the whole-song operations on the benchmark song of big_song.h: a
// full merged walk, a merged search, CSeq::CreateClone.
//
// Stream searches are asked for times that are in the stream (exact hits, with a run of equal
// times at every hit), for times between events, and for the time of the event the halving
// probes first. Insertion in time order into a
// stream of n events is the search plus the block move of the records after the place (a
// memmove, linear in n but a small constant per record). Tempo, meter and marker conversions run
// on maps of up to 100,000 entries (the meter map up to 30,000: measures are 16-bit).
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_engine.h"
#include "big_song.h"
#include "model/event.h"
#include "model/multi_stream.h"
#include "model/seq.h"
#include "model/stream.h"
#include "model/track.h"
#include "timemaps/marker_map.h"
#include "timemaps/meter_map.h"
#include "timemaps/tempo_map.h"

namespace {

constexpr int kQueries = 4096;

// A stream of n events in time order, two at every time (times 0, 10, 20, ...), and query times.
struct StreamSong {
  explicit StreamSong(int n) {
    seq = CSeq::Create();
    track = CTrack::Create(seq, 1);
    stream = CStream::Create(track, n, CStream::AutoShrink, CStream::TrackStream);
    CEvent e(CEvent::Note);
    for (int i = 0; i < n; ++i) {
      e.SetTime((i / 2) * 10L);
      stream->InsertAt(i, e);
    }
    bigsong::Rng r(static_cast<uint32_t>(n));
    const long last = ((n - 1) / 2) * 10L;
    for (int i = 0; i < kQueries; ++i) {
      const long t = r.Below(static_cast<int>(last / 10) + 1) * 10L;
      hits.push_back(t);
      between.push_back(t + 5);
    }
  }
  ~StreamSong() { CSeq::Destroy(seq); }
  CSeq* seq;
  CTrack* track;
  CStream* stream;
  std::vector<long> hits, between;
};

template <class F>
void SweepStream(benchmark::State& state, F f) {
  StreamSong song(static_cast<int>(state.range(0)));
  if (song.stream->GetCount() != state.range(0))
    return state.SkipWithError("the stream could not be filled");
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f(song, i & (kQueries - 1)));
    ++i;
  }
  state.SetComplexityN(state.range(0));
}

void BM_StreamIndexForTimeGE_Hit(benchmark::State& s) {
  SweepStream(s, [](StreamSong& g, std::size_t i) { return g.stream->IndexForTimeGE(g.hits[i]); });
}
void BM_StreamIndexForTimeGE_Between(benchmark::State& s) {
  SweepStream(s,
              [](StreamSong& g, std::size_t i) { return g.stream->IndexForTimeGE(g.between[i]); });
}
// The time of the event the halving looks at first (the middle one): the search meets an event
// exactly at the time sought on its first probe.
void BM_StreamIndexForTimeGE_FirstProbe(benchmark::State& s) {
  SweepStream(s, [](StreamSong& g, std::size_t) {
    const CStream& st = *g.stream;
    return st.IndexForTimeGE(st.GetAt((st.GetCount() - 1) / 2).GetTime());
  });
}
void BM_StreamIndexForTimeGT_Hit(benchmark::State& s) {
  SweepStream(s, [](StreamSong& g, std::size_t i) { return g.stream->IndexForTimeGT(g.hits[i]); });
}
// One insertion in time order (search and block move) and the removal that takes it back, so
// that the stream keeps its size: the figure is the pair.
void BM_StreamInsertRemoveInOrder(benchmark::State& s) {
  SweepStream(s, [](StreamSong& g, std::size_t i) {
    CEvent e(CEvent::Control, 7, 100);
    e.SetTime(g.between[i]);
    const int ix = g.stream->IndexForTimeGT(e.GetTime());
    g.stream->InsertAt(ix, e);
    g.stream->RemoveAt(ix);
    return ix;
  });
}

#define STREAM_SWEEP(fn) \
  BENCHMARK(fn)->RangeMultiplier(4)->Range(256, 16384)->Arg(32000)->Complexity(benchmark::oLogN)
STREAM_SWEEP(BM_StreamIndexForTimeGE_Hit);
STREAM_SWEEP(BM_StreamIndexForTimeGE_Between);
STREAM_SWEEP(BM_StreamIndexForTimeGE_FirstProbe);
STREAM_SWEEP(BM_StreamIndexForTimeGT_Hit);
BENCHMARK(BM_StreamInsertRemoveInOrder)
    ->RangeMultiplier(4)
    ->Range(256, 16384)
    ->Arg(32000)
    ->Complexity();

// Merging a take of m events (times between the stream's) into a stream of 16,000, and sorting
// a stream of n shuffled events: per event.
void BM_StreamMergeFrom(benchmark::State& state) {
  StreamSong song(16000);
  const int m = static_cast<int>(state.range(0));
  CStream* take = CStream::Create(song.track, m, CStream::AutoShrink, CStream::TrackStream);
  for (int i = 0; i < m; ++i) {
    CEvent e(CEvent::Note);
    e.SetTime(i * (80000L / m) + 5);
    take->InsertAt(i, e);
  }
  for (auto _ : state) {
    state.PauseTiming();
    CStream* s = song.stream->CreateClone(song.track, CStream::WithEvents, CStream::WithProps);
    state.ResumeTiming();
    if (!s->MergeFrom(*take, m, 0)) state.SkipWithError("the merge failed");
    state.PauseTiming();
    CStream::Destroy(s);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * m);
  state.SetComplexityN(m);
}
BENCHMARK(BM_StreamMergeFrom)->RangeMultiplier(4)->Range(64, 16384)->Complexity();

void BM_StreamTemporalSort(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  StreamSong song(1);
  CStream* shuffled = CStream::Create(song.track, n, CStream::AutoShrink, CStream::TrackStream);
  bigsong::Rng r(3);
  for (int i = 0; i < n; ++i) {
    CEvent e(CEvent::Note);
    e.SetTime(r.Below(1 << 22));
    shuffled->InsertAt(i, e);
  }
  for (auto _ : state) {
    state.PauseTiming();
    CStream* s = shuffled->CreateClone(song.track, CStream::WithEvents, CStream::WithProps);
    state.ResumeTiming();
    s->TemporalSort();
    state.PauseTiming();
    CStream::Destroy(s);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetComplexityN(n);
}
BENCHMARK(BM_StreamTemporalSort)
    ->RangeMultiplier(4)
    ->Range(256, 16384)
    ->Arg(32000)
    ->Complexity(benchmark::oNLogN);

// Time maps of n entries: tempo changes at random distances, a meter change every few
// measures, markers; queries at random positions over the whole map.
struct MapSong {
  explicit MapSong(int n) : seq(CSeq::Create()) {
    seq->SetPPQ(480);
    bigsong::Rng r(static_cast<uint32_t>(n) + 11);
    LONG t = 0;
    for (int i = 1; i < n; ++i) {
      t += LONG(1 + r.Below(200));
      CTempo e;
      e.m_lTime = t;
      e.m_wTempo = WORD(4000 + r.Below(20000));
      seq->GetTempoMap()->Add(e);
    }
    seq->GetTempoMap()->Recalc(0);
    const int meters = n < 30000 ? n : 30000;
    for (int i = 1; i < meters; ++i) {
      CMeterKey k;
      k.m_nMeasure = SHORT(1 + i);
      k.m_nBeats = SHORT(2 + r.Below(6));
      k.m_nBeatUnit = SHORT(1 + r.Below(3));
      seq->GetMeterMap()->Add(k);
    }
    seq->GetMeterMap()->Recalc(0);
    for (int i = 0; i < n; ++i) seq->GetMarkerMap()->Add(CMarker(LONG(i) * 50, 0, "m"));
    end = t + 1000;
    lastMeasure = meters;
    for (int i = 0; i < kQueries; ++i) {
      ticks.push_back(LONG(r.Next() % DWORD(end)));
      frames.push_back(seq->GetTempoMap()->Tick2Frame(ticks.back()));
      samples.push_back(seq->GetTempoMap()->Tick2Sample(ticks.back(), 44100));
      measures.push_back(1 + r.Below(lastMeasure));
      meterTicks.push_back(seq->GetMeterMap()->MBT2Tick(measures.back(), 1, 0));
    }
  }
  ~MapSong() { CSeq::Destroy(seq); }
  CSeq* seq;
  LONG end = 0;
  int lastMeasure = 1;
  std::vector<LONG> ticks, frames, samples, meterTicks;
  std::vector<int> measures;
};

template <class F>
void SweepMap(benchmark::State& state, F f) {
  MapSong song(static_cast<int>(state.range(0)));
  if (song.seq->GetTempoMap()->GetCount() != state.range(0))
    return state.SkipWithError("the map could not be filled");
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f(song, i & (kQueries - 1)));
    ++i;
  }
  state.SetComplexityN(state.range(0));
}

void BM_TempoTick2Frame(benchmark::State& s) {
  SweepMap(s,
           [](MapSong& g, std::size_t i) { return g.seq->GetTempoMap()->Tick2Frame(g.ticks[i]); });
}
void BM_TempoFrame2Tick(benchmark::State& s) {
  SweepMap(s, [](MapSong& g, std::size_t i) {
    return g.seq->GetTempoMap()->Frame2Tick(g.frames[i], 1);
  });
}
void BM_TempoTick2Sample(benchmark::State& s) {
  SweepMap(s, [](MapSong& g, std::size_t i) {
    return g.seq->GetTempoMap()->Tick2Sample(g.ticks[i], 44100);
  });
}
void BM_TempoSample2Tick(benchmark::State& s) {
  SweepMap(s, [](MapSong& g, std::size_t i) {
    return g.seq->GetTempoMap()->Sample2Tick(g.samples[i], 44100);
  });
}
void BM_MeterTick2MBT(benchmark::State& s) {
  SweepMap(s, [](MapSong& g, std::size_t i) {
    int m, b, k;
    g.seq->GetMeterMap()->Tick2MBT(g.meterTicks[i] + 7, &m, &b, &k);
    return m + b + k;
  });
}
void BM_MeterMBT2Tick(benchmark::State& s) {
  SweepMap(s, [](MapSong& g, std::size_t i) {
    return g.seq->GetMeterMap()->MBT2Tick(g.measures[i], 2, 5);
  });
}
void BM_MarkerIndexForTime(benchmark::State& s) {
  SweepMap(s, [](MapSong& g, std::size_t i) {
    return g.seq->GetMarkerMap()->IndexForTime(g.ticks[i] * 4);
  });
}

#define MAP_SWEEP(fn) \
  BENCHMARK(fn)->RangeMultiplier(10)->Range(10, 100000)->Complexity(benchmark::oLogN)
MAP_SWEEP(BM_TempoTick2Frame);
MAP_SWEEP(BM_TempoFrame2Tick);
MAP_SWEEP(BM_TempoTick2Sample);
MAP_SWEEP(BM_TempoSample2Tick);
MAP_SWEEP(BM_MeterTick2MBT);
MAP_SWEEP(BM_MeterMBT2Tick);
MAP_SWEEP(BM_MarkerIndexForTime);

// The benchmark song (half a million records in 16 streams).
struct Big {
  Big() : seq(bigsong::Build(bigsong::Standard())) {}
  ~Big() { CSeq::Destroy(seq); }
  benchenv::Engine engine;
  CSeq* seq;
};
Big& TheBig() {
  static Big big;
  return big;
}

void BM_SongMultiStreamWalk(benchmark::State& state) {
  CSeq* seq = TheBig().seq;
  if (!seq) return state.SkipWithError("no song");
  CMultiStream view(seq->GetTracks());
  long n = 0;
  for (auto _ : state) {
    view.Rebuild(0);
    n = 0;
    CStream* s = nullptr;
    int ix = 0;
    for (int i = 0; i < view.GetCount(); ++i) {
      view.GetAt(i, &s, &ix);
      n += ix;
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * bigsong::RecordCount(*seq));
}
BENCHMARK(BM_SongMultiStreamWalk)->Unit(benchmark::kMillisecond);

void BM_SongMultiStreamIndexForTimeGE(benchmark::State& state) {
  CSeq* seq = TheBig().seq;
  if (!seq) return state.SkipWithError("no song");
  CMultiStream view(seq->GetTracks());
  view.Rebuild(0);
  const long end = seq->GetLastEventStartTime();
  bigsong::Rng r(5);
  std::vector<long> t;
  for (int i = 0; i < kQueries; ++i)
    t.push_back(static_cast<long>(r.Next() % static_cast<uint32_t>(end)));
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(view.IndexForTimeGE(t[i++ & (kQueries - 1)]));
}
BENCHMARK(BM_SongMultiStreamIndexForTimeGE);

void BM_SongCreateClone(benchmark::State& state) {
  CSeq* seq = TheBig().seq;
  if (!seq) return state.SkipWithError("no song");
  for (auto _ : state) {
    CSeq* c = seq->CreateClone();
    if (!c) return state.SkipWithError("the clone failed");
    state.PauseTiming();
    CSeq::Destroy(c);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * bigsong::RecordCount(*seq));
}
BENCHMARK(BM_SongCreateClone)->Unit(benchmark::kMillisecond);

}  // namespace
