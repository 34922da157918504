// The writer takes the events of a track's streams in time order, equal times in the order of
// the streams (and in format 0 of the tracks): merged straight from streams that are in order,
// sorted when one is not. Both ways must write what one stream holding the same events in that
// order writes.
#include <algorithm>

#include "smf_fixture.h"

namespace {

using namespace smftest;
using ::testing::ElementsAre;

class SmfWriterMergeTest : public SmfTest {
 protected:
  CTrack* NewTrack(CSeq* song, int number, int channel, int streams) {
    CTrack* t = CTrack::Create(song, number);
    EXPECT_NE(t, nullptr);
    if (!t) return nullptr;
    for (int i = 0; i < streams; ++i)
      EXPECT_NE(CStream::Create(t, 1, CStream::AutoShrink, CStream::TrackStream), nullptr);
    t->SetChan(channel);
    return t;
  }
  static void Append(CTrack* t, int stream, const CEvent& e) {
    CStream* s = t->GetStream(stream);
    ASSERT_TRUE(s->InsertAt(s->GetCount(), e));
  }
  // The track's streams merged into its first one (each event after those of its time), the
  // others emptied.
  static void MergeIntoFirst(CTrack* t) {
    for (int i = 1; i < t->GetStreamCount(); ++i) {
      ASSERT_TRUE(t->GetStream(0)->MergeFrom(*t->GetStream(i), t->GetStream(i)->GetCount(), 0));
      t->GetStream(i)->RemoveAll();
    }
  }
  static Bytes Written(CSeq* song, int format) {
    CSeqFile::FILERESULT r;
    Bytes b = Save(song, format, &r);
    EXPECT_EQ(r, CSeqFile::FileOk);
    return b;
  }
};

// Two streams in time order with equal times across them, every kind the file holds and some
// it does not, a patch change with a bank, a bank reference; track properties and offsets.
void FillTwoStreams(CSeq* song, CTrack* t) {
  CSysxBank* bank = CSysxBank::Create(song, 3);
  ASSERT_NE(bank, nullptr);
  const unsigned char data[] = {0xF0, 0x41, 0x10, 0xF7};
  ASSERT_TRUE(bank->AppendData(data, sizeof data));
  t->SetPatch(5);
  t->SetBank(2);
  t->SetVolume(90);
  t->SetKeyPlus(3);
  t->SetVelPlus(-5);
  t->SetTimePlus(7);
  auto a = [&](const CEvent& e) {
    ASSERT_TRUE(t->GetStream(0)->InsertAt(t->GetStream(0)->GetCount(), e));
  };
  auto b = [&](const CEvent& e) {
    ASSERT_TRUE(t->GetStream(1)->InsertAt(t->GetStream(1)->GetCount(), e));
  };
  a(Note(0, 0, 60, 90, 100));
  a(Event(CEvent::Control, 0, 0, 1, 10));
  b(Note(0, 1, 64, 80, 50));
  b(TextEvent(CEvent::Text, 0, "one"));
  CEvent patch = Event(CEvent::Patch, 100, 0, 1, 7);  // bank 1, patch 7
  a(patch);
  a(TextEvent(CEvent::Lyric, 100, "la"));
  b(Event(CEvent::Control, 100, 1, 7, 100));
  a(TextEvent(CEvent::MCICmd, 150, "play cd"));  // not in the file
  b(Event(CEvent::Sysx, 150, 0, 3, 0));
  a(Event(CEvent::Wheel, 200, 0, 0x2000, 0));
  b(Note(200, 1, 67, 70, 20));
  a(Note(300, 0, 72, 60, 10));
  b(Event(CEvent::ChanAft, 300, 1, 33, 0));
}

TEST_F(SmfWriterMergeTest, StreamsInOrderWriteAsTheirMergeInOneStream) {
  for (int format : {0, 1}) {
    SCOPED_TRACE(format);
    CSeq* two = CSeq::Create();
    CSeq* one = CSeq::Create();
    ASSERT_TRUE(two && one);
    for (CSeq* song : {two, one}) {
      CTrack* t = NewTrack(song, 1, 2, 2);
      ASSERT_NE(t, nullptr);
      FillTwoStreams(song, t);
      if (HasFatalFailure()) return;
    }
    MergeIntoFirst(TrackOf(one, 1));
    const Bytes written = Written(two, format);
    EXPECT_EQ(written, Written(one, format));
    // The properties, the split patch change and the offsets all made it to the file.
    const auto chunks = Chunks(written);
    ASSERT_EQ(chunks.size(), format == 0 ? 2u : 3u);
    const std::vector<std::string>& body = chunks.back();
    EXPECT_EQ(
        std::count_if(body.begin(), body.end(),
                      [](const std::string& e) { return e.find("FF 05") != std::string::npos; }),
        1);
    EXPECT_NE(std::find(body.begin(), body.end(), "7: FF 01 03 6F 6E 65"), body.end());
    CSeq::Destroy(two);
    CSeq::Destroy(one);
  }
}

TEST_F(SmfWriterMergeTest, StreamsOutOfOrderAreWrittenInStableTimeOrder) {
  // The same events, once out of order and once in the order a stable sort by time gives.
  const int keys[] = {60, 61, 62, 63, 64, 65};
  const long times[] = {100, 50, 100, 0, 50, 100};
  std::vector<int> order = {0, 1, 2, 3, 4, 5};
  std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return times[x] < times[y]; });
  for (int format : {0, 1}) {
    SCOPED_TRACE(format);
    CSeq* unsorted = CSeq::Create();
    CSeq* sorted = CSeq::Create();
    ASSERT_TRUE(unsorted && sorted);
    CTrack* u = NewTrack(unsorted, 1, 0, 2);
    CTrack* s = NewTrack(sorted, 1, 0, 2);
    for (int i = 0; i < 6; ++i) Append(u, 0, Note(times[i], 0, keys[i], 90, 10));
    for (int i : order) Append(s, 0, Note(times[i], 0, keys[i], 90, 10));
    // A second stream in order: its events at equal times come after the first stream's.
    for (CTrack* t : {u, s}) {
      Append(t, 1, Note(50, 0, 70, 90, 10));
      Append(t, 1, Note(100, 0, 71, 90, 10));
    }
    EXPECT_EQ(Written(unsorted, format), Written(sorted, format));
    CSeq::Destroy(unsorted);
    CSeq::Destroy(sorted);
  }
}

TEST_F(SmfWriterMergeTest, NegativeOffsetKeepsEachStreamsOrderAtTickZero) {
  CSeq* two = CSeq::Create();
  CSeq* one = CSeq::Create();
  ASSERT_TRUE(two && one);
  CTrack* t = NewTrack(two, 1, 0, 2);
  t->SetTimePlus(-150);
  Append(t, 0, Note(0, 0, 60, 90, 400));
  Append(t, 0, Note(100, 0, 61, 90, 400));
  Append(t, 0, Note(200, 0, 62, 90, 400));
  Append(t, 1, Note(50, 0, 63, 90, 400));
  Append(t, 1, Note(160, 0, 64, 90, 400));
  // Moved before tick 0, the first stream's two notes and the second's first sound at 0, in
  // the order of their streams.
  CTrack* o = NewTrack(one, 1, 0, 1);
  for (int key : {60, 61, 63}) Append(o, 0, Note(0, 0, key, 90, 400));
  Append(o, 0, Note(10, 0, 64, 90, 400));
  Append(o, 0, Note(50, 0, 62, 90, 400));
  EXPECT_EQ(Written(two, 1), Written(one, 1));
  EXPECT_EQ(Written(two, 0), Written(one, 0));
  CSeq::Destroy(two);
  CSeq::Destroy(one);
}

TEST_F(SmfWriterMergeTest, FormatZeroTakesEqualTimesTrackByTrack) {
  CTrack* a = NewTrack(seq, 1, 0, 1);
  CTrack* b = NewTrack(seq, 2, 1, 2);
  a->SetPatch(5);
  b->SetVolume(100);
  Append(a, 0, Note(0, 0, 60, 64, 120));
  Append(b, 0, Note(0, 0, 62, 64, 120));
  Append(b, 1, Event(CEvent::Control, 0, 0, 1, 9));
  Append(a, 0, Note(120, 0, 64, 64, 10));
  const auto chunks = Chunks(Written(seq, 0));
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_THAT(chunks[1],
              ElementsAre("0: FF 58 04 04 02 18 08", "0: FF 59 02 00 00", "0: FF 51 03 09 27 C0",
                          "0: C0 05", "0: 90 3C 40", "0: B1 07 64", "0: 91 3E 40", "0: B1 01 09",
                          "120: 90 3C 00", "120: 91 3E 00", "120: 90 40 40", "130: 40 00",
                          "130: FF 2F 00"));
}

TEST_F(SmfWriterMergeTest, ManyStreamsMergeLikeOne) {
  // Format 0 of 40 tracks with two streams each, and format 1 of a track with 70 streams.
  CSeq* many = CSeq::Create();
  CSeq* merged = CSeq::Create();
  ASSERT_TRUE(many && merged);
  for (CSeq* song : {many, merged}) {
    for (int n = 1; n <= 40; ++n) {
      CTrack* t = NewTrack(song, n, n % 16, 2);
      ASSERT_NE(t, nullptr);
      t->SetPan(n);
      for (int i = 0; i < 6; ++i) {
        Append(t, i % 2, Note(i * 30 + n % 3, 0, 40 + n, 90, 45));
        Append(t, 1 - i % 2, Event(CEvent::Control, i * 30, 0, 11, n));
      }
    }
    CTrack* wide = NewTrack(song, 41, 3, 70);
    ASSERT_NE(wide, nullptr);
    for (int s = 0; s < 70; ++s) {
      Append(wide, s, Note(s % 7 * 10, 0, 30 + s, 80, 25));
      Append(wide, s, Note(100 + s % 5, 0, 30 + s, 80, 25));
    }
  }
  for (long k = 0; k < merged->GetTracks().GetCount(); ++k)
    MergeIntoFirst(merged->GetTracks().GetAt(k));
  EXPECT_EQ(Written(many, 0), Written(merged, 0));
  EXPECT_EQ(Written(many, 1), Written(merged, 1));
  CSeq::Destroy(many);
  CSeq::Destroy(merged);
}

}  // namespace
