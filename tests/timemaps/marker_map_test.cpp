/*
 * Checks a song's marker map: lookup by time, insertion order, sorting, editing, cloning and
 * clipboard moves. A marker holds a tick or, when it is locked, an SMPTE frame, so the tests
 * compare positions through GetTickTime and read m_lTime where the stored frame matters. A tempo
 * change moves the ticks of locked markers without reordering the map, so Sort has to follow it.
 * Fault injection fails a chosen allocation to show what an operation leaves behind. The clipboard
 * tests add a second song, whose map converts frames with its own tempo map.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "song_fixture.h"
#include "support/fault_inject.h"

namespace {

using Snapshot = std::vector<std::pair<LONG, std::string>>;

// Tick times and names, in map order.
Snapshot Ticks(const CMarkerMap& map) {
  Snapshot v;
  for (int i = 0; i < map.GetCount(); ++i)
    v.emplace_back(map.GetTickTime(map.GetAt(i)), map.GetAt(i).m_strName.GetText());
  return v;
}

// Markers that share a tick count as ordered; only a step backwards fails.
bool InOrder(const CMarkerMap& map) {
  for (int i = 1; i < map.GetCount(); ++i)
    if (map.GetTickTime(map.GetAt(i - 1)) > map.GetTickTime(map.GetAt(i))) return false;
  return true;
}

}  // namespace

class MarkerMapTest : public SongTest {
 protected:
  // Goes through SetTickTime because a locked marker stores a frame: in a new song tick 120 is
  // kept as frame 108. When Add fails, the ASSERT leaves only this helper, so the calling test is
  // marked as failed but carries on.
  void AddAt(LONG t, const char* name, int locked = 0) {
    CMarker m(0, locked, name);
    Markers().SetTickTime(&m, t);
    ASSERT_TRUE(Markers().Add(m));
  }
};

TEST_F(MarkerMapTest, NewMapIsEmpty) {
  EXPECT_EQ(Markers().GetCount(), 0);
  EXPECT_EQ(Markers().m_pMarkers, nullptr);
  // Index 0 comes back even though there is no marker, so a caller has to check GetCount before
  // using it.
  for (LONG t : {-10, 0, 500}) EXPECT_EQ(Markers().IndexForTime(t), 0);
}

TEST_F(MarkerMapTest, IndexForTimeIsTheLastMarkerStrictlyBefore) {
  AddAt(0, "a");
  AddAt(100, "b");
  AddAt(200, "c");
  struct Case {
    LONG t;
    int index;
  } cases[] = {{-5, 0}, {0, 0}, {50, 0}, {100, 0}, {101, 1}, {150, 1}, {200, 1}, {250, 2}};
  // A time at or before the first marker also gives 0, so 0 alone does not tell whether a marker
  // lies before the time. At 100 the marker on that tick does not count yet; at 101 it does, and
  // the index becomes 1.
  for (const Case& c : cases) EXPECT_EQ(Markers().IndexForTime(c.t), c.index) << c.t;
  // Many equal tick times: the marker before the first of them.
  for (int i = 0; i < 50; ++i) AddAt(100, "same");
  EXPECT_EQ(Markers().IndexForTime(100), 0);
  // The 51 markers at tick 100 fill indexes 1 to 51, so just past them the last of these is the
  // answer.
  EXPECT_EQ(Markers().IndexForTime(101), 51);
}

TEST_F(MarkerMapTest, AddGoesAfterMarkersAtTheSameTick) {
  AddAt(200, "late");
  AddAt(100, "first");
  AddAt(100, "second");
  AddAt(0, "start");
  AddAt(100, "third");
  EXPECT_EQ(
      Ticks(Markers()),
      (Snapshot{{0, "start"}, {100, "first"}, {100, "second"}, {100, "third"}, {200, "late"}}));
}

TEST_F(MarkerMapTest, LockedMarkersKeepTheirFrame) {
  // 30 fps, 100 BPM, PPQ 120: a frame is 6.667 ticks. Frame 91 lies between ticks 6 and 7.
  CMarker m(91, 1, "hit");
  // Frame 91 is one frame after the song's offset of 90, and its 6.667 ticks are rounded up.
  EXPECT_EQ(Markers().GetTickTime(m), 7);
  // A tick lasts 5 ms, so tick 120 is 0.6 s or 18 frames, which makes 108 with the offset of 90.
  Markers().SetTickTime(&m, 120);
  EXPECT_EQ(m.m_lTime, 108);
  ASSERT_TRUE(Markers().Add(m));
  AddAt(100, "before");
  AddAt(150, "after");
  EXPECT_EQ(Ticks(Markers()), (Snapshot{{100, "before"}, {120, "hit"}, {150, "after"}}));
  // Doubling the tempo moves the locked marker's tick to 240; Sort restores the order.
  Tempo().Clear(SongTest::T(0, 20000));
  // The marker still holds frame 108, at 0.6 s, but a tick now lasts 2.5 ms, so it reads as tick
  // 240 while standing before the marker at 150.
  EXPECT_FALSE(InOrder(Markers()));
  Markers().Sort(0);
  EXPECT_EQ(Ticks(Markers()), (Snapshot{{100, "before"}, {150, "after"}, {240, "hit"}}));
  EXPECT_EQ(Markers().GetAt(2).m_lTime, 108);
}

// The song files keep a locked marker as its tick time (GetTickTime) and set it back from there
// (SetTickTime): the frame must come back, or each save and load moves the marker.
TEST_F(MarkerMapTest, ALockedMarkerSetFromItsTickTimeKeepsItsFrame) {
  struct Case {
    int ppq;
    WORD tempo;
    int format;
  } cases[] = {
      {120, 10000, 3},  // a tick of 5 ms
      {120, 2000, 1},   // 25 ms: longer than half a frame of 40 ms
      {96, 2500, 3},    // 25 ms: longer than half a frame of 33.3 ms
      {120, 1200, 0},   // 41.7 ms: exactly a frame at 24 fps
      {96, 2100, 2},    // 29.8 ms at 29.97 drop frame
  };
  for (const Case& c : cases) {
    seq->m_nPPQ = c.ppq;
    Tempo().Clear(SongTest::T(0, c.tempo));
    Tempo().SetSmpteFormat(c.format);
    for (LONG frame = 80; frame < 2000; ++frame) {
      CMarker m(frame, 1, "");
      LONG t = Markers().GetTickTime(m);
      Markers().SetTickTime(&m, t);
      // In these cases a tick is no longer than a frame, so two frames do not share a tick and the
      // exact frame can be found again.
      ASSERT_EQ(m.m_lTime, frame) << c.ppq << " " << c.tempo << " tick " << t;
    }
  }
  // A tick of about four frames (3.79 BPM): the tick is kept, and the frame becomes the last
  // frame of its tick, which then stays.
  seq->m_nPPQ = 120;
  // A tick lasts 60 / 3.79 / 120 = 0.132 s, or 3.96 frames at 30 fps, so up to four frames fall on
  // the same tick.
  Tempo().Clear(SongTest::T(0, 379));
  Tempo().SetSmpteFormat(3);
  for (LONG frame = 80; frame < 400; ++frame) {
    CMarker m(frame, 1, "");
    LONG t = Markers().GetTickTime(m);
    Markers().SetTickTime(&m, t);
    ASSERT_GE(m.m_lTime, frame);
    // Moving to the last frame of the tick adds at most three frames.
    ASSERT_LT(m.m_lTime, frame + 4);
    ASSERT_EQ(Markers().GetTickTime(m), t) << frame;
    // A second round trip from the settled frame must change nothing, or repeated saving would let
    // the marker creep along.
    LONG settled = m.m_lTime;
    Markers().SetTickTime(&m, Markers().GetTickTime(m));
    ASSERT_EQ(m.m_lTime, settled) << frame;
  }
}

TEST_F(MarkerMapTest, SortIsOrderedOverRandomLockedAndUnlockedMarkers) {
  std::mt19937 rng(99);
  for (int i = 0; i < 300; ++i)
    AddAt(LONG(rng() % 20000), ("m" + std::to_string(i)).c_str(), int(rng() % 2));
  ASSERT_TRUE(InOrder(Markers()));
  // Stretches of 50 and 250 BPM move the locked markers among the unlocked ones, whose ticks stay.
  // The search relies on order, so Sort has to run before IndexForTime is used again.
  ASSERT_TRUE(Tempo().Add(SongTest::T(3000, 5000)));
  ASSERT_TRUE(Tempo().Add(SongTest::T(9000, 25000)));
  Markers().Sort(0);
  EXPECT_TRUE(InOrder(Markers()));
  EXPECT_EQ(Markers().GetCount(), 300);
  // A plain count of the earlier markers is the reference for the search. The times run from
  // before the first marker to well past the last: a locked marker near tick 20000 (100 s) ends up
  // near tick 21500 under the new tempos.
  for (LONG t = -1; t < 50000; t += 37) {
    int before = 0;
    for (int i = 0; i < Markers().GetCount(); ++i)
      before += Markers().GetTickTime(Markers().GetAt(i)) < t;
    ASSERT_EQ(Markers().IndexForTime(t), before > 0 ? before - 1 : 0) << t;
  }
}

TEST_F(MarkerMapTest, RecalcLockedMarkerTimesRescalesFrames) {
  AddAt(10, "plain");
  // With only an unlocked marker there is nothing to rescale, and the result is 0.
  EXPECT_EQ(Markers().RecalcLockedMarkerTimes(3000, 2500, 90, 90), 0);
  ASSERT_TRUE(Markers().Add(CMarker(390, 1, "locked")));
  ASSERT_TRUE(Markers().Add(CMarker(89, 1, "early")));
  // The distance from the old offset is scaled by 2500 / 3000, with half the divisor added for
  // rounding: frame 390 becomes 90 + (300 x 2500 + 1500) / 3000 = 340.
  EXPECT_EQ(Markers().RecalcLockedMarkerTimes(3000, 2500, 90, 90), 1);
  std::vector<LONG> times;
  // These are stored values, so the 10 is a tick between two frames. Frame 89 lies before the
  // offset, which puts its marker first.
  for (int i = 0; i < Markers().GetCount(); ++i) times.push_back(Markers().GetAt(i).m_lTime);
  // 90 + (-1 x 2500 + 1500) / 3000 truncates towards zero to 90.
  EXPECT_EQ(times, (std::vector<LONG>{90, 10, 340}));
  EXPECT_EQ(Markers().RecalcLockedMarkerTimes(0, 1, 0, 0), 0);  // no divisor: nothing changes
}

TEST_F(MarkerMapTest, OffsetLockedMarkerTimesMovesFramesOnly) {
  AddAt(50, "plain");
  EXPECT_EQ(Markers().OffsetLockedMarkerTimes(30), 0);
  AddAt(120, "locked", 1);  // frame 108
  // 108 - 18 is 90, the offset itself, hence tick 0. The marker passes the unlocked one at 50, so
  // the call also has to restore the order.
  EXPECT_EQ(Markers().OffsetLockedMarkerTimes(-18), 1);
  EXPECT_EQ(Ticks(Markers()), (Snapshot{{0, "locked"}, {50, "plain"}}));
  EXPECT_EQ(Markers().GetAt(0).m_lTime, 90);
}

TEST_F(MarkerMapTest, SetAtRemoveAtAndClearOwnTheirNames) {
  AddAt(0, "a");
  AddAt(10, "b");
  AddAt(20, "c");
  // With 0 as the last argument the entry is replaced where it stands, even if that breaks the
  // order; 1 sorts afterwards.
  ASSERT_TRUE(Markers().SetAt(0, CMarker(30, 0, "renamed"), 0));
  EXPECT_FALSE(InOrder(Markers()));
  ASSERT_TRUE(Markers().SetAt(1, Markers().GetAt(1), 1));  // itself, then sorted
  EXPECT_EQ(Ticks(Markers()), (Snapshot{{10, "b"}, {20, "c"}, {30, "renamed"}}));
  Markers().RemoveAt(2);  // the last one: its name goes with it (the leak checker sees it)
  // An index past the end is ignored.
  Markers().RemoveAt(5);
  EXPECT_EQ(Ticks(Markers()), (Snapshot{{10, "b"}, {20, "c"}}));
  Markers().Clear();
  EXPECT_EQ(Markers().GetCount(), 0);
  EXPECT_EQ(Markers().m_pMarkers, nullptr);
  // Clear gave the storage up, so this Add has to start from none.
  AddAt(5, "again");
  Markers().RemoveAt(0);
  EXPECT_EQ(Markers().GetCount(), 0);
}

TEST_F(MarkerMapTest, FailedAddLeavesTheMapAsItWas) {
  AddAt(0, "a");
  AddAt(10, "b");
  // Built before the injection starts, so the allocations for their own names are not counted.
  const CMarker x(5, 0, "x"), renamed(3, 0, "newname");
  for (int n = 1; n <= 2; ++n) {  // the name, then the storage
    sweep::Inject(n, [&] { EXPECT_EQ(Markers().Add(x), 0) << n; });
    EXPECT_EQ(Ticks(Markers()), (Snapshot{{0, "a"}, {10, "b"}}));
  }
  // The new name has to be obtained before the old one is given up; otherwise this failure would
  // lose "a".
  sweep::Inject(1, [&] { EXPECT_EQ(Markers().SetAt(0, renamed, 0), 0); });
  EXPECT_EQ(Ticks(Markers()), (Snapshot{{0, "a"}, {10, "b"}}));
}

TEST_F(MarkerMapTest, CloneIsIndependent) {
  AddAt(0, "intro");
  AddAt(480, "verse", 1);
  CSeq* other = MakeSong();
  ASSERT_NE(other, nullptr);
  CMarkerMap* clone = Markers().CreateClone(other);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->GetParentSeq(), other);
  EXPECT_EQ(Ticks(*clone), Ticks(Markers()));
  EXPECT_EQ(clone->GetAt(1).m_bSmpteLocked, 1);
  // Names belong to one map each: a change in the clone must not reach the source.
  clone->SetAt(0, CMarker(0, 0, "changed"), 0);
  EXPECT_STREQ(Markers().GetAt(0).m_strName.GetText(), "intro");
  CMarkerMap::Destroy(clone);
  // A failure at any of these points must give null, not a partly filled clone.
  for (int n = 1; n <= 4; ++n) {  // map, storage, first name, second name
    sweep::Inject(n, [&] { EXPECT_EQ(Markers().CreateClone(other), nullptr) << n; });
  }
  // An empty map still yields a clone, so null is left to mean failure.
  CMarkerMap* empty = other->m_pMarkerMap->CreateClone(seq);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->GetCount(), 0);
  Markers().SwapWith(empty);
  EXPECT_EQ(Markers().GetCount(), 0);
  EXPECT_EQ(empty->GetCount(), 2);
  EXPECT_EQ(empty->GetParentSeq(), seq);
  CMarkerMap::Destroy(empty);
  CMarkerMap::Destroy(nullptr);
  CSeq::Destroy(other);
}

// ---------------------------------------------------------------------------------------------
// Clipboard

class MarkerClipTest : public MarkerMapTest {
 protected:
  void SetUp() override {
    MarkerMapTest::SetUp();
    clipSeq = MakeSong();
    ASSERT_NE(clipSeq, nullptr);
  }
  void TearDown() override {
    CSeq::Destroy(clipSeq);
    MarkerMapTest::TearDown();
  }
  CMarkerMap& Clip() { return *clipSeq->m_pMarkerMap; }
  CSeq* clipSeq = nullptr;
};

TEST_F(MarkerClipTest, CopyTakesBothEnds) {
  int changed = 0;
  ASSERT_EQ(Markers().CopyTo(&Clip(), 480, 960, &changed), 1);  // empty map
  EXPECT_EQ(changed, 0);
  for (LONG t : {0, 480, 960, 1000}) AddAt(t, ("at" + std::to_string(t)).c_str());
  // The range includes both ends, and its start is subtracted: 480 becomes 0 and 960 becomes 480.
  ASSERT_EQ(Markers().CopyTo(&Clip(), 480, 960, &changed), 1);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(Ticks(Clip()), (Snapshot{{0, "at480"}, {480, "at960"}}));
  EXPECT_EQ(Markers().GetCount(), 4);
  // Finding nothing still counts as success, and what the clip already holds stays.
  ASSERT_EQ(Markers().CopyTo(&Clip(), 100, 200, nullptr), 1);  // nothing in range
  EXPECT_EQ(Clip().GetCount(), 2);
}

TEST_F(MarkerClipTest, CopyOfALockedMarkerHoldsAFrameOfTheClipSong) {
  AddAt(600, "locked", 1);
  // An offset unlike the source's 90 exposes a frame copied as it is: the source holds frame 180,
  // the clip has to hold 18.
  clipSeq->m_pTempoMap->SetFrameOffset(0);
  ASSERT_EQ(Markers().CopyTo(&Clip(), 480, 960, nullptr), 1);
  ASSERT_EQ(Clip().GetCount(), 1);
  EXPECT_EQ(Clip().GetAt(0).m_bSmpteLocked, 1);
  EXPECT_EQ(Clip().GetAt(0).m_lTime, 18);  // tick 120 of the clip song: 0.6 s
  EXPECT_EQ(Clip().GetTickTime(Clip().GetAt(0)), 120);
}

TEST_F(MarkerClipTest, CopyStopsAtAFailedAdd) {
  for (LONG t : {0, 10, 20}) AddAt(t, "m");
  int changed = 0;
  sweep::Inject(4, [&] {
    EXPECT_EQ(Markers().CopyTo(&Clip(), 0, 20, &changed), 0);
  });  // the first copy: its name, the clip's name, the clip's storage
  // The fourth allocation belongs to the second marker. The first one stays in the clip, yet
  // changed is not set.
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(Clip().GetCount(), 1);
}

TEST_F(MarkerClipTest, CutRemovesTheRangeAndShiftsUnlockedMarkers) {
  AddAt(0, "start");
  AddAt(500, "cut1");
  AddAt(960, "cut2");
  AddAt(1200, "later");
  AddAt(1500, "locked", 1);
  int changed = 0;
  ASSERT_EQ(Markers().CutTo(Clip(), 480, 960, 1, &changed), 1);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(Ticks(Clip()), (Snapshot{{20, "cut1"}, {480, "cut2"}}));
  // The gap closes by 960 - 480 = 480 ticks, so 1200 becomes 720, while the locked marker keeps
  // its frame and stays at 1500.
  EXPECT_EQ(Ticks(Markers()), (Snapshot{{0, "start"}, {720, "later"}, {1500, "locked"}}));
  ASSERT_EQ(Markers().CutTo(Clip(), 100, 200, 0, nullptr), 1);  // nothing in range
  EXPECT_EQ(Markers().GetCount(), 3);
}

TEST_F(MarkerClipTest, FailedCutKeepsTheMap) {
  AddAt(500, "a");
  AddAt(600, "b");
  // A failure while the clip is being filled must not cost the source a marker.
  sweep::Inject(3, [&] { EXPECT_EQ(Markers().CutTo(Clip(), 0, 1000, 1, nullptr), 0); });
  EXPECT_EQ(Markers().GetCount(), 2);
}

TEST_F(MarkerClipTest, PasteInsertingRepeatsAndMovesLaterMarkers) {
  Clip().Add(CMarker(0, 0, "x"));
  Clip().Add(CMarker(100, 0, "y"));
  AddAt(0, "start");
  AddAt(1000, "moved");
  AddAt(1200, "locked", 1);
  // Two repeats of 480 open a gap of 960, so even the marker exactly at 1000 moves, to 1960. The
  // second repeat starts at 1480. The locked marker stays at 1200, among the pasted ones.
  ASSERT_EQ(Markers().PasteFrom(Clip(), 1000, 2, 480, 1), 1);
  EXPECT_EQ(Ticks(Markers()), (Snapshot{{0, "start"},
                                        {1000, "x"},
                                        {1100, "y"},
                                        {1200, "locked"},
                                        {1480, "x"},
                                        {1580, "y"},
                                        {1960, "moved"}}));
}

TEST_F(MarkerClipTest, PasteReplacingRemovesTheRange) {
  Clip().Add(CMarker(0, 0, "x"));
  AddAt(0, "start");
  AddAt(1100, "gone");
  AddAt(1960, "edge");
  AddAt(2000, "kept");
  // The replaced range runs from 1000 to 1000 + 2 x 480 = 1960 with both ends included, so "edge"
  // goes too.
  ASSERT_EQ(Markers().PasteFrom(Clip(), 1000, 2, 480, 0), 1);
  EXPECT_EQ(Ticks(Markers()), (Snapshot{{0, "start"}, {1000, "x"}, {1480, "x"}, {2000, "kept"}}));
  ASSERT_EQ(Markers().PasteFrom(Markers(), 5000, 1, 0, 0), 1);  // from itself: reads a copy
  EXPECT_EQ(Markers().GetCount(), 8);
  EXPECT_TRUE(InOrder(Markers()));
}

TEST_F(MarkerClipTest, PasteOfALockedMarkerLocksItToThisSong) {
  clipSeq->m_pTempoMap->SetFrameOffset(0);
  CMarker m(0, 1, "hit");
  // Set through the clip's map, so the frame is 18, counted from the clip's offset of 0.
  Clip().SetTickTime(&m, 120);
  ASSERT_TRUE(Clip().Add(m));
  ASSERT_EQ(Markers().PasteFrom(Clip(), 480, 1, 0, 1), 1);
  ASSERT_EQ(Markers().GetCount(), 1);
  EXPECT_EQ(Markers().GetAt(0).m_bSmpteLocked, 1);
  EXPECT_EQ(Markers().GetAt(0).m_lTime, 90 + 18 * 5);  // tick 600: 3 s after the offset
}
