/*
 * Checks the meter map, which converts between ticks and measure, beat and tick. An entry names
 * the measure in which its meter starts, and its tick follows from the entries before it, so a new
 * PPQ moves later entries in ticks but not in measures. Entries compares measures and meters
 * alone, while Consistent works the ticks out again from the PPQ. Further tests cover extreme beat
 * units and tick counts, the text parser, and copying, cutting and pasting by measure with a
 * second song as the clipboard.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "song_fixture.h"
#include "support/fault_inject.h"

namespace {

std::vector<int> MBT(const CMeterMap& map, LONG t) {
  // Starting from -1 makes an output that Tick2MBT fails to write show up in the comparison.
  int m = -1, b = -1, k = -1;
  map.Tick2MBT(t, &m, &b, &k);
  return {m, b, k};
}

std::vector<std::vector<int>> Entries(const CMeterMap& map) {
  std::vector<std::vector<int>> v;
  for (int i = 0; i < map.GetCount(); ++i) {
    const CMeterKey& e = map.GetAt(i);
    // Ticks and key are left out, so maps of songs with different PPQ can be compared.
    v.push_back({e.m_nMeasure, e.m_nBeats, e.m_nBeatUnit});
  }
  return v;
}

// Entry 0 is measure 1 at tick 0, measures increase, and every entry starts whole measures of
// the previous entry after it, with the tick counts its meter gives at the song's PPQ.
::testing::AssertionResult Consistent(const CMeterMap& map, int ppq) {
  if (map.GetCount() < 1) return ::testing::AssertionFailure() << "empty";
  for (int i = 0; i < map.GetCount(); ++i) {
    const CMeterKey& e = map.GetAt(i);
    // The beat unit is an exponent of two: at PPQ 120 a 2 means quarters of 480 / 4 = 120 ticks
    // and a 3 means eighths of 60. The counts are expected uncut, so this check does not suit
    // meters whose ticks go beyond 16 bits.
    int tpb = 4 * ppq / (1 << e.m_nBeatUnit);
    if (e.m_nTicksPerBeat != tpb || e.m_nTicksPerMeasure != e.m_nBeats * tpb)
      return ::testing::AssertionFailure() << "ticks of entry " << i;
    if (i == 0) {
      if (e.m_nMeasure != 1 || e.m_lTime != 0) return ::testing::AssertionFailure() << "entry 0";
      continue;
    }
    const CMeterKey& p = map.GetAt(i - 1);
    if (e.m_nMeasure <= p.m_nMeasure) return ::testing::AssertionFailure() << "order at " << i;
    // An entry can only fall on a bar line: measure 5 after four measures of 4/4 is at 4 x 480 =
    // 1920.
    if (e.m_lTime != p.m_lTime + (e.m_nMeasure - p.m_nMeasure) * p.m_nTicksPerMeasure)
      return ::testing::AssertionFailure() << "time of entry " << i;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

class MeterMapTest : public SongTest {};

TEST_F(MeterMapTest, NewMapFigures) {
  CMeterMap& map = Meter();
  ASSERT_EQ(map.GetCount(), 1);
  EXPECT_EQ(Entries(map), (std::vector<std::vector<int>>{{1, 4, 2}}));
  EXPECT_EQ(map.GetAt(0).m_nTicksPerBeat, 120);
  EXPECT_EQ(map.GetAt(0).m_nTicksPerMeasure, 480);
  // Measure 2 starts at 480, which leaves 20 ticks in beat 1. The way back adds two measures, one
  // beat and 10 ticks: 960 + 120 + 10 = 1090.
  EXPECT_EQ(MBT(map, 500), (std::vector<int>{2, 1, 20}));
  EXPECT_EQ(map.MBT2Tick(3, 2, 10), 1090);
  char text[CMeterMap::kMBTStrSize];
  // The flag pads the beat to two digits; the tick has three digits with either value.
  map.Tick2MBTStr(500, text, 1);
  EXPECT_STREQ(text, "2:01:020");
  map.Tick2MBTStr(500, text, 0);
  EXPECT_STREQ(text, "2:1:020");
  map.Tick2MBTStr(480 * 9999 + 7, text, 1);
  EXPECT_STREQ(text, "10000:01:007");
  // Four bytes hold three characters and the terminator, so the text is cut short instead of
  // running over.
  char tiny[4];
  map.Tick2MBTStr(500, tiny, 1, sizeof tiny);
  EXPECT_STREQ(tiny, "2:0");
}

TEST_F(MeterMapTest, AddedMeterStartsOnAWholeMeasure) {
  ASSERT_TRUE(Meter().Add(MK(5, 3, 2)));
  ASSERT_EQ(Meter().GetCount(), 2);
  EXPECT_EQ(Meter().GetAt(1).m_lTime, 1920);
  EXPECT_EQ(Meter().GetAt(1).m_nTicksPerMeasure, 360);
  EXPECT_EQ(MBT(Meter(), 2280), (std::vector<int>{6, 1, 0}));
  EXPECT_EQ(Meter().Tick2Meas(2280), 6);
  EXPECT_EQ(Meter().GetTicksPerMeasure(1919), 480);
  EXPECT_EQ(Meter().GetTicksPerMeasure(1920), 360);
  // 6/8 has 6 x 60 = 360 ticks a measure, so measure 5 moves from 1920 to 1440.
  ASSERT_TRUE(Meter().Add(MK(1, 6, 3, -2)));  // measure 1 replaces entry 0
  ASSERT_EQ(Meter().GetCount(), 2);
  EXPECT_EQ(Meter().GetAt(0).m_nKey, -2);
  EXPECT_EQ(Meter().GetTicksPerBeat(0), 60);
  EXPECT_EQ(Meter().GetAt(1).m_lTime, 4 * 360);  // the later entry follows the new meter
  EXPECT_TRUE(Consistent(Meter(), 120));
  // A measure before the first (a damaged file) also replaces entry 0: the map stays ordered.
  for (int measure : {0, -5}) {
    ASSERT_TRUE(Meter().Add(MK(measure, 3, 2)));
    ASSERT_EQ(Meter().GetCount(), 2);
    EXPECT_EQ(Meter().GetAt(0).m_nMeasure, 1);
    EXPECT_EQ(Meter().GetAt(0).m_lTime, 0);
    EXPECT_EQ(Meter().GetAt(0).m_nBeats, 3);
    EXPECT_TRUE(Consistent(Meter(), 120));
  }
}

TEST_F(MeterMapTest, ResolutionChangeKeepsMeasures) {
  ASSERT_TRUE(Meter().Add(MK(3, 6, 3)));  // 6/8 from measure 3
  EXPECT_EQ(Meter().GetAt(1).m_nTicksPerBeat, 60);
  EXPECT_EQ(Meter().GetAt(1).m_lTime, 960);
  seq->m_nPPQ = 240;
  // The ticks are stored in the entries, so a new PPQ takes effect through Recalc. Two 4/4
  // measures now take 960 ticks each, which puts measure 3 at 1920.
  Meter().Recalc(0);
  EXPECT_EQ(Meter().GetAt(1).m_nMeasure, 3);
  EXPECT_EQ(Meter().GetAt(1).m_nTicksPerBeat, 120);
  EXPECT_EQ(Meter().GetAt(1).m_lTime, 1920);
  EXPECT_TRUE(Consistent(Meter(), 240));
}

TEST_F(MeterMapTest, StepsAcrossMeterChanges) {
  // 4/4 (480 a measure) to measure 3 at 960, 3/4 (360) to measure 5 at 1680, then 6/8 (360).
  ASSERT_TRUE(Meter().Add(MK(3, 3, 2)));
  ASSERT_TRUE(Meter().Add(MK(5, 6, 3)));
  ASSERT_EQ(Meter().GetAt(2).m_lTime, 1680);
  struct Case {
    LONG t, nextMeas, prevMeas, nextBeat, prevBeat;
  } cases[] = {
      {0, 480, 0, 120, 0},
      {480, 960, 0, 600, 360},  // start of measure 2: previous beat is beat 4 of measure 1
      {500, 960, 480, 600, 480},
      {950, 960, 480, 960, 840},  // the beat after beat 4 runs on into measure 3
      {960, 1320, 480, 1080, 840},
      {1000, 1320, 960, 1080, 960},
      {1080, 1320, 960, 1200, 960},
      {1300, 1320, 960, 1320, 1200},
      {1680, 2040, 1320, 1740, 1560},  // previous beat: beat 3 of the 3/4 measure 4
      {1700, 2040, 1680, 1740, 1680},
  };
  // From inside a measure or beat, stepping back goes to its own start; from exactly on a start it
  // goes to the one before. At tick 0 it stays at 0.
  for (const Case& c : cases) {
    EXPECT_EQ(Meter().TickNextMeas(c.t), c.nextMeas) << c.t;
    EXPECT_EQ(Meter().TickPrevMeas(c.t), c.prevMeas) << c.t;
    EXPECT_EQ(Meter().TickNextBeat(c.t), c.nextBeat) << c.t;
    EXPECT_EQ(Meter().TickPrevBeat(c.t), c.prevBeat) << c.t;
  }
  EXPECT_EQ(Meter().TickPrevMeas(1200), 960);  // from the middle of measure 3
}

TEST_F(MeterMapTest, RoundTripOverRandomMaps) {
  std::mt19937 rng(1234);
  // 4 x PPQ divides evenly by 16 for each of these (24 gives 6 ticks), so no beat loses a
  // fraction.
  const int ppqs[] = {24, 96, 120, 192, 480, 960};
  for (int round = 0; round < 40; ++round) {
    int ppq = ppqs[round % 6];
    seq->m_nPPQ = ppq;
    // Up to 8 beats from halves to sixteenths: every measure fits the 16-bit tick counts.
    Meter().Clear(MK(1, 1 + int(rng() % 8), 1 + int(rng() % 4)));
    int measure = 1;
    for (int i = 0, n = int(rng() % 30); i < n; ++i) {
      // The step is at least 1, so an Add here makes a new entry and does not overwrite one.
      measure += 1 + int(rng() % 20);
      ASSERT_TRUE(Meter().Add(MK(measure, 1 + int(rng() % 8), 1 + int(rng() % 4))));
    }
    ASSERT_TRUE(Consistent(Meter(), ppq)) << round;
    // Five measures past the last change, so random ticks also fall in the open stretch behind the
    // last entry.
    LONG end = Meter().MBT2Tick(measure + 5, 1, 0);
    for (int j = 0; j < 300; ++j) {
      LONG t = LONG(rng() % DWORD(end));
      int m, b, k;
      Meter().Tick2MBT(t, &m, &b, &k);
      ASSERT_EQ(Meter().MBT2Tick(m, b, k), t) << round << " " << t;
      ASSERT_EQ(Meter().Tick2Meas(t), m);
      const CMeterKey& e = Meter().GetAt(Meter().IndexForTime(t));
      ASSERT_TRUE(b >= 1 && b <= e.m_nBeats && k >= 0 && k < e.m_nTicksPerBeat) << t;
      // Entries start on bar lines, so searching by measure and by tick must settle on the same
      // one.
      ASSERT_EQ(Meter().IndexForMeasure(m), Meter().IndexForTime(t));
      // The neighbouring beats start on a beat, before and after t (t itself when inside a beat).
      LONG prev = Meter().TickPrevBeat(t), next = Meter().TickNextBeat(t);
      // On a beat after tick 0 the step goes to an earlier one. Inside a beat it goes to that
      // beat's start, t - k; tick 0 takes this branch too and stays at 0.
      ASSERT_TRUE(k == 0 && t > 0 ? prev < t : prev == t - k) << t;
      // This also holds for the last beat of a measure, because its end is the start of the next
      // measure.
      ASSERT_EQ(next, t - k + e.m_nTicksPerBeat) << t;
      ASSERT_EQ(MBT(Meter(), prev)[2], 0);
    }
  }
}

TEST_F(MeterMapTest, RemoveAtAndClear) {
  Meter().RemoveAt(0);  // the only entry stays
  EXPECT_EQ(Meter().GetCount(), 1);
  ASSERT_TRUE(Meter().Add(MK(4, 3, 2, 1)));
  ASSERT_TRUE(Meter().Add(MK(9, 5, 3)));
  // Indexes outside the map, on either side, are ignored.
  Meter().RemoveAt(-1);
  Meter().RemoveAt(3);
  EXPECT_EQ(Meter().GetCount(), 3);
  Meter().RemoveAt(0);  // the 3/4 of measure 4 becomes measure 1 at tick 0
  EXPECT_EQ(Entries(Meter()), (std::vector<std::vector<int>>{{1, 3, 2}, {9, 5, 3}}));
  // Only the new first entry is renumbered. Measure 9 keeps its number and now follows eight
  // measures of 360 ticks.
  EXPECT_EQ(Meter().GetAt(1).m_lTime, 8 * 360);
  EXPECT_TRUE(Consistent(Meter(), 120));
  // The measure passed to Clear is not kept: 7 becomes 1, since the map has to begin there.
  ASSERT_TRUE(Meter().Clear(MK(7, 2, 1)));
  EXPECT_EQ(Entries(Meter()), (std::vector<std::vector<int>>{{1, 2, 1}}));
  EXPECT_EQ(Meter().GetAt(0).m_nTicksPerMeasure, 480);
}

TEST_F(MeterMapTest, SetAtRecalculatesFromTheEntry) {
  ASSERT_TRUE(Meter().Add(MK(3, 3, 2)));
  ASSERT_TRUE(Meter().Add(MK(5, 4, 2)));
  Meter().SetAt(1, MK(3, 2, 2), 1);
  // Measure 3 stays at 960, but its measures shrink from 360 to 240 ticks, so measure 5 moves from
  // 1680 to 1440.
  EXPECT_EQ(Meter().GetAt(2).m_lTime, 960 + 2 * 240);
  Meter().SetAt(5, MK(3, 2, 2), 1);  // outside the map: ignored
  EXPECT_TRUE(Consistent(Meter(), 120));
}

TEST_F(MeterMapTest, FailuresLeaveTheMapAsItWas) {
  ASSERT_TRUE(Meter().Add(MK(5, 3, 2)));
  // Measure 3 has no entry yet, so the map has to grow, and it must not be touched before the
  // memory is there.
  sweep::Inject(1, [&] { EXPECT_EQ(Meter().Add(MK(3, 2, 2)), 0); });
  EXPECT_EQ(Entries(Meter()), (std::vector<std::vector<int>>{{1, 4, 2}, {5, 3, 2}}));
  sysmem::FailFrom(1);
  EXPECT_EQ(Meter().Add(MK(5, 7, 3)), 1);  // overwriting needs no memory
  sysmem::StopFailing();
  EXPECT_EQ(Meter().GetAt(1).m_nBeats, 7);
}

TEST_F(MeterMapTest, CloneSwapParentAndLock) {
  ASSERT_TRUE(Meter().Add(MK(2, 3, 2)));
  CSeq* other = MakeSong();
  ASSERT_NE(other, nullptr);
  other->m_nPPQ = 96;
  CMeterMap* clone = Meter().CreateClone(other);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(Entries(*clone), Entries(Meter()));
  EXPECT_TRUE(Consistent(*clone, 96));
  // The clone takes its ticks from its own song: at PPQ 96 a measure of 4/4 has 384.
  EXPECT_EQ(clone->GetAt(1).m_lTime, 384);
  for (int n = 1; n <= 3; ++n) {
    sweep::Inject(n, [&] { EXPECT_EQ(Meter().CreateClone(other), nullptr) << n; });
  }
  ASSERT_TRUE(Meter().Lock());
  Meter().SwapWith(clone);  // contents, count and lock state change hands; songs stay
  EXPECT_EQ(Meter().GetParentSeq(), seq);
  // The figure for PPQ 96 now sits in a song of 120, so whoever swaps maps between songs has to
  // recalculate. SetParentSeq does so below, which gives 480.
  EXPECT_EQ(Meter().GetAt(1).m_lTime, 384);  // no recalculation
  clone->SetParentSeq(seq);
  EXPECT_EQ(clone->GetAt(1).m_lTime, 480);
  Meter().Unlock();
  EXPECT_EQ(Meter().GetLockCount(), 0);
  CMeterMap::Destroy(clone);
  CSeq::Destroy(other);
}

TEST_F(MeterMapTest, BeatUnitsBeyondTheResolutionDoNotDivideByZero) {
  Meter().Clear(MK(1, 4, 15));
  // 4 x 120 / 2^15 comes to 0. With no beat length to divide by, the whole time goes into the tick
  // part, and on the way back measures and beats add nothing, so only the 7 remains.
  EXPECT_EQ(Meter().GetAt(0).m_nTicksPerBeat, 0);
  EXPECT_EQ(MBT(Meter(), 1000), (std::vector<int>{1, 1, 1000}));
  EXPECT_EQ(Meter().MBT2Tick(5, 3, 7), 7);
  EXPECT_EQ(Meter().TickNextMeas(1000), 0);
  // 34 has the same low five bits as 2, so the beats are quarters again.
  Meter().Clear(MK(1, 4, 2 + 32));  // only the low five bits count
  EXPECT_EQ(Meter().GetAt(0).m_nTicksPerBeat, 120);
}

TEST_F(MeterMapTest, TickCountsBeyondSixteenBitsKeepTheMapInOrder) {
  // A measure or a beat longer than 32767 ticks keeps the whole beats that fit, so later
  // entries still start at increasing, positive ticks.
  struct Case {
    int ppq, beats, unit, tpb, tpm;
  } cases[] = {
      {480, 255, 2, 480, 68 * 480},  // 255/4: 122400 ticks cut to 68 beats
      {480, 68, 2, 480, 68 * 480},   // exactly fits
      {10000, 4, 2, 10000, 30000},   // a beat fits, the measure keeps three of them
      {10000, 4, 0, 32767, 32767},   // a whole note of 40000 ticks
      {32767, 1, 5, 4095, 4095},
  };
  // Squeezed into 16 bits, 122400 would turn into -8672 and measure 2 would start before measure
  // 1. Keeping 32767 / 480 = 68 whole beats gives 32640 ticks instead.
  for (const Case& c : cases) {
    seq->m_nPPQ = c.ppq;
    Meter().Clear(MK(1, c.beats, c.unit));
    ASSERT_TRUE(Meter().Add(MK(5632, 4, 2)));
    const CMeterKey& e = Meter().GetAt(0);
    EXPECT_EQ(e.m_nTicksPerBeat, c.tpb) << c.ppq << " " << c.beats << "/" << c.unit;
    EXPECT_EQ(e.m_nTicksPerMeasure, c.tpm) << c.ppq << " " << c.beats << "/" << c.unit;
    // The largest product, 5631 x 32767 = 184510977, still fits in 32 bits.
    EXPECT_EQ(Meter().GetAt(1).m_lTime, 5631L * c.tpm);
    // One tick earlier still belongs to the measure before, so the division agrees with the
    // shortened measure.
    EXPECT_EQ(Meter().Tick2Meas(Meter().GetAt(1).m_lTime - 1), 5631);
  }
}

// Colons, points and bars separate the parts, and the spaces around them do not matter. A missing
// or unreadable part takes its default of 1, 1 or 0. A measure or beat of 0 is raised to 1, 99999
// is held at 32767, the top of a SHORT, and a fourth part is ignored.
TEST(MeasureText, ParserTable) {
  struct Case {
    const char* text;
    int m, b, k;
  } cases[] = {
      {"3", 3, 1, 0},          {"0:0:5", 1, 1, 5},
      {"2.3.4", 2, 3, 4},      {"12 | 4 : 100", 12, 4, 100},
      {"", 1, 1, 0},           {"::::", 1, 1, 0},
      {"123456:2:3", 1, 2, 3},  // an overlong part keeps its default
      {"7:abc:x9", 7, 1, 0},   {"99999:1:0", 32767, 1, 0},
      {"5:6:7:8", 5, 6, 7},
  };
  for (const Case& c : cases) {
    int m = -1, b = -1, k = -1;
    CMeterMap::MBTStr2MBT(c.text, &m, &b, &k);
    EXPECT_EQ((std::vector<int>{m, b, k}), (std::vector<int>{c.m, c.b, c.k})) << c.text;
  }
  int m = -1, b = -1, k = -1;
  CMeterMap::MBTStr2MBT(nullptr, &m, &b, &k);
  EXPECT_EQ((std::vector<int>{m, b, k}), (std::vector<int>{1, 1, 0}));
}

// ---------------------------------------------------------------------------------------------
// Clipboard

class MeterClipTest : public SongTest {
 protected:
  void SetUp() override {
    SongTest::SetUp();
    clipSeq = MakeSong();
    ASSERT_NE(clipSeq, nullptr);
  }
  void TearDown() override {
    CSeq::Destroy(clipSeq);
    SongTest::TearDown();
  }
  CMeterMap& Clip() { return *clipSeq->m_pMeterMap; }
  std::vector<int> Measures(const CMeterMap& m) {
    std::vector<int> v;
    for (int i = 0; i < m.GetCount(); ++i) v.push_back(m.GetAt(i).m_nMeasure);
    return v;
  }
  CSeq* clipSeq = nullptr;
};

TEST_F(MeterClipTest, CopyRenumbersFromMeasureOne) {
  ASSERT_TRUE(Meter().Add(MK(5, 3, 2)));
  int changed = 0;
  // A map needs a meter from its first measure, so the 4/4 in effect at measure 3 becomes the
  // clip's measure 1. The change at 5 becomes 5 - 3 + 1 = 3.
  ASSERT_EQ(Meter().CopyTo(&Clip(), 3, 6, &changed), 1);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(Entries(Clip()), (std::vector<std::vector<int>>{{1, 4, 2}, {3, 3, 2}}));
  EXPECT_TRUE(Consistent(Clip(), 120));
  int untouched = 0;
  CSeq* other = MakeSong();
  // No change lies between 6 and 9. The clip still receives the 3/4 in effect there, but that
  // alone does not set the flag.
  ASSERT_EQ(Meter().CopyTo(other->m_pMeterMap, 6, 9, &untouched), 1);
  EXPECT_EQ(untouched, 0);
  EXPECT_EQ(Entries(*other->m_pMeterMap), (std::vector<std::vector<int>>{{1, 3, 2}}));
  CSeq::Destroy(other);
  // Copying a map onto itself is refused.
  EXPECT_EQ(Meter().CopyTo(&Meter(), 1, 2, nullptr), 0);
}

TEST_F(MeterClipTest, CutWithShiftClosesTheGap) {
  // The formula gives measures 5, 6, 8 and 10 the beats 3, 4, 2 and 4.
  for (int m : {5, 6, 8, 10}) ASSERT_TRUE(Meter().Add(MK(m, m % 4 + 2, 2)));
  int changed = 0;
  // Measure 8 is still part of the cut, and later entries move back by 8 - 5 = 3, taking 10 to 7.
  ASSERT_EQ(Meter().CutTo(&Clip(), 5, 8, 1, &changed), 1);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(Measures(Meter()), (std::vector<int>{1, 7}));
  EXPECT_EQ(Meter().GetAt(1).m_nBeats, 4);  // the meter of measure 10
  EXPECT_EQ(Measures(Clip()), (std::vector<int>{1, 2, 4}));
  EXPECT_TRUE(Consistent(Meter(), 120));
  EXPECT_TRUE(Consistent(Clip(), 120));
}

TEST_F(MeterClipTest, CutWithoutClipKeepsTheMeterInEffect) {
  for (int m : {3, 6}) ASSERT_TRUE(Meter().Add(MK(m, 3, 2)));
  // Measure 3 lies before the range and stays, so its meter goes on through the measures whose own
  // change at 6 is removed.
  ASSERT_EQ(Meter().CutTo(nullptr, 4, 7, 0, nullptr), 1);
  EXPECT_EQ(Measures(Meter()), (std::vector<int>{1, 3}));
  ASSERT_EQ(Meter().CutTo(nullptr, 1, 100, 1, nullptr), 1);  // entry 0 always stays
  EXPECT_EQ(Measures(Meter()), (std::vector<int>{1}));
}

TEST_F(MeterClipTest, CutStopsAtOnceWhenTheClipCannotGrow) {
  for (int m : {5, 6, 10}) ASSERT_TRUE(Meter().Add(MK(m, 3, 2)));
  sweep::Inject(2, [&] {
    EXPECT_EQ(Meter().CutTo(&Clip(), 5, 8, 1, nullptr), 0);
  });  // removing measure 5 shrinks the map; the clip cannot grow for 6
  // Measure 5 overwrote the clip's first entry, which takes no memory, and was then removed.
  // Measure 6 stays because the clip could not take it. A failed cut is therefore not undone, but
  // what is left is consistent.
  EXPECT_EQ(Measures(Meter()), (std::vector<int>{1, 6, 10}));  // not shifted
  EXPECT_TRUE(Consistent(Meter(), 120));
}

TEST_F(MeterClipTest, PasteInsertingMovesLaterEntries) {
  ASSERT_TRUE(Clip().Add(MK(3, 3, 2)));  // clip: 1 and 3
  for (int m : {9, 12}) ASSERT_TRUE(Meter().Add(MK(m, 5, 3)));
  // Two repeats of four measures open a gap of 8, so 9 moves to 17 and 12 to 20. The clip's
  // measures 1 and 3 land on 9 and 11, then on 13 and 15.
  ASSERT_EQ(Meter().PasteFrom(Clip(), 9, 2, 4, 1), 1);
  EXPECT_EQ(Measures(Meter()), (std::vector<int>{1, 9, 11, 13, 15, 17, 20}));
  EXPECT_TRUE(Consistent(Meter(), 120));
}

TEST_F(MeterClipTest, PasteReplacingRemovesTheRange) {
  ASSERT_TRUE(Clip().Add(MK(2, 3, 2)));
  for (int m : {4, 6, 20}) ASSERT_TRUE(Meter().Add(MK(m, 5, 3)));
  ASSERT_EQ(Meter().PasteFrom(Clip(), 5, 3, 2, 0), 1);
  // 6 lay in 5..11 and is gone; 4 and 20 stay.
  EXPECT_EQ(Measures(Meter()), (std::vector<int>{1, 4, 5, 6, 7, 8, 9, 10, 20}));
  ASSERT_EQ(Meter().PasteFrom(Meter(), 30, 1, 0, 0), 1);  // from itself: reads a copy
  // Measure 30 lies behind the last entry at 20, so the nine pasted entries overwrite none of the
  // nine already there.
  EXPECT_EQ(Meter().GetCount(), 18);
  EXPECT_TRUE(Consistent(Meter(), 120));
}

TEST_F(MeterClipTest, PasteStopsAtAFailedAdd) {
  ASSERT_TRUE(Clip().Add(MK(3, 3, 2)));
  // The first allocation serves measure 9 and the second measure 11. What was pasted before the
  // failure stays.
  sweep::Inject(2, [&] { EXPECT_EQ(Meter().PasteFrom(Clip(), 9, 1, 4, 1), 0); });
  EXPECT_EQ(Measures(Meter()), (std::vector<int>{1, 9}));
  EXPECT_TRUE(Consistent(Meter(), 120));
}
