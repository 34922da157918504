// Song property chunks: the song record, texts and notes, bags, small settings, metronome and
// echo, system-exclusive banks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "files/files_fixture.h"
#include "model/seq_bag.h"
#include "model/sysx_bank.h"
#include "timemaps/tempo_map.h"

namespace {

using R = CSeqFile;

// Properties are checked from both sides: ChunkBodies takes the written bytes out of a saved song,
// and chunks built by hand go through Load. The builders here produce the fixed-size parts, so
// that a case names only the bytes it is about.
class PropsChunksTest : public FilesTest {
 protected:
  // Pads a name with zeros to the 32 bytes of the name field; "Mixer" gets 27. A name must not be
  // longer than 32, or the count passed to Zeros turns negative.
  static FileBytes Name32(const std::string& name) {
    FileBytes b;
    b.Raw(name).Zeros(32 - static_cast<int>(name.size()));
    return b;
  }
  // A song record with the given bytes at the given offsets.
  static FileBytes SongProps(std::initializer_list<std::pair<int, int>> bytes) {
    // 89 bytes is the full record; a shorter one is refused as a whole. Offsets given by the cases
    // must stay below 89.
    Bytes b(89, 0);
    for (auto [at, v] : bytes) b[static_cast<std::size_t>(at)] = static_cast<std::uint8_t>(v);
    FileBytes f;
    f.Raw(b);
    return f;
  }
  // Makes one complete message of the given length: F0, filler bytes, F7. The length must be at
  // least 2, so that the first and last byte are not the same one.
  static CSysxBank* Bank(CSeq* s, int number, DWORD length, int port) {
    CSysxBank* b = CSysxBank::Create(s, number);
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_NE(b, nullptr);
    Bytes d(length, 0x10);
    d.front() = 0xF0;
    d.back() = 0xF7;
    EXPECT_TRUE(b->AppendData(d.data(), length));
    b->SetPort(port);
    return b;
  }
};

TEST_F(PropsChunksTest, TextPropertiesAreWrittenOnlyWhenSet) {
  // A new song has a title, which would be written as a second chunk 26.
  m_seq->m_strTitle.Empty();
  m_seq->m_strCopyright = "(c)";
  Bytes file = Save(m_seq, R::TypeNative);
  std::vector<Bytes> named = ChunkBodies(file, 26);
  ASSERT_EQ(named.size(), 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(named[0].data()), "Copyright");
  // The value runs from byte 32 to the end of the chunk, with no terminating zero; its length
  // comes from the chunk length.
  EXPECT_EQ(std::string(named[0].begin() + 32, named[0].end()), "(c)");
  CSeqFile::FILERESULT r;
  CSeq* s = Load(
      FileBytes().Header().Chunk(26, FileBytes().Raw(Name32("Title").Get()).Raw("Suite")).End(),
      &r);
  ASSERT_EQ(r, R::FileOk);
  EXPECT_STREQ(s->m_strTitle.GetText(), "Suite");
}

TEST_F(PropsChunksTest, OtherNamedPropertiesBecomeBags) {
  auto chunk = [](const std::string& name, const std::string& value) {
    return FileBytes().Raw(Name32(name).Get()).Raw(value);
  };
  CSeqFile::FILERESULT r;
  CSeq* s = Load(FileBytes()
                     .Header()
                     .Chunk(26, chunk("Mixer", "0123456789"))
                     .Chunk(26, chunk("Empty", ""))
                     .End(),
                 &r);
  ASSERT_EQ(r, R::FileOk);
  CSeqBag* bag = nullptr;
  ASSERT_TRUE(s->GetBags().Find("Mixer", &bag));
  EXPECT_EQ(bag->GetLength(), 10);
  EXPECT_EQ(std::memcmp(bag->GetData(), "0123456789", 10), 0);
  EXPECT_FALSE(s->GetBags().Find("Empty", nullptr)) << "an empty value makes no bag";
  s = Load(FileBytes().Header().Chunk(26, chunk("Mixer", "a")).Chunk(26, chunk("Mixer", "b")).End(),
           &r);
  // A second bag of the same name is refused. That ends the load with FileNoMemory although memory
  // is not short, and the first bag stays.
  EXPECT_EQ(r, R::FileNoMemory);
  EXPECT_EQ(s->GetBags().GetCount(), 1);
  // Chunk 25 has no name field: all five bytes are data, and the bag is called FADERS by the
  // reader.
  s = Load(FileBytes().Header().Chunk(25, FileBytes().Raw("fader")).End(), &r);
  ASSERT_EQ(r, R::FileOk);
  ASSERT_TRUE(s->GetBags().Find("FADERS", &bag));
  EXPECT_EQ(bag->GetLength(), 5);
  // A name field the chunk does not hold in full.
  Load(FileBytes().Header().Chunk(26, FileBytes().Raw("Mix")).End(), &r);
  EXPECT_EQ(r, R::FileNoMemory);
}

TEST_F(PropsChunksTest, BagsAreWrittenInSetOrderAndReadBackReversed) {
  // The set lists the newest bag first, so adding A, B, C writes C, B, A. Loading adds them in
  // that file order, which puts A in front again.
  for (const char* name : {"A", "B", "C"}) {
    CSeqBag* b = CSeqBag::Create();
    ASSERT_NE(b, nullptr);
    b->SetName(name);
    ASSERT_TRUE(b->SetData(reinterpret_cast<const unsigned char*>(name), 1));
    ASSERT_TRUE(m_seq->GetBags().Add(b));
  }
  m_seq->m_strTitle.Empty();
  Bytes file = Save(m_seq, R::TypeNative);
  std::vector<Bytes> named = ChunkBodies(file, 26);
  ASSERT_EQ(named.size(), 3u);
  EXPECT_EQ(named[0][0], 'C');
  EXPECT_EQ(named[2][0], 'A');
  CSeqFile::FILERESULT r;
  CSeq* s = Load(file, &r);
  ASSERT_EQ(r, R::FileOk);
  ASSERT_EQ(s->GetBags().GetCount(), 3);
  EXPECT_STREQ(s->GetBags().GetAt(0)->GetName(), "A");
  EXPECT_STREQ(s->GetBags().GetAt(2)->GetName(), "C");
}

TEST_F(PropsChunksTest, SongRecordFields) {
  CSeqFile::FILERESULT r;
  // An older file: byte 77 is 0 and leaves the sync output switch alone; clock code 2 is internal.
  CSeq* s = NewSong();
  // Set before the load, so that a byte 77 of 0 can be seen to leave it alone. That is why this
  // case calls CSeqFile::Load on a song of its own.
  s->m_bSyncOut = 1;
  {
    Bytes b = FileBytes()
                  .Header()
                  .Chunk(3, SongProps({{13, 2}, {77, 0}, {38, 0}, {35, 0x0F}}))
                  .End()
                  .Get();
    CMemFile f(b.data(), static_cast<DWORD>(b.size()));
    ASSERT_EQ(CSeqFile::Load(*s, f, nullptr), R::FileOk);
  }
  EXPECT_EQ(s->m_bSyncOut, 1);
  EXPECT_EQ(s->GetClockSource(), CSeq::ClockInternal);
  EXPECT_EQ(s->m_nRecKindMask, 0x005B) << "a kind mask of 0 is not read";
  // Byte 35 is the low byte of the mask; with a zero after it, 0x0F reads as 0x000F.
  EXPECT_EQ(s->m_nRecChanMask, 0x000F);
  s = Load(FileBytes().Header().Chunk(3, SongProps({{13, 4}, {77, 0xFF}, {58, 9}, {59, 20}})).End(),
           &r);
  ASSERT_EQ(r, R::FileOk);
  EXPECT_EQ(s->m_bSyncOut, 1);
  EXPECT_EQ(s->GetClockSource(), CSeq::ClockAudio);
  // Byte 58 holds 9, beyond the ratio numbers 0 to 2, and comes out as RATIO_FAST. Byte 59 is the
  // value of ratio 0.
  EXPECT_EQ(s->GetTempoMap()->GetWhichTempoRatioInEffect(), CTempoMap::RATIO_FAST);
  EXPECT_EQ(s->GetTempoMap()->GetTempoRatioValue(0), 20);
  // A record shorter than 89 bytes sets nothing.
  FileBytes shortRecord;
  // 4 + 80 bytes make 84, five short of the record. The 777 at the front would show up as the
  // current time if fields were applied as they came.
  shortRecord.U32(777).Zeros(80);
  s = Load(FileBytes().Header().Chunk(3, shortRecord).End(), &r);
  EXPECT_EQ(r, R::FileReadError);
  EXPECT_EQ(s->GetNow(), 0);
  // Written: the clock source codes and the sync output byte.
  m_seq->SetClockSource(CSeq::ClockSmpte);
  m_seq->m_bSyncOut = 0;
  Bytes rec = ChunkBodies(Save(m_seq, R::TypeNative), 3).at(0);
  ASSERT_EQ(rec.size(), 89u);
  EXPECT_EQ(rec[13], 3);
  // Off has a non-zero code of its own, because 0 already means that the file does not say.
  EXPECT_EQ(rec[77], 0xFE);
}

TEST_F(PropsChunksTest, NotesAreOemTextWithSingleLineFeeds) {
  m_seq->m_strNotes = "a\r\nb";
  m_seq->m_bNotesFlag = 1;
  Bytes body = ChunkBodies(Save(m_seq, R::TypeNative), 8).at(0);
  // The count 5, low byte first, covers the flag byte 0x40, the three characters and the closing
  // zero. The carriage return is gone.
  EXPECT_EQ(body, (Bytes{5, 0, 0x40, 'a', '\n', 'b', 0}));
  // "é" is 0xE9 in ANSI and 0x82 in OEM.
  m_seq->m_strNotes = "caf\xE9";
  m_seq->m_bNotesFlag = 0;
  body = ChunkBodies(Save(m_seq, R::TypeNative), 8).at(0);
  EXPECT_EQ(body, (Bytes{5, 0, 'c', 'a', 'f', 0x82, 0}));
  CSeqFile::FILERESULT r;
  // The count 9 is the flag, "x\ny", the zero and the four bytes of "junk". The text ends at the
  // zero, although the count goes on.
  CSeq* s = Load(FileBytes()
                     .Header()
                     .Chunk(8, FileBytes().U16(9).U8(0x40).Raw("x\ny").U8(0).Raw("junk"))
                     .End(),
                 &r);
  ASSERT_EQ(r, R::FileOk);
  EXPECT_STREQ(s->m_strNotes.GetText(), "x\r\ny");
  EXPECT_EQ(s->m_bNotesFlag, 1);
  // Empty notes without the flag write no chunk.
  m_seq->m_strNotes.Empty();
  EXPECT_TRUE(ChunkBodies(Save(m_seq, R::TypeNative), 8).empty());
  // A count past the chunk.
  Load(FileBytes().Header().Chunk(8, FileBytes().U16(900).Raw("x")).End(), &r);
  EXPECT_EQ(r, R::FileReadError);
}

TEST_F(PropsChunksTest, EchoModes) {
  for (int mode : {0, 1, 2, 7, -1}) {
    m_seq->m_echo.m_eMode = static_cast<SHORT>(mode);
    m_seq->m_echo.m_nPort = 20;
    Bytes file = Save(m_seq, R::TypeNativePrevious);
    Bytes body = ChunkBodies(file, 16).at(0);
    // Modes 1 and 2 are written as they are; 7 and -1 stand for the values outside 0 to 2, which
    // are written as 0.
    int want = mode == 1 || mode == 2 ? mode : 0;
    EXPECT_EQ(body[0], want);
    // Port 20 is 0x14, whose low four bits are 4.
    EXPECT_EQ(body[2], 4) << "the previous form keeps four bits of the port";
    CSeqFile::FILERESULT r;
    CSeq* s = Load(file, &r);
    ASSERT_EQ(r, R::FileOk);
    EXPECT_EQ(s->m_echo.m_eMode, want);
  }
  CSeqFile::FILERESULT r;
  // Mode 7 comes from the file here, so the reader has to turn it into 0 by itself. The bytes 0xFF
  // and 0xF4 must be read as signed to give -1 and -12.
  CSeq* s = Load(FileBytes()
                     .Header()
                     .Chunk(16, FileBytes().U16(7).U8(3).U8(-1).U8(-12).U8(5).U16(-1).U32(0))
                     .End(),
                 &r);
  ASSERT_EQ(r, R::FileOk);
  EXPECT_EQ(s->m_echo.m_eMode, 0);
  EXPECT_EQ(s->m_echo.m_nChan, -1);
  EXPECT_EQ(s->m_echo.m_nKeyPlus, -12);
}

TEST_F(PropsChunksTest, ShortMetronomeSetsBothKeys) {
  CSeqFile::FILERESULT r;
  // The chunk has one key and one velocity, 37 and 90, where the song has a pair of each; both
  // members of a pair get the same value.
  CSeq* s = Load(
      FileBytes().Header().Chunk(17, FileBytes().U16(2).U16(9).U16(37).U16(90).U16(0).U32(0)).End(),
      &r);
  ASSERT_EQ(r, R::FileOk);
  const CMetronome& m = s->m_metronome;
  EXPECT_EQ(m.m_nPort, 2);
  EXPECT_EQ(m.m_nChan, 9);
  EXPECT_EQ(m.m_nAccentKey, 37);
  EXPECT_EQ(m.m_nNormalKey, 37);
  EXPECT_EQ(m.m_nAccentVel, 90);
  EXPECT_EQ(m.m_nNormalVel, 90);
}

TEST_F(PropsChunksTest, MarkMidiChunkNeedsItsSize) {
  CSeqFile::FILERESULT r;
  // The first word is the size the chunk states for itself. 6 is accepted elsewhere, while 5 is
  // refused even though the body is complete.
  CSeq* s = Load(FileBytes().Header().Chunk(28, FileBytes().U16(5).U16(1).U16(8)).End(), &r);
  EXPECT_EQ(r, R::FileReadError);
  EXPECT_EQ(s->GetMarkMidi(), 0);
}

TEST_F(PropsChunksTest, PreviousFormPicksTheBankChunkBySizeNumberAndPort) {
  // Chunk 6 serves only when three limits hold together: at most 61440 bytes, a number up to 63
  // and port 0. The cases step over one limit at a time, 61441 or 64 being enough for chunk 20.
  struct Case {
    int number;
    DWORD length;
    int port;
    int chunk;
  } cases[] = {{3, 70000, 0, 20}, {3, 61441, 0, 20}, {3, 61440, 0, 6}, {64, 10, 0, 20},
               {63, 10, 0, 6},    {5, 10, 2, 20},    {5, 10, -4, 20}};
  for (const Case& c : cases) {
    CSeq* s = NewSong();
    Bank(s, c.number, c.length, c.port);
    Bytes file = Save(s, R::TypeNativePrevious);
    EXPECT_EQ(ChunkBodies(file, c.chunk).size(), 1u)
        << c.number << " " << c.length << " " << c.port;
    CSeqFile::FILERESULT r;
    CSeq* back = Load(file, &r);
    ASSERT_EQ(r, R::FileOk);
    CSysxBank* b = nullptr;
    ASSERT_TRUE(back->GetSysxBanks().Lookup(c.number, &b));
    EXPECT_EQ(b->GetLength(), c.length);
    // A port of -4 comes back as 0, since a negative port does not survive this form.
    EXPECT_EQ(b->GetPort(), c.port < 0 ? 0 : c.port);
  }
}

TEST_F(PropsChunksTest, BadBankChunks) {
  // The stated length is separate from the data, so that a case can make the two disagree.
  auto bank44 = [](int number, unsigned long length, const Bytes& data) {
    return FileBytes().U16(number).U32(length).U16(0).U8(1).Short("b").Raw(data);
  };
  const Bytes data = {0xF0, 1, 0xF7};
  CSeqFile::FILERESULT r;
  // A number out of range ends the load there.
  CSeq* s = Load(
      FileBytes().Header().Chunk(44, bank44(300, 3, data)).Chunk(10, FileBytes().U16(96)).End(),
      &r);
  EXPECT_EQ(r, R::FileUnsupported);
  EXPECT_EQ(s->GetSysxBanks().GetCount(), 0);
  // The 96 sits in the chunk after the refused bank and must not be reached.
  EXPECT_EQ(s->GetPPQ(), 120);
  // Chunk 6 takes numbers up to 63, and chunk 20, in the next case, up to 255; both are tried with
  // the first number beyond.
  Load(FileBytes().Header().Chunk(6, FileBytes().U8(64).U16(3).U8(0).Short("").Raw(data)).End(),
       &r);
  EXPECT_EQ(r, R::FileUnsupported);
  Load(FileBytes().Header().Chunk(20, FileBytes().U16(256).U32(3).U8(0).Short("").Raw(data)).End(),
       &r);
  EXPECT_EQ(r, R::FileUnsupported);
  // A length past the chunk, and data that are not a complete message.
  s = Load(FileBytes().Header().Chunk(44, bank44(1, 0xFFFFFFF0u, data)).End(), &r);
  EXPECT_EQ(r, R::FileReadError);
  // The length fits, but the last byte is 2 and not F7.
  s = Load(FileBytes().Header().Chunk(44, bank44(1, 3, {0xF0, 1, 2})).End(), &r);
  EXPECT_EQ(r, R::FileReadError);
  // A bank of no data is not created; a second bank of the same number is refused.
  s = Load(FileBytes().Header().Chunk(44, bank44(1, 0, {})).End(), &r);
  EXPECT_EQ(r, R::FileOk);
  EXPECT_EQ(s->GetSysxBanks().GetCount(), 0);
  s = Load(FileBytes().Header().Chunk(44, bank44(1, 3, data)).Chunk(44, bank44(1, 3, data)).End(),
           &r);
  EXPECT_EQ(r, R::FileNoMemory);
  // The refused duplicate leaves the first bank in place.
  EXPECT_EQ(s->GetSysxBanks().GetCount(), 1);
}

}  // namespace
