// Track and event chunks: both event encodings, bank and patch through the instrument, the
// previous form's tracks, the 12000-event streams of chunk 18, embedded waves and track loops.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/files_fixture.h"
#include "model/event.h"
#include "model/stream.h"
#include "model/track.h"
#include "platform/radore/aud_channels.h"
#include "platform/radore/aud_event.h"
#include "support/song_equal.h"
#include "support/temp_dir.h"

namespace {

using R = CSeqFile;

// Checks how tracks and their events pass between a song and its file. Some tests build chunks by
// hand and load them, which reaches old, damaged or unknown records; others fill the song through
// NewStream and Add, save it and load it again. The current form keeps events in chunk 45 and the
// previous form in chunk 18, so the type given to Save decides which chunk a test looks into.
// Records and CountField take such a chunk apart to compare raw bytes.
class TrackChunksTest : public FilesTest {
 protected:
  CStream* NewStream(CSeq* s, int track) {
    CTrack* t = nullptr;
    // A track that already has this number is used again, so several streams can go into one
    // track.
    if (!s->GetTracks().Lookup(track, &t)) t = CTrack::Create(s, track);
    EXPECT_NE(t, nullptr);
    CStream* st = CStream::Create(t, 1, CStream::AutoShrink, CStream::TrackStream);
    EXPECT_NE(st, nullptr);
    return st;
  }
  // The event is a copy, so setting its time leaves the caller's event alone. It goes to the end
  // of the stream whatever its time, so callers add events in time order.
  static void Add(CStream* st, CEvent e, long time) {
    e.SetTime(time);
    ASSERT_TRUE(st->InsertAt(st->GetCount(), e, 1));
  }
  CTrack* TrackOf(CSeq* s, int number) {
    CTrack* t = nullptr;
    EXPECT_TRUE(s->GetTracks().Lookup(number, &t));
    return t;
  }
  // The records of the only event chunk of a saved file, after its count field.
  static Bytes Records(const Bytes& file, int id, int headerSize) {
    std::vector<Bytes> bodies = ChunkBodies(file, id);
    EXPECT_EQ(bodies.size(), 1u);
    // EXPECT_EQ does not end the function, so the empty case has to return before bodies[0] is
    // used.
    if (bodies.empty()) return {};
    return Bytes(bodies[0].begin() + headerSize, bodies[0].end());
  }
  static DWORD CountField(const Bytes& body, int at) {
    // Little-endian. The top byte is widened to DWORD first, because shifting an int by 24 would
    // overflow for bytes from 0x80 up.
    return body[at] | (body[at + 1] << 8) | (body[at + 2] << 16) | (DWORD(body[at + 3]) << 24);
  }
};

TEST_F(TrackChunksTest, NoteRecordKeepsItsSpellingInTheCurrentEncodingOnly) {
  CSeqFile::FILERESULT r;
  CSeq* s = Load(
      FileBytes()
          .Header()
          .Chunk(45, FileBytes().U16(1).Short("").U32(1).U24(5).U8(0x93).U8(0xBC).U8(0xE4).U16(480))
          .End(),
      &r);
  ASSERT_EQ(r, R::FileOk);
  CTrack* t = TrackOf(s, 1);
  ASSERT_EQ(t->GetStreamCount(), 1);
  ASSERT_EQ(t->GetStream(0)->GetCount(), 1);
  const CEvent& e = t->GetStream(0)->GetAt(0);
  EXPECT_EQ(e.GetType(), CEvent::Note);
  // Status 0x93 is a note on channel 3. The top bits of the key and velocity bytes carry the
  // spelling: 0xBC is key 60 and 0xE4 velocity 100, each with its top bit set, which together give
  // Spelling3.
  EXPECT_EQ(e.GetChan(), 3);
  EXPECT_EQ(e.GetKey(), 60);
  EXPECT_EQ(e.GetVel(), 100);
  EXPECT_EQ(e.GetDuration(), 480);
  EXPECT_EQ(e.GetEnharmonicSpelling(), CEvent::Spelling3);
  EXPECT_EQ(e.GetTime(), 5);
  const Bytes current = {5, 0, 0, 0x93, 0xBC, 0xE4, 0xE0, 0x01};
  // The records begin after the track number (2 bytes), the length of the empty name (1) and the
  // count (4). The duration 480 is 0x01E0, low byte first.
  EXPECT_EQ(Records(Save(s, R::TypeNative), 45, 2 + 1 + 4), current);
  // The previous form has no room for the spelling: both top bits are clear. Its chunk holds no
  // stream name either, so the records begin after 6 bytes.
  const Bytes previous = {5, 0, 0, 0x93, 0x3C, 0x64, 0xE0, 0x01};
  EXPECT_EQ(Records(Save(s, R::TypeNativePrevious), 18, 2 + 4), previous);
}

TEST_F(TrackChunksTest, PatchWithBankIsThreeRecordsAndOnePatchAgain) {
  CStream* st = NewStream(m_seq, 1);
  Add(st, CEvent(CEvent::Patch, 2, 17), 30);
  // Bank -1 means that the patch has no bank, so it is written as a single record.
  Add(st, CEvent(CEvent::Patch, -1, 18), 40);
  Bytes file = Save(m_seq, R::TypeNative);
  Bytes body = ChunkBodies(file, 45).at(0);
  // Three records for the first patch and one for the second, although the stream has only two
  // events.
  EXPECT_EQ(CountField(body, 3), 4u) << "the count is that of the records";
  // Controllers 0 and 32 carry the high and low part of bank 2, as 0 and 2, and come before the
  // patch change 17. All three have time 30.
  const Bytes records = {30, 0,  0, 0xB0, 0,    0,  30, 0, 0, 0xB0, 32,
                         2,  30, 0, 0,    0xC0, 17, 40, 0, 0, 0xC0, 18};
  EXPECT_EQ(Bytes(body.begin() + 7, body.end()), records);
  CSeqFile::FILERESULT r;
  CSeq* s = Load(file, &r);
  ASSERT_EQ(r, R::FileOk);
  // Equality of the songs shows that the three records became one event again and that the second
  // patch did not pick up bank 2.
  EXPECT_TRUE(SongsEqual(*m_seq, *s));
}

TEST_F(TrackChunksTest, UnknownRecordKindsAreSkippedByTheirLength) {
  CSeqFile::FILERESULT r;
  // Kind 9 is not known to the loader, but a four-byte length follows the kind, here 6. Skipping
  // exactly those bytes puts the reader at the control record after it. The count of 3 includes
  // the skipped record.
  CSeq* s = Load(FileBytes()
                     .Header()
                     .Chunk(45, FileBytes()
                                    .U16(4)
                                    .Short("Lead")
                                    .U32(3)
                                    .U24(1)
                                    .U8(9)
                                    .U32(6)
                                    .Raw("abcdef")
                                    .U24(2)
                                    .U8(0xB1)
                                    .U8(7)
                                    .U8(99)
                                    .U24(3)
                                    .U8(2)
                                    .U32(3)
                                    .Raw("la!"))
                     .End(),
                 &r);
  ASSERT_EQ(r, R::FileOk);
  const CStream* st = TrackOf(s, 4)->GetStream(0);
  EXPECT_STREQ(st->GetName(), "Lead");
  ASSERT_EQ(st->GetCount(), 2);
  EXPECT_EQ(st->GetAt(0).GetStatus(), 0xB1);
  EXPECT_EQ(st->GetAt(0).GetValue(), 99);
  EXPECT_EQ(st->GetAt(1).GetType(), CEvent::Lyric);
  EXPECT_STREQ(st->GetAt(1).GetText(), "la!");
}

TEST_F(TrackChunksTest, BadEventChunksStopWithTheEventsSoFarSorted) {
  // Each row begins with a complete event at time 9 and then goes wrong. The lengths 1000 and 1u
  // << 31 must be refused against what is left of the chunk; the second would be negative as a
  // signed 32-bit number. The last row ends inside the chord's grid.
  struct Case {
    const char* what;
    FileBytes records;
    DWORD count;
    CSeqFile::FILERESULT result;
    // Number of complete events read before the error, which must stay in the stream.
    int kept;
  } cases[] = {
      {"count larger than the body",
       FileBytes().U24(9).U8(0x90).U8(60).U8(64).U16(1).U24(3).U8(0xC0).U8(1), 5, R::FileReadError,
       2},
      {"text length past the chunk",
       FileBytes().U24(9).U8(0xD0).U8(1).U24(3).U8(1).U32(1000).Raw("abc"), 2, R::FileReadError, 1},
      {"skipped length past the chunk",
       FileBytes().U24(9).U8(0xD0).U8(1).U24(3).U8(12).U32(1u << 31), 2, R::FileReadError, 1},
      {"record cut short", FileBytes().U24(9).U8(0xD0).U8(1).U24(3).U8(0x90).U8(60), 2,
       R::FileReadError, 1},
      {"chord grid past the chunk",
       FileBytes().U24(9).U8(0xD0).U8(1).U24(3).U8(7).U32(1).Raw("C").U8(200), 2, R::FileReadError,
       1},
  };
  for (Case& c : cases) {
    CSeqFile::FILERESULT r;
    // Chunk 10 would set the resolution to 480, so a value still at 120 shows that loading stopped
    // at the bad chunk.
    CSeq* s = Load(FileBytes()
                       .Header()
                       .Chunk(45, FileBytes().U16(1).Short("x").U32(c.count).Raw(c.records.Get()))
                       .Chunk(10, FileBytes().U16(480))
                       .End(),
                   &r);
    EXPECT_EQ(r, c.result) << c.what;
    EXPECT_EQ(s->GetPPQ(), 120) << c.what << ": nothing after the bad chunk is read";
    const CStream* st = TrackOf(s, 1)->GetStream(0);
    ASSERT_EQ(st->GetCount(), c.kept) << c.what;
    // Only the first row keeps two events. They are stored at times 9 and 3, so the order holds
    // only if the stream is sorted after a failed read as well.
    for (int i = 1; i < st->GetCount(); ++i)
      EXPECT_LE(st->GetAt(i - 1).GetTime(), st->GetAt(i).GetTime()) << c.what;
  }
}

TEST_F(TrackChunksTest, FirstEventChunkAcceptsOnlyChannelKinds) {
  CSeqFile::FILERESULT r;
  // Chunk 2 has a two-byte count and records of a fixed 8 bytes: the control record carries a
  // duration field too, although it has no use for one.
  CSeq* s =
      Load(FileBytes()
               .Header(0x0200)
               .Chunk(1, FileBytes().U16(2).Short("Old").Short("").U8(4).U8(0).U8(0).U8(1).U8(0))
               .Chunk(2, FileBytes()
                             .U16(2)
                             .U16(2)
                             .U24(8)
                             .U8(0x91)
                             .U8(62)
                             .U8(70)
                             .U16(30)
                             .U24(4)
                             .U8(0xB1)
                             .U8(7)
                             .U8(100)
                             .U16(0))
               .End(),
           &r);
  ASSERT_EQ(r, R::FileOk);
  const CStream* st = TrackOf(s, 2)->GetStream(0);
  // Chunk 2 holds no name. The stream gets the name that chunk 1 gave to track 2.
  EXPECT_STREQ(st->GetName(), "Old");
  ASSERT_EQ(st->GetCount(), 2);
  EXPECT_EQ(st->GetAt(0).GetType(), CEvent::Control) << "sorted";
  EXPECT_EQ(st->GetAt(1).GetDuration(), 30);
  // Status 0x01 is a text kind in chunk 45, but in chunk 2 anything other than a channel message
  // is an error, not a record to skip.
  Load(FileBytes()
           .Header()
           .Chunk(2, FileBytes().U16(2).U16(1).U24(8).U8(0x01).U8(62).U8(70).U16(30))
           .End(),
       &r);
  EXPECT_EQ(r, R::FileReadError);
}

TEST_F(TrackChunksTest, PreviousFormSplitsAndRestoresTrackNames) {
  CTrack* t = CTrack::Create(m_seq, 3);
  ASSERT_NE(t, nullptr);
  const std::string name = "0123456789abcdefghijABCDEFGHIJ-and-beyond";  // 41 characters
  t->SetName(name.c_str());
  // Too large for a signed 16-bit field, so that the short and the long offset chunk have to
  // differ.
  t->SetTimePlus(40000);
  Bytes file = Save(m_seq, R::TypeNativePrevious);
  Bytes old = ChunkBodies(file, 1).at(0);
  // After the two-byte track number come two name fields, each a length byte and up to 15
  // characters. They hold the first 30 characters; the other 11 do not fit into this chunk.
  EXPECT_EQ(old[2], 15);
  EXPECT_EQ(std::string(old.begin() + 3, old.begin() + 18), name.substr(0, 15));
  EXPECT_EQ(old[18], 15);
  EXPECT_EQ(std::string(old.begin() + 19, old.begin() + 34), name.substr(15, 15));
  Bytes shortOffset = ChunkBodies(file, 9).at(0);
  // The short field is limited to 0x7FFF, or 32767, instead of wrapping around to a negative
  // number.
  EXPECT_EQ(shortOffset, (Bytes{3, 0, 0xFF, 0x7F}));
  Bytes longOffset = ChunkBodies(file, 27).at(0);
  // The long field has the true value: 0x9C40 is 40000.
  EXPECT_EQ(longOffset, (Bytes{3, 0, 0x40, 0x9C, 0, 0}));

  // Without the name chunk the name is the two parts joined.
  Bytes withoutName = FileBytes().Header(0x0200).Chunk(1, FileBytes().Raw(old)).End().Get();
  CSeqFile::FILERESULT r;
  CSeq* s = Load(withoutName, &r);
  ASSERT_EQ(r, R::FileOk);
  // With only chunk 1 to go by, the two parts are joined by " | " and the last 11 characters are
  // lost.
  EXPECT_EQ(std::string(TrackOf(s, 3)->GetName()),
            name.substr(0, 15) + " | " + name.substr(15, 15));
  s = Load(file, &r);
  ASSERT_EQ(r, R::FileOk);
  // With the complete file the full name and the long offset take precedence over the shortened
  // values in the older chunks.
  EXPECT_STREQ(TrackOf(s, 3)->GetName(), name.c_str());
  EXPECT_EQ(TrackOf(s, 3)->GetTimePlus(), 40000);
}

TEST_F(TrackChunksTest, SecondEventChunkMakesStreamsOf12000Events) {
  CTrack* t = CTrack::Create(m_seq, 5);
  ASSERT_NE(t, nullptr);
  t->SetName("Drums");
  // 25000 notes over two streams (a stream holds at most 32510).
  for (int k = 0; k < 2; ++k) {
    CStream* st = CStream::Create(t, 12500, CStream::AutoShrink, CStream::TrackStream);
    ASSERT_NE(st, nullptr);
    // The first stream gets the even times and the second the odd ones, so merged in order they
    // give each time from 0 to 24999 exactly once.
    for (int i = 0; i < 12500; ++i) Add(st, CEvent(CEvent::Note), 2 * i + k);
  }
  Bytes file = Save(m_seq, R::TypeNativePrevious);
  // Both streams of the track go into a single chunk; the division into streams is made when it is
  // read.
  EXPECT_EQ(ChunkBodies(file, 18).size(), 1u);
  CSeqFile::FILERESULT r;
  CSeq* s = Load(file, &r);
  ASSERT_EQ(r, R::FileOk);
  CTrack* loaded = TrackOf(s, 5);
  ASSERT_EQ(loaded->GetStreamCount(), 3);
  // 25000 events make two full streams of 12000 and a rest of 1000.
  const int sizes[] = {12000, 12000, 1000};
  long next = 0;
  for (int i = 0; i < 3; ++i) {
    const CStream* st = loaded->GetStream(i);
    EXPECT_EQ(st->GetCount(), sizes[i]);
    EXPECT_STREQ(st->GetName(), "Drums");
    // The count runs on across the streams, so an event lost, doubled or out of order at a border
    // is noticed.
    for (int j = 0; j < st->GetCount(); ++j) ASSERT_EQ(st->GetAt(j).GetTime(), next++);
  }
}

TEST_F(TrackChunksTest, TracksTooBigForOneMergedStreamAreNotCut) {
  CTrack* t = CTrack::Create(m_seq, 1);
  ASSERT_NE(t, nullptr);
  // Two streams of 20000 each fit by themselves, but their 40000 events are more than one stream
  // can hold.
  for (int k = 0; k < 2; ++k) {
    CStream* st = CStream::Create(t, 20000, CStream::AutoShrink, CStream::TrackStream);
    ASSERT_NE(st, nullptr);
    for (int i = 0; i < 20000; ++i) Add(st, CEvent(CEvent::ChanAft, k), i);
  }
  CSeqFile::FILERESULT r;
  CSeq* s = Load(Save(m_seq, R::TypeNativePrevious), &r);
  ASSERT_EQ(r, R::FileOk);
  // Only the total matters here, not how the events are spread over the streams.
  long total = 0;
  for (int i = 0; i < TrackOf(s, 1)->GetStreamCount(); ++i)
    total += TrackOf(s, 1)->GetStream(i)->GetCount();
  EXPECT_EQ(total, 40000);
}

TEST_F(TrackChunksTest, SecondEventChunkReadsTextsThroughTheTextKindMap) {
  auto file = [](bool withMap) {
    FileBytes b;
    b.Header(0x0200);
    // Chunk 22 assigns a code to each kind of text by name, and the records of chunk 18 use these
    // codes. The file may also name a kind, such as "Other", that the loader has no event for.
    if (withMap)
      b.Chunk(22,
              FileBytes().U16(3).Short("Lyric").U8(40).Short("Text").U8(41).Short("Other").U8(42));
    b.Chunk(18, FileBytes()
                    .U16(1)
                    .U32(3)
                    .U24(1)
                    .U8(40)
                    .U32(2)
                    .Raw("la")
                    .U24(2)
                    .U8(41)
                    .U32(2)
                    .Raw("hi")
                    .U24(3)
                    .U8(1)
                    .U32(2)
                    .Raw("no"));
    return b.End();
  };
  CSeqFile::FILERESULT r;
  CSeq* s = Load(file(true), &r);
  ASSERT_EQ(r, R::FileOk);
  const CStream* st = TrackOf(s, 1)->GetStream(0);
  // The third record has code 1, which is a text in chunk 45 but is not in this map, so it is
  // skipped by its length.
  ASSERT_EQ(st->GetCount(), 2);
  EXPECT_EQ(st->GetAt(0).GetType(), CEvent::Lyric);
  EXPECT_STREQ(st->GetAt(0).GetText(), "la");
  EXPECT_EQ(st->GetAt(1).GetType(), CEvent::Text);
  // Without the map no code is known and every such record is skipped.
  s = Load(file(false), &r);
  ASSERT_EQ(r, R::FileOk);
  // The load succeeds and the track still gets its stream, only without events.
  EXPECT_EQ(TrackOf(s, 1)->GetStream(0)->GetCount(), 0);
}

TEST_F(TrackChunksTest, EmbeddedWavesTravelThroughTheSongFile) {
  CStream* st = NewStream(m_seq, 1);
  CAudEvent* a = CAudEvent::Create();
  ASSERT_NE(a, nullptr);
  // Both ends of the 16-bit range are included, so a lost sign or a clipped value would show.
  const SHORT samples[] = {0, 1000, -1000, 32767, -32768, 5};
  ASSERT_TRUE(a->SetSamples(samples, 6));
  CEvent wave(a);
  Add(st, wave, 48);
  Add(st, CEvent(CEvent::Hairpin), 50);  // not kept by the previous form
  TempDir dir;
  std::string path = dir.File("SONG.SEQ");
  {
    CBufDiskFile f;
    ASSERT_TRUE(f.Open(path.c_str(), CBufDiskFile::modeWrite));
    // Save takes the form to write from the song itself.
    m_seq->m_nFileType = R::TypeNativePrevious;
    ASSERT_EQ(CSeqFile::Save(*m_seq, f), R::FileOk);
    // The file is buffered, so it has to be closed with success before it is opened again for
    // reading.
    ASSERT_TRUE(f.Close());
  }
  CBufDiskFile f;
  ASSERT_TRUE(f.Open(path.c_str(), CBufDiskFile::modeRead));
  CSeq* s = NewSong();
  // The path is passed along with the open file because the loader needs it to get at the wave
  // data.
  ASSERT_EQ(CSeqFile::Load(*s, f, path.c_str()), R::FileOk);
  EXPECT_EQ(s->GetClockSource(), CSeq::ClockAudio)
      << "a song with embedded waves plays to the audio clock";
  const CStream* loaded = TrackOf(s, 1)->GetStream(0);
  // Only the wave is left; the hairpin was dropped on saving.
  ASSERT_EQ(loaded->GetCount(), 1);
  ASSERT_EQ(loaded->GetAt(0).GetType(), CEvent::Wave);
  EXPECT_EQ(loaded->GetAt(0).GetTime(), 48);
  const CAudEvent* b = loaded->GetAt(0).GetAudEvent();
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->GetDuration(), 6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(b->GetSamples()[i], samples[i]);
  // Without the song's path the wave cannot be read.
  f.Seek(0, CFile::begin);
  EXPECT_EQ(CSeqFile::Load(*NewSong(), f, nullptr), R::FileReadError);
}

TEST_F(TrackChunksTest, TrackLoopsRepeatTheFirstStream) {
  // The stream has notes at 0 and 240. Chunk 12 gives track 1 the number of times it is to play,
  // the first time included.
  auto file = [](int count) {
    return FileBytes()
        .Header(0x0200)
        .Chunk(18, FileBytes()
                       .U16(1)
                       .U32(2)
                       .U24(0)
                       .U8(0x90)
                       .U8(60)
                       .U8(64)
                       .U16(100)
                       .U24(240)
                       .U8(0x90)
                       .U8(62)
                       .U8(64)
                       .U16(100))
        .Chunk(12, FileBytes().U16(1).U16(count))
        .End();
  };
  // 4/4 at 120 ticks per quarter: a measure is 480 ticks, and the stream fills one.
  CSeqFile::FILERESULT r;
  CSeq* s = Load(file(4), &r);
  EXPECT_EQ(r, R::FileOk);
  CTrack* t = TrackOf(s, 1);
  ASSERT_EQ(t->GetStreamCount(), 4);
  for (int i = 0; i < 4; ++i) {
    // Every repetition is a stream of its own, one measure after the last. Event times include the
    // start of the stream: in the third one the second note is at 960 + 240 = 1200.
    EXPECT_EQ(t->GetStream(i)->GetStartTime(), 480 * i);
    ASSERT_EQ(t->GetStream(i)->GetCount(), 2);
    EXPECT_EQ(t->GetStream(i)->GetAt(1).GetTime(), 480 * i + 240);
  }
  s = Load(file(300), &r);
  // A count of 300 is cut to 250 repetitions, and the result tells the caller so; the song is
  // still usable.
  EXPECT_EQ(r, R::FileLoopWarning);
  EXPECT_EQ(TrackOf(s, 1)->GetStreamCount(), 250);
  // 9999 is not an ordinary count but means "until the end", so arriving at 250 gives no warning.
  s = Load(file(9999), &r);
  EXPECT_EQ(r, R::FileOk);
  EXPECT_EQ(TrackOf(s, 1)->GetStreamCount(), 250)
      << "to the end of the song, at least 250 measures";
  // Playing once means no repetition: just the stream that was there.
  s = Load(file(1), &r);
  EXPECT_EQ(r, R::FileOk);
  EXPECT_EQ(TrackOf(s, 1)->GetStreamCount(), 1);
}

TEST_F(TrackChunksTest, MissingAudioOutputFallsBackToTheFirst) {
  // The built-in configuration has one output, on the stereo bus.
  ASSERT_EQ(CAudChannels::GetOutputCount(), 1);
  // This is a static count, shared by all songs, and is set before the first load.
  CTheOutPorts::m_nAudioPorts = 1;
  auto track = [](int port) {
    return FileBytes()
        .Header()
        .Chunk(36, FileBytes()
                       .U16(1)
                       .Short("Vox")
                       .U16(-1)
                       .U16(-1)
                       .U16(90)
                       .U16(64)
                       .U8(0)
                       .U8(0)
                       .U32(0)
                       .U8(0)
                       .U8(0)
                       .U8(2)
                       .Raw("xy")
                       .U8(port)
                       .U8(-1)
                       .U8(0)
                       .U8(0))
        .End();
  };
  // The old track chunk of the previous form reads its port the same way, so a song that came
  // in that form reads back the same after a save in the current one.
  auto oldTrack = [](int port) {
    return FileBytes()
        .Header(0x0200)
        .Chunk(1, FileBytes().U16(1).Short("Vox").Short("").U8(0).U8(0).U8(0).U8(port).U8(0))
        .End();
  };
  // Negative ports stand for audio outputs. -3 and -2 become output -1 with the pan at 0 or 127,
  // as if they were its left and right side. Outputs that do not exist, such as -4 and -77, become
  // -1 with the pan unchanged. Port 5 is kept as it is.
  struct Case {
    int stored, port, pan;
  } cases[] = {{-3, -1, 0}, {-2, -1, 127}, {-4, -1, 64}, {-77, -1, 64}, {-1, -1, 64}, {5, 5, 64}};
  for (const Case& c : cases)
    for (bool old : {false, true}) {
      CSeqFile::FILERESULT r;
      CSeq* s = Load(old ? oldTrack(c.stored) : track(c.stored), &r);
      ASSERT_EQ(r, R::FileOk);
      CTrack* t = TrackOf(s, 1);
      EXPECT_EQ(t->GetPort(), c.port) << c.stored << (old ? " old" : "");
      // Chunk 36 stores a pan of 64, which only -3 and -2 override. The old chunk has no pan
      // field, so where the port does not imply a pan it stays unset, at -1.
      EXPECT_EQ(t->GetPan(), old && c.pan == 64 ? -1 : c.pan) << c.stored << (old ? " old" : "");
      // The old chunk has no volume either, which again shows as -1.
      EXPECT_EQ(t->GetVolume(), old ? -1 : 90);
      EXPECT_STREQ(t->GetName(), "Vox");
    }
}

TEST_F(TrackChunksTest, TrackSettingKeepsOneHalf) {
  // A high half other than 0 wins and the low half comes back as -127: 3 and 7 are read as 3 and
  // -127. With a high half of 0 the low half is kept, negative or not.
  struct Case {
    int high, low, wantHigh, wantLow;
  } cases[] = {{0, -5, 0, -5}, {3, 7, 3, -127}, {0, 100, 0, 100}};
  for (const Case& c : cases) {
    CTrack* t = CTrack::Create(NewSong(), 1);
    ASSERT_NE(t, nullptr);
    // The low half is the first argument, the reverse of the order in the table.
    t->SetSetting(c.low, c.high);
    CSeqFile::FILERESULT r;
    // The same song is saved in both forms, and both must reduce the pair in the same way.
    for (int type : {R::TypeNative, R::TypeNativePrevious}) {
      CSeq* s = Load(Save(t->GetParentSeq(), type), &r);
      ASSERT_EQ(r, R::FileOk);
      EXPECT_EQ(TrackOf(s, 1)->GetSettingHigh(), c.wantHigh);
      EXPECT_EQ(TrackOf(s, 1)->GetSettingLow(), c.wantLow);
    }
  }
}

}  // namespace
