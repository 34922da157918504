// Songs whose tracks hold more events than one stream: Standard MIDI Files with long tracks
// load with every event and survive saving in every form; native event chunks with more records
// than a stream holds load into several streams; the previous form keeps every event of a long
// track; a save that runs out of memory says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "files/files_fixture.h"
#include "model/event.h"
#include "model/stream.h"
#include "model/track.h"
#include "support/fault_inject.h"
#include "support/song_equal.h"

namespace {

using R = CSeqFile;

// Standard MIDI File bytes, event by event.
class Smf {
 public:
  Smf& Ev(unsigned long delta, std::initializer_list<int> bytes) {
    Quantity(delta);
    for (int b : bytes) m_track.push_back(static_cast<std::uint8_t>(b));
    return *this;
  }
  Smf& Meta(unsigned long delta, int type, const std::string& data) {
    Ev(delta, {0xFF, type});
    Quantity(data.size());
    m_track.insert(m_track.end(), data.begin(), data.end());
    return *this;
  }
  // Ends the track chunk being written.
  Smf& EndTrack() {
    Ev(0, {0xFF, 0x2F, 0x00});
    m_chunks.push_back(m_track);
    m_track.clear();
    return *this;
  }
  Bytes File(int format, int division) const {
    Bytes b;
    Text(b, "MThd");
    Big(b, 6, 4);
    Big(b, static_cast<unsigned long>(format), 2);
    Big(b, m_chunks.size(), 2);
    Big(b, static_cast<unsigned long>(division), 2);
    for (const Bytes& c : m_chunks) {
      Text(b, "MTrk");
      Big(b, c.size(), 4);
      b.insert(b.end(), c.begin(), c.end());
    }
    return b;
  }

 private:
  void Quantity(unsigned long v) {
    std::uint8_t tmp[5];
    int n = 0;
    tmp[n++] = static_cast<std::uint8_t>(v & 0x7F);
    while (v >>= 7) tmp[n++] = static_cast<std::uint8_t>(0x80 | (v & 0x7F));
    while (n) m_track.push_back(tmp[--n]);
  }
  static void Text(Bytes& b, const char* s) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(s[i]));
  }
  static void Big(Bytes& b, unsigned long v, int n) {
    for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  Bytes m_track;
  std::vector<Bytes> m_chunks;
};

std::string Key(const CEvent& e) {
  return std::to_string(e.GetStatus()) + "@" + std::to_string(e.GetTime()) + ":" +
         std::to_string(e.GetData1()) + "," + std::to_string(e.GetData2()) + "," +
         std::to_string(e.GetWord());
}

// Every event of every track in ascending track number, streams in their order: what a song
// holds whatever the streams it is cut into and whatever its tracks are numbered.
std::vector<std::vector<std::string>> Content(const CSeq& song) {
  std::vector<const CTrack*> tracks;
  for (long i = 0; i < song.GetTracks().GetCount(); ++i)
    tracks.push_back(song.GetTracks().GetAt(i));
  std::sort(tracks.begin(), tracks.end(), [](const CTrack* a, const CTrack* b) {
    return a->GetTrackNumber() < b->GetTrackNumber();
  });
  std::vector<std::vector<std::string>> out;
  for (const CTrack* t : tracks) {
    out.emplace_back();
    for (int s = 0; s < t->GetStreamCount(); ++s)
      for (int i = 0; i < t->GetStream(s)->GetCount(); ++i)
        out.back().push_back(Key(t->GetStream(s)->GetAt(i)));
  }
  return out;
}

std::vector<int> StreamSizes(const CTrack* t) {
  std::vector<int> v;
  for (int s = 0; t && s < t->GetStreamCount(); ++s) v.push_back(t->GetStream(s)->GetCount());
  return v;
}

// Split into full streams.
std::vector<int> Full(long events, int per = CStream::kMaxEvents) {
  std::vector<int> v;
  for (; events > per; events -= per) v.push_back(per);
  v.push_back(static_cast<int>(events));
  return v;
}

class BigSongsTest : public FilesTest {
 protected:
  CTrack* TrackOf(CSeq* s, int number) {
    CTrack* t = nullptr;
    return s->GetTracks().Lookup(number, &t) ? t : nullptr;
  }

  // The song saved in the form given and loaded back (the song keeps its file type).
  CSeq* RoundTrip(CSeq* song, int type) {
    const int was = song->m_nFileType;
    Bytes b = Save(song, type);
    song->m_nFileType = was;
    CSeqFile::FILERESULT r;
    CSeq* back = Load(b, &r);
    EXPECT_EQ(r, R::FileOk) << "form " << type;
    return back;
  }

  // Saving in every form and loading back keeps every event. The song's own form, and the
  // current native form, give the same song again; the other forms give a song that keeps
  // what they can hold, which the same form then keeps as it is.
  void EveryFormKeeps(CSeq* song) {
    const auto content = Content(*song);
    for (int type : {R::TypeNative, R::TypeNativePrevious, R::TypeMidi0, R::TypeMidi1}) {
      SCOPED_TRACE("form " + std::to_string(type));
      CSeq* back = RoundTrip(song, type);
      EXPECT_TRUE(Content(*back) == content);
      for (long i = 0; i < back->GetTracks().GetCount(); ++i) {
        const CTrack* t = back->GetTracks().GetAt(i);
        for (int s = 0; s < t->GetStreamCount(); ++s)
          EXPECT_LE(t->GetStream(s)->GetCount(), CStream::kMaxEvents);
      }
      if (type == song->m_nFileType || type == R::TypeNative) {
        const int was = song->m_nFileType;
        song->m_nFileType = type;
        EXPECT_TRUE(SongsEqual(*song, *back));
        song->m_nFileType = was;
      } else {
        EXPECT_TRUE(SongsEqual(*back, *RoundTrip(back, type)));
      }
    }
  }
};

// A four-minute piano part: 50,000 notes, each followed by a pedal or expression controller,
// and a pitch-wheel change now and then: 100,000 events in one track chunk.
TEST_F(BigSongsTest, Format1FileWithA100000EventTrack) {
  Smf f;
  f.Meta(0, 0x51, std::string("\x07\xA1\x20", 3))
      .Meta(0, 0x58, std::string("\x04\x02\x18\x08", 4))
      .Meta(0, 0x06, "A");
  f.EndTrack();
  f.Meta(0, 0x03, "Piano").Ev(0, {0xB0, 7, 100});
  for (int i = 0; i < 50000; ++i) {
    const int key = 36 + (i * 7) % 48;
    f.Ev(i ? 3 : 0, {0x90, key, 40 + i % 80});
    if (i % 10 == 9)
      f.Ev(1, {0xE0, i % 128, 64});
    else
      f.Ev(1, {0xB0, i % 2 ? 64 : 11, i % 128});
    f.Ev(2, {0x80, key, 0});
  }
  f.EndTrack();
  CSeqFile::FILERESULT r;
  CSeq* song = Load(f.File(1, 480), &r);
  ASSERT_EQ(r, R::FileOk);
  ASSERT_EQ(song->GetTracks().GetCount(), 1);
  CTrack* piano = TrackOf(song, 0);
  ASSERT_NE(piano, nullptr);
  EXPECT_EQ(StreamSizes(piano), Full(100000));
  EXPECT_EQ(piano->GetVolume(), 100);
  for (int s = 0; s < piano->GetStreamCount(); ++s)
    EXPECT_STREQ(piano->GetStream(s)->GetName(), "Piano");
  const auto content = Content(*song);
  for (int i = 0; i < 50000; ++i) {
    // Note-on i and its controller, each note 3 ticks long.
    const int key = 36 + (i * 7) % 48;
    ASSERT_EQ(content[0][2 * i], "144@" + std::to_string(6 * i) + ":" + std::to_string(key) + "," +
                                     std::to_string(40 + i % 80) + ",3");
  }
  EveryFormKeeps(song);
}

// A whole song in one format 0 chunk: 75,000 notes with controllers on channel 1 and 50,000
// drum notes on channel 10, 200,000 events.
TEST_F(BigSongsTest, Format0FileOf200000Events) {
  Smf f;
  f.Meta(0, 0x51, std::string("\x07\xA1\x20", 3));
  for (int i = 0; i < 75000; ++i) {
    f.Ev(i ? 2 : 0, {0x90, 48 + i % 24, 90});
    f.Ev(0, {0xB0, 1, i % 128});
    if (i % 3 != 2) f.Ev(0, {0x99, 36 + i % 3, 100});
    f.Ev(1, {0x80, 48 + i % 24, 0});
    if (i % 3 != 2) f.Ev(0, {0x89, 36 + i % 3, 0});
  }
  f.EndTrack();
  CSeqFile::FILERESULT r;
  CSeq* song = Load(f.File(0, 96), &r);
  ASSERT_EQ(r, R::FileOk);
  ASSERT_EQ(song->GetTracks().GetCount(), 2);
  EXPECT_EQ(StreamSizes(TrackOf(song, 0)), Full(150000));
  EXPECT_EQ(StreamSizes(TrackOf(song, 9)), Full(50000));
  EXPECT_EQ(TrackOf(song, 9)->GetChan(), 9);
  EveryFormKeeps(song);
}

// The previous form writes one merged chunk per track, whatever its length, and reads it back as
// streams of 12000 events.
TEST_F(BigSongsTest, PreviousFormKeepsEveryEventOfA50000EventTrack) {
  CTrack* t = CTrack::Create(m_seq, 3);
  ASSERT_NE(t, nullptr);
  t->SetName("Bass");
  CStream* notes = CStream::Create(t, 30000, CStream::AutoShrink, CStream::TrackStream);
  CStream* ctrls = CStream::Create(t, 20000, CStream::AutoShrink, CStream::TrackStream);
  ASSERT_TRUE(notes && ctrls);
  for (int i = 0; i < 30000; ++i) {
    CEvent e(CEvent::Note, 40 + i % 20, 100);
    e.SetDuration(5);
    e.SetTime(4 * i);
    ASSERT_TRUE(notes->InsertAt(notes->GetCount(), e));
  }
  for (int i = 0; i < 20000; ++i) {
    CEvent e(CEvent::Control, 74, i % 128);
    e.SetTime(6 * i + (i % 2));  // some at the time of a note
    ASSERT_TRUE(ctrls->InsertAt(ctrls->GetCount(), e));
  }
  // The stable merge: of equal times the earlier stream's event first.
  std::vector<std::string> merged;
  for (int i = 0, j = 0; i < notes->GetCount() || j < ctrls->GetCount();) {
    if (j == ctrls->GetCount() ||
        (i < notes->GetCount() && notes->GetAt(i).GetTime() <= ctrls->GetAt(j).GetTime()))
      merged.push_back(Key(notes->GetAt(i++)));
    else
      merged.push_back(Key(ctrls->GetAt(j++)));
  }
  Bytes file = Save(m_seq, R::TypeNativePrevious);
  EXPECT_EQ(ChunkBodies(file, 18).size(), 1u);
  CSeqFile::FILERESULT r;
  CSeq* back = Load(file, &r);
  ASSERT_EQ(r, R::FileOk);
  CTrack* loaded = TrackOf(back, 3);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(StreamSizes(loaded), Full(50000, 12000));
  for (int s = 0; s < loaded->GetStreamCount(); ++s)
    EXPECT_STREQ(loaded->GetStream(s)->GetName(), "Bass");
  EXPECT_TRUE(Content(*back)[0] == merged);
}

// Event chunks 45 and 35 with more records than a stream holds, out of time order: sorted and cut
// into full streams of the chunk's name. Chunk 2, whose count has 16 bits, likewise (named after
// its track). A chunk cut short keeps what was read.
TEST_F(BigSongsTest, LongEventChunksLoadIntoSeveralStreams) {
  const int n = 40000;
  // Note records, latest first (the first form's fixed records are laid out the same).
  auto notes = [](FileBytes& b, int count) {
    for (int i = 0; i < count; ++i)
      b.U24(3L * (count - 1 - i)).U8(0x92).U8(60 + i % 12).U8(100).U16(7);
  };
  for (int id : {45, 35}) {
    FileBytes body;
    body.U16(4).Short("Lead").U32(n);
    notes(body, n);
    CSeqFile::FILERESULT r;
    CSeq* s = Load(FileBytes().Header().Chunk(id, body).End(), &r);
    ASSERT_EQ(r, R::FileOk) << id;
    CTrack* t = TrackOf(s, 4);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(StreamSizes(t), Full(n)) << id;
    long next = 0;
    for (int k = 0; k < t->GetStreamCount(); ++k) {
      const CStream* st = t->GetStream(k);
      EXPECT_STREQ(st->GetName(), "Lead");
      EXPECT_EQ(st->GetStartTime(), next);
      for (int i = 0; i < st->GetCount(); ++i, next += 3) {
        ASSERT_EQ(st->GetAt(i).GetTime(), next) << id;
        ASSERT_EQ(st->GetAt(i).GetDuration(), 7);
      }
    }
  }
  {
    FileBytes body;
    body.U16(4).U16(n);
    notes(body, n);
    CSeqFile::FILERESULT r;
    CSeq* s = Load(
        FileBytes().Header(0x0200).Chunk(24, FileBytes().U16(4).Short("Old")).Chunk(2, body).End(),
        &r);
    ASSERT_EQ(r, R::FileOk);
    CTrack* t = TrackOf(s, 4);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(StreamSizes(t), Full(n));
    EXPECT_STREQ(t->GetStream(1)->GetName(), "Old");
    EXPECT_EQ(t->GetStream(1)->GetAt(0).GetTime(), 3L * CStream::kMaxEvents);
  }
  {
    // The count says 40,000 but the file ends after 33,000 records.
    FileBytes body;
    body.U16(4).Short("Cut").U32(n);
    notes(body, 33000);
    Bytes file =
        FileBytes().Header().U8(45).U32(body.Size() + 8 * (n - 33000)).Raw(body.Get()).Get();
    CSeqFile::FILERESULT r;
    CSeq* s = Load(file, &r);
    EXPECT_EQ(r, R::FileReadError);
    CTrack* t = TrackOf(s, 4);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(StreamSizes(t), Full(33000));
    EXPECT_EQ(t->GetStream(0)->GetAt(0).GetTime(), 0);
  }
}

// A save of a track longer than a stream that runs out of memory anywhere reports it, in every
// form; one that succeeds wrote the whole song.
TEST_F(BigSongsTest, OutOfMemoryWhileSavingALongTrackIsReported) {
  CTrack* t = CTrack::Create(m_seq, 1);
  ASSERT_NE(t, nullptr);
  t->SetName("Long");
  t->SetChan(0);
  for (int k = 0; k < 2; ++k) {
    CStream* st = CStream::Create(t, 1, CStream::AutoShrink, CStream::TrackStream);
    ASSERT_NE(st, nullptr);
    for (int i = 0; i < 16600; ++i) {
      CEvent e = i % 4000 == 7 ? CEvent(CEvent::Text, "cue") : CEvent(CEvent::Note, 60 + k, 90);
      e.SetTime(2 * i + k);
      e.SetDuration(1);
      ASSERT_TRUE(st->InsertAt(st->GetCount(), e));
    }
  }
  for (int type : {R::TypeNative, R::TypeNativePrevious, R::TypeMidi0, R::TypeMidi1}) {
    const Bytes reference = Save(m_seq, type);
    bool succeeded = false;
    for (long n = 1; n < 5000 && !succeeded; ++n) {
      CMemFile f;
      m_seq->m_nFileType = type;
      CSeqFile::FILERESULT r{};
      const bool fired = sweep::Inject(n, [&] { r = CSeqFile::Save(*m_seq, f); });
      if (r == R::FileOk) {
        // Only a shrink that keeps its larger storage may fail unseen: the file is whole.
        EXPECT_TRUE(FileContent(f) == reference) << "form " << type << " allocation " << n;
        succeeded = !fired;
        continue;
      }
      EXPECT_TRUE(fired) << "form " << type << " allocation " << n;
      // The memory file's own growth is a write failure.
      EXPECT_TRUE(r == R::FileNoMemory || r == R::FileWriteError)
          << "form " << type << " allocation " << n << " result " << r;
    }
    EXPECT_TRUE(succeeded) << "form " << type;
  }
}

}  // namespace
