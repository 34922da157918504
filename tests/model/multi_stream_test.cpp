/*
 * Checks a view that merges the events of all streams in a track array into one list ordered by
 * time. Equal times go by the stream's reference number, which follows track order and then stream
 * order, and after that by the index within the stream. Rebuild collects the streams and has to
 * run after they change, before positions are asked for. Small fixed songs pin down lookups,
 * seeking and empty views; random songs then compare the walk with a plain sort.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>
#include <vector>

#include "model/multi_stream.h"
#include "model_fixture.h"
#include "support/fault_inject.h"

namespace {

class MultiStreamTest : public SongTest {
 protected:
  // Tracks 1 and 2 with one stream each: ticks 0 and 10, and ticks 0 and 5.
  void TwoTracks() {
    // Merged, the two streams give ticks 0 (a), 0 (b), 5 (b) and 10 (a), the order the tests below
    // rely on.
    a = NewStream();
    Fill(a, {0, 10});
    CTrack* t2 = CTrack::Create(seq, 2);
    b = CStream::Create(t2, 1, CStream::AutoShrink, CStream::TrackStream);
    Fill(b, {0, 5});
  }
  CStream* a = nullptr;
  CStream* b = nullptr;
};

TEST_F(MultiStreamTest, MergedOrderAndSearch) {
  TwoTracks();
  CMultiStream view(seq->m_tracks);
  EXPECT_EQ(view.Rebuild(0), 0);
  EXPECT_EQ(view.GetCount(), 4);
  const std::pair<CStream*, int> want[] = {{a, 0}, {b, 0}, {b, 1}, {a, 1}};
  for (int i = 0; i < 4; ++i) {
    CStream* s = nullptr;
    int ix = -1;
    view.GetAt(i, &s, &ix);
    EXPECT_EQ(s, want[i].first) << i;
    EXPECT_EQ(ix, want[i].second) << i;
    EXPECT_EQ(&view.GetAt(i), &want[i].first->GetAt(want[i].second));
    EXPECT_EQ(view.IndexForEvent(want[i].first, want[i].second), i);
  }
  // The result is the first position at or after the time: b's event at tick 5 is number 2. A time
  // past the last event gives the count, and one before the first gives 0.
  EXPECT_EQ(view.IndexForTimeGE(5), 2);
  EXPECT_EQ(view.IndexForTimeGE(11), 4);
  EXPECT_EQ(view.IndexForTimeGE(-3), 0);
  // Marker values that no real answer would produce. The pointer is just compared, never followed.
  CStream* s = reinterpret_cast<CStream*>(1);
  int ix = 77;
  view.GetAt(4, &s, &ix);  // past the end: outputs unchanged
  EXPECT_EQ(s, reinterpret_cast<CStream*>(1));
  EXPECT_EQ(ix, 77);
  EXPECT_EQ(view.GetAt(9).GetType(), CEvent::None);
}

TEST_F(MultiStreamTest, Seeking) {
  TwoTracks();
  CMultiStream view(seq->m_tracks);
  view.Rebuild(0);
  EXPECT_EQ(view.Seek(CMultiStream::SeekAbsolute, 3), 3);
  EXPECT_EQ(view.Seek(CMultiStream::SeekRelative, -3), 0);
  CStream* s = nullptr;
  int ix = -1;
  view.GetAt(0, &s, &ix);
  EXPECT_EQ(s, a);
  EXPECT_EQ(ix, 0);
  // Counts back from the end: 4 - 1 = 3. With 9, below, the result would be negative and stops at
  // 0.
  EXPECT_EQ(view.Seek(CMultiStream::SeekFromEnd, 1), 3);
  EXPECT_EQ(view.Seek(CMultiStream::SeekRelative, 10), 4);   // stops at the end
  EXPECT_EQ(view.Seek(CMultiStream::SeekRelative, -10), 0);  // and at the start
  EXPECT_EQ(view.Seek(CMultiStream::SeekFromEnd, 9), 0);
  EXPECT_EQ(view.Seek(7, 2), 0);  // unknown mode: nothing moves
  EXPECT_EQ(view.Seek(CMultiStream::SeekAbsolute, 2), 2);
  EXPECT_EQ(view.Seek(CMultiStream::SeekAbsolute, 0), 0);
}

TEST_F(MultiStreamTest, EmptyViews) {
  CMultiStream view(seq->m_tracks);
  // A view that has not been rebuilt yet acts as an empty one, and seeking in it is allowed.
  EXPECT_EQ(view.GetCount(), 0);
  EXPECT_EQ(view.Seek(CMultiStream::SeekFromEnd, 2), 0);
  EXPECT_EQ(view.Rebuild(0), 0);
  EXPECT_EQ(view.GetStreamRefCount(), 0);
  EXPECT_EQ(view.Seek(CMultiStream::SeekAbsolute, 3), 0);
  EXPECT_EQ(view.Seek(CMultiStream::SeekRelative, -1), 0);
  EXPECT_EQ(view.IndexForTimeGE(100), 0);
  // The stream still gets a reference although it adds no events, so the reference count and the
  // event count differ.
  NewStream();  // a stream without events
  EXPECT_EQ(view.Rebuild(0), 0);
  EXPECT_EQ(view.GetStreamRefCount(), 1);
  EXPECT_EQ(view.Seek(CMultiStream::SeekRelative, 1), 0);

  TwoTracks();
  // Rebuild returns 0 here as it does on success, so the failure shows in the count: 0 instead of
  // the four events now in the song.
  sweep::Inject(1, [&] { EXPECT_EQ(view.Rebuild(0), 0); });  // no reference array: an empty view
  EXPECT_EQ(view.GetCount(), 0);
  EXPECT_EQ(view.Seek(CMultiStream::SeekRelative, 2), 0);
}

TEST_F(MultiStreamTest, ReferencesFollowTracksAndStreamArrays) {
  TwoTracks();
  // Created after b, yet numbered before it, because references go track by track and not by age.
  CStream* a2 = NewStream();  // second stream of track 1
  Fill(a2, {0});
  CMultiStream view(seq->m_tracks);
  view.Rebuild(0);
  ASSERT_EQ(view.GetStreamRefCount(), 3);
  EXPECT_EQ(view.GetStreamRef(0).m_pStream, a);
  EXPECT_EQ(view.GetStreamRef(1).m_pStream, a2);
  EXPECT_EQ(view.GetStreamRef(2).m_pStream, b);
  CStream* s = nullptr;
  int ix = -1;
  view.GetAt(1, &s, &ix);  // ties at 0 go by reference number
  EXPECT_EQ(s, a2);
  // A stream outside the view yields the event count, 2 + 2 + 1 = 5, as "not found". It has no
  // track to own it, so the test destroys it.
  CStream* foreign = CStream::Create(nullptr, 1, CStream::AutoShrink, CStream::TakeStream);
  Fill(foreign, {0});
  EXPECT_EQ(view.IndexForEvent(foreign, 0), 5);
  CStream::Destroy(foreign);
}

// Random songs: the merged walk against a sort of (time, reference, index), forward and back.
TEST_F(MultiStreamTest, RandomSongsWalkBothWays) {
  // The fixed seed makes every run build the same songs, so a failing round can be repeated.
  std::mt19937 rng(99);
  for (int round = 0; round < 20; ++round) {
    CSeq* song = CSeq::Create();
    // The field order is the sort key: time, reference, index. Reference and index together are
    // unique, so the pointer never decides the order.
    std::vector<std::tuple<long, int, int, const CStream*>> want;
    int ref = 0;
    bool wide = round % 5 == 4;  // many streams: the merge heap several levels deep
    int tracks = 1 + static_cast<int>(rng() % (wide ? 12 : 4));
    for (int t = 0; t < tracks; ++t) {
      CTrack* tr = CTrack::Create(song, static_cast<int>(rng() % 50));
      // A track that could not be created is skipped. The loop below therefore walks the song's
      // own array, which also gives the order that the reference numbers must follow.
      if (!tr) continue;
      (void)tr;
    }
    for (long ti = 0; ti < song->m_tracks.GetCount(); ++ti) {
      CTrack* tr = song->m_tracks.GetAt(ti);
      int streams = static_cast<int>(rng() % (wide ? 5 : 3));
      for (int si = 0; si < streams; ++si, ++ref) {
        CStream* s = CStream::Create(tr, 1, CStream::AutoShrink, CStream::TrackStream);
        int n = static_cast<int>(rng() % 30);
        std::vector<long> times;
        // Just 20 different times for up to 29 events per stream, so ties within and between
        // streams are common.
        for (int i = 0; i < n; ++i) times.push_back(static_cast<long>(rng() % 20));
        // Fill appends in the order given, so the times must be sorted first.
        std::sort(times.begin(), times.end());
        Fill(s, times);
        for (int i = 0; i < n; ++i) want.emplace_back(times[i], ref, i, s);
      }
    }
    std::sort(want.begin(), want.end());
    CMultiStream view(song->m_tracks);
    ASSERT_EQ(view.Rebuild(0), 0);
    ASSERT_EQ(view.GetCount(), static_cast<int>(want.size()));
    auto at = [&](int i) {
      CStream* s = nullptr;
      int ix = -1;
      view.GetAt(i, &s, &ix);
      return std::make_pair(static_cast<const CStream*>(s), ix);
    };
    // Forward first, then backward over the same view, so stepping back has to undo each step of
    // the merge exactly, ties included.
    for (int i = 0; i < static_cast<int>(want.size()); ++i) {
      ASSERT_EQ(at(i), std::make_pair(std::get<3>(want[i]), std::get<2>(want[i])))
          << round << " fwd " << i;
    }
    for (int i = static_cast<int>(want.size()) - 1; i >= 0; --i) {
      ASSERT_EQ(at(i), std::make_pair(std::get<3>(want[i]), std::get<2>(want[i])))
          << round << " back " << i;
    }
    // An empty song is left out because the remainder by its size would divide by zero.
    for (int k = 0; k < 50 && !want.empty(); ++k) {
      int i = static_cast<int>(rng() % want.size());
      int j = static_cast<int>(rng() % want.size());  // random access mixes steps back and forth
      ASSERT_EQ(at(j), std::make_pair(std::get<3>(want[j]), std::get<2>(want[j])))
          << round << " at " << j;
      ASSERT_EQ(view.IndexForEvent(std::get<3>(want[i]), std::get<2>(want[i])), i);
      // Odd rounds step forward and even ones back. This catches a lookup that returns the right
      // number but leaves the view's internal position wrong for the next step.
      int step = i + (k % 2 ? 1 : -1);  // a step either way from where IndexForEvent left it
      if (step >= 0 && step < static_cast<int>(want.size())) {
        ASSERT_EQ(at(step), std::make_pair(std::get<3>(want[step]), std::get<2>(want[step])))
            << round << " after " << i;
      }
      // Times run up to 21 while events stop at 19, so searches past the last event occur too.
      long t = static_cast<long>(rng() % 22);
      // The -1 reference sorts before each real entry with the same time, so the bound lands on
      // the first event at or after t. If there is none, it is the size of the list.
      int ge = static_cast<int>(
          std::lower_bound(want.begin(), want.end(),
                           std::make_tuple(t, -1, -1, static_cast<const CStream*>(nullptr))) -
          want.begin());
      ASSERT_EQ(view.IndexForTimeGE(t), ge);
    }
    CSeq::Destroy(song);
  }
}

}  // namespace
