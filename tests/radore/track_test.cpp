// Audio tracks and the engine's two collections.
#include "radore_fixture.h"
#include "support/fault_inject.h"

using namespace radtest;

namespace {

// Gives each test five events that the fixture owns. Tracks only point to them, so an event may be
// removed from a track, or added to it more than once, and is still destroyed exactly once in
// TearDown.
class AudTrackTest : public RadoreTest {
 protected:
  void SetUp() override {
    RadoreTest::SetUp();
    for (int i = 0; i < 5; ++i) m_e[i] = CAudEvent::Create();
  }
  void TearDown() override {
    for (CAudEvent* e : m_e) CAudEvent::Destroy(e);
    RadoreTest::TearDown();
  }
  // Translates the track's pointers into indices of m_e, so that an expected order can be written
  // as plain numbers.
  std::vector<int> Order(const CAudTrack& t) {
    std::vector<int> v;
    for (long i = 0; i < t.GetLength(); ++i)
      for (int k = 0; k < 5; ++k)
        if (t.GetAt(i) == m_e[k]) v.push_back(k);
    return v;
  }
  CAudEvent* m_e[5];
};

TEST_F(AudTrackTest, AddKeepsStartOrderStably) {
  CAudTrack t;
  // Events 1 and 4 share start 100, and 0 and 2 share 300; each pair has to stay in the order it
  // was added.
  LONG starts[] = {300, 100, 300, 0, 100};
  for (int i = 0; i < 5; ++i) {
    m_e[i]->m_lStart = starts[i];
    ASSERT_TRUE(t.Add(m_e[i]));
  }
  EXPECT_EQ(Order(t), (std::vector<int>{3, 1, 4, 0, 2}));
  EXPECT_FALSE(t.Add(nullptr));
  EXPECT_EQ(t.GetAt(-1), nullptr);
  EXPECT_EQ(t.GetAt(5), nullptr);

  // After the starts move, Sort restores the order; equal starts keep theirs.
  m_e[3]->m_lStart = 1000;
  // Event 0 now ties with 1 and 4 at 100 but stood behind them before the sort, so it stays behind
  // them. Event 3, at 1000, goes last.
  m_e[0]->m_lStart = 100;
  t.Sort();
  EXPECT_EQ(Order(t), (std::vector<int>{1, 4, 0, 2, 3}));

  EXPECT_TRUE(t.Remove(m_e[4]));
  EXPECT_FALSE(t.Remove(m_e[4]));
  // At this point the track holds 1, 0, 2, 3, so events 2 and 3 go.
  t.RemoveAt(2, 100);  // clipped to the end
  EXPECT_EQ(Order(t), (std::vector<int>{1, 0}));
}

TEST_F(AudTrackTest, FailedAddLeavesTrackUnchanged) {
  // Fill the first reserved room (16 events), then make the next growth fail.
  CAudTrack u;
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(u.Add(m_e[i % 5]));
  sweep::Inject(1, [&] { EXPECT_FALSE(u.Add(m_e[0])); });
  EXPECT_EQ(u.GetLength(), 16);
  // The failure ended with the injected call, so the same add now succeeds.
  EXPECT_TRUE(u.Add(m_e[0]));
}

TEST_F(AudTrackTest, AudibleNeedsUnmutedTrackOnConfiguredOutput) {
  OpenDefault();
  CAudTrack t;
  EXPECT_FALSE(t.IsAudible());  // output -1
  t.SetOutputChannel(0);
  EXPECT_EQ(t.GetOutputChannel(), 0);
  EXPECT_TRUE(t.IsAudible());
  t.m_bMute = 1;
  EXPECT_FALSE(t.IsAudible());
  t.m_bMute = 0;
  t.SetOutputChannel(1);  // the built-in configuration has one output
  EXPECT_FALSE(t.IsAudible());
}

TEST(AudCollections, DictKeysAreSixteenBitAndLookupWithoutValue) {
  CAudTrack a, b;
  CIntToAudTrackPtrDict d;
  EXPECT_TRUE(d.Add(5, &a));
  EXPECT_TRUE(d.Add(-1, &b));
  // A key already present is refused and keeps its value: the lookup below still finds a.
  EXPECT_FALSE(d.Add(5, &b));
  CAudTrack* got = nullptr;
  EXPECT_TRUE(d.Lookup(5, &got));
  EXPECT_EQ(got, &a);
  // With no place for the value, the lookup only tells whether the key exists.
  EXPECT_TRUE(d.Lookup(-1, nullptr));
  EXPECT_FALSE(d.Lookup(6, &got));
  int key = 0;
  d.GetAt(0, &key, &got);
  // Entries are ordered by signed key: -1 comes before 5 although it was added later, and reads
  // back as -1, not 65535.
  EXPECT_EQ(key, -1);
  EXPECT_EQ(got, &b);
  EXPECT_EQ(d.GetAt(1), &a);
  EXPECT_TRUE(d.Remove(5));
  EXPECT_EQ(d.GetCount(), 1);
  EXPECT_TRUE(d.Lock());
  d.Unlock();
  d.RemoveAll();
  EXPECT_TRUE(d.IsEmpty());
}

TEST(AudCollections, StringArrayInsertsAndLeavesStringsAlone) {
  CString x("x"), y("y");
  CStringPtrArray a;
  EXPECT_TRUE(a.InsertAt(0, &x));
  // Inserting at 0 moves x up to index 1. Index 5 lies past the end of two entries and is refused.
  EXPECT_TRUE(a.InsertAt(0, &y));
  EXPECT_FALSE(a.InsertAt(5, &x));
  ASSERT_EQ(a.GetCount(), 2);
  EXPECT_EQ(a[0], &y);
  EXPECT_EQ(a[1], &x);
  a.RemoveAll();
  EXPECT_EQ(a.GetCount(), 0);
  EXPECT_STREQ(x.GetText(), "x");
}

}  // namespace
