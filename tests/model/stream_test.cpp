/*
 * Checks streams of timed events: capacity, searching, editing, sorting, observers, cloning,
 * locking and the calls made to a song's bridge about Wave events. The fixture supplies a song and
 * a track, and small probes record what observers and the bridge are told, so that a test can
 * compare both the contents and the notifications. The out-of-memory tests repeat one operation
 * with a later allocation failing each time and compare snapshots of the stream or the track's
 * stream count. The last test drives a stream with random edits and compares it after each applied
 * edit with a plain vector that follows the same rules.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "model_fixture.h"
#include "support/fault_inject.h"

namespace {

using StreamTest = SongTest;

// Capacity follows (count / 256 + 1) * 256 when InsertAt grows the stream or auto-shrink fits it,
// which leaves at least one slot free. So 255 events fit in 256, while the 256th event already
// asks for 512.
TEST_F(StreamTest, CapacityGrowsAndShrinksInSteps) {
  CStream* s = CStream::Create(track, 1, CStream::AutoShrink, CStream::TrackStream);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->GetAlloc(), 256);
  ASSERT_TRUE(s->InsertAt(0, NoteAt(0), 255));
  EXPECT_EQ(s->GetAlloc(), 256);
  ASSERT_TRUE(s->InsertAt(0, NoteAt(0), 1));
  EXPECT_EQ(s->GetAlloc(), 512);
  s->RemoveAt(0, 1);
  EXPECT_EQ(s->GetAlloc(), 256);

  // Without auto-shrink the removal changes the count only: 255 events keep the 512 slots that 256
  // events needed, until the mode is switched.
  CStream* keep = NewStream(CStream::NoAutoShrink);
  ASSERT_TRUE(keep->InsertAt(0, NoteAt(0), 256));
  keep->RemoveAt(0, 1);
  EXPECT_EQ(keep->GetCount(), 255);
  EXPECT_EQ(keep->GetAlloc(), 512);
  keep->SetAutoShrink(CStream::AutoShrink);  // shrinks to fit at once
  EXPECT_EQ(keep->GetAlloc(), 256);

  CStream* big = CStream::Create(track, 300, CStream::NoAutoShrink, CStream::TrackStream);
  EXPECT_EQ(big->GetAlloc(), 512);  // rounded up to a multiple of 256
  // A request above the limit is clamped to kMaxAlloc and still yields a stream, so callers can't
  // take success as proof that they got the size they asked for.
  CStream* huge = CStream::Create(track, 100000, CStream::NoAutoShrink, CStream::TrackStream);
  EXPECT_EQ(huge->GetAlloc(), CStream::kMaxAlloc);
}

// The event limit is checked apart from the capacity: 32510 events lead to (32510 / 256 + 1) * 256
// = 32512 slots, and both InsertAt and Append must refuse before those last two are used.
TEST_F(StreamTest, AtMost32510Events) {
  CStream* s = NewStream();
  ASSERT_TRUE(s->InsertAt(0, NoteAt(5), CStream::kMaxEvents));
  EXPECT_EQ(s->GetCount(), 32510);
  EXPECT_EQ(s->InsertAt(0, NoteAt(1)), 0);
  EXPECT_EQ(s->Append(NoteAt(9)), 0);  // the capacity has two more slots, the limit does not
  EXPECT_EQ(s->GetCount(), 32510);
  EXPECT_EQ(s->GetAt(0).GetTime(), 5);
  // An insertion is all or nothing. With 32500 events left, 11 more would make 32511 and none goes
  // in, while 10 reach the limit exactly.
  s->RemoveAt(0, 10);
  EXPECT_EQ(s->InsertAt(0, NoteAt(0), 11), 0);
  EXPECT_TRUE(s->InsertAt(0, NoteAt(0), 10));
}

// Append fills the free slots and refuses when there are none, where InsertAt would enlarge the
// storage. It may use the last slot, so count and capacity can both be 256. It also tells the
// event observers nothing, so code that relies on those calls has to insert with InsertAt.
TEST_F(StreamTest, AppendUsesOnlyTheCapacityThere) {
  CStream* s = NewStream();
  EventsLog log;
  log.Watch(s);
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(s->Append(NoteAt(i)));
  EXPECT_EQ(s->Append(NoteAt(999)), 0);
  EXPECT_EQ(s->GetCount(), 256);
  EXPECT_EQ(s->GetAlloc(), 256);
  EXPECT_TRUE(log.calls.empty());
  EXPECT_EQ(s->GetAt(255).GetTime(), 255);
}

// One query time with both expected answers: ge is the first index whose time is at least t, gt
// the first whose time is later than t. Either one equals the event count when no such event
// exists.
struct SearchCase {
  long t;
  int ge, gt;
};

TEST_F(StreamTest, HalvingSearches) {
  CStream* s = NewStream();
  EXPECT_EQ(s->IndexForTimeGE(5), 0);
  EXPECT_EQ(s->IndexForTimeGT(5), 0);
  Fill(s, {0, 10, 10, 20});
  // For t = 10 over {0, 10, 10, 20} the answers are 1 and 3, and their difference is the number of
  // events at that time. For a time that is absent, such as 5 or 11, both answers are the same
  // index.
  const SearchCase cases[] = {{-5, 0, 0}, {0, 0, 1},  {5, 1, 1}, {10, 1, 3},
                              {11, 3, 3}, {20, 3, 4}, {25, 4, 4}};
  for (const SearchCase& c : cases) {
    EXPECT_EQ(s->IndexForTimeGE(c.t), c.ge) << c.t;
    EXPECT_EQ(s->IndexForTimeGT(c.t), c.gt) << c.t;
  }
  // Against a plain scan over longer runs with many equal times.
  CStream* r = NewStream();
  // The fixed seed repeats the same data on each run. Drawing 700 times from only 90 values gives
  // runs of about eight equal times, where a halving search can easily stop in the middle.
  std::mt19937 rng(7);
  std::vector<long> times;
  for (int i = 0; i < 700; ++i) times.push_back(static_cast<long>(rng() % 90));
  std::sort(times.begin(), times.end());
  Fill(r, times);
  // The loop goes from -1 to 91 although the times lie in 0 to 89, so queries before the first
  // event and after the last one are covered too.
  for (long t = -1; t <= 91; ++t) {
    int ge = static_cast<int>(std::lower_bound(times.begin(), times.end(), t) - times.begin());
    int gt = static_cast<int>(std::upper_bound(times.begin(), times.end(), t) - times.begin());
    ASSERT_EQ(r->IndexForTimeGE(t), ge) << t;
    ASSERT_EQ(r->IndexForTimeGT(t), gt) << t;
  }
}

TEST_F(StreamTest, InsertAtPutsEventsWhereAsked) {
  CStream* s = NewStream();
  Fill(s, {100, 200});
  EXPECT_EQ(s->GetStartTime(), 100);
  ASSERT_TRUE(s->InsertAt(1, NoteAt(50), 2));  // no ordering is imposed
  EXPECT_EQ(Times(*s), (std::vector<long>{100, 50, 50, 200}));
  // The stream's first event may be later than the others, so the start time is the time at index
  // 0 and not the smallest time in the stream.
  ASSERT_TRUE(s->InsertAt(0, NoteAt(500)));
  EXPECT_EQ(s->GetStartTime(), 500);  // index 0 sets the start time even later
  // Valid positions run from 0 to the count, which is 5 here: 5 would add at the end, while -1 and
  // 6 are refused and change nothing.
  EXPECT_EQ(s->InsertAt(-1, NoteAt(1)), 0);
  EXPECT_EQ(s->InsertAt(6, NoteAt(1)), 0);
  EXPECT_EQ(s->GetCount(), 5);
  // An event of the stream itself, while the storage moves.
  ASSERT_TRUE(s->InsertAt(0, TextAt(7, "self")));
  // Six events plus 300 exceed 256 slots, so the storage is replaced while the event being copied
  // lives in the old one. The source must stay readable until the last copy is made.
  ASSERT_TRUE(s->InsertAt(0, s->GetAt(0), 300));
  EXPECT_EQ(s->GetCount(), 306);
  // The copies take indexes 0 to 299 and push the original to 300. The text has to match, but each
  // event must hold a payload of its own.
  EXPECT_STREQ(s->GetAt(299).GetText(), "self");
  EXPECT_NE(s->GetAt(299).GetPayload(), s->GetAt(300).GetPayload());
}

// Follows the start time through edits at the front: replacing event 0 sets it to the new time,
// and removing from the front takes it from the event that moves up, here 30.
TEST_F(StreamTest, SetAtAndRemoveAt) {
  CStream* s = NewStream();
  Fill(s, {10, 20, 30, 40});
  s->SetAt(0, TextAt(15, "t"));
  EXPECT_EQ(s->GetStartTime(), 15);
  EXPECT_STREQ(s->GetAt(0).GetText(), "t");
  s->SetAt(1, NoteAt(25));  // a Note over a Note; no start change
  EXPECT_EQ(s->GetStartTime(), 15);
  s->RemoveAt(0, 2);
  EXPECT_EQ(Times(*s), (std::vector<long>{30, 40}));
  EXPECT_EQ(s->GetStartTime(), 30);
  s->RemoveAt(1, 50);  // clipped to the stream
  EXPECT_EQ(Times(*s), (std::vector<long>{30}));
  s->RemoveAll();
  EXPECT_EQ(s->GetCount(), 0);
  EXPECT_EQ(s->GetStartTime(), 30);  // an emptied stream keeps its start
}

TEST_F(StreamTest, InsertStreamCopiesInOrder) {
  CStream* a = NewStream();
  CStream* b = NewStream();
  Fill(a, {0, 100});
  b->InsertAt(0, TextAt(5, "x"));
  b->InsertAt(1, NoteAt(3));
  // The block goes in as it stands, so 5 stays ahead of 3. Sorting or merging is left to the
  // caller.
  ASSERT_TRUE(a->InsertAt(1, *b));
  EXPECT_EQ(Times(*a), (std::vector<long>{0, 5, 3, 100}));
  EXPECT_NE(a->GetAt(1).GetPayload(), b->GetAt(0).GetPayload());
  // The source grows while it is being read. The copy has to cover the four events present at the
  // start, giving eight, or it would read events it had just inserted.
  ASSERT_TRUE(a->InsertAt(0, *a));  // into itself: a copy of what it held before
  EXPECT_EQ(Times(*a), (std::vector<long>{0, 5, 3, 100, 0, 5, 3, 100}));
}

// MergeFrom takes a source, how many of its events to use and an offset added to their times. It
// looks for each event's place by time, so the destination should already be in time order.
TEST_F(StreamTest, MergeKeepsOrderAndPutsEqualTimesAfter) {
  CStream* dst = NewStream();
  Fill(dst, {0, 10, 10, 20});
  CStream* src = NewStream();
  src->InsertAt(0, NoteAt(10, 70));
  src->InsertAt(1, NoteAt(10, 71));
  src->InsertAt(2, NoteAt(15, 72));
  src->InsertAt(3, NoteAt(99, 73));
  // Only the first three source events are used, so the one at 99 stays out. The two at 10 go
  // behind the existing tens, at indexes 3 and 4, and keep their own order, which the keys 70 and
  // 71 show.
  ASSERT_TRUE(dst->MergeFrom(*src, 3, 0));
  EXPECT_EQ(Times(*dst), (std::vector<long>{0, 10, 10, 10, 10, 15, 20}));
  EXPECT_EQ(dst->GetAt(3).GetKey(), 70);
  EXPECT_EQ(dst->GetAt(4).GetKey(), 71);
  // All four source events are taken, which makes 7 + 4 = 11. The last lands at 99 + 1000 = 1099.
  ASSERT_TRUE(dst->MergeFrom(*src, 100, 1000));  // count clipped to the source
  EXPECT_EQ(dst->GetCount(), 11);
  EXPECT_EQ(dst->GetAt(10).GetTime(), 1099);
  CStream* self = NewStream();
  Fill(self, {1, 2});
  // Merging a stream into itself must use the events from before the call: {1, 2} moved by 1 gives
  // {2, 3}, and merged with the old pair that is {1, 2, 2, 3}.
  ASSERT_TRUE(self->MergeFrom(*self, 2, 1));
  EXPECT_EQ(Times(*self), (std::vector<long>{1, 2, 2, 3}));
}

TEST_F(StreamTest, SortReportsEverySwapAndSetsTheStart) {
  CStream* s = NewStream();
  std::vector<long> times = {50, 10, 40, 10, 30, 20, 0, 60, 5};
  Fill(s, times);
  // The zero second argument sets the start without moving events, and it is 50 before the sort.
  // The sort must bring it down to 0, the time of the new first event.
  s->SetStartTime(50, 0);
  EventsLog log;
  ASSERT_TRUE(log.Watch(s));
  s->TemporalSort();
  std::vector<long> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(Times(*s), sorted);
  EXPECT_EQ(s->GetStartTime(), 0);
  // Replaying the reported exchanges on the original order gives the sorted order.
  std::vector<long> replay = times;
  // Observers may keep arrays parallel to the stream, so each exchange has to be reported, in the
  // order it was made and with the lower index first. One missing call would leave the replayed
  // copy in a different order.
  for (const EventsLog::Call& c : log.calls) {
    ASSERT_EQ(c.what, 's');
    ASSERT_LT(c.a, c.b);
    std::swap(replay[c.a], replay[c.b]);
  }
  EXPECT_EQ(replay, sorted);
  log.calls.clear();
  // A stream already in order causes no exchanges, even with the two equal tens in it, so
  // observers aren't called without need.
  s->TemporalSort();
  EXPECT_TRUE(log.calls.empty());
}

TEST_F(StreamTest, ShiftingAndStartTime) {
  CStream* s = NewStream();
  Fill(s, {400, 500, 600});
  // With a nonzero second argument the events move along by the difference between new and old
  // start: 1000 - 400 = 600 is added to each. With zero only the start changes and the events stay
  // at their times.
  s->SetStartTime(1000, 1);
  EXPECT_EQ(Times(*s), (std::vector<long>{1000, 1100, 1200}));
  EXPECT_EQ(s->GetStartTime(), 1000);
  s->SetStartTime(0, 0);
  EXPECT_EQ(s->GetAt(0).GetTime(), 1000);

  // Back over earlier events: sorted afterwards; nothing goes before tick 0.
  CStream* t = NewStream();
  Fill(t, {10, 100, 200, 300});
  // Events at or after tick 200 move, so 200 becomes 50 and 300 becomes 150. That gives 10, 100,
  // 50, 150, which is out of order until the sort that follows.
  t->TimeShift(200, -150);
  EXPECT_EQ(Times(*t), (std::vector<long>{10, 50, 100, 150}));
  // Here 10 and 50 would land at -50 and -10 and are both held at 0, so their distance is lost and
  // an opposite shift can't restore it.
  t->TimeShift(0, -60);
  EXPECT_EQ(Times(*t), (std::vector<long>{0, 0, 40, 90}));
}

TEST_F(StreamTest, EndTimeIsCachedUntilAChange) {
  CStream* s = NewStream();
  // An empty stream has no event to take an end from, so its end is its start, 50.
  s->SetStartTime(50, 0);
  EXPECT_EQ(s->GetEndTime(), 50);
  // The end is the latest finish, not the finish of the last event: 100 + 400 = 500 outlasts 300 +
  // 10 = 310. Once the long note is removed, the answer has to drop to 310 and not stay at the
  // earlier result.
  s->InsertAt(0, NoteAt(100, 60, 400));
  s->InsertAt(1, NoteAt(300, 60, 10));
  EXPECT_EQ(s->GetEndTime(), 500);
  s->RemoveAt(0);
  EXPECT_EQ(s->GetEndTime(), 310);
  CEvent hp(CEvent::Hairpin);  // duration 120
  hp.SetTime(1000);
  s->SetAt(0, hp);
  EXPECT_EQ(s->GetEndTime(), 1120);
  // Append must also make the stream work out its end again, although it is silent towards event
  // observers. The text adds no length here, so the end is its own time, 2000.
  s->Append(TextAt(2000, "end"));
  EXPECT_EQ(s->GetEndTime(), 2000);
  EXPECT_EQ(s->GetLastEventStartTime(), 2000);
}

// Tries to register and unregister itself while the stream is telling its sinks about the
// destruction. The results start at -1, so a 0 afterwards means that the call was made and
// refused, not that it was skipped.
class DestroyProbe : public IStreamAdviseSink {
 public:
  void OnStreamDestroy(CStream* s) override {
    called++;
    adviseResult = s->Advise(this);
    unadviseResult = s->Unadvise(this);
  }
  int called = 0, adviseResult = -1, unadviseResult = -1;
};

// Makes the same attempt during an insertion callback. The base class records the call first, so
// the log stays complete whatever the two attempts return.
class ReentrantEvents : public EventsLog {
 public:
  void OnEventsInserted(CStream* s, int i, int n) override {
    EventsLog::OnEventsInserted(s, i, n);
    adviseResult = s->AdviseEvents(this);
    unadviseResult = s->UnadviseEvents(this);
  }
  int adviseResult = -1, unadviseResult = -1;
};

// The set of observers must stay fixed while it is being walked. If a sink could remove itself
// during the call, the walk could skip the next one, which is why a second sink is registered and
// must be told as well.
TEST_F(StreamTest, ObserversAreToldAndCannotChangeTheirSetWhileCalled) {
  CStream* s = NewStream();
  DestroyProbe probe, second;
  ASSERT_TRUE(s->Advise(&probe));
  ASSERT_TRUE(s->Advise(&second));
  EXPECT_EQ(s->Advise(nullptr), 0);
  ReentrantEvents events;
  ASSERT_TRUE(s->AdviseEvents(&events));
  s->InsertAt(0, NoteAt(1), 3);
  s->RemoveAt(1, 2);
  ASSERT_EQ(events.calls.size(), 2u);
  EXPECT_EQ(events.calls[0].what, 'i');
  EXPECT_EQ(events.calls[0].a, 0);
  EXPECT_EQ(events.calls[0].b, 3);
  EXPECT_EQ(events.calls[1].what, 'r');
  EXPECT_EQ(events.calls[1].a, 1);
  EXPECT_EQ(events.calls[1].b, 2);
  EXPECT_EQ(events.adviseResult, 0);
  EXPECT_EQ(events.unadviseResult, 0);
  // The refusal lasts only as long as the callback: the same sink can be removed once the edits
  // have returned.
  EXPECT_TRUE(s->UnadviseEvents(&events));
  CStream::Destroy(s);
  EXPECT_EQ(probe.called, 1);
  EXPECT_EQ(second.called, 1);
  EXPECT_EQ(probe.adviseResult, 0);
  EXPECT_EQ(probe.unadviseResult, 0);
  EXPECT_EQ(track->GetStreamCount(), 0);
}

// A track lists its track streams but not its takes. Turning a take into a track stream adds it at
// the end of the list, and doing so twice must not list it twice, or destroying it once could
// leave a stale entry.
TEST_F(StreamTest, TrackArrayMembership) {
  CStream* take = CStream::Create(track, 1, CStream::AutoShrink, CStream::TakeStream);
  EXPECT_EQ(track->GetStreamCount(), 0);
  CStream* a = NewStream();
  EXPECT_EQ(track->GetStreamCount(), 1);
  EXPECT_TRUE(take->SetIsRecordStream(CStream::TrackStream));
  EXPECT_EQ(track->GetStreamCount(), 2);
  EXPECT_EQ(track->GetStream(1), take);
  EXPECT_TRUE(take->SetIsRecordStream(CStream::TrackStream));  // no second entry
  EXPECT_EQ(track->GetStreamCount(), 2);
  CStream::Destroy(a);
  EXPECT_EQ(track->GetStreamCount(), 1);
  // Destroying a stream that isn't in the list must leave the other entries alone.
  CStream* loose = CStream::Create(track, 1, CStream::AutoShrink, CStream::TakeStream);
  CStream::Destroy(loose);
  EXPECT_EQ(track->GetStreamCount(), 1);

  CTrack* other = CTrack::Create(seq, 2);
  // Moving a stream to another track takes it out of one list and puts it into the other, so the
  // first track, which held only this one, is left with none.
  ASSERT_TRUE(take->SetParentTrack(other, 1));
  EXPECT_EQ(track->GetStreamCount(), 0);
  EXPECT_EQ(other->GetStreamCount(), 1);
  EXPECT_EQ(take->GetParentTrack(), other);
}

TEST_F(StreamTest, CloneCopiesPropertiesAndEvents) {
  CStream* s = NewStream();
  s->SetName("verse");
  s->InsertAt(0, TextAt(100, "hi"), 1);
  Fill(s, {200, 300});
  // The start is set to 40 while the first event is at 100, so a clone that worked out its start
  // from the events would be caught.
  s->SetStartTime(40, 0);
  s->m_ixPlay = 2;
  CTrack* other = CTrack::Create(seq, 2);
  CStream* c = s->CreateClone(other, CStream::WithEvents, CStream::WithProps);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(other->GetStreamCount(), 1);
  EXPECT_STREQ(c->GetName(), "verse");
  EXPECT_EQ(StreamState(*c), StreamState(*s));
  EXPECT_EQ(c->GetAlloc(), s->GetAlloc());
  EXPECT_EQ(c->m_ixPlay, 2);
  EXPECT_EQ(c->GetStartTime(), 40);
  EXPECT_NE(c->GetAt(0).GetPayload(), s->GetAt(0).GetPayload());

  // Without events the start isn't copied: the clone begins at 0 although the source says 40. The
  // name still comes across.
  CStream* empty = s->CreateClone(other, CStream::WithoutEvents, CStream::WithProps);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->GetCount(), 0);
  EXPECT_EQ(empty->GetStartTime(), 0);
  EXPECT_STREQ(empty->GetName(), "verse");

  // Three clones are refused: events without properties, a source without auto-shrink, and a take
  // as the source. Each returns null and adds nothing to the target track, which ends with the two
  // streams made before.
  EXPECT_EQ(s->CreateClone(other, CStream::WithEvents, CStream::WithoutProps), nullptr);
  CStream* keep = NewStream(CStream::NoAutoShrink);
  EXPECT_EQ(keep->CreateClone(other, CStream::WithEvents, CStream::WithProps), nullptr);
  CStream* take = CStream::Create(track, 1, CStream::AutoShrink, CStream::TakeStream);
  EXPECT_EQ(take->CreateClone(other, CStream::WithEvents, CStream::WithProps), nullptr);
  CStream::Destroy(take);
  EXPECT_EQ(other->GetStreamCount(), 2);
}

// Contents and name change places, while each stream keeps its parent and its observers. The log
// holds a single call after the later insertion, so the exchange itself isn't reported as
// insertions or removals.
TEST_F(StreamTest, SwapWithExchangesContentsNotOwnersOrObservers) {
  CStream* a = NewStream();
  CStream* b = NewStream();
  Fill(a, {1, 2, 3});
  b->SetName("b");
  b->InsertAt(0, NoteAt(9));
  EventsLog log;
  log.Watch(a);
  StreamState sa(*a), sb(*b);
  a->SwapWith(b);
  EXPECT_EQ(StreamState(*a), sb);
  EXPECT_EQ(StreamState(*b), sa);
  EXPECT_STREQ(a->GetName(), "b");
  EXPECT_EQ(a->GetParentTrack(), track);
  a->InsertAt(0, NoteAt(0));
  EXPECT_EQ(log.calls.size(), 1u);  // the observer stayed with a
}

TEST_F(StreamTest, WaveEventsAreCountedAndAnnounced) {
  BridgeSpy bridge(seq);
  CStream* s = NewStream();
  // Inserting two copies announces each one separately, with the payload that the stored copy
  // owns. The bridge can therefore tell them apart by address.
  ASSERT_TRUE(s->InsertAt(0, WaveAt(10), 2));
  EXPECT_EQ(s->GetWaveEventCount(), 2);
  ASSERT_EQ(bridge->calls.size(), 2u);
  EXPECT_EQ(bridge->calls[0].what, "added");
  EXPECT_EQ(bridge->calls[0].stream, s);
  EXPECT_EQ(bridge->calls[0].payload, s->GetAt(0).GetAudEvent());
  EXPECT_EQ(bridge->calls[1].payload, s->GetAt(1).GetAudEvent());
  EXPECT_NE(s->GetAt(0).GetAudEvent(), s->GetAt(1).GetAudEvent());

  bridge->calls.clear();
  // The address is kept only to compare it with the one reported. The event that held it is
  // replaced on the next line, so it must not be followed afterwards.
  const void* old = s->GetAt(0).GetAudEvent();
  s->SetAt(0, NoteAt(5));
  EXPECT_EQ(s->GetWaveEventCount(), 1);
  ASSERT_EQ(bridge->Names(), (std::vector<std::string>{"removed"}));
  EXPECT_EQ(bridge->calls[0].payload, old);

  bridge->calls.clear();
  // A shift is announced once as a tempo call, not as a removal and an addition for each Wave
  // event.
  s->TimeShift(0, 10);
  EXPECT_EQ(bridge->Names(), (std::vector<std::string>{"tempo"}));

  bridge->calls.clear();
  // Removes a Note and a Wave event together, and only the Wave event is reported.
  s->RemoveAt(0, 2);
  EXPECT_EQ(s->GetWaveEventCount(), 0);
  EXPECT_EQ(bridge->Names(), (std::vector<std::string>{"removed"}));
  bridge->calls.clear();
  s->TimeShift(0, 10);  // no Wave events: no tempo call
  EXPECT_TRUE(bridge->calls.empty());
}

TEST_F(StreamTest, WaveEventsMoveBetweenBridges) {
  CSeq* other = CSeq::Create();
  ASSERT_NE(other, nullptr);
  {
    // Both spies belong to the inner block, so they are gone before the second song, on which one
    // of them was set up, is destroyed.
    BridgeSpy mine(seq), theirs(other);
    CTrack* t2 = CTrack::Create(other, 1);
    CStream* a = NewStream();
    CStream* b = CStream::Create(t2, 1, CStream::AutoShrink, CStream::TrackStream);
    a->InsertAt(0, WaveAt(0));
    mine->calls.clear();
    theirs->calls.clear();
    // The Wave event passes from a stream of the first song to one of the second. The old song's
    // bridge must drop it and the new one take it up, now under stream b.
    a->SwapWith(b);
    EXPECT_EQ(mine->Names(), (std::vector<std::string>{"removed"}));
    EXPECT_EQ(theirs->Names(), (std::vector<std::string>{"added"}));
    EXPECT_EQ(theirs->calls[0].stream, b);
    EXPECT_EQ(b->GetWaveEventCount(), 1);
    theirs->calls.clear();
    mine->calls.clear();
    ASSERT_TRUE(b->SetParentTrack(track, 1));
    EXPECT_EQ(theirs->Names(), (std::vector<std::string>{"removed"}));
    EXPECT_EQ(mine->Names(), (std::vector<std::string>{"added"}));
    EXPECT_EQ(track->GetStreamCount(), 2);
    EXPECT_EQ(t2->GetStreamCount(), 0);
  }
  CSeq::Destroy(other);
}

// The lock belongs to the stream, but the page lock belongs to its storage. When the storage is
// replaced, the new block must be page-locked and the old one released, so the page count stays 1
// through both growing and shrinking.
TEST_F(StreamTest, LockFollowsTheStorage) {
  CStream* s = NewStream();
  ASSERT_TRUE(s->Lock());
  EXPECT_EQ(s->GetLockCount(), 1);
  EXPECT_EQ(s->GetPageLockCount(), 1);
  std::vector<long> times;
  for (long t = 0; t < 1000; ++t) times.push_back(t * 3);
  Fill(s, times);  // reallocated while locked
  EXPECT_EQ(s->GetPageLockCount(), 1);
  EXPECT_EQ(Times(*s), times);
  // 1000 events less 900 leaves 100, which fits in 256 slots, so the storage moves a second time
  // under the same lock.
  s->RemoveAt(10, 900);
  times.erase(times.begin() + 10, times.begin() + 910);
  EXPECT_EQ(s->GetAlloc(), 256);
  EXPECT_EQ(Times(*s), times);
  s->Unlock();
  EXPECT_EQ(s->GetLockCount(), 0);
  EXPECT_EQ(s->GetPageLockCount(), 0);
}

// Out of memory ----------------------------------------------------------------------------------

// Runs op with the n-th allocation failing, for n = 1, 2, ... until op succeeds; after every
// failure check() must hold. Returns the number of failing runs.
template <class Op, class Check>
int EveryAllocationFails(Op op, Check check) {
  // The upper bound stops an operation that can't succeed at all from looping without end; it is
  // reported as a failure instead.
  for (long n = 1; n < 10000; ++n) {
    int ok = 0;
    const bool fired = sweep::Inject(n, [&] { ok = op(); });
    // A success must come with no failure fired, so the operation needed fewer than n allocations
    // and n - 1 runs failed. The effect of the successful run stays in place, and the tests go on
    // to use it.
    if (ok) {
      EXPECT_FALSE(fired) << "success reported although allocation " << n << " failed";
      return static_cast<int>(n - 1);
    }
    check(n);
  }
  ADD_FAILURE() << "never succeeded";
  return 0;
}

TEST_F(StreamTest, FailedInsertionLeavesTheStreamAsItWas) {
  CStream* s = NewStream();
  // Append stops at 254 and the insertion makes 255, still within 256 slots. Three more make 258,
  // so the operation has to obtain larger storage as well as three text copies.
  for (int i = 0; i < 254; ++i) s->Append(NoteAt(i));
  s->InsertAt(0, TextAt(0, "first"));  // 255 events: inserting 3 more must grow the storage
  StreamState before(*s);
  int alloc = s->GetAlloc();
  EventsLog log;
  log.Watch(s);
  // Built before the sweep, so that its own allocations aren't among those made to fail.
  const CEvent text = TextAt(5, "new");
  int failures = EveryAllocationFails([&] { return s->InsertAt(10, text, 3); },
                                      [&](long n) {
                                        EXPECT_EQ(StreamState(*s), before) << n;
                                        EXPECT_EQ(s->GetAlloc(), alloc) << n;
                                        EXPECT_TRUE(log.calls.empty()) << n;
                                      });
  EXPECT_GE(failures, 2);  // the storage and each text copy
  EXPECT_EQ(s->GetCount(), before.count + 3);
  EXPECT_STREQ(s->GetAt(12).GetText(), "new");
}

TEST_F(StreamTest, FailedBlockInsertionAndMergeLeaveTheStreamAsItWas) {
  CStream* src = NewStream();
  // Each index divisible by 7 holds a text, 43 of the 300, so a failure can strike after many
  // payloads have been copied and must undo them all.
  for (int i = 0; i < 300; ++i) src->InsertAt(i, i % 7 ? NoteAt(i * 3) : TextAt(i * 3, "txt"));
  CStream* s = NewStream();
  Fill(s, {1, 50, 400, 900});
  // The start is put at 0 while the first event is at 1, so an undo that recalculated the start
  // from the events would show up in the comparison.
  s->SetStartTime(0, 0);
  s->InsertAt(1, WaveAt(20));
  StreamState before(*s);
  int failures = EveryAllocationFails([&] { return s->InsertAt(2, *src); },
                                      [&](long n) { EXPECT_EQ(StreamState(*s), before) << n; });
  EXPECT_GT(failures, 10);
  EXPECT_EQ(s->GetCount(), before.count + 300);

  CStream* m = NewStream();
  Fill(m, {0, 100, 500});
  m->SetStartTime(0, 0);
  StreamState mBefore(*m);
  // The shifted source times run from 7 to 904 and fall between the events at 0, 100 and 500, so a
  // merge that fails must leave those three in their places.
  failures = EveryAllocationFails([&] { return m->MergeFrom(*src, 300, 7); },
                                  [&](long n) { EXPECT_EQ(StreamState(*m), mBefore) << n; });
  EXPECT_GT(failures, 10);
  std::vector<long> t = Times(*m);
  EXPECT_TRUE(std::is_sorted(t.begin(), t.end()));
}

TEST_F(StreamTest, FailedCreateAndCloneLeaveTheTrackAsItWas) {
  int failures = EveryAllocationFails(
      [&] {
        return CStream::Create(track, 1, CStream::AutoShrink, CStream::TrackStream) != nullptr;
      },
      [&](long n) { EXPECT_EQ(track->GetStreamCount(), 0) << n; });
  EXPECT_GE(failures, 2);
  // This is the stream left by the one successful run. Text, a Wave event, a chord and a name give
  // the clone several separate things to copy, and so several places to fail.
  CStream* s = track->GetStream(0);
  s->InsertAt(0, TextAt(1, "a"));
  s->InsertAt(1, WaveAt(2));
  s->InsertAt(2, CEvent(CEvent::Chord, "Em"));
  s->SetName("n");
  CTrack* other = CTrack::Create(seq, 2);
  // The song's real bridge lists Wave clips and may miss one for want of memory by design;
  // this sweep is about the stream.
  BridgeSpy bridge(seq);
  failures = EveryAllocationFails(
      [&] { return s->CreateClone(other, CStream::WithEvents, CStream::WithProps) != nullptr; },
      [&](long n) { EXPECT_EQ(other->GetStreamCount(), 0) << n; });
  EXPECT_GE(failures, 5);
  EXPECT_EQ(StreamState(*other->GetStream(0)), StreamState(*s));
}

// A randomized model test: random edits against a plain vector of event times and kinds.
struct ModelEvent {
  // Only the time and whether the event is a Wave are modelled. Keys and durations are drawn at
  // random but not compared.
  long time;
  bool wave;
};

// Sorts the model by time. Events of equal time may change places in the stream (the sort is
// not stable), so the kinds within each run of equal times are taken from the stream once the
// run is known to hold the same kinds.
void SortLikeTheStream(const CStream& s, std::vector<ModelEvent>& model) {
  auto key = [](const ModelEvent& m) { return std::make_pair(m.time, m.wave); };
  std::vector<ModelEvent> fromStream;
  for (int i = 0; i < s.GetCount(); ++i)
    fromStream.push_back({s.GetAt(i).GetTime(), s.GetAt(i).GetType() == CEvent::Wave});
  // Sorting copies of both by time and kind makes the comparison independent of how equal times
  // are arranged. Since std::equal gets both ranges in full, a difference in length fails too.
  auto a = model, b = fromStream;
  auto less = [&](const ModelEvent& x, const ModelEvent& y) { return key(x) < key(y); };
  std::sort(a.begin(), a.end(), less);
  std::sort(b.begin(), b.end(), less);
  ASSERT_TRUE(
      std::equal(a.begin(), a.end(), b.begin(), b.end(),
                 [&](const ModelEvent& x, const ModelEvent& y) { return key(x) == key(y); }))
      << "the sort lost or changed events";
  std::stable_sort(model.begin(), model.end(),
                   [](const ModelEvent& x, const ModelEvent& y) { return x.time < y.time; });
  // The times come from the model's own sort and only the kinds from the stream, so a stream left
  // out of order is still caught by the time check that follows.
  for (std::size_t i = 0; i < model.size(); ++i) model[i].wave = fromStream[i].wave;
}

TEST_F(StreamTest, RandomEditsAgainstAReferenceModel) {
  std::mt19937 rng(20240601);
  // Gives a value from 0 to n - 1, so n must be positive. The steps that pick an existing event
  // therefore skip an empty model first.
  auto rnd = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  CStream* s = NewStream();
  CStream* donor = NewStream();
  std::vector<ModelEvent> model;
  // Mirrors the stream's start time, which isn't always the time of the first event: it stays as
  // it was when the stream is emptied, and a sort may only lower it.
  long start = 0;
  bool ordered = true;  // the model's order is promised only after sorts and merges
  auto make = [&](long t, bool wave) { return wave ? WaveAt(t) : NoteAt(t, rnd(128), rnd(500)); };
  auto check = [&](int step) {
    ASSERT_EQ(s->GetCount(), static_cast<int>(model.size())) << step;
    int waves = 0;
    for (std::size_t i = 0; i < model.size(); ++i) {
      ASSERT_EQ(s->GetAt(static_cast<int>(i)).GetTime(), model[i].time) << step << " at " << i;
      ASSERT_EQ(s->GetAt(static_cast<int>(i)).GetType() == CEvent::Wave, model[i].wave) << step;
      waves += model[i].wave;
    }
    ASSERT_EQ(s->GetWaveEventCount(), waves) << step;
    int n = s->GetCount();
    // Checked after each applied step, so 255 events must have 256 slots and 256 must have 512,
    // whichever edit led there.
    ASSERT_EQ(s->GetAlloc(), (n / 256 + 1) * 256) << step;  // auto-shrink mode: always the fit
    ASSERT_EQ(s->GetStartTime(), start) << step;
    if (ordered) {
      for (std::size_t i = 1; i < model.size(); ++i)
        ASSERT_LE(model[i - 1].time, model[i].time) << step;
    }
  };
  for (int step = 0; step < 3000; ++step) {
    int op = rnd(100);
    if (op < 35) {  // insert n copies anywhere
      // One insertion in ten adds up to 300 copies, enough to cross a capacity step at once. The
      // others add one to four.
      int n = 1 + rnd(rnd(10) == 0 ? 300 : 4);
      int at = rnd(static_cast<int>(model.size()) + 1);
      long t = rnd(5000);
      bool wave = rnd(10) == 0;
      // The cap at 6000 stays well under the event limit, so the insertion may be required to
      // succeed.
      if (model.size() + n > 6000) continue;
      ASSERT_TRUE(s->InsertAt(at, make(t, wave), n));
      model.insert(model.begin() + at, static_cast<std::size_t>(n), ModelEvent{t, wave});
      if (at == 0) start = t;
      // The model already holds the new run here, so its neighbours are at - 1 and at + n. Order
      // survives only if t lies between them; a missing neighbour sets no bound.
      ordered = ordered && (at == 0 || model[at - 1].time <= t) &&
                (at + n >= static_cast<int>(model.size()) || t <= model[at + n].time);
    } else if (op < 55) {  // remove a run
      if (model.empty()) continue;
      int at = rnd(static_cast<int>(model.size()));
      int n = 1 + rnd(rnd(8) == 0 ? 400 : 3);
      n = std::min(n, static_cast<int>(model.size()) - at);
      s->RemoveAt(at, n);
      model.erase(model.begin() + at, model.begin() + at + n);
      if (at == 0 && !model.empty()) start = model[0].time;
    } else if (op < 65) {  // replace one
      if (model.empty()) continue;
      int at = rnd(static_cast<int>(model.size()));
      long t = rnd(5000);
      bool wave = rnd(6) == 0;
      s->SetAt(at, make(t, wave));
      model[at] = {t, wave};
      if (at == 0) start = t;
      ordered = false;
    } else if (op < 75) {  // sort
      s->TemporalSort();
      SortLikeTheStream(*s, model);
      // With a start of 300, a first event at 200 lowers it to 200, while one at 400 leaves it at
      // 300.
      if (!model.empty() && model[0].time <= start) start = model[0].time;
      ordered = true;
    } else if (op < 88) {  // merge from a sorted donor
      // A merge finds its places by time, which has no defined answer in an unordered stream, so
      // the step is skipped.
      if (!ordered) continue;
      donor->RemoveAll();
      int n = rnd(40);
      std::vector<ModelEvent> d;
      for (int i = 0; i < n; ++i) d.push_back({rnd(5000), rnd(12) == 0});
      std::sort(d.begin(), d.end(),
                [](const ModelEvent& a, const ModelEvent& b) { return a.time < b.time; });
      for (int i = 0; i < n; ++i) donor->InsertAt(i, make(d[i].time, d[i].wave));
      long offset = rnd(3) ? 0 : rnd(200);
      // May ask for up to two events more than the donor has, to cover the clipping. The model
      // clips in the same way with std::min.
      int count = rnd(n + 3);
      if (model.size() + count > 6000) continue;
      ASSERT_TRUE(s->MergeFrom(*donor, count, offset));
      for (int i = 0; i < std::min(count, n); ++i) {
        ModelEvent e{d[i].time + offset, d[i].wave};
        // The upper bound puts an event behind those of equal time, as the merge does. If its
        // place is the front, the start follows it.
        auto at = std::upper_bound(model.begin(), model.end(), e.time,
                                   [](long t, const ModelEvent& m) { return t < m.time; });
        if (at == model.begin()) start = e.time;
        model.insert(at, e);
      }
    } else {  // shift
      long from = rnd(5000);
      long delta = rnd(2000) - 1000;
      // Taken before the shift, because afterwards the times no longer tell which events were
      // moved.
      int ix = s->IndexForTimeGE(from);
      if (!ordered) continue;
      s->TimeShift(from, delta);
      for (std::size_t i = static_cast<std::size_t>(ix); i < model.size(); ++i)
        model[i].time = std::max(0L, model[i].time + delta);
      // Only a shift back of a later part can pass earlier events. Moving forward, or moving
      // everything from tick 0, keeps the order even when several times are held at 0.
      if (delta < 0 && from > 0) {
        SortLikeTheStream(*s, model);
        if (!model.empty() && model[0].time <= start) start = model[0].time;
      }
    }
    check(step);
    // A fatal check inside a helper or lambda leaves only that function, so the test has to stop
    // here itself.
    if (HasFatalFailure()) return;
  }
}

}  // namespace
