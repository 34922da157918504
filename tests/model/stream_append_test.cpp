// Appending at the end of a stream, retiming in place, what removals leave behind the count,
// and a scratch stream handing over its storage whole: the quick ways must keep every rule the
// general ones keep.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model_fixture.h"
#include "support/fault_inject.h"

namespace {

using StreamAppendTest = SongTest;

struct CapacityCase {
  const char* name;
  bool scratch;
  int initialSize;
  CStream::EAUTOSHRINK mode;
  int before;  // events already there
  int allocAfter;
};

TEST_F(StreamAppendTest, OneMoreAtTheEndFollowsTheCapacityRules) {
  const CapacityCase cases[] = {
      // An ordinary stream takes the capacity of its count, even when it was made larger.
      {"made large, shrinks to fit", false, 1000, CStream::AutoShrink, 0, 256},
      {"made large, kept without auto-shrink", false, 1000, CStream::NoAutoShrink, 0, 1024},
      {"last free slot", false, 1, CStream::AutoShrink, 254, 256},
      {"full capacity grows", false, 1, CStream::AutoShrink, 255, 512},
      {"just past a step", false, 1, CStream::AutoShrink, 256, 512},
      // A scratch stream keeps what it was made with while it grows.
      {"scratch made large keeps it", true, 5000, CStream::AutoShrink, 0, 5120},
      {"scratch grows by half", true, 1, CStream::AutoShrink, 511, 768},
  };
  for (const CapacityCase& c : cases) {
    SCOPED_TRACE(c.name);
    CStream* s = c.scratch ? CStream::CreateScratch(track, c.initialSize)
                           : CStream::Create(track, c.initialSize, c.mode, CStream::TrackStream);
    ASSERT_NE(s, nullptr);
    if (c.scratch) s->SetAutoShrink(c.mode);
    for (int i = 0; i < c.before; ++i) ASSERT_TRUE(s->InsertAt(s->GetCount(), NoteAt(10 + i)));
    ASSERT_TRUE(s->InsertAt(s->GetCount(), NoteAt(5000, 61, 30)));
    EXPECT_EQ(s->GetCount(), c.before + 1);
    EXPECT_EQ(s->GetAlloc(), c.allocAfter);
    const CEvent& last = s->GetAt(c.before);
    EXPECT_EQ(last.GetTime(), 5000);
    EXPECT_EQ(last.GetKey(), 61);
    EXPECT_EQ(last.GetDuration(), 30);
    EXPECT_EQ(s->GetStartTime(), c.before ? 10 : 5000);  // the first event sets the start
    EXPECT_EQ(s->GetEndTime(), 5030);
    CStream::Destroy(s);
  }
}

TEST_F(StreamAppendTest, AppendsThatConcernOthersAreAllTold) {
  BridgeSpy bridge(seq);
  CStream* s = NewStream();
  EventsLog log;
  log.Watch(s);
  Fill(s, {1, 2});
  const CEvent text = TextAt(3, "verse");
  ASSERT_TRUE(s->InsertAt(s->GetCount(), text));
  ASSERT_TRUE(s->InsertAt(s->GetCount(), WaveAt(4)));
  ASSERT_EQ(log.calls.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(log.calls[i].what, 'i');
    EXPECT_EQ(log.calls[i].a, i);
    EXPECT_EQ(log.calls[i].b, 1);
  }
  // The text is the stream's own copy; the audio event is counted and announced.
  EXPECT_STREQ(s->GetAt(2).GetText(), "verse");
  EXPECT_NE(s->GetAt(2).GetPayload(), text.GetPayload());
  EXPECT_EQ(s->GetWaveEventCount(), 1);
  EXPECT_EQ(bridge->Names(), (std::vector<std::string>{"added"}));
}

TEST_F(StreamAppendTest, AppendsOneByOneStopAtTheLimit) {
  CStream* s = NewStream();
  for (int i = 0; i < CStream::kMaxEvents; ++i)
    ASSERT_TRUE(s->InsertAt(s->GetCount(), NoteAt(i))) << i;
  EXPECT_EQ(s->GetAlloc(), CStream::kMaxAlloc);
  EXPECT_EQ(s->InsertAt(s->GetCount(), NoteAt(1)), 0);
  EXPECT_EQ(s->GetCount(), CStream::kMaxEvents);
  EXPECT_EQ(s->GetAt(CStream::kMaxEvents - 1).GetTime(), CStream::kMaxEvents - 1);
}

TEST_F(StreamAppendTest, RetimingInPlace) {
  BridgeSpy bridge(seq);
  CStream* s = NewStream();
  Fill(s, {100, 200, 300});
  s->SetStartTime(50, 0);
  (void)s->GetEndTime();
  s->RetimeAt(2, 300, 500);
  EXPECT_EQ(s->GetAt(2).GetDuration(), 500);
  EXPECT_EQ(s->GetEndTime(), 800);  // the cached end follows
  s->RetimeAt(1, 250);              // no duration: it stays
  EXPECT_EQ(s->GetAt(1).GetTime(), 250);
  EXPECT_EQ(s->GetAt(1).GetDuration(), 10);
  EXPECT_EQ(s->GetStartTime(), 50);
  s->RetimeAt(0, 80);  // the first event gives the start time
  EXPECT_EQ(s->GetStartTime(), 80);
  s->RetimeAt(7, 1, 1);  // past the end: nothing
  EXPECT_EQ(s->GetCount(), 3);
  // An audio event at any index is re-placed through the bridge.
  ASSERT_TRUE(s->InsertAt(s->GetCount(), WaveAt(400)));
  bridge->calls.clear();
  s->RetimeAt(3, 450);
  EXPECT_EQ(bridge->Names(), (std::vector<std::string>{"removed", "added"}));
  EXPECT_EQ(s->GetAt(3).GetTime(), 450);
}

// Every slot from the count to the capacity reads as an event of kind None at time 0.
::testing::AssertionResult RestIsEmpty(const CStream& s) {
  for (int i = s.GetCount(); i < s.GetAlloc(); ++i) {
    const CEvent& e = s.GetAt(i);
    if (e.GetStatus() != CEvent::None || e.GetTime() != 0 || e.GetWord() != 0 || e.GetPayload())
      return ::testing::AssertionFailure()
             << "slot " << i << " of " << s.GetAlloc() << " holds a record";
  }
  return ::testing::AssertionSuccess();
}

TEST_F(StreamAppendTest, RemovedSlotsHoldNoRecords) {
  auto filled = [&](CStream::EAUTOSHRINK mode) {
    CStream* s = NewStream(mode);
    for (int i = 0; i < 1000; ++i)
      EXPECT_TRUE(s->InsertAt(s->GetCount(), i % 3 ? NoteAt(i) : TextAt(i, "t")));
    return s;
  };
  CStream* shrinking = filled(CStream::AutoShrink);
  shrinking->RemoveAt(100, 850);
  EXPECT_EQ(shrinking->GetAlloc(), 256);
  EXPECT_TRUE(RestIsEmpty(*shrinking));
  EXPECT_EQ(shrinking->GetAt(100).GetTime(), 950);

  CStream* keeping = filled(CStream::NoAutoShrink);
  keeping->RemoveAt(0, 990);
  EXPECT_EQ(keeping->GetAlloc(), 1024);
  EXPECT_TRUE(RestIsEmpty(*keeping));

  // A shrink that fails keeps the larger storage, all of it cleared behind the count.
  CStream* failing = filled(CStream::AutoShrink);
  EXPECT_TRUE(sweep::Inject(1, [&] { failing->RemoveAt(10, 900); }));
  EXPECT_EQ(failing->GetCount(), 100);
  EXPECT_EQ(failing->GetAlloc(), 1024);
  EXPECT_TRUE(RestIsEmpty(*failing));

  // What comes back after removals lands on clean slots.
  for (int i = 0; i < 300; ++i)
    ASSERT_TRUE(shrinking->InsertAt(shrinking->GetCount(), NoteAt(2000 + i)));
  EXPECT_TRUE(RestIsEmpty(*shrinking));
  shrinking->RemoveAll();
  EXPECT_TRUE(RestIsEmpty(*shrinking));
}

TEST_F(StreamAppendTest, HandOutOfWhatOneStreamHoldsTakesTheStorage) {
  CStream* s = CStream::CreateScratch(track, 5000);
  ASSERT_NE(s, nullptr);
  s->SetName("Bass");
  std::vector<const void*> texts;
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(s->InsertAt(s->GetCount(), i % 500 ? NoteAt(40 + i) : TextAt(40 + i, "cue")));
    if (i % 500 == 0) texts.push_back(s->GetAt(i).GetPayload());
  }
  const StreamState before(*s);
  ASSERT_TRUE(s->HandOutTo(track));
  EXPECT_EQ(s->GetCount(), 0);
  ASSERT_EQ(track->GetStreamCount(), 1);
  const CStream* part = track->GetStream(0);
  EXPECT_EQ(StreamState(*part), before);
  EXPECT_EQ(part->GetAlloc(), 3072);  // an ordinary stream's capacity for 3,000
  EXPECT_TRUE(RestIsEmpty(*part));
  EXPECT_EQ(part->GetStartTime(), 40);
  EXPECT_EQ(part->GetEndTime(), 40 + 2999 + 10);
  EXPECT_STREQ(part->GetName(), "Bass");
  EXPECT_FALSE(part->GetIsScratch());
  EXPECT_EQ(part->GetIsRecordStream(), CStream::TrackStream);
  for (std::size_t k = 0; k < texts.size(); ++k)
    EXPECT_EQ(part->GetAt(static_cast<int>(k) * 500).GetPayload(), texts[k]);
  // The scratch stream is as good as new.
  ASSERT_TRUE(s->InsertAt(0, NoteAt(1)));
  CStream::Destroy(s);
}

TEST_F(StreamAppendTest, FailedHandOutOfOneStreamChangesNothing) {
  CStream* s = CStream::CreateScratch(track, 5000);
  ASSERT_NE(s, nullptr);
  s->SetName("Drums");
  for (int i = 0; i < 700; ++i) ASSERT_TRUE(s->InsertAt(s->GetCount(), NoteAt(i)));
  const StreamState before(*s);
  const int alloc = s->GetAlloc();
  long n = 1;
  for (;; ++n) {
    int ok = 0;
    const bool fired = sweep::Inject(n, [&] { ok = s->HandOutTo(track); });
    if (!fired) {
      ASSERT_TRUE(ok);
      break;
    }
    ASSERT_FALSE(ok) << n;
    EXPECT_EQ(track->GetStreamCount(), 0) << n;
    EXPECT_EQ(StreamState(*s), before) << n;
    EXPECT_EQ(s->GetAlloc(), alloc) << n;
    ASSERT_LT(n, 20);
  }
  EXPECT_GE(n, 3);  // the stream, its name and the trimming of the storage can each fail
  ASSERT_EQ(track->GetStreamCount(), 1);
  EXPECT_EQ(StreamState(*track->GetStream(0)), before);
  CStream::Destroy(s);
}

TEST_F(StreamAppendTest, HandOutOfAudioEventsTellsTheBridges) {
  BridgeSpy bridge(seq);
  CStream* s = CStream::CreateScratch(track, 1);
  ASSERT_NE(s, nullptr);
  Fill(s, {5, 6});
  ASSERT_TRUE(s->InsertAt(s->GetCount(), WaveAt(7)));
  bridge->calls.clear();
  ASSERT_TRUE(s->HandOutTo(track));
  ASSERT_EQ(track->GetStreamCount(), 1);
  EXPECT_EQ(track->GetStream(0)->GetWaveEventCount(), 1);
  EXPECT_EQ(s->GetWaveEventCount(), 0);
  EXPECT_EQ(bridge->Names(), (std::vector<std::string>{"removed", "added"}));
  CStream::Destroy(s);
}

}  // namespace
