// Conversions over random tempo maps, against a reference that walks the tempo changes one by
// one in 128-bit arithmetic (no search, no stored clock counts).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "song_fixture.h"

namespace {

using i128 = __int128;

struct Reference {
  std::vector<LONG> times;
  std::vector<DWORD> usecs;  // per quarter note
  int ppq = 120;

  // Clock count (microseconds x PPQ) at tick t >= 0.
  i128 Clock(LONG t) const {
    i128 c = 0;
    for (size_t i = 0; i < times.size(); ++i) {
      LONG end = i + 1 < times.size() ? times[i + 1] : t;
      if (end > t) end = t;
      if (end <= times[i]) break;
      c += i128(end - times[i]) * usecs[i];
    }
    return c;
  }
  // The tick at which the clock count reaches num / den (num, den > 0), rounded as asked.
  LONG TickAt(i128 num, i128 den, int mode) const {
    size_t e = 0;
    while (e + 1 < times.size() && Clock(times[e + 1]) * den <= num) ++e;
    i128 rest = num - Clock(times[e]) * den, div = i128(usecs[e]) * den;
    i128 q = rest / div, r = rest % div;
    if (mode == 0) return LONG(times[e] + q);
    if (mode == 2) return LONG(times[e] + q + (r != 0));
    return LONG(times[e] + q + (2 * r >= div));
  }
};

i128 RoundHalfUp(i128 num, i128 den) {
  i128 q = num / den, r = num % den;
  return q + (2 * r >= den);
}

// num / den (den > 0) rounded as a CTempoMap::ROUNDMODE asks, toward minus infinity when down.
i128 RoundAs(i128 num, i128 den, int mode) {
  i128 q = num / den, r = num % den;
  if (r < 0) q -= 1, r += den;  // floor
  if (mode == 0) return q;
  if (mode == 2) return q + (r != 0);
  return q + (2 * r >= den);
}

class RandomTempoMaps : public SongTest {
 protected:
  // A random map of 1 to 60 changes between 20 and 300 BPM, with its reference.
  Reference Build(std::mt19937& rng) {
    static const int kPPQ[] = {96, 120, 192, 240, 384, 480, 960};
    Reference ref;
    ref.ppq = kPPQ[rng() % 7];
    seq->m_nPPQ = ref.ppq;
    Tempo().SetSmpteFormat(int(rng() % 4));
    Tempo().SetFrameOffset(LONG(rng() % 2000));
    WORD tempo = WORD(2000 + rng() % 28001);
    Tempo().Clear(T(0, tempo));
    ref.times = {0};
    ref.usecs = {TempoToUsecsPerQN(tempo)};
    LONG t = 0;
    for (int i = 0, n = int(rng() % 60); i < n; ++i) {
      t += LONG(1 + rng() % 3000);
      tempo = WORD(2000 + rng() % 28001);
      EXPECT_TRUE(Tempo().Add(T(t, tempo)));
      ref.times.push_back(t);
      ref.usecs.push_back(TempoToUsecsPerQN(tempo));
    }
    return ref;
  }
  // Ticks to test: random ones and each change with its neighbours.
  std::vector<LONG> Ticks(const Reference& ref, std::mt19937& rng) {
    std::vector<LONG> v;
    LONG end = ref.times.back() + 5000;
    for (int i = 0; i < 200; ++i) v.push_back(LONG(rng() % DWORD(end)));
    for (LONG t : ref.times)
      for (LONG d = -2; d <= 2; ++d)
        if (t + d >= 0) v.push_back(t + d);
    return v;
  }
};

}  // namespace

TEST_F(RandomTempoMaps, TicksToFramesAndSamplesMatchTheReference) {
  std::mt19937 rng(20240501);
  for (int round = 0; round < 60; ++round) {
    Reference ref = Build(rng);
    i128 fps100 = Tempo().GetFps100();
    for (LONG t : Ticks(ref, rng)) {
      i128 clock = ref.Clock(t);
      ASSERT_EQ(Tempo().Tick2Frame(t), LONG(Tempo().GetFrameOffset() +
                                            RoundHalfUp(clock * fps100, i128(100000000) * ref.ppq)))
          << round << " " << t;
      for (int mode = 0; mode < 3; ++mode)
        ASSERT_EQ(Tempo().Tick2Frame(t, mode),
                  LONG(Tempo().GetFrameOffset() +
                       RoundAs(clock * fps100, i128(100000000) * ref.ppq, mode)))
            << round << " " << t << " mode " << mode;
      for (LONG rate : {22050, 44100, 48000, 96000})
        ASSERT_EQ(Tempo().Tick2Sample(t, rate),
                  LONG(RoundHalfUp(clock * rate, i128(1000000) * ref.ppq)))
            << round << " " << t;
    }
  }
}

TEST_F(RandomTempoMaps, FramesAndSamplesToTicksMatchTheReference) {
  std::mt19937 rng(77);
  for (int round = 0; round < 60; ++round) {
    Reference ref = Build(rng);
    i128 fps100 = Tempo().GetFps100();
    LONG offset = Tempo().GetFrameOffset();
    std::vector<LONG> frames;
    for (LONG t : Ticks(ref, rng))
      for (LONG d = -1; d <= 1; ++d) frames.push_back(Tempo().Tick2Frame(t) + d);
    for (LONG f : frames) {
      if (f < offset) continue;
      for (int mode = 0; mode < 3; ++mode)
        ASSERT_EQ(Tempo().Frame2Tick(f, mode),
                  ref.TickAt(i128(f - offset) * 100000000 * ref.ppq, fps100, mode))
            << round << " frame " << f << " mode " << mode;
    }
    for (LONG t : Ticks(ref, rng)) {
      for (LONG rate : {44100, 48000}) {
        LONG s0 = Tempo().Tick2Sample(t, rate);
        for (LONG s = s0 - 2; s <= s0 + 2; ++s) {
          if (s < 0) continue;
          ASSERT_EQ(Tempo().Sample2Tick(s, rate), ref.TickAt(i128(s) * 1000000 * ref.ppq, rate, 1))
              << round << " sample " << s << " rate " << rate;
        }
      }
    }
  }
}

TEST_F(RandomTempoMaps, RoundTripsStayWithinTheirRounding) {
  std::mt19937 rng(4242);
  for (int round = 0; round < 60; ++round) {
    Reference ref = Build(rng);
    LONG offset = Tempo().GetFrameOffset();
    // Ticks are shorter than frames here: frame -> tick -> frame comes back exactly, and
    // tick -> frame -> tick comes back within half of the longest frame in ticks, plus one.
    double fps = Tempo().GetFps100() / 100.0;
    DWORD fastest = *std::min_element(ref.usecs.begin(), ref.usecs.end());
    double ticksPerFrame = 1e6 * ref.ppq / fastest / fps;
    LONG slack = LONG(ticksPerFrame / 2) + 1;
    for (LONG t : Ticks(ref, rng)) {
      // Samples are much shorter than ticks: tick -> sample -> tick is exact.
      for (LONG rate : {44100, 48000, 96000})
        ASSERT_EQ(Tempo().Sample2Tick(Tempo().Tick2Sample(t, rate), rate), t) << round << " " << t;
      LONG f = Tempo().Tick2Frame(t);
      LONG back = Tempo().Frame2Tick(f, 1);
      ASSERT_LE(std::abs(back - t), slack) << round << " " << t;
      ASSERT_EQ(Tempo().Tick2Frame(back), f) << round << " " << t;
      LONG down = Tempo().Frame2Tick(f, 0), up = Tempo().Frame2Tick(f, 2);
      ASSERT_TRUE(down <= back && back <= up && up - down <= 1) << round << " " << t;
      ASSERT_GE(f, offset);
      ASSERT_LE(Tempo().Tick2Frame(t), Tempo().Tick2Frame(t + 1));
      ASSERT_EQ(
          Tempo().IndexForTime(t),
          int(std::upper_bound(ref.times.begin(), ref.times.end(), t) - ref.times.begin()) - 1);
    }
  }
}

// A frame rounded up to a tick and back down: a locked marker's trip through a song file.
TEST_F(RandomTempoMaps, FramesRoundedUpToTicksComeBackRoundedDown) {
  std::mt19937 rng(1999);
  for (int round = 0; round < 60; ++round) {
    Reference ref = Build(rng);
    LONG offset = Tempo().GetFrameOffset();
    // Ticks are shorter than frames in these maps: every frame comes back as itself, across
    // tempo changes too.
    std::vector<LONG> frames;
    for (LONG t : Ticks(ref, rng))
      for (LONG d = -2; d <= 2; ++d) frames.push_back(Tempo().Tick2Frame(t) + d);
    for (LONG f = offset - 40; f < offset + 40; ++f) frames.push_back(f);
    for (LONG f : frames) {
      LONG t = Tempo().Frame2Tick(f, CTempoMap::ROUND_UP);
      ASSERT_EQ(Tempo().Tick2Frame(t, CTempoMap::ROUND_DOWN), f)
          << round << " frame " << f << " tick " << t;
    }
  }
}

TEST_F(SongTest, WhereATickSpansFramesAFrameComesBackAsTheLastFrameOfItsTick) {
  // Long ticks: 3.79 BPM at 96 PPQ (a tick of 165 ms), 20 BPM at 24 PPQ (125 ms), against
  // 24 to 30 frames a second; one map changes between them.
  struct Case {
    int ppq;
    std::vector<CTempo> tempos;
  };
  const Case cases[] = {
      {96, {T(0, 379)}}, {24, {T(0, 2000)}}, {24, {T(0, 2000), T(50, 379), T(77, 30000)}}};
  for (const Case& c : cases) {
    seq->m_nPPQ = c.ppq;
    Tempo().Clear(c.tempos[0]);
    for (size_t i = 1; i < c.tempos.size(); ++i) ASSERT_TRUE(Tempo().Add(c.tempos[i]));
    for (int format = 0; format < 4; ++format) {
      Tempo().SetSmpteFormat(format);
      for (LONG f = 60; f < 600; ++f) {
        LONG t = Tempo().Frame2Tick(f, CTempoMap::ROUND_UP);
        LONG back = Tempo().Tick2Frame(t, CTempoMap::ROUND_DOWN);
        // The tick is kept, the frame is the last one of that tick, and from there on it stays.
        ASSERT_GE(back, f) << c.ppq << " " << format << " " << f;
        ASSERT_EQ(Tempo().Frame2Tick(back, CTempoMap::ROUND_UP), t)
            << c.ppq << " " << format << " " << f;
        ASSERT_GT(Tempo().Frame2Tick(back + 1, CTempoMap::ROUND_UP), t)
            << c.ppq << " " << format << " " << f;
      }
    }
  }
}
