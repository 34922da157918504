// What the JACK capture tests leave out of their counts: the frames of the cycles a client
// missed, and the pairing of the messages a test expected with those it captured, which may
// leave out a message only where a cycle was missed. No server: the cycles are fed in.
#include <gtest/gtest.h>

#include <vector>

#include "support/jack_fixture.h"

namespace {

using e2e::Lineup;
using e2e::MissedCycles;
using Frames = std::vector<jack_nframes_t>;

// Cycles of 64 frames from `first` on, but for those starting at the frames in `skip`.
void Feed(MissedCycles* missed, jack_nframes_t first, int cycles, const Frames& skip = {}) {
  for (int i = 0; i < cycles; ++i) {
    const jack_nframes_t start = first + 64u * jack_nframes_t(i);
    bool skipped = false;
    for (jack_nframes_t s : skip) skipped = skipped || s == start;
    if (!skipped) missed->OnCycle(start, 64);
  }
}

TEST(MissedCycles, KeepsTheFramesOfTheCyclesBetweenTwoCalls) {
  MissedCycles missed;
  Feed(&missed, 0, 8, {128, 192});  // frames 128 to 255 missed
  struct Case {
    jack_nframes_t from, to;
    bool missed;
  } cases[] = {{0, 127, false},  {256, 511, false}, {100, 128, true},
               {255, 300, true}, {130, 140, true},  {0, 511, true}};
  for (const Case& c : cases)
    EXPECT_EQ(missed.Between(c.from, c.to), c.missed) << c.from << " to " << c.to;

  MissedCycles wrapping;  // frame times wrap round
  Feed(&wrapping, 0xFFFFFF80u, 6, {0xFFFFFFC0u, 0});
  EXPECT_TRUE(wrapping.Between(0xFFFFFFF0u, 0x10));
  EXPECT_TRUE(wrapping.Between(0x3F, 0x100));
  EXPECT_FALSE(wrapping.Between(0x40, 0x100));
  EXPECT_FALSE(wrapping.Between(0xFFFFFF80u, 0xFFFFFFBFu));
}

TEST(MissedCycles, PastAFullArrayEverythingLaterCountsAsMissed) {
  MissedCycles missed;
  for (jack_nframes_t i = 0; i < 5000; ++i) missed.OnCycle(128 * i, 64);  // every other one
  EXPECT_FALSE(missed.Between(0, 63));
  EXPECT_TRUE(missed.Between(64, 64));
  EXPECT_TRUE(missed.Between(128 * 4500 + 64, 128 * 4500 + 70));  // not kept: not known
}

// Expected messages every 400 frames from 1000 on, on time within 100 frames.
Frames Due(int n) {
  Frames due;
  for (int i = 0; i < n; ++i) due.push_back(1000 + 400 * jack_nframes_t(i));
  return due;
}

TEST(LineUp, LeavesOutOnlyWhatAMissedCycleCouldHaveTaken) {
  struct Case {
    const char* what;
    Frames skip;  // cycles missed
    Frames got;
    bool ok;
    std::vector<long> of;
  } cases[] = {
      {"all there", {}, {1001, 1402, 1799, 2200}, true, {0, 1, 2, 3}},
      {"all there, a cycle missed", {2944}, {1001, 1402, 1799, 2200}, true, {0, 1, 2, 3}},
      {"the third lost in a missed cycle", {1792}, {1001, 1402, 2200}, true, {0, 1, -1, 2}},
      {"the first lost", {960}, {1402, 1799, 2200}, true, {-1, 0, 1, 2}},
      {"the third late, in a missed cycle's window",
       {1856},
       {1001, 1402, 1890, 2200},
       true,
       {0, 1, 2, 3}},
      {"one missing, no cycle missed", {}, {1001, 1402, 2200}, false, {}},
      {"one missing, a cycle missed far from it", {2944}, {1001, 1402, 2200}, false, {}},
      {"one more than expected", {1792}, {1001, 1402, 1799, 2000, 2200}, false, {}},
  };
  for (const Case& c : cases) {
    MissedCycles missed;
    Feed(&missed, 0, 64, c.skip);
    const Lineup lineup = e2e::LineUp(missed, Due(4), 100, 100, c.got);
    EXPECT_EQ(lineup.ok, c.ok) << c.what;
    if (!c.ok) continue;
    EXPECT_EQ(lineup.of, c.of) << c.what;
    std::size_t leftOut = 0;
    for (long at : c.of) leftOut += at < 0;
    EXPECT_EQ(lineup.leftOut, leftOut) << c.what;
  }
}

TEST(LineUp, WithAnOpenEndTheExpectedOnesAfterTheLastAreNotDue) {
  MissedCycles missed;
  Feed(&missed, 0, 64, {1792});
  Lineup lineup = e2e::LineUp(missed, Due(8), 100, 100, {1001, 1402, 2200}, true);
  ASSERT_TRUE(lineup.ok);
  EXPECT_EQ(lineup.of, (std::vector<long>{0, 1, -1, 2}));
  EXPECT_EQ(lineup.leftOut, 1u);
  // Closed, the four after it would be missing where no cycle was missed.
  EXPECT_FALSE(e2e::LineUp(missed, Due(8), 100, 100, {1001, 1402, 2200}).ok);
}

TEST(LineUp, RelativeDuesTakeTheFirstCapturedAsTheExpectedOneItFits) {
  const std::vector<long> due = {0, 400, 800, 1200};
  MissedCycles none;
  Feed(&none, 0, 64);
  Lineup lineup = e2e::LineUpRelative(none, due, 100, 100, {5000, 5401, 5799, 6200});
  ASSERT_TRUE(lineup.ok);
  EXPECT_EQ(lineup.of, (std::vector<long>{0, 1, 2, 3}));
  EXPECT_FALSE(e2e::LineUpRelative(none, due, 100, 100, {5401, 5799, 6200}).ok);

  MissedCycles firstMissed;  // the cycle of frame 5000
  Feed(&firstMissed, 0, 128, {4992});
  lineup = e2e::LineUpRelative(firstMissed, due, 100, 100, {5401, 5799, 6200});
  ASSERT_TRUE(lineup.ok);
  EXPECT_EQ(lineup.of, (std::vector<long>{-1, 0, 1, 2}));
}

TEST(LineUpBytes, PassesOverMessagesOnlyWhenACycleWasMissed) {
  using Bytes = std::vector<unsigned char>;
  const std::vector<Bytes> want = {{0x90, 60, 1}, {0xB0, 7, 9}, {0xC0, 4}};
  auto captured = [](std::vector<Bytes> bytes) {
    std::vector<e2e::Captured> got;
    for (Bytes& b : bytes) got.push_back({0, std::move(b)});
    return got;
  };
  MissedCycles none, one;
  Feed(&none, 0, 16);
  Feed(&one, 0, 16, {512});
  Lineup lineup = e2e::LineUpBytes(one, want, captured({want[0], want[2]}), 0, 1023);
  ASSERT_TRUE(lineup.ok);
  EXPECT_EQ(lineup.of, (std::vector<long>{0, -1, 1}));
  EXPECT_TRUE(e2e::LineUpBytes(none, want, captured(want), 0, 1023).ok);
  EXPECT_FALSE(e2e::LineUpBytes(none, want, captured({want[0], want[2]}), 0, 1023).ok);
  EXPECT_FALSE(e2e::LineUpBytes(one, want, captured({want[0], want[2]}), 0, 511).ok);
  EXPECT_FALSE(e2e::LineUpBytes(one, want, captured({want[2], want[0]}), 0, 1023).ok);
  EXPECT_FALSE(e2e::LineUpBytes(one, want, captured({want[0], {0x90, 60, 2}}), 0, 1023).ok);
}

}  // namespace
