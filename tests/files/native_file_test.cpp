// The native container: detection, the chunk loop, framing, chunk order, result codes and bad
// files.
#include <gtest/gtest.h>

#include "audio/seq_aud_bridge.h"

#include <cstring>
#include <random>

#include "files/files_fixture.h"
#include "model/event.h"
#include "model/stream.h"
#include "model/sysx_bank.h"
#include "model/track.h"
#include "platform/radore/aud_collections.h"
#include "platform/radore/aud_event.h"
#include "platform/zavirev/zstring.h"
#include "support/fault_inject.h"
#include "support/song_equal.h"
#include "support/temp_dir.h"
#include "timemaps/marker_map.h"
#include "timemaps/tempo_map.h"

namespace {

using R = CSeqFile;

// Cases either spell a file out byte by byte with FileBytes and Load it, or Fill a song, Save it
// and then cut, damage or compare the bytes. Load and Save report the result code through their
// last argument. The fixture keeps the songs it loads in m_songs, so a loop that destroys one
// itself must also pop its entry.
class NativeFileTest : public FilesTest {
 protected:
  // A small song with something in every kind of chunk.
  void Fill(CSeq* s) {
    s->m_strAuthor = "Someone";
    s->m_strNotes = "first\r\nsecond";
    s->SetMarkMidi(3);
    CTrack* t = CTrack::Create(s, 2);
    // The ASSERT macros return from the function they stand in, which is why Fill returns void and
    // fills a song passed by pointer.
    ASSERT_NE(t, nullptr);
    t->SetName("Bass");
    CStream* st = CStream::Create(t, 1, CStream::AutoShrink, CStream::TrackStream);
    ASSERT_NE(st, nullptr);
    CEvent n(CEvent::Note);
    n.SetTime(10);
    // Positions 0, 1 and 2 go with times 10, 20 and 30, so the stream is in time order; the caller
    // picks the index.
    ASSERT_TRUE(st->InsertAt(0, n, 1));
    CAudEvent* a = CAudEvent::Create();
    ASSERT_NE(a, nullptr);
    const SHORT samples[] = {1, 2, 3};
    ASSERT_TRUE(a->SetSamples(samples, 3));
    CEvent wave(a);
    wave.SetTime(20);
    ASSERT_TRUE(st->InsertAt(1, wave, 1));
    CEvent text(CEvent::Text, "words");
    text.SetTime(30);
    ASSERT_TRUE(st->InsertAt(2, text, 1));
    CSysxBank* b = CSysxBank::Create(s, 1);
    ASSERT_NE(b, nullptr);
    // F0 at the start and F7 at the end make a complete message; the bank readers refuse data that
    // do not end this way.
    ASSERT_EQ(b->SetDataFromText("F0 7E F7", nullptr), CSysxBank::TextOk);
  }
};

TEST_F(NativeFileTest, HeaderAndEndMarkerOnlyChangesNothingButTheFileType) {
  CSeq* reference = NewSong();
  CSeqFile::FILERESULT r;
  CSeq* s = Load(FileBytes().Header(0x0200).End(), &r);
  EXPECT_EQ(r, R::FileOk);
  EXPECT_EQ(s->m_nFileType, R::TypeNativePrevious);
  // Load has put the file type there. With it back at 0, the song has to match one that was never
  // loaded.
  s->m_nFileType = 0;
  EXPECT_TRUE(SongsEqual(*reference, *s));
  s = Load(FileBytes().Header(0x0300).End(), &r);
  EXPECT_EQ(r, R::FileOk);
  EXPECT_EQ(s->m_nFileType, R::TypeNative);
}

TEST_F(NativeFileTest, UnknownVersionsAndSignaturesAreNotSongFiles) {
  CSeqFile::FILERESULT r;
  // A version other than the two is refused before any chunk is read.
  CSeq* s = Load(FileBytes().Header(0x0100).Chunk(10, FileBytes().U16(480)).End(), &r);
  EXPECT_EQ(r, R::FileNotSong);
  // Chunk 10 carried 480. The PPQ is still 120, the value of a new song, so the chunk was not
  // applied.
  EXPECT_EQ(s->GetPPQ(), 120);
  // The signature has its full length here and differs in one letter, then below in the byte after
  // the letters: a mismatch, not a short read.
  Load(FileBytes().Raw("HALVORIX").U8(0x1A).U16(0x0300).End(), &r);
  EXPECT_EQ(r, R::FileNotSong);
  Load(FileBytes().Raw("HALVORIN").U8(0x1B).U16(0x0300).End(), &r);
  EXPECT_EQ(r, R::FileNotSong);
  // Short reads after a correct signature are read failures.
  Load(FileBytes().Raw("HALVORIN"), &r);
  EXPECT_EQ(r, R::FileReadError);
  // The version takes two bytes and only one is there.
  Load(FileBytes().Raw("HALVORIN").U8(0x1A).U8(3), &r);
  EXPECT_EQ(r, R::FileReadError);
  // An empty file counts as a short read too, not as a foreign signature.
  Load(FileBytes(), &r);
  EXPECT_EQ(r, R::FileReadError);
}

TEST_F(NativeFileTest, StandardMidiFilesAreRecognisedByTheirHeader) {
  // Builds a bare 14-byte header: a four-byte length whose low byte is the argument, then format,
  // track count 1 and division 96 as two-byte words, high byte first. No track chunk follows.
  auto midi = [](int length, int format) {
    return FileBytes()
        .Raw("MThd")
        .U8(0)
        .U8(0)
        .U8(0)
        .U8(length)
        .U8(0)
        .U8(format)
        .U8(0)
        .U8(1)
        .U8(0)
        .U8(96);
  };
  CSeqFile::FILERESULT r;
  // Format 1 goes to the Standard MIDI File reader with file type 3.
  CSeq* s = Load(midi(6, 1), &r);
  EXPECT_EQ(s->m_nFileType, R::TypeMidi1);
  s = Load(midi(6, 0), &r);
  EXPECT_EQ(s->m_nFileType, R::TypeMidi0);
  // Format 2 is read with its patterns side by side.
  s = Load(midi(6, 2), &r);
  EXPECT_EQ(r, R::FileOk);
  // Format 2 gets the file type of format 1, not one of its own.
  EXPECT_EQ(s->m_nFileType, R::TypeMidi1);
  // A format above 2 is refused, and so is a header length other than 6 in the next case, although
  // the bytes that follow are the same.
  Load(midi(6, 3), &r);
  EXPECT_EQ(r, R::FileNotSong);
  Load(midi(5, 1), &r);
  EXPECT_EQ(r, R::FileNotSong);
  // Once "MThd" has matched, a header that breaks off is a read failure, as with the native
  // signature.
  Load(FileBytes().Raw("MThd").U8(0), &r);
  EXPECT_EQ(r, R::FileReadError);
}

TEST_F(NativeFileTest, LoadStartsAtTheFilesPosition) {
  Fill(m_seq);
  Bytes song = Save(m_seq, R::TypeNative);
  // "garbage!" is eight bytes long, so the Seek to 8 lands on the first signature byte. A reader
  // that rewound or used absolute offsets would meet the garbage instead.
  Bytes file = FileBytes().Raw("garbage!").Raw(song).Get();
  CMemFile f(file.data(), static_cast<DWORD>(file.size()));
  f.Seek(8, CFile::begin);
  CSeq* s = NewSong();
  // No path is given: the current form brings its wave samples back from the open file alone.
  EXPECT_EQ(CSeqFile::Load(*s, f, nullptr), R::FileOk);
  EXPECT_TRUE(SongsEqual(*m_seq, *s));
}

TEST_F(NativeFileTest, UnknownChunksAndSurplusBodiesAreSkipped) {
  CSeqFile::FILERESULT r;
  // Chunks 7 and 200 have no reader, and 200 has no body either. Chunk 10 needs two bytes and
  // leaves "later fields" unread, so the loop has to move on by the stored length; going on from
  // where the reader stopped would take text for a chunk id.
  CSeq* s = Load(FileBytes()
                     .Header()
                     .Chunk(7, FileBytes().Raw("12345"))
                     .Chunk(200, FileBytes())
                     .Chunk(10, FileBytes().U16(480).Raw("later fields"))
                     .Chunk(28, FileBytes().U16(6).U16(1).U16(9))
                     .End(),
                 &r);
  EXPECT_EQ(r, R::FileOk);
  EXPECT_EQ(s->GetPPQ(), 480);
  // The 9 is the third word of chunk 28, which can be found only if the surplus of chunk 10 was
  // stepped over correctly.
  EXPECT_EQ(s->GetMarkMidi(), 9);
}

TEST_F(NativeFileTest, ChunkShorterThanItsReaderStopsAtItsEnd) {
  CSeqFile::FILERESULT r;
  // The body ends within the PPQ field: the reader does not take bytes of the next chunk.
  CSeq* s = Load(FileBytes().Header().Chunk(10, FileBytes().U8(0xE0)).U8(0x01).End(), &r);
  EXPECT_EQ(r, R::FileReadError);
  // The body holds 0xE0 alone and the next byte in the file is 0x01. Read across the boundary they
  // would make 0x01E0, which is 480; the PPQ staying at 120 shows that they were not joined.
  EXPECT_EQ(s->GetPPQ(), 120);
}

TEST_F(NativeFileTest, FileEndingWithoutEndMarkerKeepsWhatWasRead) {
  CSeqFile::FILERESULT r;
  CSeq* s = Load(FileBytes()
                     .Header()
                     .Chunk(10, FileBytes().U16(240))
                     .Chunk(28, FileBytes().U16(6).U16(1).U16(4)),
                 &r);
  EXPECT_EQ(r, R::FileReadError);
  // Both chunks were complete and stay in effect; the error reports only that the end marker did
  // not come.
  EXPECT_EQ(s->GetPPQ(), 240);
  EXPECT_EQ(s->GetMarkMidi(), 4);
  // A length that runs past the end of the file.
  s = Load(FileBytes().Header().Chunk(10, FileBytes().U16(240)).U8(28).U32(0xFFFFFFF0u).U16(6), &r);
  // The header takes 11 bytes, chunk 10 takes 7 and the next id and length take 5, so this body
  // starts at 23. In 32 bits 23 + 0xFFFFFFF0 wraps to 7, which would pass for an end inside the
  // file if the sum were trusted.
  EXPECT_EQ(r, R::FileReadError);
  EXPECT_EQ(s->GetPPQ(), 240);
  // A truncated length field.
  s = Load(FileBytes().Header().U8(10).U16(2), &r);
  // The length field is four bytes wide and only two are there.
  EXPECT_EQ(r, R::FileReadError);
}

TEST_F(NativeFileTest, CurrentFormWritesChunksInOrder) {
  Fill(m_seq);
  // With the author from Fill, three text properties are set; the bag makes the fourth chunk 26.
  m_seq->m_strTitle = "T";
  m_seq->m_strKeywords = "K";
  CSeqBag* bag = CSeqBag::Create();
  ASSERT_NE(bag, nullptr);
  bag->SetName("Layout");
  const unsigned char data[] = {1, 2, 3};
  ASSERT_TRUE(bag->SetData(data, 3));
  ASSERT_TRUE(m_seq->GetBags().Add(bag));
  ASSERT_TRUE(m_seq->GetMarkerMap()->Add(CMarker(0, 0, "Intro")));
  CTrack* t = CTrack::Create(m_seq, 1);
  ASSERT_NE(t, nullptr);
  // Track 1 is created after track 2 and gets two streams where track 2 has one. The run 36, 45,
  // 45 ahead of 36, 45 in the list below therefore shows tracks going out by number, not by
  // creation.
  for (int i = 0; i < 2; ++i)
    ASSERT_NE(CStream::Create(t, 1, CStream::AutoShrink, CStream::TrackStream), nullptr);
  Bytes b = Save(m_seq, R::TypeNative);
  ASSERT_GE(b.size(), 11u);
  // The version 0x0300 is stored low byte first. The zero byte inside the literal is why the
  // length is given as 11 instead of being taken from the string.
  EXPECT_EQ(std::memcmp(b.data(), "HALVORIN\x1A\x00\x03", 11), 0);
  std::vector<int> expected = {10, 3,  26, 26, 26, 26, 8,  33, 28, 15, 23, 11,
                               43, 16, 21, 31, 46, 36, 45, 45, 36, 45, 44, 0xFF};
  EXPECT_EQ(ChunkIds(b), expected);
  EXPECT_EQ(ListChunks(b).back().offset, b.size()) << "nothing after the end marker";
  // The text properties come first, in their order, then the bags.
  std::vector<Bytes> named = ChunkBodies(b, 26);
  ASSERT_EQ(named.size(), 4u);
  EXPECT_STREQ(reinterpret_cast<const char*>(named[0].data()), "Title");
  EXPECT_STREQ(reinterpret_cast<const char*>(named[1].data()), "Author");
  EXPECT_STREQ(reinterpret_cast<const char*>(named[2].data()), "Keywords");
  EXPECT_STREQ(reinterpret_cast<const char*>(named[3].data()), "Layout");
}

TEST_F(NativeFileTest, PreviousFormWritesChunksInOrder) {
  Fill(m_seq);
  CTrack* t = nullptr;
  ASSERT_TRUE(m_seq->GetTracks().Lookup(2, &t));
  // These settings and the events make track 2 differ from the plain track 7. Chunks 30, 14, 9, 27
  // and 19 show up for track 2 alone; both tracks have 1, 24, 18 and 29.
  t->SetBank(1);
  t->SetPatch(5);
  t->SetTimePlus(-3);
  t->SetVolume(100);
  CTrack* plain = CTrack::Create(m_seq, 7);
  ASSERT_NE(plain, nullptr);
  CSysxBank* outside = CSysxBank::Create(m_seq, 300);
  ASSERT_NE(outside, nullptr);
  // The shortest complete message, so the number 300 is the only reason for this bank to be left
  // out.
  const BYTE d[] = {0xF0, 0xF7};
  ASSERT_TRUE(outside->AppendData(d, 2));
  Bytes b = Save(m_seq, R::TypeNativePrevious);
  EXPECT_EQ(std::memcmp(b.data(), "HALVORIN\x1A\x00\x02", 11), 0);
  // There are two chunks 26 although Fill sets only the author: a new song already has a title,
  // which the property tests empty first.
  std::vector<int> expected = {10, 3,   26, 26, 8,  22, 28, 15, 5,  23, 11, 17,
                               16, 31,  1,  24, 18, 30, 14, 9,  27, 19, 29,  // track 2
                               1,  24,  18, 29,                              // track 7
                               6,  0xFF};  // bank 1; bank 300 is not written
  EXPECT_EQ(ChunkIds(b), expected);
}

TEST_F(NativeFileTest, SaveOfAnUnknownFileTypeIsRefused) {
  CSeqFile::FILERESULT r;
  Bytes b = Save(m_seq, 4, &r);
  EXPECT_EQ(r, R::FileNotSong);
  // The refusal comes before the first write.
  EXPECT_TRUE(b.empty());
}

TEST_F(NativeFileTest, WriteFailuresAtEveryByteReportWriteFailure) {
  Fill(m_seq);
  for (int type : {R::TypeNative, R::TypeNativePrevious}) {
    Bytes whole = Save(m_seq, type);
    // The file takes limit bytes and then fails. The loop stops below the full size, since with
    // that limit the save would succeed.
    for (std::size_t limit = 0; limit < whole.size(); ++limit) {
      CMemFile f;
      f.SetWriteLimit(static_cast<long>(limit));
      // CSeqFile::Save picks the form from the song's own file type, so a direct call needs it set
      // beforehand.
      m_seq->m_nFileType = type;
      ASSERT_EQ(CSeqFile::Save(*m_seq, f), R::FileWriteError)
          << "type " << type << " limit " << limit;
    }
  }
}

TEST_F(NativeFileTest, EveryTruncationFailsCleanlyAndKeepsWhatCameBefore) {
  Fill(m_seq);
  for (int type : {R::TypeNative, R::TypeNativePrevious}) {
    Bytes whole = Save(m_seq, type);
    // The longest cut lacks just the last byte, the end marker, and must still not be FileOk.
    for (std::size_t n = 0; n < whole.size(); ++n) {
      CSeqFile::FILERESULT r;
      CSeq* s = Load(Bytes(whole.begin(), whole.begin() + long(n)), &r);
      ASSERT_NE(r, R::FileOk) << "type " << type << " cut at " << n;
      // FileNoMemory can come up without a lack of memory: a chunk 26 that ends within its name
      // field is reported that way.
      ASSERT_TRUE(r == R::FileReadError || r == R::FileNotSong || r == R::FileNoMemory)
          << r << " at " << n;
      // One song per cut would pile up until teardown. Popping the entry along with Destroy keeps
      // m_songs from holding a pointer to a destroyed song.
      CSeq::Destroy(s);
      m_songs.pop_back();
    }
  }
}

TEST_F(NativeFileTest, DamagedFilesNeverCrash) {
  Fill(m_seq);
  CTrack* t = nullptr;
  ASSERT_TRUE(m_seq->GetTracks().Lookup(2, &t));
  CStream* st = t->GetStream(0);
  CEvent text(CEvent::Lyric, "la la");
  CEvent chord(CEvent::Chord, "Am");
  // A chord with a grid has more inner structure for the damage to hit than a plain text event.
  ASSERT_TRUE(chord.SetGridStringCount(6));
  ASSERT_TRUE(st->InsertAt(1, text, 1));
  ASSERT_TRUE(st->InsertAt(2, chord, 1));
  // The fixed seed gives the same damage on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int type : {R::TypeNative, R::TypeNativePrevious}) {
    Bytes whole = Save(m_seq, type);
    for (int round = 0; round < 400; ++round) {
      Bytes b = whole;
      int flips = 1 + int(rng() % 4);
      // Offsets start at 11, behind signature and version. Damage to those would be refused at
      // once and would not reach the chunk readers.
      for (int k = 0; k < flips; ++k)
        b[11 + rng() % (b.size() - 11)] = static_cast<std::uint8_t>(rng());
      CSeqFile::FILERESULT r;
      // The result is left open, since a changed byte may still give a valid file. What counts is
      // that Load returns and the song can be destroyed.
      CSeq* s = Load(b, &r);
      CSeq::Destroy(s);
      m_songs.pop_back();
    }
  }
}

TEST_F(NativeFileTest, RandomChunkBodiesNeverCrash) {
  const int ids[] = {1,  2,  3,  4,  5,  6,  8,  9,  10, 11, 12, 14, 15, 16, 17, 18, 19, 20,
                     21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 33, 35, 36, 43, 44, 45, 46};
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; ++round) {
    FileBytes b;
    b.Header(rng() % 2 ? 0x0300 : 0x0200);
    for (int c = 1 + int(rng() % 6); c > 0; --c) {
      // A body has 0 to 47 bytes, of which about two in three lie between 0 and 7 and the rest
      // anywhere in a byte.
      FileBytes body;
      // Small numbers make counts and lengths that sometimes fit and sometimes do not.
      for (int k = int(rng() % 48); k > 0; --k)
        body.U8(rng() % 3 ? int(rng() % 8) : int(rng() % 256));
      b.Chunk(ids[rng() % (sizeof ids / sizeof ids[0])], body);
    }
    // About half of the files end without a marker, so that both ways out of the chunk loop are
    // taken.
    if (rng() % 2) b.End();
    CSeqFile::FILERESULT r;
    CSeq* s = Load(b, &r);
    CSeq::Destroy(s);
    m_songs.pop_back();
  }
}

TEST_F(NativeFileTest, OutOfMemoryAtEveryAllocationOfALoad) {
  Fill(m_seq);
  m_seq->m_strTitle = "Song";
  TempDir dir;
  for (int type : {R::TypeNative, R::TypeNativePrevious}) {
    // On disk: the previous form's waves are read from the song file by its path.
    std::string path = dir.File("song" + std::to_string(type));
    Bytes whole = Save(m_seq, type);
    {
      CBufDiskFile out;
      ASSERT_TRUE(out.Open(path.c_str(), CBufDiskFile::modeWrite));
      ASSERT_EQ(out.Write(whole.data(), static_cast<DWORD>(whole.size())), whole.size());
      ASSERT_TRUE(out.Close());
    }
    // Each turn lets the n-th allocation fail. Once Inject reports that no fault was reached, n
    // has passed the last allocation, the load ran undisturbed and the sweep is complete.
    for (long n = 1;; ++n) {
      // The song and the open file are made outside Inject, so that only allocations of the load
      // itself are counted.
      CSeq* s = NewSong();
      CBufDiskFile f;
      ASSERT_TRUE(f.Open(path.c_str(), CBufDiskFile::modeRead));
      CSeqFile::FILERESULT r{};
      const bool fired = sweep::Inject(n, [&] { r = CSeqFile::Load(*s, f, path.c_str()); });
      if (!fired) {
        EXPECT_EQ(r, R::FileOk);
        // The previous form drops part of a song, so a comparison with the original would fail
        // there; the round trip tests build the song to expect.
        if (type == R::TypeNative) {
          EXPECT_TRUE(SongsEqual(*m_seq, *s));
        }
        break;
      }
      // The one fault a load survives: the audio bridge missing a clip (it lists it again later).
      if (r == R::FileOk && CSeqAudBridge::Of(s)->GetListingFailures() > 0) continue;
      EXPECT_EQ(r, R::FileNoMemory) << "type " << type << " allocation " << n;
      // A cap, for a load that finds one more allocation to fail at each n.
      ASSERT_LT(n, 10000);
    }
  }
}

TEST_F(NativeFileTest, OutOfMemoryAtEveryAllocationOfASave) {
  Fill(m_seq);
  for (int type : {R::TypeNative, R::TypeNativePrevious}) {
    const Bytes reference = Save(m_seq, type);
    for (long n = 1;; ++n) {
      CMemFile f;
      m_seq->m_nFileType = type;
      CSeqFile::FILERESULT r{};
      const bool fired = sweep::Inject(n, [&] { r = CSeqFile::Save(*m_seq, f); });
      if (!fired) {
        EXPECT_EQ(r, R::FileOk);
        break;
      }
      if (r == R::FileOk) {
        // A smaller copy buffer served: the file is the same.
        EXPECT_TRUE(FileContent(f) == reference) << "type " << type << " allocation " << n;
        continue;
      }
      // The file's own growth is a write failure; everything else lack of memory, except that
      // the temporary wave file of the previous form cannot be opened without its buffer.
      bool expected =
          r == R::FileNoMemory || r == R::FileWriteError || (type == 1 && r == R::FileReadError);
      // Type 1 is the previous form, so a read error is accepted for that form alone.
      EXPECT_TRUE(expected) << "type " << type << " allocation " << n << " result " << r;
      ASSERT_LT(n, 10000);
    }
  }
}

TEST_F(NativeFileTest, AudioFileReferencesOfThePreviousFormAreNone) {
  Fill(m_seq);
  Bytes b = Save(m_seq, R::TypeNativePrevious);
  CMemFile f(b.data(), static_cast<DWORD>(b.size()));
  CStringPtrArray refs;
  EXPECT_EQ(CSeqFile::GetAudioFileReferences(f, refs, 1), R::FileOk);
  // The waves of this form are read from the song file itself, which leaves no other file to name.
  EXPECT_EQ(refs.GetCount(), 0);
  Bytes other = FileBytes().Header(0x0100).End().Get();
  CMemFile g(other.data(), static_cast<DWORD>(other.size()));
  EXPECT_EQ(CSeqFile::GetAudioFileReferences(g, refs, 1), R::FileNotSong);
  Bytes cut = FileBytes().Header().Get();
  // A valid header with no end marker: the scan for references reports the missing rest just as a
  // load does.
  CMemFile h(cut.data(), static_cast<DWORD>(cut.size()));
  EXPECT_EQ(CSeqFile::GetAudioFileReferences(h, refs, 1), R::FileReadError);
}

}  // namespace
