// Time map conversions on maps of up to 10,000 changes: each should grow with log n.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "model/seq.h"
#include "timemaps/marker_map.h"
#include "timemaps/meter_map.h"
#include "timemaps/tempo_map.h"

namespace {

// A song whose tempo and meter maps hold n changes each, and a set of query positions.
struct Song {
  // Seeding with n gives the same song for a given size on every run, so results can be compared.
  explicit Song(int n) : seq(CSeq::Create()) {
    std::mt19937 rng(n);
    LONG t = 0;
    for (int i = 1; i < n; ++i) {
      // Steps of 1 to 500 ticks, never 0, so no two tempo changes share a time.
      t += LONG(1 + rng() % 500);
      CTempo tempo;
      tempo.m_lTime = t;
      tempo.m_wTempo = WORD(4000 + rng() % 20000);
      seq->m_pTempoMap->Add(tempo);
      CMeterKey key;
      // Changes fall on measures 4, 7, 10 and so on. At n = 10,000 the last is 29,998, which still
      // fits a SHORT; sizes above 10,923 would overflow it.
      key.m_nMeasure = SHORT(1 + i * 3);
      key.m_nBeats = SHORT(1 + rng() % 7);
      key.m_nBeatUnit = SHORT(1 + rng() % 3);
      seq->m_pMeterMap->Add(key);
    }
    // Queries also reach the stretch after the last change.
    end = t + 1000;
    for (int i = 0; i < 4096; ++i) ticks.push_back(LONG(rng() % DWORD(end)));
    // The inverse conversions are queried at these same positions. The rate must match the one in
    // BM_Sample2Tick.
    for (LONG tick : ticks) {
      frames.push_back(seq->m_pTempoMap->Tick2Frame(tick));
      samples.push_back(seq->m_pTempoMap->Tick2Sample(tick, 44100));
    }
  }
  ~Song() { CSeq::Destroy(seq); }
  CSeq* seq;
  LONG end = 0;
  std::vector<LONG> ticks, frames, samples;
};

// Builds the song before the timed loop, then cycles through its queries.
template <class F>
void Run(benchmark::State& state, F f) {
  Song song(int(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    // The mask relies on there being 4,096 queries, a power of two: pass 4,096 uses query 0 again.
    benchmark::DoNotOptimize(f(song, i & 4095));
    ++i;
  }
  state.SetComplexityN(state.range(0));
}

void BM_Tick2Frame(benchmark::State& s) {
  Run(s, [](Song& g, size_t i) { return g.seq->m_pTempoMap->Tick2Frame(g.ticks[i]); });
}
void BM_Frame2Tick(benchmark::State& s) {
  Run(s, [](Song& g, size_t i) { return g.seq->m_pTempoMap->Frame2Tick(g.frames[i], 1); });
}
void BM_Tick2Sample(benchmark::State& s) {
  Run(s, [](Song& g, size_t i) { return g.seq->m_pTempoMap->Tick2Sample(g.ticks[i], 44100); });
}
void BM_Sample2Tick(benchmark::State& s) {
  Run(s, [](Song& g, size_t i) { return g.seq->m_pTempoMap->Sample2Tick(g.samples[i], 44100); });
}
void BM_TempoIndexForTime(benchmark::State& s) {
  Run(s, [](Song& g, size_t i) { return g.seq->m_pTempoMap->IndexForTime(g.ticks[i]); });
}
void BM_Tick2HMSFStr(benchmark::State& s) {
  char text[CTempoMap::kHMSFStrSize];
  Run(s, [&](Song& g, size_t i) {
    g.seq->m_pTempoMap->Tick2HMSFStr(g.ticks[i], text);
    return text[0];
  });
}
void BM_Tick2MBT(benchmark::State& s) {
  Run(s, [](Song& g, size_t i) {
    int m, b, k;
    // Meter changes are three measures apart, tempo changes at most 500 ticks, so the tick is
    // scaled up to reach further into the meter map.
    g.seq->m_pMeterMap->Tick2MBT(g.ticks[i] * 8, &m, &b, &k);
    // The sum makes the result depend on all three outputs.
    return m + b + k;
  });
}
void BM_MBT2Tick(benchmark::State& s) {
  Run(s, [](Song& g, size_t i) {
    // Measures 1 to 30,000, just past the last change of the largest map.
    return g.seq->m_pMeterMap->MBT2Tick(int(g.ticks[i] % 30000) + 1, 2, 5);
  });
}

}  // namespace

// Runs sizes 10, 100, 1,000 and 10,000 and fits the times to log n.
#define TIMEMAP_BENCH(fn) \
  BENCHMARK(fn)->RangeMultiplier(10)->Range(10, 10000)->Complexity(benchmark::oLogN)
TIMEMAP_BENCH(BM_Tick2Frame);
TIMEMAP_BENCH(BM_Frame2Tick);
TIMEMAP_BENCH(BM_Tick2Sample);
TIMEMAP_BENCH(BM_Sample2Tick);
TIMEMAP_BENCH(BM_TempoIndexForTime);
TIMEMAP_BENCH(BM_Tick2HMSFStr);
TIMEMAP_BENCH(BM_Tick2MBT);
TIMEMAP_BENCH(BM_MBT2Tick);
