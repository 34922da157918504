// The reader takes the file in large reads: what it makes of a file must not depend on where
// the file's bytes fall in those reads, nor on how a file hands its bytes over.
#include <algorithm>
#include <cstring>

#include "smf_fixture.h"

namespace {

using namespace smftest;
using ::testing::ElementsAre;
using SmfBufferingTest = SmfTest;

// A file in memory that hands over at most `piece` bytes a read and nothing at all after
// `limit` bytes read in all (a failing disk), whatever it was asked for.
class CStingyFile : public CFile {
 public:
  CStingyFile(const Bytes& bytes, DWORD piece, DWORD limit)
      : m_bytes(bytes), m_nPiece(piece), m_nLimit(limit) {}
  LONG GetPosition() override { return m_pos; }
  LONG Seek(LONG offset, SEEKFROM from) override {
    const long base = from == begin     ? 0
                      : from == current ? m_pos
                                        : static_cast<long>(m_bytes.size());
    if (base + offset < 0) return -1;
    m_pos = static_cast<LONG>(base + offset);
    return m_pos;
  }
  DWORD Read(void* buffer, DWORD count) override {
    if (m_pos >= static_cast<LONG>(m_bytes.size()) || m_nRead >= m_nLimit) return 0;
    DWORD n = std::min<DWORD>(
        {count, m_nPiece, m_nLimit - m_nRead, static_cast<DWORD>(m_bytes.size() - m_pos)});
    std::memcpy(buffer, m_bytes.data() + m_pos, n);
    m_pos += static_cast<LONG>(n);
    m_nRead += n;
    return n;
  }
  DWORD Write(const void*, DWORD) override { return 0; }

 private:
  Bytes m_bytes;
  DWORD m_nPiece, m_nLimit;
  DWORD m_nRead = 0;
  LONG m_pos = 0;
};

// A conductor without an end-of-track whose only content is a system-exclusive message of
// `pad` bytes (it shifts what follows through the file), then a track chunk declared 8 bytes
// (two events) short, with running status, four-byte delta times, a text and a long
// system-exclusive message, and a last track chunk.
Bytes ShiftedFile(std::size_t pad) {
  Track conductor, a, b;
  Bytes padding(pad, 0x11);
  padding.push_back(0xF7);
  conductor.Sysx(0, 0xF0, padding);
  Bytes dump(19999, 0x22);
  dump.push_back(0xF7);
  a.Ev(0, {0x90, 60, 90}).Ev(0x0FFFFFF, {64, 91}).Ev(3, {0xB0, 1, 5}).Ev(0, {2, 6});
  a.Text(7, 0x01, "a text between notes");
  a.Sysx(2, 0xF0, dump).Ev(0, {0x80, 60, 0}).Ev(1, {64, 0});
  a.Ev(5, {0xE0, 0, 64}).Ev(0, {0x90, 62, 1}).Ev(10, {0x80, 62, 0}).End();
  b.Ev(0, {0x91, 70, 1}).Ev(200000, {0x81, 70, 0}).End();
  Bytes file = Header(1, 3, 120);
  PutChunk(file, conductor);
  PutChunk(file, a, -8);
  PutChunk(file, b);
  return file;
}

struct Picture {
  std::vector<std::string> a, b;
  std::size_t banks = 0;
  Bytes longBank;
  bool operator==(const Picture& o) const {
    return a == o.a && b == o.b && banks == o.banks && longBank == o.longBank;
  }
};

Picture Look(CSeq* seq) {
  Picture p;
  p.a = Events(StreamOf(seq, 0));
  p.b = Events(StreamOf(seq, 1));
  p.banks = static_cast<std::size_t>(seq->GetSysxBanks().GetCount());
  p.longBank = BankData(BankOf(seq, 1));
  return p;
}

TEST_F(SmfBufferingTest, EveryByteReadsTheSameWhereverItFallsInTheFile) {
  ASSERT_EQ(Load(ShiftedFile(1)), CSeqFile::FileOk);
  const Picture want = Look(seq);
  // Read on past the declared end to the end-of-track; times past 24 bits at the last tick.
  EXPECT_THAT(want.a, ElementsAre("note@0 c0 k60 v90 d65535", "note@16777215 c0 k64 v91 d0",
                                  "ctrl@16777215 c0 1=5", "ctrl@16777215 c0 2=6",
                                  "text@16777215 a text between notes", "sysx@16777215 bank1",
                                  "wheel@16777215 c0 8192", "note@16777215 c0 k62 v1 d0"));
  EXPECT_EQ(want.banks, 2u);
  ASSERT_EQ(want.longBank.size(), 20001u);
  EXPECT_THAT(want.b, ElementsAre("note@0 c1 k70 v1 d65535"));

  // Shifts that carry the second chunk, its declared end and its long message across the
  // places where reads of 4, 8, 16 and 32 KB end.
  std::vector<std::size_t> pads;
  for (std::size_t edge : {4096u, 8192u, 16384u, 32768u})
    for (std::size_t pad = edge - 120; pad < edge + 8; ++pad) pads.push_back(pad);
  for (std::size_t pad : pads) {
    CSeq* song = CSeq::Create();
    ASSERT_NE(song, nullptr);
    const Bytes file = ShiftedFile(pad);
    ASSERT_EQ(smftest::Load(file, song), CSeqFile::FileOk) << pad;
    EXPECT_EQ(Look(song), want) << pad;
    EXPECT_EQ(BankData(BankOf(song, 0)).size(), pad + 2) << pad;
    CSeq::Destroy(song);
  }
}

TEST_F(SmfBufferingTest, AFileThatHandsOverLittleAtATimeReadsTheSame) {
  const Bytes file = ShiftedFile(16000);
  ASSERT_EQ(Load(file), CSeqFile::FileOk);
  const Picture want = Look(seq);
  for (DWORD piece : {1u, 7u, 4095u}) {
    CSeq* song = CSeq::Create();
    ASSERT_NE(song, nullptr);
    CStingyFile input(file, piece, 0xFFFFFFFFu);
    CSeqFile::FILERESULT r = CSeqFile::FileNoMemory;
    LoadHalvorinMid(input, *song, &r);
    EXPECT_EQ(r, CSeqFile::FileOk) << piece;
    EXPECT_EQ(Look(song), want) << piece;
    CSeq::Destroy(song);
  }
}

TEST_F(SmfBufferingTest, AFileThatStopsHandingOverIsAReadErrorAndKeepsWhatWasRead) {
  const Bytes file = ShiftedFile(100);
  // Inside the header, inside the second chunk's long message, a byte before the end.
  for (DWORD limit : {10u, 200u, 15000u, static_cast<DWORD>(file.size() - 1)}) {
    CSeq* song = CSeq::Create();
    ASSERT_NE(song, nullptr);
    CStingyFile input(file, 5000, limit);
    CSeqFile::FILERESULT r = CSeqFile::FileOk;
    LoadHalvorinMid(input, *song, &r);
    EXPECT_EQ(r, CSeqFile::FileReadError) << limit;
    // The second chunk's first note was read before the long message, and stays.
    if (limit >= 200) {
      EXPECT_FALSE(Events(StreamOf(song, 0)).empty()) << limit;
    }
    if (limit == file.size() - 1) {
      EXPECT_EQ(BankData(BankOf(song, 1)).size(), 20001u);
    }
    CSeq::Destroy(song);
  }
}

TEST_F(SmfBufferingTest, TheFileIsLeftAfterTheLastByteRead) {
  Bytes file = ShiftedFile(3);
  const std::size_t end = file.size();
  file.insert(file.end(), 300, 0x55);  // not part of the song
  CMemFile input(file.data(), static_cast<DWORD>(file.size()));
  CSeqFile::FILERESULT r = CSeqFile::FileNoMemory;
  LoadHalvorinMid(input, *seq, &r);
  ASSERT_EQ(r, CSeqFile::FileOk);
  EXPECT_EQ(input.GetPosition(), static_cast<LONG>(end));
}

TEST_F(SmfBufferingTest, StreamsReadGetTheCapacityOfTheirCount) {
  Track conductor, t;
  conductor.End();
  for (int i = 0; i < 3000; ++i) t.Ev(1, {0x90, 60, 90}).Ev(1, {0x80, 60, 0});
  t.End();
  Track mixed;
  for (int i = 0; i < 700; ++i)
    mixed.Ev(1, {0x90 | (i % 3), 60, 90}).Ev(1, {0x80 | (i % 3), 60, 0});
  mixed.End();
  for (const Bytes& file : {File(1, 120, {conductor, t}), File(0, 120, {mixed})}) {
    CSeq* song = CSeq::Create();
    ASSERT_NE(song, nullptr);
    ASSERT_EQ(smftest::Load(file, song), CSeqFile::FileOk);
    int streams = 0;
    for (long k = 0; k < song->GetTracks().GetCount(); ++k) {
      const CTrack* track = song->GetTracks().GetAt(k);
      for (int s = 0; s < track->GetStreamCount(); ++s, ++streams) {
        const CStream* stream = track->GetStream(s);
        EXPECT_EQ(stream->GetAlloc(), (stream->GetCount() / CStream::kGrain + 1) * CStream::kGrain);
      }
    }
    EXPECT_GE(streams, 1);
    CSeq::Destroy(song);
  }
}

}  // namespace
