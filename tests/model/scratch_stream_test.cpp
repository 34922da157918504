// Scratch streams (more events than a song's stream holds, for work inside one operation), the
// moving of events between streams, and the one-pass merge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "model_fixture.h"
#include "support/fault_inject.h"

namespace {

using ScratchStreamTest = SongTest;

TEST_F(ScratchStreamTest, HoldsMoreThanAStreamAndNeverJoinsATrack) {
  CStream* s = CStream::CreateScratch(track, 1);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->GetIsScratch());
  EXPECT_EQ(track->GetStreamCount(), 0);
  ASSERT_TRUE(s->InsertAt(0, NoteAt(7), 50000));
  for (int i = 0; i < 30000; ++i) ASSERT_TRUE(s->InsertAt(s->GetCount(), NoteAt(8 + i)));
  EXPECT_EQ(s->GetCount(), 80000);
  EXPECT_GE(s->GetAlloc(), 80001);
  EXPECT_EQ(s->GetAlloc() % CStream::kGrain, 0);
  EXPECT_EQ(s->GetAt(79999).GetTime(), 30007);
  // Append fills what capacity there is, past the ordinary limit too.
  while (s->GetCount() < s->GetAlloc()) ASSERT_TRUE(s->Append(NoteAt(40000)));
  EXPECT_EQ(s->Append(NoteAt(40000)), 0);

  // It cannot become one of the track's streams, nor trade places with one.
  EXPECT_EQ(s->SetIsRecordStream(CStream::TrackStream), 0);
  EXPECT_EQ(s->GetIsRecordStream(), CStream::TakeStream);
  CStream* plain = NewStream();
  Fill(plain, {1, 2});
  const int count = s->GetCount();
  s->SwapWith(plain);
  EXPECT_EQ(s->GetCount(), count);
  EXPECT_EQ(plain->GetCount(), 2);
  EXPECT_EQ(s->CreateClone(track, CStream::WithEvents, CStream::WithProps), nullptr);
  EXPECT_EQ(track->GetStreamCount(), 1);

  // Its storage comes back once it is mostly empty.
  s->RemoveAt(0, s->GetCount() - 10);
  EXPECT_LT(s->GetAlloc(), 1024);
  CStream::Destroy(s);
  EXPECT_EQ(track->GetStreamCount(), 1);
}

TEST_F(ScratchStreamTest, HandOutGivesTheTrackFullStreamsInOrder) {
  CStream* s = CStream::CreateScratch(nullptr, 1);
  ASSERT_NE(s, nullptr);
  s->SetName("Piano");
  const int n = 2 * CStream::kMaxEvents + 6980;
  std::vector<const void*> texts;
  for (int i = 0; i < n; ++i) {
    CEvent e = i % 5000 == 0 ? TextAt(100 + i, "t") : NoteAt(100 + i);
    ASSERT_TRUE(s->InsertAt(s->GetCount(), e));
    if (i % 5000 == 0) texts.push_back(s->GetAt(i).GetPayload());
  }
  CStream* before = NewStream();  // the track's own stream stays first
  ASSERT_TRUE(s->HandOutTo(track));
  EXPECT_EQ(s->GetCount(), 0);
  ASSERT_EQ(track->GetStreamCount(), 4);
  EXPECT_EQ(track->GetStream(0), before);
  const int sizes[] = {CStream::kMaxEvents, CStream::kMaxEvents, 6980};
  long expect = 100;
  std::size_t text = 0;
  for (int k = 0; k < 3; ++k) {
    const CStream* part = track->GetStream(k + 1);
    EXPECT_EQ(part->GetIsRecordStream(), CStream::TrackStream);
    EXPECT_FALSE(part->GetIsScratch());
    EXPECT_STREQ(part->GetName(), "Piano");
    ASSERT_EQ(part->GetCount(), sizes[k]);
    EXPECT_EQ(part->GetStartTime(), expect);
    for (int i = 0; i < part->GetCount(); ++i, ++expect) {
      ASSERT_EQ(part->GetAt(i).GetTime(), expect);
      // Payloads move with their records: the very same texts.
      if ((expect - 100) % 5000 == 0) {
        EXPECT_EQ(part->GetAt(i).GetPayload(), texts[text++]);
      }
    }
  }
  EXPECT_EQ(text, texts.size());

  // An empty scratch stream still gives one (empty) stream, with its start time.
  s->SetStartTime(77, 0);
  ASSERT_TRUE(s->HandOutTo(track));
  ASSERT_EQ(track->GetStreamCount(), 5);
  EXPECT_EQ(track->GetStream(4)->GetCount(), 0);
  EXPECT_EQ(track->GetStream(4)->GetStartTime(), 77);
  EXPECT_STREQ(track->GetStream(4)->GetName(), "Piano");
  CStream::Destroy(s);
}

TEST_F(ScratchStreamTest, RoomLeftAsTheHeapHadItTakesEveryWayInAndIsHandedOnZeroed) {
  // Heap memory filled and freed just before is most likely what the stream's room is made
  // of: its slots then hold those bytes, not zeros.
  constexpr int kRoom = 3 * CStream::kGrain;
  const std::size_t dirtyBytes = 4 * kRoom * sizeof(CEvent);
  void* dirty = std::malloc(dirtyBytes);
  ASSERT_NE(dirty, nullptr);
  std::memset(dirty, 0xA5, dirtyBytes);
  std::free(dirty);
  CStream* s = CStream::CreateScratch(track, kRoom - 1);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->GetAlloc(), kRoom);
  // Every way into a slot beyond the count: in place at the end, Append, the general insertion
  // (at the front, several), an event with a payload.
  ASSERT_TRUE(s->InsertAt(0, NoteAt(10)));
  ASSERT_TRUE(s->Append(NoteAt(11)));
  ASSERT_TRUE(s->InsertAt(0, NoteAt(5), 2));
  ASSERT_TRUE(s->InsertAt(s->GetCount(), TextAt(12, "text")));
  ASSERT_TRUE(s->HandOutTo(track));
  ASSERT_EQ(track->GetStreamCount(), 1);
  const CStream* out = track->GetStream(0);
  ASSERT_EQ(out->GetCount(), 5);
  const long times[] = {5, 5, 10, 11, 12};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(out->GetAt(i).GetTime(), times[i]) << i;
  EXPECT_STREQ(out->GetAt(4).GetText(), "text");
  // An ordinary stream's slots beyond the count are zero bytes.
  const CEvent none;
  for (int i = out->GetCount(); i < out->GetAlloc(); ++i)
    ASSERT_EQ(std::memcmp(static_cast<const void*>(&out->GetAt(i)), static_cast<const void*>(&none),
                          sizeof(CEvent)),
              0)
        << i;
  CStream::Destroy(s);
}

TEST_F(ScratchStreamTest, FailedHandOutLeavesTrackAndScratchAsTheyWere) {
  CStream* s = CStream::CreateScratch(nullptr, 1);
  ASSERT_NE(s, nullptr);
  s->SetName("Strings");
  for (int i = 0; i < CStream::kMaxEvents + 10; ++i)
    ASSERT_TRUE(s->InsertAt(s->GetCount(), NoteAt(i)));
  const StreamState before(*s);
  for (long n = 1;; ++n) {
    int ok = 0;
    const bool fired = sweep::Inject(n, [&] { ok = s->HandOutTo(track); });
    // A shrink of the scratch stream that fails on the way keeps its larger storage: success.
    if (ok) break;
    EXPECT_TRUE(fired) << n;
    EXPECT_EQ(track->GetStreamCount(), 0) << n;
    EXPECT_EQ(StreamState(*s), before) << n;
    ASSERT_LT(n, 100);
  }
  ASSERT_EQ(track->GetStreamCount(), 2);
  EXPECT_EQ(track->GetStream(0)->GetCount() + track->GetStream(1)->GetCount(), before.count);
  CStream::Destroy(s);
}

TEST_F(ScratchStreamTest, MovingEventsTellsBothSidesAndKeepsTheLimit) {
  BridgeSpy bridge(seq);
  CStream* from = NewStream();
  Fill(from, {10, 20, 30, 40});
  ASSERT_TRUE(from->InsertAt(2, WaveAt(25)));
  CStream* to = NewStream();
  EventsLog fromLog, toLog;
  fromLog.Watch(from);
  toLog.Watch(to);
  bridge->calls.clear();

  ASSERT_TRUE(from->MoveEventsTo(0, 3, *to));  // 10, 20 and the wave at 25
  EXPECT_EQ(Times(*from), (std::vector<long>{30, 40}));
  EXPECT_EQ(Times(*to), (std::vector<long>{10, 20, 25}));
  EXPECT_EQ(from->GetStartTime(), 30);
  EXPECT_EQ(to->GetStartTime(), 10);
  EXPECT_EQ(from->GetWaveEventCount(), 0);
  EXPECT_EQ(to->GetWaveEventCount(), 1);
  ASSERT_EQ(bridge->Names(), (std::vector<std::string>{"removed", "added"}));
  EXPECT_EQ(bridge->calls[0].stream, from);
  EXPECT_EQ(bridge->calls[1].stream, to);
  ASSERT_EQ(fromLog.calls.size(), 1u);
  EXPECT_EQ(fromLog.calls[0].what, 'r');
  EXPECT_EQ(fromLog.calls[0].a, 0);
  EXPECT_EQ(fromLog.calls[0].b, 3);
  ASSERT_EQ(toLog.calls.size(), 1u);
  EXPECT_EQ(toLog.calls[0].what, 'i');
  EXPECT_EQ(toLog.calls[0].b, 3);

  // Out of range, or more than dest may hold: nothing moves.
  EXPECT_EQ(from->MoveEventsTo(1, 2, *to), 0);
  EXPECT_EQ(from->MoveEventsTo(0, 1, *from), 0);
  CStream* big = CStream::CreateScratch(nullptr, 1);
  ASSERT_TRUE(big->InsertAt(0, NoteAt(0), CStream::kMaxEvents));
  EXPECT_EQ(big->MoveEventsTo(0, CStream::kMaxEvents, *to), 0);
  EXPECT_EQ(to->GetCount(), 3);
  EXPECT_EQ(big->GetCount(), CStream::kMaxEvents);
  EXPECT_TRUE(big->MoveEventsTo(0, CStream::kMaxEvents - 3, *to));
  EXPECT_EQ(to->GetCount(), CStream::kMaxEvents);
  CStream::Destroy(big);
}

// The one-pass merge (taken when nobody observes the events) gives what inserting the events
// one by one gives (taken when somebody does).
TEST_F(ScratchStreamTest, OnePassMergeMatchesOneByOne) {
  BridgeSpy bridge(seq);
  std::mt19937 rng(15);
  auto rnd = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int round = 0; round < 40; ++round) {
    auto sortedTimes = [&](int n, int span) {
      std::vector<long> t;
      for (int i = 0; i < n; ++i) t.push_back(rnd(span));
      std::sort(t.begin(), t.end());
      return t;
    };
    auto event = [&](long t, int i) {
      return i % 7 == 3 ? TextAt(t, "x") : i % 11 == 5 ? WaveAt(t) : NoteAt(t, i % 128);
    };
    CStream* fast = NewStream();
    CStream* slow = NewStream();
    CStream* src = NewStream();
    std::vector<long> dst = sortedTimes(rnd(300), 400);
    for (std::size_t i = 0; i < dst.size(); ++i) {
      ASSERT_TRUE(fast->InsertAt(fast->GetCount(), event(dst[i], static_cast<int>(i))));
      ASSERT_TRUE(slow->InsertAt(slow->GetCount(), event(dst[i], static_cast<int>(i))));
    }
    const long start = rnd(3) == 0 ? 500 : (dst.empty() ? 0 : dst[0]);
    fast->SetStartTime(start, 0);
    slow->SetStartTime(start, 0);
    std::vector<long> times = sortedTimes(rnd(300), 400);
    for (std::size_t i = 0; i < times.size(); ++i)
      ASSERT_TRUE(src->InsertAt(src->GetCount(), event(times[i], int(i) + 1)));
    const long offset = rnd(2) ? 0 : rnd(100);
    const int count = rnd(static_cast<int>(times.size()) + 2);
    EventsLog log;
    log.Watch(slow);
    bridge->calls.clear();
    ASSERT_TRUE(slow->MergeFrom(*src, count, offset));
    const int slowAdded = bridge->Count("added");
    bridge->calls.clear();
    ASSERT_TRUE(fast->MergeFrom(*src, count, offset));
    EXPECT_EQ(bridge->Count("added"), slowAdded) << round;
    EXPECT_EQ(StreamState(*fast), StreamState(*slow)) << round;
    EXPECT_EQ(fast->GetEndTime(), slow->GetEndTime()) << round;
    // The streams stay with the track (the log still watches one of them).
  }
}

// Merging interleaved streams into a scratch stream: the case of a long track saved in the
// previous native form.
TEST_F(ScratchStreamTest, MergesLongInterleavedStreamsPastTheLimit) {
  CStream* a = NewStream();
  CStream* b = NewStream();
  for (int i = 0; i < 30000; ++i) {
    ASSERT_TRUE(a->InsertAt(a->GetCount(), NoteAt(2 * i, 1)));
    ASSERT_TRUE(b->InsertAt(b->GetCount(), NoteAt(2 * i + (i % 3 == 0 ? 0 : 1), 2)));
  }
  CStream* m = CStream::CreateScratch(track, 1);
  ASSERT_TRUE(m->MergeFrom(*a, a->GetCount(), 0));
  ASSERT_TRUE(m->MergeFrom(*b, b->GetCount(), 0));
  ASSERT_EQ(m->GetCount(), 60000);
  for (int i = 1; i < m->GetCount(); ++i) {
    const CEvent& p = m->GetAt(i - 1);
    const CEvent& e = m->GetAt(i);
    ASSERT_LE(p.GetTime(), e.GetTime()) << i;
    // Of equal times the first stream's event comes first.
    if (p.GetTime() == e.GetTime()) {
      ASSERT_TRUE(p.GetKey() == 1 && e.GetKey() == 2) << i;
    }
  }
  CStream::Destroy(m);
}

}  // namespace
