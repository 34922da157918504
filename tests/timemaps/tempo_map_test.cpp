/*
 * Checks the conversions, editing and clipboard work of a tempo map against figures worked out by
 * hand. The map keeps tempo entries in tick order, and each entry carries a running clock from
 * which ticks, frames and samples are converted. Resolution comes from the song that owns the map,
 * so the expected numbers rest on 120 ticks per quarter note unless a test changes it. Plain TEST
 * cases cover the free functions and text parsers, while the fixtures supply a song, a counting
 * audio bridge and, for the clipboard, a second song. Allocation failures are injected to pin down
 * what a map holds after a step fails.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "song_fixture.h"
#include "support/fault_inject.h"
#include "timemaps/timemap_hooks.h"

// ---------------------------------------------------------------------------------------------
// Free functions

TEST(TempoFormula, MicrosecondsPerQuarterNoteRoundHalfUp) {
  // The conversion is 6,000,000,000 divided by the input, rounded half up, so one function serves
  // both directions: 10000 gives 600000 and 600000 gives 10000. The dividend does not fit in 32
  // bits, so the division has to be done in a wider type.
  struct Case {
    DWORD in, out;
  } cases[] = {
      {10000, 600000},   // 100.00 BPM
      {12000, 500000},   // 120.00 BPM
      {3125, 1920000},   // exact
      {7, 857142857},    // 857,142,857.14 rounds down
      {9, 666666667},    // 666,666,666.67 rounds up
      {4000000000u, 2},  // 1.5 rounds up
      {2400000000u, 3},  // 2.5 rounds up (half up)
      {500000, 12000},   // the same formula converts back
      {600000, 10000},
  };
  for (const Case& c : cases) EXPECT_EQ(UsecsToFromTempo100(c.in), c.out) << c.in;
  EXPECT_EQ(TempoToUsecsPerQN(10000), 600000u);
  EXPECT_EQ(TempoToUsecsPerQN(12000), 500000u);
  EXPECT_EQ(TempoToUsecsPerQN(65535), 91554u);  // 91,554.13
  // 0 is outside the domain but must not divide by zero.
  EXPECT_EQ(UsecsToFromTempo100(0), 0xFFFFFFFFu);
  EXPECT_EQ(TempoToUsecsPerQN(0), 0xFFFFFFFFu);
}

// Drop-frame numbering leaves out labels, not frames. Real frame 1800 gets label 1802 because 1800
// and 1801 are skipped at minute 1. Ten minutes lose 9 * 2 = 18 labels, so real frame 17982
// carries label 18000.
TEST(DropFrame, FiguresAndMinuteBoundaries) {
  struct Case {
    LONG real, label;
  } cases[] = {
      {0, 0},         {1799, 1799},   {1800, 1802},   {1801, 1803},
      {3597, 3599},   {3598, 3602},   {17981, 17999}, {17982, 18000},  // ten minutes: no skip
      {19781, 19799}, {19782, 19802}, {35964, 36000}, {16184, 16202},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NonToDrop(c.real), c.label) << c.real;
    EXPECT_EQ(DropToNon(c.label), c.real) << c.label;
  }
}

// Walks every real frame of two hours in order, so a skip that is missing, misplaced or of the
// wrong size shows up at the exact frame, which a table of samples could miss.
TEST(DropFrame, LabelsSkipTwoAtEveryMinuteButTheTenth) {
  CSeq* seq = CSeq::Create();
  ASSERT_NE(seq, nullptr);
  CTempoMap& map = *seq->m_pTempoMap;
  map.SetSmpteFormat(CTempoMap::SMPTE_30DROP);
  LONG prev = -1;
  int skips = 0;
  // Two hours at 29.97 fps are 215,784 frames. The extra 100 carry the walk past the two-hour
  // mark, where minute 0 must not skip.
  const LONG twoHours = 2 * 60 * 60 * 2997 / 100 + 100;
  for (LONG n = 0; n < twoHours; ++n) {
    LONG label = NonToDrop(n);
    ASSERT_EQ(DropToNon(label), n);
    int h, m, s, f;
    map.Frame2HMSF(n, &h, &m, &s, &f);
    // Labels normally rise by one. At a skipping minute they rise by three, as from 1799 to 1802,
    // and the first label of that minute must then end in second 0, frame 2.
    if (prev >= 0 && label != prev + 1) {
      ASSERT_EQ(label, prev + 3) << n;
      ASSERT_TRUE(s == 0 && f == 2 && m % 10 != 0) << n;
      ++skips;
    }
    if (s == 0 && m % 10 != 0) {
      ASSERT_GE(f, 2) << n;
    }
    // The last argument is 0 so that the result is not clamped to the frame offset. With clamping,
    // the first 90 frames could not survive the round trip.
    ASSERT_EQ(map.HMSF2Frame(h, m, s, f, 0), n);
    prev = label;
  }
  EXPECT_EQ(skips, 2 * 54);  // 9 of every 10 minutes over two hours
  CSeq::Destroy(seq);
}

// ---------------------------------------------------------------------------------------------
// A new map and its properties

class TempoMapTest : public SongTest {};

// These defaults are the base for later expectations. The offset of 90 frames is 3 s at 30 fps, so
// tick 0 reads 00:00:03:00. One quarter note of 120 ticks lasts 0.6 s, or 18 frames, which puts
// tick 120 at frame 108.
TEST_F(TempoMapTest, NewMapFigures) {
  CTempoMap& map = Tempo();
  ASSERT_EQ(map.GetCount(), 1);
  EXPECT_EQ(map.GetAt(0).m_lTime, 0);
  EXPECT_EQ(map.GetAt(0).m_wTempo, 10000);
  EXPECT_EQ(map.GetAt(0).m_qwClock, 0u);
  EXPECT_EQ(map.GetSmpteFormat(), CTempoMap::SMPTE_30);
  EXPECT_EQ(map.GetFrameOffset(), 90);
  EXPECT_EQ(map.GetWhichTempoRatioInEffect(), CTempoMap::RATIO_NORMAL);
  EXPECT_EQ(map.GetTempoRatioInEffect(), 64);
  EXPECT_EQ(map.Tick2Frame(0), 90);
  EXPECT_EQ(map.Tick2Frame(120), 108);
  char text[CTempoMap::kHMSFStrSize];
  map.Tick2HMSFStr(0, text);
  EXPECT_STREQ(text, "00:00:03:00");
}

// Drop frame runs at 29.97 fps yet numbers its frames by 30, which is why rate and numbering are
// separate getters. The mask is the format index shifted left five bits. An index outside the
// table, such as 7, behaves like format 3.
TEST_F(TempoMapTest, FormatTables) {
  struct Case {
    int format, fps100, mask, numbering;
  } cases[] = {{0, 2400, 0x00, 24},
               {1, 2500, 0x20, 25},
               {2, 2997, 0x40, 30},
               {3, 3000, 0x60, 30},
               {7, 3000, 0x60, 30}};
  for (const Case& c : cases) {
    Tempo().SetSmpteFormat(c.format);
    EXPECT_EQ(Tempo().GetFps100(), c.fps100) << c.format;
    EXPECT_EQ(Tempo().GetMtcFormatBitMask(), c.mask) << c.format;
    EXPECT_EQ(Tempo().GetFpsForNumbering(), c.numbering) << c.format;
  }
}

TEST_F(TempoMapTest, TicksToFramesInEveryFormat) {
  // 480 ticks at PPQ 120 and 100 BPM are 2.4 s.
  struct Case {
    int format;
    LONG tick, frame;
  } cases[] = {
      {0, 480, 90 + 58},  // 57.6
      {1, 480, 90 + 60},
      {2, 480, 90 + 72},  // 71.928
      {3, 480, 90 + 72},
      {3, 3, 90},                  // 0.45 frame
      {3, 4, 91},                  // 0.6 frame
      {2, 200 * 600, 90 + 17982},  // ten minutes of real frames at 29.97
  };
  for (const Case& c : cases) {
    Tempo().SetSmpteFormat(c.format);
    EXPECT_EQ(Tempo().Tick2Frame(c.tick), c.frame) << c.format << " " << c.tick;
  }
}

// Each stretch between entries is timed at its own tempo and the parts are added up. The same
// instant is then read as tick, frame and sample, and converted back, so an error in one direction
// cannot hide behind the other.
TEST_F(TempoMapTest, ConversionsAcrossTempoChanges) {
  // 100 BPM, then 200 BPM from tick 480, then 50 BPM from tick 720.
  ASSERT_TRUE(Tempo().Add(T(480, 20000)));
  EXPECT_EQ(Tempo().Tick2Frame(960), 90 + 108);  // 2.4 s + 1.2 s
  EXPECT_EQ(Tempo().Frame2Tick(90 + 108, 1), 960);
  EXPECT_EQ(Tempo().Tick2Sample(960, 44100), 158760);
  EXPECT_EQ(Tempo().Sample2Tick(158760, 44100), 960);
  // The clock holds ticks times microseconds per quarter note, not yet divided by the resolution.
  // For entry 2 that is 288,000,000 + 72,000,000 = 360,000,000, and dividing by 120 gives 3 s.
  // This keeps the sums exact whole numbers.
  ASSERT_TRUE(Tempo().Add(T(720, 5000)));
  // 2.4 s + 240 ticks at 200 BPM (0.6 s) + 240 ticks at 50 BPM (2.4 s).
  EXPECT_EQ(Tempo().GetAt(2).m_qwClock, 480ull * 600000 + 240ull * 300000);
  EXPECT_EQ(Tempo().Tick2Frame(960), 90 + 162);
  EXPECT_EQ(Tempo().Tick2Sample(960, 44100), 238140);
  EXPECT_EQ(Tempo().Sample2Tick(238140, 44100), 960);
  EXPECT_EQ(Tempo().Frame2Tick(90 + 162, 0), 960);
  // An entry takes effect exactly on its own tick, frame or sample. Entry 2 starts at 3.0 s, which
  // is sample 132300 at 44,100 Hz, so sample 132299 still belongs to entry 1.
  EXPECT_EQ(Tempo().IndexForTime(719), 1);
  EXPECT_EQ(Tempo().IndexForTime(720), 2);
  EXPECT_EQ(Tempo().IndexForFrame(90 + 89), 1);  // 2.9667 s, before 3.0 s
  EXPECT_EQ(Tempo().IndexForFrame(90 + 90), 2);
  EXPECT_EQ(Tempo().IndexForSample(132300, 44100), 2);
  EXPECT_EQ(Tempo().IndexForSample(132299, 44100), 1);
}

// The tempo is chosen so that one frame past the offset falls halfway between two ticks, where the
// modes differ. Two frames are exactly 5 ticks, and there every mode must agree.
TEST_F(TempoMapTest, FrameToTickRoundingModes) {
  // 1,920,000 us per quarter note at PPQ 120 is 16 ms a tick; a 25 fps frame is 2.5 ticks.
  Tempo().Clear(T(0, 3125));
  Tempo().SetSmpteFormat(CTempoMap::SMPTE_25);
  EXPECT_EQ(Tempo().Frame2Tick(91, CTempoMap::ROUND_DOWN), 2);
  EXPECT_EQ(Tempo().Frame2Tick(91, CTempoMap::ROUND_NEAREST), 3);
  EXPECT_EQ(Tempo().Frame2Tick(91, CTempoMap::ROUND_UP), 3);
  EXPECT_EQ(Tempo().Frame2Tick(91, 9), 3);  // unknown modes round to nearest
  for (int mode = 0; mode < 3; ++mode) EXPECT_EQ(Tempo().Frame2Tick(92, mode), 5);
  // 24 fps frames are 2.604 ticks.
  Tempo().SetSmpteFormat(CTempoMap::SMPTE_24);
  EXPECT_EQ(Tempo().Frame2Tick(91, 0), 2);
  EXPECT_EQ(Tempo().Frame2Tick(91, 1), 3);
  EXPECT_EQ(Tempo().Frame2Tick(90 + 3, 1), 8);  // 7.8125
}

// Positions before tick 0 are valid and are converted with entry 0. Frame 84 lies 6 frames before
// the offset, which is 0.2 s or 40 ticks, hence tick -40.
TEST_F(TempoMapTest, BeforeTheFrameOffsetTheFirstTempoRunsBackwards) {
  // 30 fps, 100 BPM: a frame is 6.667 ticks.
  EXPECT_EQ(Tempo().Frame2Tick(84, 1), -40);
  EXPECT_EQ(Tempo().Tick2Frame(-40), 84);
  // Frame 89 is -6.667 ticks. Rounding down goes towards minus infinity and gives -7, and rounding
  // up gives -6. Plain integer division would cut towards zero and get the first one wrong.
  EXPECT_EQ(Tempo().Frame2Tick(89, 0), -7);
  EXPECT_EQ(Tempo().Frame2Tick(89, 1), -7);
  EXPECT_EQ(Tempo().Frame2Tick(89, 2), -6);
  EXPECT_EQ(Tempo().Tick2Frame(-3), 90);  // -0.45 frame
  EXPECT_EQ(Tempo().Tick2Frame(-4), 89);  // -0.6 frame
  EXPECT_EQ(Tempo().IndexForFrame(0), 0);
  EXPECT_EQ(Tempo().Tick2Sample(-120, 44100), -26460);
  EXPECT_EQ(Tempo().Sample2Tick(-26460, 44100), -120);
  EXPECT_EQ(Tempo().IndexForSample(-5, 44100), 0);
}

// One tick is 5 ms, or 220.5 samples at 44,100 Hz, so both directions meet fractions. A rate of 0
// returns 0 in both directions instead of dividing by it.
TEST_F(TempoMapTest, SamplesRoundToNearest) {
  EXPECT_EQ(Tempo().Tick2Sample(120, 44100), 26460);
  EXPECT_EQ(Tempo().Tick2Sample(1, 44100), 221);  // 220.5
  EXPECT_EQ(Tempo().Sample2Tick(26460, 44100), 120);
  EXPECT_EQ(Tempo().Sample2Tick(110, 44100), 0);  // 0.4989 tick
  EXPECT_EQ(Tempo().Sample2Tick(111, 44100), 1);  // 0.5034 tick
  EXPECT_EQ(Tempo().Tick2Sample(100, 0), 0);      // no rate: nothing to convert
  EXPECT_EQ(Tempo().Sample2Tick(100, 0), 0);
}

// At 480 ticks per quarter note, tick 480 is again 0.6 s after tick 0: 18 frames past the offset,
// or 28800 samples at 48,000 Hz.
TEST_F(TempoMapTest, ResolutionComesFromTheSong) {
  seq->m_nPPQ = 480;
  Tempo().Recalc(0);
  EXPECT_EQ(Tempo().Tick2Frame(480), 108);
  EXPECT_EQ(Tempo().Frame2Tick(108, 1), 480);
  EXPECT_EQ(Tempo().Tick2Sample(480, 48000), 28800);
}

// ---------------------------------------------------------------------------------------------
// H:M:S:F

TEST_F(TempoMapTest, FramesToAndFromHMSF) {
  struct Case {
    int format;
    LONG frame;
    int h, m, s, f;
  } cases[] = {
      {3, 90, 0, 0, 3, 0},       {3, 108000, 1, 0, 0, 0}, {1, 93079, 1, 2, 3, 4},
      {0, 86399, 0, 59, 59, 23}, {2, 1799, 0, 0, 59, 29}, {2, 1800, 0, 1, 0, 2},
      {2, 17982, 0, 10, 0, 0},   {2, 107892, 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Tempo().SetSmpteFormat(c.format);
    int h, m, s, f;
    Tempo().Frame2HMSF(c.frame, &h, &m, &s, &f);
    EXPECT_EQ((std::vector<int>{h, m, s, f}), (std::vector<int>{c.h, c.m, c.s, c.f})) << c.frame;
    EXPECT_EQ(Tempo().HMSF2Frame(c.h, c.m, c.s, c.f, 0), c.frame);
  }
  Tempo().SetSmpteFormat(CTempoMap::SMPTE_30);
  EXPECT_EQ(Tempo().HMSF2Frame(0, 0, 0, 0, 0), 0);
  // A last argument of 1 raises times before the offset to the offset itself. Later times pass
  // unchanged, so 4 s stays at 120 frames.
  EXPECT_EQ(Tempo().HMSF2Frame(0, 0, 0, 0, 1), 90);  // clamped to the offset
  EXPECT_EQ(Tempo().HMSF2Frame(0, 0, 4, 0, 1), 120);
}

// Only the hours are limited to 23; minutes, seconds and frames keep their values. 30 hours plus
// the 3 s offset therefore read 23:00:03:00, not the last frame of the day.
TEST_F(TempoMapTest, TimeTextHoursStopAt23) {
  char text[CTempoMap::kHMSFStrSize];
  // 30 hours of ticks at 100 BPM and PPQ 120 (200 ticks a second).
  Tempo().Tick2HMSFStr(30 * 3600 * 200, text);
  EXPECT_STREQ(text, "23:00:03:00");
  Tempo().Tick2HMSFStr(200 * 61 + 2, text);  // 61 s + 10 ms, plus 3 s of offset
  EXPECT_STREQ(text, "00:01:04:00");
  // Six bytes hold five characters and the terminator, so the text is cut to fit and still ends
  // properly.
  char tiny[6];
  Tempo().Tick2HMSFStr(0, tiny, sizeof tiny);
  EXPECT_STREQ(tiny, "00:00");
}

// Missing or unreadable parts count as 0, parts after the fourth are ignored, and hours above 23
// become 23. That limit is why five characters, 12345, give 23 while a part of six gives 0.
TEST(TimeText, HMSFParserTable) {
  struct Case {
    const char* text;
    int h, m, s, f;
  } cases[] = {
      {"1:02:03:04", 1, 2, 3, 4},
      {"30:00:00:00", 23, 0, 0, 0},
      {"01.02 03|04", 1, 2, 3, 4},
      {"::1::2", 1, 2, 0, 0},  // runs of separators count as one
      {"", 0, 0, 0, 0},
      {":::: ||..", 0, 0, 0, 0},
      {"123456:7:8:9", 0, 7, 8, 9},  // a part of six characters is ignored
      {"12345:7", 23, 7, 0, 0},      // five characters are read
      {"1x:2y:zz:4", 1, 2, 0, 4},    // leading digits only
      {"-5:3", 0, 3, 0, 0},
      {"1:2:3:4:5:6", 1, 2, 3, 4},
  };
  for (const Case& c : cases) {
    // Starting from -1 shows that the parser writes every output, even for empty or null text.
    int h = -1, m = -1, s = -1, f = -1;
    CTempoMap::HMSFStr2HMSF(c.text, &h, &m, &s, &f);
    EXPECT_EQ((std::vector<int>{h, m, s, f}), (std::vector<int>{c.h, c.m, c.s, c.f})) << c.text;
  }
  int h = -1, m = -1, s = -1, f = -1;
  CTempoMap::HMSFStr2HMSF(nullptr, &h, &m, &s, &f);
  EXPECT_EQ(h + m + s + f, 0);
}

TEST(TimeText, ParsersStayInsideHugeTexts) {
  // Exact-size heap buffers, so that the address sanitizer sees any read past the end.
  for (char fill : {'7', ':', 'a', ' '}) {
    std::string big(100000, fill);
    std::vector<char> buf(big.begin(), big.end());
    buf.push_back('\0');
    int h, m, s, f;
    CTempoMap::HMSFStr2HMSF(buf.data(), &h, &m, &s, &f);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(std::string(buf.data()), big);  // the text is left as it was
    int mm, bb, tt;
    // Measures and beats count from 1 and ticks from 0, so unusable text falls back to 1, 1, 0
    // rather than to zeros.
    CMeterMap::MBTStr2MBT(buf.data(), &mm, &bb, &tt);
    EXPECT_EQ((std::vector<int>{mm, bb, tt}), (std::vector<int>{1, 1, 0}));
  }
}

// The frame offset is taken off before the time becomes ticks. From 00:00:04:00 that leaves 1 s,
// or 200 ticks, which is one beat of 120 plus 80, so beat 2, tick 80. A measure has 480 ticks, so
// 1920 ticks start measure 5.
TEST_F(TempoMapTest, TimeTextToMeasureBeatTick) {
  int m, b, k;
  Tempo().HMSFStr2MBT("00:00:04:00", &m, &b, &k);  // 1 s after tick 0: 200 ticks
  EXPECT_EQ((std::vector<int>{m, b, k}), (std::vector<int>{1, 2, 80}));
  Tempo().HMSFStr2MBT("0:0:0:0", &m, &b, &k);  // before the offset: clamped to tick 0
  EXPECT_EQ((std::vector<int>{m, b, k}), (std::vector<int>{1, 1, 0}));
  Tempo().HMSFStr2MBT("00:00:12:18", &m, &b, &k);  // 9.6 s: 1920 ticks, measure 5
  EXPECT_EQ((std::vector<int>{m, b, k}), (std::vector<int>{5, 1, 0}));
}

// ---------------------------------------------------------------------------------------------
// Entries

TEST_F(TempoMapTest, AddKeepsOrderAndReplacesAtTheSameTick) {
  CTempoMap& map = Tempo();
  ASSERT_TRUE(map.Add(T(960, 12000)));
  ASSERT_TRUE(map.Add(T(480, 15000)));
  ASSERT_TRUE(map.Add(T(1440, 9000)));
  ASSERT_TRUE(map.Add(T(960, 11000)));  // overwrites
  ASSERT_TRUE(map.Add(T(0, 8000)));     // replaces entry 0
  ASSERT_EQ(map.GetCount(), 4);
  LONG times[] = {0, 480, 960, 1440};
  WORD tempos[] = {8000, 15000, 11000, 9000};
  QWORD clock = 0;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(map.GetAt(i).m_lTime, times[i]);
    EXPECT_EQ(map.GetAt(i).m_wTempo, tempos[i]);
    EXPECT_EQ(map.GetAt(i).m_qwClock, clock);
    // Rebuilds the running clock from the expected entries: each step adds the ticks up to the
    // next entry times the microseconds per quarter note of the current one.
    if (i < 3) clock += QWORD(times[i + 1] - times[i]) * TempoToUsecsPerQN(tempos[i]);
  }
  ASSERT_TRUE(map.Add(T(-50, 7000)));  // before the start: takes effect from tick 0
  EXPECT_EQ(map.GetCount(), 4);
  EXPECT_EQ(map.GetAt(0).m_wTempo, 7000);
}

// With an entry every 10 ticks the right index is simply t / 10, held between 0 and 999. The
// probes sit just before, on and just after entries, and beyond both ends, where a search is
// easily off by one.
TEST_F(TempoMapTest, IndexForTimeOnManyEntries) {
  for (int i = 1; i < 1000; ++i) ASSERT_TRUE(Tempo().Add(T(i * 10, WORD(5000 + i))));
  for (LONG t : {-5, 0, 5, 9, 10, 11, 4995, 5000, 9989, 9990, 9991, 100000}) {
    int expected = t < 0 ? 0 : (t / 10 > 999 ? 999 : t / 10);
    EXPECT_EQ(Tempo().IndexForTime(t), expected) << t;
  }
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(Tempo().IndexForTime(i * 10), i);
    // Tick2Frame may round to a frame slightly before the entry. Rounding moves it by at most half
    // a frame, so one frame more is surely at or past the entry.
    EXPECT_GE(Tempo().IndexForFrame(Tempo().Tick2Frame(i * 10) + 1), i);
  }
}

// The last remaining entry cannot be removed, so a tempo exists for every tick. When entry 0 goes,
// its successor moves to tick 0 and the later clocks are rebuilt: 960 ticks at 120 BPM give 960 *
// 500000.
TEST_F(TempoMapTest, RemoveAtKeepsAtLeastOneEntry) {
  CTempoMap& map = Tempo();
  map.RemoveAt(0);
  EXPECT_EQ(map.GetCount(), 1);
  ASSERT_TRUE(map.Add(T(480, 12000)));
  ASSERT_TRUE(map.Add(T(960, 6000)));
  map.RemoveAt(5);  // outside the map
  EXPECT_EQ(map.GetCount(), 3);
  map.RemoveAt(0);  // the next entry becomes entry 0 at tick 0
  ASSERT_EQ(map.GetCount(), 2);
  EXPECT_EQ(map.GetAt(0).m_lTime, 0);
  EXPECT_EQ(map.GetAt(0).m_wTempo, 12000);
  EXPECT_EQ(map.GetAt(1).m_qwClock, 960ull * 500000);
  map.RemoveAt(1);
  EXPECT_EQ(map.GetCount(), 1);
  ASSERT_TRUE(map.Clear(T(777, 9000)));
  ASSERT_EQ(map.GetCount(), 1);
  EXPECT_EQ(map.GetAt(0).m_lTime, 0);
  EXPECT_EQ(map.GetAt(0).m_wTempo, 9000);
}

// The last argument decides whether the clocks are rebuilt. With 0, the clocks after the changed
// entry keep their old sums, so a caller making several changes must finish with a recalculation
// before converting.
TEST_F(TempoMapTest, SetAtRecalculatesWhenAsked) {
  ASSERT_TRUE(Tempo().Add(T(480, 10000)));
  ASSERT_TRUE(Tempo().Add(T(960, 10000)));
  CTempo e = Tempo().GetAt(1);
  e.m_wTempo = 20000;
  Tempo().SetAt(1, e, 0);
  EXPECT_EQ(Tempo().GetAt(2).m_qwClock, 960ull * 600000);  // not yet
  Tempo().SetAt(1, e, 1);
  EXPECT_EQ(Tempo().GetAt(2).m_qwClock, 480ull * 600000 + 480ull * 300000);
  Tempo().SetAt(7, e, 1);  // outside the map: ignored
  EXPECT_EQ(Tempo().GetCount(), 3);
}

// A new entry needs memory and may fail, in which case Add returns 0 and the map keeps its
// entries. Replacing an entry at an existing tick works even while every allocation fails.
TEST_F(TempoMapTest, FailedGrowthLeavesTheMapAsItWas) {
  ASSERT_TRUE(Tempo().Add(T(480, 12000)));
  sweep::Inject(1, [&] { EXPECT_EQ(Tempo().Add(T(240, 9000)), 0); });
  ASSERT_EQ(Tempo().GetCount(), 2);
  EXPECT_EQ(Tempo().GetAt(1).m_lTime, 480);
  // Overwriting needs no memory.
  sysmem::FailFrom(1);
  EXPECT_EQ(Tempo().Add(T(480, 13000)), 1);
  sysmem::StopFailing();
  EXPECT_EQ(Tempo().GetAt(1).m_wTempo, 13000);
}

TEST_F(TempoMapTest, CloneCopiesPropertiesAndEntries) {
  ASSERT_TRUE(Tempo().Add(T(480, 12000)));
  Tempo().SetSmpteFormat(CTempoMap::SMPTE_25);
  Tempo().SetFrameOffset(10);
  Tempo().SetTempoRatioValue(2, 100);
  Tempo().SetWhichTempoRatioInEffect(2);
  CSeq* other = MakeSong();
  ASSERT_NE(other, nullptr);
  other->m_nPPQ = 240;
  CTempoMap* clone = Tempo().CreateClone(other);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->GetParentSeq(), other);
  EXPECT_EQ(clone->GetSmpteFormat(), CTempoMap::SMPTE_25);
  EXPECT_EQ(clone->GetFrameOffset(), 10);
  EXPECT_EQ(clone->GetTempoRatioInEffect(), 100);
  ASSERT_EQ(clone->GetCount(), 2);
  EXPECT_EQ(clone->GetAt(1).m_lTime, 480);
  EXPECT_EQ(clone->GetAt(1).m_qwClock, 480ull * 600000);
  // Converted with the other song's resolution: 480 ticks at PPQ 240 are 1.2 s.
  EXPECT_EQ(clone->Tick2Frame(480), 10 + 30);
  // Changing the parent is enough, with no recalculation, because the stored clock does not depend
  // on the resolution. It is divided only when converting, so 480 ticks go from 30 to 60 frames at
  // 25 fps.
  clone->SetParentSeq(seq);  // now read with this song's PPQ 120: 2.4 s
  EXPECT_EQ(clone->Tick2Frame(480), 10 + 60);
  CTempoMap::Destroy(clone);
  // Fails each of the three allocations in turn. Whichever one fails, the caller gets null and
  // never a half-built clone.
  for (int n = 1; n <= 3; ++n) {  // the map, its first entry, the copy of the entries
    sweep::Inject(n, [&] { EXPECT_EQ(Tempo().CreateClone(other), nullptr) << n; });
  }
  CSeq::Destroy(other);
}

// SwapWith exchanges entries and properties, but each map keeps its own parent song. Only the
// bridge of the map passed as argument is told; the bridge of the map it is called on hears
// nothing.
TEST_F(TempoMapTest, RecalcAndSwapTellTheAudioBridge) {
  int before = bridge->m_nTempoChanged;
  ASSERT_TRUE(Tempo().Add(T(480, 12000)));
  EXPECT_GT(bridge->m_nTempoChanged, before);
  EXPECT_EQ(bridge->m_lLastTime, 0);

  CCountingBridge* otherBridge = nullptr;
  CSeq* other = MakeSong(&otherBridge);
  ASSERT_NE(other, nullptr);
  other->m_pTempoMap->SetFrameOffset(0);
  int mine = bridge->m_nTempoChanged, theirs = otherBridge->m_nTempoChanged;
  Tempo().SwapWith(other->m_pTempoMap);
  EXPECT_EQ(bridge->m_nTempoChanged, mine);
  EXPECT_EQ(otherBridge->m_nTempoChanged, theirs + 1);
  EXPECT_EQ(Tempo().GetCount(), 1);
  EXPECT_EQ(Tempo().GetFrameOffset(), 0);
  EXPECT_EQ(Tempo().GetParentSeq(), seq);
  EXPECT_EQ(other->m_pTempoMap->GetCount(), 2);
  EXPECT_EQ(other->m_pTempoMap->GetParentSeq(), other);
  CSeq::Destroy(other);
}

TEST_F(TempoMapTest, LockTakesObjectAndStorage) {
  ASSERT_TRUE(Tempo().Lock());
  EXPECT_EQ(Tempo().GetLockCount(), 1);
  Tempo().Unlock();
  EXPECT_EQ(Tempo().GetLockCount(), 0);
}

// ---------------------------------------------------------------------------------------------
// Speed ratios

namespace {
// RecordRatio is a free function with nowhere of its own to keep results, so the calls are
// gathered in this global. It outlives a test and has to be cleared before use.
std::vector<std::pair<CSeq*, int>> g_ratioCalls;
void RecordRatio(CSeq* seq, int ratio) { g_ratioCalls.emplace_back(seq, ratio); }
}  // namespace

// A valid setter call reports the ratio now in effect, not the value just stored. Setting the slow
// ratio to 40 while normal is selected therefore reports 64. An index outside the table changes
// nothing and reports nothing.
TEST_F(TempoMapTest, RatioSettersTellTheTransportTheRatioInEffect) {
  g_ratioCalls.clear();
  ASSERT_TRUE(timemap_hooks::AddTempoRatioObserver(RecordRatio));
  Tempo().SetTempoRatioValue(0, 40);      // slow changes; normal (64) stays in effect
  Tempo().SetWhichTempoRatioInEffect(0);  // now 40
  Tempo().SetTempoRatioValue(0, 48);      // in effect: 48
  Tempo().SetTempoRatioValue(3, 99);      // outside the table: ignored
  Tempo().SetWhichTempoRatioInEffect(-1);
  timemap_hooks::RemoveTempoRatioObserver(RecordRatio);
  std::vector<std::pair<CSeq*, int>> expected = {{seq, 64}, {seq, 40}, {seq, 48}};
  EXPECT_EQ(g_ratioCalls, expected);
  EXPECT_EQ(Tempo().GetTempoRatioValue(0), 48);
  EXPECT_EQ(Tempo().GetWhichTempoRatioInEffect(), CTempoMap::RATIO_SLOW);
}

// The text is the ratio divided by 64 with two decimals, rounded: 1 / 64 is 0.0156 and shows as
// 0.02, and 255 / 64 is 3.984 and shows as 3.98.
TEST(TempoRatioString, ShowsTheSpeedFactor) {
  struct Case {
    int ratio;
    const char* text;
  } cases[] = {{64, "1.00"}, {32, "0.50"}, {128, "2.00"}, {48, "0.75"},
               {0, "0.00"},  {1, "0.02"},  {255, "3.98"}, {-32, "-0.50"}};
  for (const Case& c : cases) {
    char text[CTempoMap::kRatioStrSize];
    CTempoMap::MakeTempoRatioString(c.ratio, text);
    EXPECT_STREQ(text, c.text) << c.ratio;
  }
  // Filled with x so that a missing terminator would show. Three bytes leave room for two
  // characters.
  char tiny[3] = {'x', 'x', 'x'};
  CTempoMap::MakeTempoRatioString(64, tiny, sizeof tiny);
  EXPECT_STREQ(tiny, "1.");
}

// ---------------------------------------------------------------------------------------------
// Clipboard

class TempoClipTest : public SongTest {
 protected:
  void SetUp() override {
    SongTest::SetUp();
    // 100 BPM at 0, 120 at 480, 140 at 960, 160 at 1440.
    ASSERT_TRUE(Tempo().Add(T(480, 12000)));
    ASSERT_TRUE(Tempo().Add(T(960, 14000)));
    ASSERT_TRUE(Tempo().Add(T(1440, 16000)));
    clipSeq = MakeSong();
    ASSERT_NE(clipSeq, nullptr);
  }
  void TearDown() override {
    CSeq::Destroy(clipSeq);
    SongTest::TearDown();
  }
  static std::vector<std::pair<LONG, int>> Entries(const CTempoMap& m) {
    std::vector<std::pair<LONG, int>> v;
    for (int i = 0; i < m.GetCount(); ++i) v.emplace_back(m.GetAt(i).m_lTime, m.GetAt(i).m_wTempo);
    return v;
  }
  // Works the clocks out again from the entries alone. Edits must leave them matching, even edits
  // that stop halfway, or later conversions would use stale times.
  static bool ClocksAreCurrent(const CTempoMap& m) {
    QWORD c = 0;
    for (int i = 0; i < m.GetCount(); ++i) {
      if (m.GetAt(i).m_qwClock != c) return false;
      if (i + 1 < m.GetCount())
        c += QWORD(m.GetAt(i + 1).m_lTime - m.GetAt(i).m_lTime) *
             TempoToUsecsPerQN(m.GetAt(i).m_wTempo);
    }
    return true;
  }
  CTempoMap& Clip() { return *clipSeq->m_pTempoMap; }
  CSeq* clipSeq = nullptr;
};

// The range includes both ends, and times are stored relative to its start: 960 - 600 = 360 and
// 1440 - 600 = 840. The tempo already running at 600 comes from the entry at 480 and becomes entry
// 0 of the clip.
TEST_F(TempoClipTest, CopyTakesTheTempoInEffectAndRelativeTimes) {
  Tempo().SetSmpteFormat(CTempoMap::SMPTE_24);
  int changed = 0;
  ASSERT_EQ(Tempo().CopyTo(&Clip(), 600, 1440, &changed), 1);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(Entries(Clip()),
            (std::vector<std::pair<LONG, int>>{{0, 12000}, {360, 14000}, {840, 16000}}));
  EXPECT_TRUE(ClocksAreCurrent(Clip()));
  EXPECT_EQ(Clip().GetSmpteFormat(), CTempoMap::SMPTE_24);
  EXPECT_EQ(Tempo().GetCount(), 4);

  CSeq* other = MakeSong();
  int untouched = 0;
  // The flag reports tempo changes inside the range. None lies between 500 and 900, so it stays 0,
  // although the clip still receives the tempo in effect.
  ASSERT_EQ(Tempo().CopyTo(other->m_pTempoMap, 500, 900, &untouched), 1);  // no change inside
  EXPECT_EQ(untouched, 0);
  EXPECT_EQ(Entries(*other->m_pTempoMap), (std::vector<std::pair<LONG, int>>{{0, 12000}}));
  EXPECT_EQ(Tempo().CopyTo(other->m_pTempoMap, 0, 100, nullptr), 1);  // null flag is fine
  CSeq::Destroy(other);
}

// A failed copy is not undone: entries copied so far stay in the clip with correct clocks, and the
// change flag is not set.
TEST_F(TempoClipTest, CopyStopsAtAFailedAdd) {
  int changed = 0;
  sweep::Inject(2, [&] {
    EXPECT_EQ(Tempo().CopyTo(&Clip(), 0, 2000, &changed), 0);
  });  // entry 0 is overwritten; 480 gets memory, 960 does not
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(Entries(Clip()), (std::vector<std::pair<LONG, int>>{{0, 10000}, {480, 12000}}));
  EXPECT_TRUE(ClocksAreCurrent(Clip()));
}

// Both ends of the range are removed, and later entries move back by end minus start, here 480:
// 1200 becomes 720 and 1440 becomes 960.
TEST_F(TempoClipTest, CutWithShiftClosesTheGap) {
  ASSERT_TRUE(Tempo().Add(T(1200, 9000)));
  int changed = 0;
  ASSERT_EQ(Tempo().CutTo(&Clip(), 480, 960, 1, &changed), 1);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(Entries(Tempo()),
            (std::vector<std::pair<LONG, int>>{{0, 10000}, {720, 9000}, {960, 16000}}));
  EXPECT_EQ(Entries(Clip()), (std::vector<std::pair<LONG, int>>{{0, 12000}, {480, 14000}}));
  EXPECT_TRUE(ClocksAreCurrent(Tempo()));
  EXPECT_TRUE(ClocksAreCurrent(Clip()));
}

TEST_F(TempoClipTest, CutWithoutClipOrShift) {
  ASSERT_EQ(Tempo().CutTo(nullptr, 500, 1440, 0, nullptr), 1);
  // The entry in effect at 500 (from 480) stays; 960 and 1440 go.
  EXPECT_EQ(Entries(Tempo()), (std::vector<std::pair<LONG, int>>{{0, 10000}, {480, 12000}}));
  ASSERT_EQ(Tempo().CutTo(nullptr, 0, 2000, 1, nullptr), 1);  // entry 0 always stays
  EXPECT_EQ(Entries(Tempo()), (std::vector<std::pair<LONG, int>>{{0, 10000}}));
}

// Each entry is copied to the clip before it is removed from the song. When the copy of 960 fails,
// that entry is therefore still in the song, and no tempo is lost from both maps.
TEST_F(TempoClipTest, CutStopsAtOnceWhenTheClipCannotGrow) {
  sweep::Inject(2, [&] {
    EXPECT_EQ(Tempo().CutTo(&Clip(), 480, 1440, 1, nullptr), 0);
  });  // removing 480 shrinks the map; the clip cannot grow for 960
  // 480 went to the clip (overwriting its entry 0) and was removed; 960 failed, nothing shifted.
  EXPECT_EQ(Entries(Tempo()),
            (std::vector<std::pair<LONG, int>>{{0, 10000}, {960, 14000}, {1440, 16000}}));
  EXPECT_TRUE(ClocksAreCurrent(Tempo()));
}

// Two repeats of 600 ticks first push everything from 960 onwards back by 1200, so 960 becomes
// 2160 and 1440 becomes 2640. The clip is then laid down at 960 and again at 1560.
TEST_F(TempoClipTest, PasteInsertingRepeatsTheClip) {
  ASSERT_EQ(Tempo().CopyTo(&Clip(), 480, 960, nullptr), 1);  // {0: 120, 480: 140}
  ASSERT_EQ(Tempo().PasteFrom(Clip(), 960, 2, 600, 1), 1);
  EXPECT_EQ(Entries(Tempo()), (std::vector<std::pair<LONG, int>>{{0, 10000},
                                                                 {480, 12000},
                                                                 {960, 12000},
                                                                 {1440, 14000},
                                                                 {1560, 12000},
                                                                 {2040, 14000},
                                                                 {2160, 14000},
                                                                 {2640, 16000}}));
  EXPECT_TRUE(ClocksAreCurrent(Tempo()));
}

// Without inserting, the entries in the covered range are removed and later ones keep their ticks.
// The range is two repeats of 500 ticks, starting at 400.
TEST_F(TempoClipTest, PasteReplacingRemovesTheRange) {
  Clip().Clear(T(0, 5000));
  ASSERT_TRUE(Clip().Add(T(100, 6000)));
  ASSERT_EQ(Tempo().PasteFrom(Clip(), 400, 2, 500, 0), 1);
  // 480 and 960 lay in 400..1400 and are gone; 1440 stays.
  EXPECT_EQ(Entries(Tempo()),
            (std::vector<std::pair<LONG, int>>{
                {0, 10000}, {400, 5000}, {500, 6000}, {900, 5000}, {1000, 6000}, {1440, 16000}}));
  EXPECT_TRUE(ClocksAreCurrent(Tempo()));
  ASSERT_EQ(Tempo().PasteFrom(Clip(), 0, 1, 0, 0), 1);  // at 0: entry 0 is overwritten
  EXPECT_EQ(Tempo().GetAt(0).m_wTempo, 5000);
}

// Source and target are the same map here. Reading it while adding would meet the entries just
// pasted, so the source has to be fixed first. CopyTo refuses its own map and returns 0.
TEST_F(TempoClipTest, PasteIntoItselfReadsACopy) {
  ASSERT_EQ(Tempo().PasteFrom(Tempo(), 2000, 1, 0, 0), 1);
  EXPECT_EQ(Entries(Tempo()), (std::vector<std::pair<LONG, int>>{{0, 10000},
                                                                 {480, 12000},
                                                                 {960, 14000},
                                                                 {1440, 16000},
                                                                 {2000, 10000},
                                                                 {2480, 12000},
                                                                 {2960, 14000},
                                                                 {3440, 16000}}));
  EXPECT_EQ(Tempo().CopyTo(&Tempo(), 0, 100, nullptr), 0);
}

// The first clip entry lands at 3000 and the second, due at 3480, gets no memory. The paste
// returns 0 but keeps the first, giving five entries with correct clocks.
TEST_F(TempoClipTest, PasteStopsAtAFailedAdd) {
  ASSERT_EQ(Tempo().CopyTo(&Clip(), 480, 960, nullptr), 1);
  sweep::Inject(2, [&] { EXPECT_EQ(Tempo().PasteFrom(Clip(), 3000, 1, 0, 1), 0); });
  EXPECT_EQ(Tempo().GetCount(), 5);
  EXPECT_EQ(Tempo().GetAt(4).m_lTime, 3000);
  EXPECT_TRUE(ClocksAreCurrent(Tempo()));
}
