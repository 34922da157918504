// Track chunks longer than a stream holds: read whole, then given to the track as several
// streams in time order, with note lengths paired across the whole chunk.
#include "smf_fixture.h"
#include "support/fault_inject.h"

namespace {

using namespace smftest;
using SmfLongTrackTest = SmfTest;

// Every event of the track's streams, in stream order.
std::vector<std::string> AllEvents(CTrack* track) {
  std::vector<std::string> v;
  for (int s = 0; track && s < track->GetStreamCount(); ++s)
    for (int i = 0; i < track->GetStream(s)->GetCount(); ++i)
      v.push_back(Describe(track->GetStream(s)->GetAt(i)));
  return v;
}

TEST_F(SmfLongTrackTest, NoteTableIndexesPastSixteenBits) {
  CStream* s = CStream::CreateScratch(nullptr, 1);
  ASSERT_TRUE(s && CReadQueue::Create());
  for (int i = 0; i < 70000; ++i)
    ASSERT_TRUE(s->InsertAt(s->GetCount(), Note(i, 0, 60 + i % 2, 90, 0)));
  // Pending from index 40,000 (key 60) and 40,001 (key 61), and on the same key at 65,536.
  EXPECT_TRUE(CReadQueue::Insert(s, 40000, 0, 60, 40000));
  EXPECT_TRUE(CReadQueue::Insert(s, 40001, 0, 61, 40001));
  EXPECT_TRUE(CReadQueue::Insert(s, 65536, 0, 60, 65536));
  EXPECT_EQ(s->GetAt(65536).GetDuration(), CReadQueue::kEnd);
  CReadQueue::Remove(s, 40100, 0, 60);
  EXPECT_EQ(s->GetAt(40000).GetDuration(), 100);
  CReadQueue::Remove(s, 65600, 0, 60);
  EXPECT_EQ(s->GetAt(65536).GetDuration(), 64);
  // More notes pending at once than the table first has room for.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(CReadQueue::Insert(s, i, i % 16, 100, i));
  EXPECT_EQ(CReadQueue::GetCount(), 1001);
  for (int c = 0; c < 16; ++c) CReadQueue::RemoveChannel(s, 2000, c);
  EXPECT_EQ(CReadQueue::GetCount(), 0);
  EXPECT_EQ(s->GetAt(999).GetDuration(), 1001);
  EXPECT_EQ(s->GetAt(40001).GetDuration(), 0);  // ended at 2000, before it began
  CReadQueue::Destroy();
  CStream::Destroy(s);
}

// A format 1 chunk over two channels, named, with volume, pan and patch at time 0: notes 5 ticks
// apart, each with a pedal controller; a note held to the end, one held across the first stream
// boundary and one whose note-on lies past index 32,767. 2 x notes + 6 events.
Bytes LongChunkFile(int notes) {
  Track conductor;
  conductor.Tempo(0, 500000).End();
  Track t;
  t.Text(0, 0x03, "Grand Piano");
  t.Ev(0, {0xB0, 7, 100}).Ev(0, {0xB0, 10, 40}).Ev(0, {0xC1, 5});
  t.Ev(0, {0x90, 30, 70});  // never ended: it lasts to the end of the track
  for (int i = 0; i < notes; ++i) {
    t.Ev(i ? 3 : 0, {0x90, 40 + i % 40, 64});
    if (i == 10000) t.Ev(0, {0x91, 100, 80});
    if (i == 17000) t.Ev(0, {0x91, 101, 80});
    if (i == 20000) t.Ev(0, {0x81, 100, 0});
    if (i == 27000) t.Ev(0, {0x81, 101, 0});
    t.Ev(1, {0xB0, 64, i % 128});
    t.Ev(1, {0x80, 40 + i % 40, 0});
  }
  t.End(5);
  return File(1, 96, {conductor, t});
}

TEST_F(SmfLongTrackTest, LongChunkBecomesSeveralFullStreamsInOrder) {
  const int notes = 35000;  // 70,006 events: two full streams and the rest
  ASSERT_EQ(Load(LongChunkFile(notes)), CSeqFile::FileOk);
  EXPECT_EQ(CReadQueue::s_pReadQueue, nullptr);
  CTrack* track = TrackOf(seq, 0);
  ASSERT_NE(track, nullptr);
  ASSERT_EQ(track->GetStreamCount(), 3);
  EXPECT_STREQ(track->GetName(), "Grand Piano");
  EXPECT_EQ(track->GetChan(), -1);  // two channels
  EXPECT_FALSE(track->GetIsMute());
  for (int s = 0; s < 3; ++s) {
    const CStream* stream = track->GetStream(s);
    EXPECT_STREQ(stream->GetName(), "Grand Piano");
    EXPECT_EQ(stream->GetCount(), s < 2 ? CStream::kMaxEvents : 70006 - 2 * CStream::kMaxEvents)
        << s;
    EXPECT_EQ(stream->GetStartTime(), stream->GetAt(0).GetTime());
  }
  const std::vector<std::string> events = AllEvents(track);
  ASSERT_EQ(events.size(), 70006u);
  // A chunk of several channels keeps its time-0 properties as events at its front.
  EXPECT_EQ(events[0], "patch@0 c1 p5 b-1");
  EXPECT_EQ(events[1], "ctrl@0 c0 7=100");
  EXPECT_EQ(events[2], "ctrl@0 c0 10=40");
  EXPECT_EQ(events[3], "note@0 c0 k30 v70 d65535");  // longer than a duration holds
  // Held from note 10,000 to 20,000: its note-on is in the first stream, its note-off comes
  // after the second stream began.
  EXPECT_EQ(events[4 + 2 * 10000 + 1], "note@50000 c1 k100 v80 d50000");
  // Held from note 17,000 to 27,000: its note-on is the chunk's event 34,006.
  EXPECT_EQ(events[4 + 2 * 17000 + 2], "note@85000 c1 k101 v80 d50000");
  // The file's order, and every note of the loop with its own length.
  long last = 0;
  int shortNotes = 0;
  for (const std::string& e : events) {
    long t = std::stol(e.substr(e.find('@') + 1));
    ASSERT_GE(t, last) << e;
    last = t;
    if (e.rfind("note@", 0) == 0 && e.compare(e.size() - 3, 3, " d2") == 0) ++shortNotes;
  }
  EXPECT_EQ(shortNotes, notes);
}

TEST_F(SmfLongTrackTest, FormatZeroChannelPastTheLimit) {
  Track t;
  t.Text(0, 0x03, "Song");  // the conductor: a marker
  for (int i = 0; i < 20000; ++i) {
    t.Ev(i ? 2 : 0, {0x90, 60, 100});
    t.Ev(0, {0x99, 36, 100});
    t.Ev(1, {0x80, 60, 0});
    t.Ev(0, {0x89, 36, 0});
  }
  t.End();
  ASSERT_EQ(Load(File(0, 120, {t})), CSeqFile::FileOk);
  for (int channel : {0, 9}) {
    CTrack* track = TrackOf(seq, channel);
    ASSERT_NE(track, nullptr);
    EXPECT_EQ(track->GetChan(), channel);
    ASSERT_EQ(track->GetStreamCount(), 1);
    EXPECT_EQ(track->GetStream(0)->GetCount(), 20000);
  }
  // The same notes on one channel: 40,000 events, two streams.
  Track one;
  for (int i = 0; i < 40000; ++i) one.Ev(i ? 2 : 0, {0x90, 60, 100}).Ev(1, {0x80, 60, 0});
  one.End();
  CSeq* again = CSeq::Create();
  ASSERT_NE(again, nullptr);
  ASSERT_EQ(smftest::Load(File(0, 120, {one}), again), CSeqFile::FileOk);
  CTrack* track = TrackOf(again, 0);
  ASSERT_TRUE(track && track->GetStreamCount() == 2);
  EXPECT_EQ(track->GetStream(0)->GetCount(), CStream::kMaxEvents);
  EXPECT_EQ(track->GetStream(1)->GetCount(), 40000 - CStream::kMaxEvents);
  EXPECT_EQ(track->GetStream(1)->GetAt(0).GetTime(), 3L * CStream::kMaxEvents);
  EXPECT_EQ(track->GetStream(1)->GetAt(0).GetDuration(), 1);
  CSeq::Destroy(again);
}

TEST_F(SmfLongTrackTest, OutOfMemoryWhileReadingALongChunk) {
  const Bytes file = LongChunkFile(17000);  // 34,005 events, two notes left pending
  bool succeeded = false;
  for (long n = 1; n < 2000 && !succeeded; ++n) {
    CSeq* song = CSeq::Create();
    ASSERT_NE(song, nullptr);
    CMemFile input(file.data(), static_cast<DWORD>(file.size()));
    CSeqFile::FILERESULT r = CSeqFile::FileOk;
    const bool injected = sweep::Inject(n, [&] { LoadHalvorinMid(input, *song, &r); });
    if (!injected) {
      EXPECT_EQ(r, CSeqFile::FileOk);
      CTrack* track = TrackOf(song, 0);
      ASSERT_TRUE(track && track->GetStreamCount() == 2);
      EXPECT_EQ(track->GetStream(0)->GetCount() + track->GetStream(1)->GetCount(), 34005);
      succeeded = true;
    } else if (r == CSeqFile::FileOk) {
      // Only a shrink that keeps the larger storage may fail without a word; nothing is lost.
      long total = 0;
      CTrack* track = TrackOf(song, 0);
      for (int s = 0; track && s < track->GetStreamCount(); ++s)
        total += track->GetStream(s)->GetCount();
      EXPECT_EQ(total, 34005) << "allocation " << n;
    } else {
      EXPECT_EQ(r, CSeqFile::FileNoMemory) << "allocation " << n;
    }
    EXPECT_EQ(CReadQueue::s_pReadQueue, nullptr);
    CSeq::Destroy(song);
  }
  EXPECT_TRUE(succeeded);
}

}  // namespace
