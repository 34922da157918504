/*
 * Checks a track's place in its song and the properties, streams and locks it holds. Several tests
 * put a recording bridge on the song and compare the exact list of calls with what each change
 * should announce. Cloning, moving and destroying are judged by what the song's track map and the
 * stream lists hold afterwards, including after a clone that fails halfway. Setup that makes
 * bridge calls of its own is done before the spy is created, so the recorded list covers only the
 * step being tested.
 */
#include <gtest/gtest.h>

#include <vector>

#include "model_fixture.h"
#include "support/fault_inject.h"

namespace {

using TrackTest = SongTest;

// Channel, volume, pan, bank and patch start at -1 and not at 0, so code that reads them has to
// allow for a negative value.
TEST_F(TrackTest, NewTrackDefaults) {
  EXPECT_EQ(track->GetParentSeq(), seq);
  EXPECT_EQ(track->GetTrackNumber(), 1);
  EXPECT_EQ(track->GetPort(), 0);
  EXPECT_EQ(track->GetChan(), -1);
  EXPECT_EQ(track->GetTimePlus(), 0);
  EXPECT_EQ(track->GetVolume(), -1);
  EXPECT_EQ(track->GetPan(), -1);
  EXPECT_EQ(track->GetBank(), -1);
  EXPECT_EQ(track->GetPatch(), -1);
  EXPECT_EQ(track->GetSettingLow(), -127);
  EXPECT_EQ(track->GetSettingHigh(), 0);
  EXPECT_STREQ(track->GetName(), "");
  EXPECT_EQ(track->GetStreamCount(), 0);
  EXPECT_EQ(track->GetEndTime(), 0);
  EXPECT_EQ(track->GetAudTrack(), nullptr);
}

TEST_F(TrackTest, NumbersAreUniqueInASong) {
  EXPECT_EQ(CTrack::Create(seq, 1), nullptr);
  EXPECT_EQ(seq->m_tracks.GetCount(), 1);
  CTrack* found = nullptr;
  ASSERT_TRUE(seq->m_tracks.Lookup(1, &found));
  EXPECT_EQ(found, track);

  CTrack* two = CTrack::Create(seq, 2);
  ASSERT_NE(two, nullptr);
  // A number that is taken is ignored without moving either track, so a caller has to read the
  // number back to learn whether it changed.
  two->SetTrackNumber(1);  // taken: both stay
  EXPECT_EQ(two->GetTrackNumber(), 2);
  EXPECT_EQ(track->GetTrackNumber(), 1);

  BridgeSpy bridge(seq);
  two->SetTrackNumber(7);
  EXPECT_EQ(two->GetTrackNumber(), 7);
  // The map is keyed by track number, so renumbering has to drop the old key and add the new one.
  // Otherwise 2 would still find the track.
  EXPECT_FALSE(seq->m_tracks.Lookup(2, nullptr));
  ASSERT_TRUE(seq->m_tracks.Lookup(7, &found));
  EXPECT_EQ(found, two);
  ASSERT_EQ(bridge->Names(), (std::vector<std::string>{"number"}));
  EXPECT_EQ(bridge->calls[0].a, 2);
  EXPECT_EQ(bridge->calls[0].b, 7);
}

// The setter is a plain function pointer, so the lambdas in the table can't capture anything and
// get the track as their argument. The expected calls are compared in order, and an empty list
// means the bridge must hear nothing.
struct SetterCase {
  const char* name;
  void (*set)(CTrack*);
  std::vector<std::string> calls;
};

TEST_F(TrackTest, SettersTellTheBridge) {
  // The rows act on one track without resetting it, so each sees the values left by those above
  // it. Port -2 brings a timeplus call as well, because it also sets that value to 0.
  const SetterCase cases[] = {
      {"port", [](CTrack* t) { t->SetPort(3); }, {"port"}},
      {"audio port", [](CTrack* t) { t->SetPort(-2); }, {"port", "timeplus"}},
      {"time", [](CTrack* t) { t->SetTimePlus(30); }, {"timeplus"}},
      {"mute", [](CTrack* t) { t->SetIsMute(5); }, {"muted"}},
      {"archive", [](CTrack* t) { t->SetIsArchived(1); }, {"muted"}},
      {"velocity", [](CTrack* t) { t->SetVelPlus(-4); }, {"velplus"}},
      {"name", [](CTrack* t) { t->SetName("x"); }, {}},
      {"channel", [](CTrack* t) { t->SetChan(4); }, {}},
      {"key", [](CTrack* t) { t->SetKeyPlus(12); }, {}},
      {"volume, not playing", [](CTrack* t) { t->SetVolume(100); }, {}},
      {"pan, not playing", [](CTrack* t) { t->SetPan(64); }, {}},
      {"patch, not playing", [](CTrack* t) { t->SetPatch(5); }, {}},
  };
  for (const SetterCase& c : cases) {
    // A new spy for each row starts with an empty list, so one setter's calls can't be taken for
    // another's.
    BridgeSpy bridge(seq);
    c.set(track);
    EXPECT_EQ(bridge->Names(), c.calls) << c.name;
  }
  // Any nonzero mute value is stored as 1: the table passed 5.
  EXPECT_EQ(track->GetIsMute(), 1);
  EXPECT_EQ(track->GetVolume(), 100);
  EXPECT_EQ(track->GetPan(), 64);
  EXPECT_EQ(track->GetTimePlus(), 30);
  // The time was set to 30 after the port had become -2, and setting the same port again still
  // clears it.
  track->SetPort(-2);
  EXPECT_EQ(track->GetTimePlus(), 0);
}

TEST_F(TrackTest, VolumeAndPanWhilePlayingTellTheBridge) {
  BridgeSpy bridge(seq);
  PlayingScope playing(seq);
  // The same setters were silent in the table above; only while the song plays do they reach the
  // bridge.
  track->SetVolume(90);
  track->SetPan(-1);  // -1: nothing sent, bridge not told
  track->SetPan(20);
  EXPECT_EQ(bridge->Names(), (std::vector<std::string>{"volume", "pan"}));
  EXPECT_EQ(track->GetPan(), 20);
}

TEST_F(TrackTest, CopyAndSwapProperties) {
  CTrack* two = CTrack::Create(seq, 2);
  track->SetName("lead");
  track->SetPort(4);
  track->SetChan(3);
  track->SetTimePlus(12);
  track->SetVolume(80);
  track->SetPan(10);
  track->SetIsMute(1);
  track->SetKeyPlus(-12);
  track->SetVelPlus(5);
  track->SetBank(2);
  track->SetPatch(33);
  track->SetSetting(-5, 9);
  // Set on the source only, so that the zero found in the copy shows that the table stayed behind.
  track->m_abTable1[0] = 7;
  NewStream();
  BridgeSpy bridge(seq);
  track->CopyPropsTo(two);
  // Only three of the copied properties are announced. The time of 12 arrives in the target
  // without a timeplus call.
  EXPECT_EQ(bridge->Names(), (std::vector<std::string>{"muted", "port", "velplus"}));
  EXPECT_STREQ(two->GetName(), "lead");
  EXPECT_EQ(two->GetPort(), 4);
  EXPECT_EQ(two->GetChan(), 3);
  EXPECT_EQ(two->GetTimePlus(), 12);
  EXPECT_EQ(two->GetVolume(), 80);
  EXPECT_EQ(two->GetPan(), 10);
  EXPECT_EQ(two->GetIsMute(), 1);
  EXPECT_EQ(two->GetKeyPlus(), -12);
  EXPECT_EQ(two->GetVelPlus(), 5);
  EXPECT_EQ(two->GetBank(), 2);
  EXPECT_EQ(two->GetPatch(), 33);
  EXPECT_EQ(two->GetSettingLow(), -5);
  EXPECT_EQ(two->GetSettingHigh(), 9);
  EXPECT_EQ(two->GetTrackNumber(), 2);  // not copied: number, streams, tables
  EXPECT_EQ(two->GetStreamCount(), 0);
  EXPECT_EQ(two->m_abTable1[0], 0);

  // After the copy both tracks hold the same values, so two of them are changed to make the
  // exchange visible. The stream count of 1 shows that streams don't go along.
  two->SetName("bass");
  two->SetPort(1);
  track->SwapPropsWith(two);
  EXPECT_STREQ(track->GetName(), "bass");
  EXPECT_EQ(track->GetPort(), 1);
  EXPECT_STREQ(two->GetName(), "lead");
  EXPECT_EQ(two->GetPort(), 4);
  EXPECT_EQ(track->GetStreamCount(), 1);
}

// One stream covers 0 to 500 and the other 100 to 300. Both contain tick 200, and b, which starts
// later, is the one found; at 400 only a is left, and 501 lies past both.
TEST_F(TrackTest, FindStreamsByTime) {
  CStream* a = NewStream();
  a->InsertAt(0, NoteAt(0, 60, 500));
  CStream* b = NewStream();
  b->InsertAt(0, NoteAt(100, 60, 200));
  CStream* s = nullptr;
  ASSERT_TRUE(track->FindStreamAtTime(200, &s));
  EXPECT_EQ(s, b);
  ASSERT_TRUE(track->FindStreamAtTime(400, &s));
  EXPECT_EQ(s, a);
  EXPECT_FALSE(track->FindStreamAtTime(501, &s));
  EXPECT_EQ(track->FindStreamNearTime(200), b);

  CTrack* two = CTrack::Create(seq, 2);
  EXPECT_EQ(two->FindStreamNearTime(10), nullptr);
  CStream* c = CStream::Create(two, 1, CStream::AutoShrink, CStream::TrackStream);
  c->InsertAt(0, NoteAt(0, 60, 500));
  CStream* d = CStream::Create(two, 1, CStream::AutoShrink, CStream::TrackStream);
  d->InsertAt(0, NoteAt(1200, 60, 300));
  // Outside all streams the distance runs to the nearer edge. From 1000 it is 500 back to the end
  // of c and 200 on to the start of d; from 850 both are 350, and the earlier one in the list
  // wins.
  EXPECT_EQ(two->FindStreamNearTime(1000), d);  // 200 against 500
  EXPECT_EQ(two->FindStreamNearTime(800), c);   // 300 against 400
  EXPECT_EQ(two->FindStreamNearTime(850), c);   // equal distances: the first
  EXPECT_EQ(two->GetEndTime(), 1500);
  EXPECT_EQ(two->GetLastEventStartTime(), 1200);
}

TEST_F(TrackTest, SortStreamsByStartTime) {
  std::vector<long> starts = {500, 100, 300, 0, 200};
  // Each first insertion sets its stream's start time, which is what the sort compares. The five
  // starts differ, so nothing is said here about the order of equal ones.
  for (long t : starts) NewStream()->InsertAt(0, NoteAt(t));
  track->SortStreamsByTime();
  std::vector<long> got;
  for (int i = 0; i < track->GetStreamCount(); ++i)
    got.push_back(track->GetStream(i)->GetStartTime());
  EXPECT_EQ(got, (std::vector<long>{0, 100, 200, 300, 500}));
}

// Counts the destruction calls, so one sink can be shared by several streams.
class CountDestroys : public IStreamAdviseSink {
 public:
  void OnStreamDestroy(CStream*) override { ++count; }
  int count = 0;
};

TEST_F(TrackTest, DestroyTakesItsStreamsAndLeavesTheSong) {
  CTrack* two = CTrack::Create(seq, 2);
  CountDestroys sink;
  for (int i = 0; i < 3; ++i)
    CStream::Create(two, 1, CStream::AutoShrink, CStream::TrackStream)->Advise(&sink);
  BridgeSpy bridge(seq);
  // The streams go with their track and each tells its sink once, but the bridge gets a single
  // call for the track as a whole.
  CTrack::Destroy(two);
  EXPECT_EQ(sink.count, 3);
  EXPECT_EQ(bridge->Names(), (std::vector<std::string>{"destroyed"}));
  EXPECT_FALSE(seq->m_tracks.Lookup(2, nullptr));
  CTrack::Destroy(nullptr);
}

TEST_F(TrackTest, CloneIntoAnotherSong) {
  track->SetName("drums");
  track->SetChan(9);
  NewStream()->InsertAt(0, TextAt(5, "a"));
  NewStream()->InsertAt(0, NoteAt(7));
  EXPECT_EQ(track->CreateClone(seq, 1, 1), nullptr);  // same number in the same song

  CSeq* other = CSeq::Create();
  ASSERT_NE(other, nullptr);
  CTrack* c = nullptr;
  {
    BridgeSpy bridge(other);
    c = track->CreateClone(other, 1, 1);
    ASSERT_NE(c, nullptr);
    // A single clone is announced twice, and the second announcement is also the last call the
    // bridge gets, so a bridge must accept a repeated one for the same track.
    EXPECT_EQ(bridge->Count("created"), 2);
    EXPECT_EQ(bridge->calls.back().what, "created");
  }
  EXPECT_EQ(c->GetTrackNumber(), 1);
  EXPECT_STREQ(c->GetName(), "drums");
  EXPECT_EQ(c->GetChan(), 9);
  ASSERT_EQ(c->GetStreamCount(), 2);
  EXPECT_STREQ(c->GetStream(0)->GetAt(0).GetText(), "a");
  EXPECT_EQ(c->GetStream(1)->GetAt(0).GetTime(), 7);
  // The number is checked even when neither of the two flags is set, so a bare clone is refused as
  // well.
  CTrack* bare = track->CreateClone(other, 0, 0);
  EXPECT_EQ(bare, nullptr);  // number 1 is now taken in other
  CSeq::Destroy(other);
}

// The first stream can be cloned and the second can't, so the failure comes when part of the work
// is done. The new track must then be taken out of the song again.
TEST_F(TrackTest, CloneFailsOnANoAutoShrinkStreamAndLeavesNothing) {
  NewStream();
  NewStream(CStream::NoAutoShrink);
  CSeq* other = CSeq::Create();
  EXPECT_EQ(track->CreateClone(other, 1, 1), nullptr);
  EXPECT_EQ(other->m_tracks.GetCount(), 0);
  CSeq::Destroy(other);
}

TEST_F(TrackTest, FailedCloneLeavesNothingInTheSong) {
  track->SetName("x");
  // Three texts and 300 notes, together with a name and two streams, spread the allocations over
  // the whole clone, so that failures strike early and late.
  NewStream()->InsertAt(0, TextAt(1, "t"), 3);
  NewStream()->InsertAt(0, NoteAt(2), 300);
  CSeq* other = CSeq::Create();
  int failures = 0;
  // Each round makes a later allocation fail until the clone gets through. The song must be empty
  // after each failure, or the next attempt would be refused because number 1 is taken.
  for (long n = 1;; ++n) {
    CTrack* c = nullptr;
    const bool fired = sweep::Inject(n, [&] { c = track->CreateClone(other, 1, 1); });
    if (c) {
      EXPECT_FALSE(fired);
      EXPECT_EQ(c->GetStreamCount(), 2);
      break;
    }
    ++failures;
    ASSERT_EQ(other->m_tracks.GetCount(), 0) << n;
  }
  EXPECT_GE(failures, 6);
  CSeq::Destroy(other);
}

TEST_F(TrackTest, MoveToAnotherSong) {
  CSeq* other = CSeq::Create();
  {
    BridgeSpy bridge(seq);
    // The track leaves one song's map and enters the other's under the same number. The old song's
    // bridge gets a single call for the move, not one for a destroyed track.
    ASSERT_TRUE(track->SetParentSeq(other));
    EXPECT_EQ(bridge->Names(), (std::vector<std::string>{"swapped"}));
  }
  EXPECT_EQ(seq->m_tracks.GetCount(), 0);
  CTrack* found = nullptr;
  ASSERT_TRUE(other->m_tracks.Lookup(1, &found));
  EXPECT_EQ(found, track);
  EXPECT_EQ(track->GetParentSeq(), other);
  CSeq::Destroy(other);  // takes the track with it
}

// Locking goes down from the track to its stream list, the streams and their event storage. One
// Unlock has to bring the counts at all these levels back to zero.
TEST_F(TrackTest, LockTakesTheStreams) {
  CStream* a = NewStream();
  CStream* b = NewStream();
  ASSERT_TRUE(track->Lock());
  EXPECT_EQ(track->GetLockCount(), 1);
  EXPECT_EQ(track->m_streams.GetLockCount(), 1);
  EXPECT_EQ(a->GetLockCount(), 1);
  EXPECT_EQ(b->GetPageLockCount(), 1);
  track->Unlock();
  EXPECT_EQ(track->GetLockCount(), 0);
  EXPECT_EQ(track->m_streams.GetLockCount(), 0);
  EXPECT_EQ(a->GetLockCount(), 0);
  EXPECT_EQ(b->GetPageLockCount(), 0);
}

}  // namespace
