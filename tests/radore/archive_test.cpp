// The audio archive: save and load sessions, event records, bad and truncated input.
#include <cstring>

#include "platform/zavirev/file.h"
#include "radore_fixture.h"
#include "support/fault_inject.h"

using namespace radtest;

namespace {

// Exercises CAudArchive, which stores the sample data of audio events in a pool chunk and each
// event as a small record referring to it. A save session runs CreateChunk, AddToChunk for each
// event, SaveChunk and then Write for each record; loading runs ReadChunk and then Read for each
// record. The pool is static, so the tests call Clear to prove that a load does not lean on what
// was saved. Many tests edit or cut the stored bytes and check the status that TakeStatus reports.
CAudEvent* Make(const std::vector<std::int16_t>& v, LONG start, LONG offset, SHORT gain) {
  CAudEvent* e = CAudEvent::Create();
  if (e && !v.empty()) e->SetSamples(v.data(), static_cast<LONG>(v.size()));
  if (e) {
    e->m_lStart = start;
    e->m_lOffset = offset;
    e->m_nGain = gain;
  }
  return e;
}

// Reads four bytes, lowest first. The top byte is widened to unsigned before the shift, since 0x80
// or more shifted by 24 does not fit in an int.
std::uint32_t GetU32ForTest(const BYTE* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Overwrites four existing bytes, lowest first. The vector must already reach at + 4, as nothing
// is added to it.
void PutU32(std::vector<std::uint8_t>& b, size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b[at + static_cast<size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

class AudArchiveTest : public RadoreTest {
 protected:
  // The archive's session and pool are static and would otherwise carry over into the next test.
  void TearDown() override {
    for (CAudEvent* e : m_events) CAudEvent::Destroy(e);
    CAudArchive::Clear();
    RadoreTest::TearDown();
  }
  // Hands the event over to the fixture, which destroys it in TearDown. An event must be kept only
  // once.
  CAudEvent* Keep(CAudEvent* e) {
    m_events.push_back(e);
    return e;
  }
  // Reads `count` records from `file` at its position into kept events.
  std::vector<CAudEvent*> ReadRecords(CFile& file, int count) {
    // A failed read leaves a null in its place, so callers check a pointer before using it.
    std::vector<CAudEvent*> out;
    for (int i = 0; i < count; ++i) {
      CAudEvent* e = nullptr;
      EXPECT_TRUE(CAudArchive::Read(file, &e)) << i;
      out.push_back(Keep(e));
    }
    return out;
  }
  // A song-like file: 3 filler bytes, the archive body, then the records of `events`.
  // Returns the archive's size.
  DWORD SaveSong(CMemFile& file, const std::vector<CAudEvent*>& events) {
    // The filler puts the archive at offset 3, so code that assumed it starts the file would fail.
    file.Write("abc", 3);
    EXPECT_TRUE(CAudArchive::CreateChunk(file));
    for (CAudEvent* e : events) EXPECT_TRUE(CAudArchive::AddToChunk(e));
    EXPECT_TRUE(CAudArchive::SaveChunk());
    // Taken before the records are written, so it covers the archive alone.
    DWORD size = static_cast<DWORD>(file.GetPosition()) - 3;
    for (CAudEvent* e : events) EXPECT_TRUE(CAudArchive::Write(file, e));
    return size;
  }
  std::vector<CAudEvent*> m_events;
};

TEST_F(AudArchiveTest, SongRoundTripSharesPooledData) {
  std::vector<std::int16_t> a = Ramp(500, 1), b = Ramp(300, 2, -5);
  CAudEvent* e1 = Keep(Make(a, 1000, 10, 32767));
  CAudEvent* e2 = Keep(e1->CreateClone());  // same data: one clip
  e2->m_lStart = 90000;
  e2->m_nGain = 16384;
  CAudEvent* e3 = Keep(Make(b, -5, 0, 1));
  CAudEvent* e4 = Keep(Make({}, 7, 8, 9));  // no data
  CMemFile file;
  DWORD size = SaveSong(file, {e1, e2, e3, e4});
  // Two clips in the pool: header 16, each clip 4 + 10 + 2 frames (no origin).
  EXPECT_EQ(size, 16u + (14 + 1000) + (14 + 600));
  // The clip count is the last field of the 16-byte header, at offset 12. Four events give two
  // clips: e1 and e2 share one, e3 has its own, and e4 has no data.
  EXPECT_EQ(GetU32ForTest(file.GetData() + 3 + 12), 2u);
  CAudArchive::Clear();

  // The pool was cleared, so the samples can come only from the file. Reading starts behind the
  // filler and must stop exactly at the first record.
  ASSERT_EQ(file.Seek(3, CFile::begin), 3);
  ASSERT_TRUE(CAudArchive::ReadChunk(file));
  EXPECT_EQ(file.GetPosition(), static_cast<LONG>(3 + size));
  std::vector<CAudEvent*> r = ReadRecords(file, 4);
  EXPECT_EQ(file.GetPosition(), static_cast<LONG>(file.GetSize()));
  ASSERT_NE(r[3], nullptr);
  EXPECT_EQ(Samples(*r[0]), a);
  // Compares addresses, not contents: the clone and its source must share one block again.
  EXPECT_EQ(r[0]->GetSamples(), r[1]->GetSamples());  // still one block after loading
  EXPECT_EQ(Samples(*r[2]), b);
  EXPECT_EQ(r[3]->GetDuration(), 0);
  const CAudEvent* want[] = {e1, e2, e3, e4};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(r[i]->m_lStart, want[i]->m_lStart) << i;
    EXPECT_EQ(r[i]->m_lOffset, want[i]->m_lOffset) << i;
    EXPECT_EQ(r[i]->m_nGain, want[i]->m_nGain) << i;
  }
  EXPECT_EQ(TakeStatus(), AUD_OK);
}

// Records refer to the pool only when it was saved in the same file; otherwise they carry
// their samples and read back on their own.
TEST_F(AudArchiveTest, RecordsWithoutSavedPoolCarryTheirSamples) {
  std::vector<std::int16_t> a = Ramp(200, 4);
  CAudEvent* e = Keep(Make(a, 1, 2, 3));
  CMemFile songA, songB, noSession;
  ASSERT_TRUE(CAudArchive::CreateChunk(songA));
  ASSERT_TRUE(CAudArchive::AddToChunk(e));
  ASSERT_TRUE(CAudArchive::SaveChunk());
  // The pool was saved in songA, so a reference to it would mean nothing inside songB.
  ASSERT_TRUE(CAudArchive::Write(songB, e));  // another file
  CAudArchive::Clear();
  ASSERT_TRUE(CAudArchive::Write(noSession, e));
  // Starts a new session that is never saved, so a record written now may not count on the pool
  // either.
  ASSERT_TRUE(CAudArchive::CreateChunk(songA));  // gathered, never saved
  ASSERT_TRUE(CAudArchive::AddToChunk(e));
  CMemFile unsaved;
  ASSERT_TRUE(CAudArchive::Write(unsaved, e));
  CAudArchive::Clear();

  for (CMemFile* f : {&songB, &noSession, &unsaved}) {
    // Read without ReadChunk, so each record has to be complete in itself.
    f->Seek(0, CFile::begin);
    std::vector<CAudEvent*> r = ReadRecords(*f, 1);
    ASSERT_NE(r[0], nullptr);
    EXPECT_EQ(Samples(*r[0]), a);
    EXPECT_EQ(r[0]->m_nGain, 3);
  }
  EXPECT_EQ(TakeStatus(), AUD_OK);
  // Without a session gathering and saving are refused.
  EXPECT_FALSE(CAudArchive::AddToChunk(e));
  EXPECT_EQ(TakeStatus(), AUD_E_FAILED);
  EXPECT_FALSE(CAudArchive::SaveChunk());
  EXPECT_EQ(TakeStatus(), AUD_E_FAILED);
}

TEST_F(AudArchiveTest, RecordForClipNotInPoolGivesSilentEventAndWarning) {
  CAudEvent* e = Keep(Make(Ramp(50), 11, 0, 100));
  CMemFile file;
  // The single clip holds 50 frames, or 100 bytes. The record therefore starts at 3 filler + 16
  // header + 14 clip fields + 100 = 133.
  SaveSong(file, {e});
  CAudArchive::Clear();
  // Read the record without reading the archive: the pool is empty.
  CMemFile rec(file.GetData() + 3 + 16 + 14 + 100, file.GetSize() - (3 + 16 + 14 + 100));
  std::vector<CAudEvent*> r = ReadRecords(rec, 1);
  ASSERT_NE(r[0], nullptr);
  EXPECT_EQ(r[0]->GetDuration(), 0);
  EXPECT_EQ(r[0]->m_lStart, 11);
  EXPECT_EQ(TakeStatus(), AUD_W_AUDIOLOST);
}

TEST_F(AudArchiveTest, LaterMinorVersionFieldsAreSkipped) {
  // A 1.5 archive: 4 more header bytes and 3 more bytes in its clip.
  std::vector<std::uint8_t> b = {'R', 'D', 'A', 'R', 0x05, 0x01, 20, 0, 0, 0,
                                 0,   0,   1,   0,   0,    0,    9,  9, 9, 9};
  // Rate 0xAC44 (44100), an empty two-byte origin field, a frame count of 2 and the samples 0x10
  // and 0x20, followed by three bytes that a 1.0 reader does not know.
  std::vector<std::uint8_t> clip = {0x44, 0xAC, 0, 0, 0, 0, 2, 0, 0, 0, 0x10, 0, 0x20, 0, 7, 7, 7};
  b.push_back(static_cast<std::uint8_t>(clip.size()));
  b.insert(b.end(), {0, 0, 0});
  b.insert(b.end(), clip.begin(), clip.end());
  // Filled in before the 0xEE is added, so that byte lies outside the archive and the reader must
  // stop in front of it.
  PutU32(b, 8, static_cast<std::uint32_t>(b.size()));
  b.push_back(0xEE);  // the next chunk of the song
  CMemFile file(b.data(), static_cast<DWORD>(b.size()));
  ASSERT_TRUE(CAudArchive::ReadChunk(file));
  EXPECT_EQ(file.GetPosition(), static_cast<LONG>(b.size() - 1));
  // A record of 1.3 with two extra bytes, referring to clip 0.
  std::vector<std::uint8_t> rec = {0, 0, 0, 0,    0x03, 0x01, 1, 5, 0, 0, 0, 0,
                                   0, 0, 0, 0xFF, 0x7F, 0,    0, 0, 0, 1, 2};
  // The length does not count its own four bytes: 23 - 4 = 19, which is two more than the 17 of a
  // 1.0 record.
  PutU32(rec, 0, static_cast<std::uint32_t>(rec.size() - 4));
  rec.push_back(0xEE);
  CMemFile rf(rec.data(), static_cast<DWORD>(rec.size()));
  std::vector<CAudEvent*> r = ReadRecords(rf, 1);
  EXPECT_EQ(rf.GetPosition(), static_cast<LONG>(rec.size() - 1));
  ASSERT_NE(r[0], nullptr);
  EXPECT_EQ(Samples(*r[0]), (std::vector<std::int16_t>{0x10, 0x20}));
  EXPECT_EQ(r[0]->m_lStart, 5);
  EXPECT_EQ(r[0]->m_nGain, 32767);
}

// Damaged archives: every failure leaves the pool empty and reports a status of the right
// group; nothing is read outside the data given.
TEST_F(AudArchiveTest, BadArchivesAreRejected) {
  CAudEvent* e = Keep(Make(Ramp(40), 0, 0, 1));
  CMemFile good;
  DWORD size = SaveSong(good, {e});
  // Leaves out the filler, so the offsets in the table below count from the start of the archive.
  std::vector<std::uint8_t> base(good.GetData() + 3, good.GetData() + 3 + size);
  CAudArchive::Clear();

  // Each case overwrites one field. Offsets 0 to 15 are the header. The first clip's size is at
  // 16, its rate at 20 and its frame count at 26. The clip really holds 40 frames, so 41 is the
  // smallest count that goes past its end.
  struct Case {
    const char* what;
    size_t at;
    std::uint32_t value;
    int width;
    AUDSTATUS status;
  } cases[] = {
      {"magic", 0, 0x58585858, 4, AUD_E_CORRUPT},
      {"major version 2", 4, 0x0200, 2, AUD_E_VERSION},
      {"header size below 16", 6, 8, 2, AUD_E_CORRUPT},
      {"body size beyond the file", 8, 1000000, 4, AUD_E_READ},
      {"body size below header", 8, 10, 4, AUD_E_CORRUPT},
      {"clip count huge", 12, 0x40000000, 4, AUD_E_CORRUPT},
      {"clip size beyond body", 16, 5000, 4, AUD_E_CORRUPT},
      {"clip rate 0", 20, 0, 4, AUD_E_RATE},
      {"frame count beyond clip", 26, 41, 4, AUD_E_CORRUPT},
      {"frame count huge", 26, 0xFFFFFFFF, 4, AUD_E_TOOLONG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new copy for each case keeps the damage from adding up.
    std::vector<std::uint8_t> b = base;
    // Two-byte fields are written separately, because PutU32 would also change the field behind
    // them.
    if (c.width == 2) {
      b[c.at] = static_cast<std::uint8_t>(c.value);
      b[c.at + 1] = static_cast<std::uint8_t>(c.value >> 8);
    } else {
      PutU32(b, c.at, c.value);
    }
    CMemFile f(b.data(), static_cast<DWORD>(b.size()));
    EXPECT_FALSE(CAudArchive::ReadChunk(f));
    EXPECT_EQ(TakeStatus(), c.status);
  }

  // Cut short anywhere: a read failure.
  for (size_t n = 0; n < base.size(); ++n) {
    CMemFile f(base.data(), static_cast<DWORD>(n));
    EXPECT_FALSE(CAudArchive::ReadChunk(f)) << n;
    EXPECT_EQ(TakeStatus(), AUD_E_READ) << n;
  }
}

TEST_F(AudArchiveTest, BadRecordsAreRejected) {
  CAudEvent* e = Keep(Make(Ramp(20), 3, 4, 5));
  CMemFile good;
  ASSERT_TRUE(CAudArchive::Write(good, e));  // a record with its samples
  std::vector<std::uint8_t> base(good.GetData(), good.GetData() + good.GetSize());

  for (size_t n = 0; n < base.size(); ++n) {
    CMemFile f(base.data(), static_cast<DWORD>(n));
    // Starts as a non-null dummy, so the test shows that Read itself sets the pointer to null on
    // failure.
    CAudEvent* out = reinterpret_cast<CAudEvent*>(1);
    EXPECT_FALSE(CAudArchive::Read(f, &out)) << n;
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(TakeStatus(), AUD_E_READ) << n;
  }

  std::vector<std::uint8_t> gain = base;
  // The gain follows the length (4), version (2), form (1), start (4) and offset (4), which puts
  // it at 15. The bytes 40 9C make 0x9C40, or 40000, above the largest gain of 32767.
  gain[15] = 0x40;
  gain[16] = 0x9C;  // 40000
  CMemFile gf(gain.data(), static_cast<DWORD>(gain.size()));
  CAudEvent* out = nullptr;
  EXPECT_FALSE(CAudArchive::Read(gf, &out));
  EXPECT_EQ(TakeStatus(), AUD_E_CORRUPT);

  // A later major version is refused, but the file moves past the record.
  std::vector<std::uint8_t> later = base;
  // The version is stored low byte first, so byte 5 is the major number.
  later[5] = 0x02;
  later.push_back(0xEE);
  CMemFile lf(later.data(), static_cast<DWORD>(later.size()));
  EXPECT_FALSE(CAudArchive::Read(lf, &out));
  EXPECT_EQ(TakeStatus(), AUD_E_VERSION);
  // Equal to the record's own size, one byte before the added 0xEE, so a caller can go on with
  // whatever follows.
  EXPECT_EQ(lf.GetPosition(), static_cast<LONG>(base.size()));

  // An unknown form (of a later minor version) gives a silent event and a warning.
  std::vector<std::uint8_t> form = base;
  // Only the form byte changes. The fields after it are still read, which is why the start of 3
  // survives while the audio is lost.
  form[6] = 9;
  CMemFile ff(form.data(), static_cast<DWORD>(form.size()));
  ASSERT_TRUE(CAudArchive::Read(ff, &out));
  Keep(out);
  EXPECT_EQ(out->GetDuration(), 0);
  EXPECT_EQ(out->m_lStart, 3);
  EXPECT_EQ(TakeStatus(), AUD_W_AUDIOLOST);
}

TEST_F(AudArchiveTest, ArchivedAudioAtOtherRateIsConverted) {
  std::vector<std::uint8_t> b = {'R', 'D', 'A', 'R', 0, 1, 16, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  std::vector<std::uint8_t> clip = {0x22, 0x56, 0, 0, 0, 0, 100, 0, 0, 0};  // 22050 Hz, 100 frames
  for (int i = 0; i < 100; ++i) clip.insert(clip.end(), {0x00, 0x10});
  b.insert(b.end(), {static_cast<std::uint8_t>(clip.size()), 0, 0, 0});
  b.insert(b.end(), clip.begin(), clip.end());
  PutU32(b, 8, static_cast<std::uint32_t>(b.size()));
  CMemFile f(b.data(), static_cast<DWORD>(b.size()));
  ASSERT_TRUE(CAudArchive::ReadChunk(f));
  // The chunk loads, but the rate conversion is still reported as a warning.
  EXPECT_EQ(TakeStatus(), AUD_W_AUDIOLOST);
  // Record 1.0, form 1, start 0, offset 0, gain 1, clip 0.
  std::vector<std::uint8_t> rec = {17, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0};
  CMemFile rf(rec.data(), static_cast<DWORD>(rec.size()));
  std::vector<CAudEvent*> r = ReadRecords(rf, 1);
  ASSERT_NE(r[0], nullptr);
  // Going from 22050 to 44100 Hz doubles 100 frames to 200. All input samples are 0x1000, so a
  // frame in the middle must keep that value however it is interpolated.
  EXPECT_EQ(r[0]->GetDuration(), 200);
  EXPECT_EQ(r[0]->GetSamples()[150], 0x1000);
}

TEST_F(AudArchiveTest, FileRefsListEachOriginOnce) {
  std::string p1 = m_dir.File("Take One.wav"), p2 = m_dir.File("two.wav");
  WriteFile(p1, WaveBytes(Ramp(10), 1, 44100));
  WriteFile(p2, WaveBytes(Ramp(20), 2, 44100));
  CAudEvent* a = Keep(CAudEvent::Create());
  CAudEvent* l = Keep(CAudEvent::Create());
  CAudEvent* r = Keep(CAudEvent::Create());
  ASSERT_TRUE(a->ImportRiffWave(p1.c_str(), nullptr, 0));
  // The two-channel file is split over l and r, and both clips name the same origin.
  ASSERT_TRUE(l->ImportRiffWave(p2.c_str(), r, 0));  // two clips, one file
  CAudEvent* made = Keep(Make(Ramp(5), 0, 0, 1));    // no origin
  CMemFile file;
  // The order decides the result: l brings in p2 first, made has no origin, a adds p1, and r
  // repeats p2 and adds nothing.
  DWORD size = SaveSong(file, {l, made, a, r});
  file.Seek(3, CFile::begin);

  CStringPtrArray first, second;
  ASSERT_TRUE(CAudArchive::GetFileRefs(file, first, second));
  EXPECT_EQ(file.GetPosition(), static_cast<LONG>(3 + size));
  ASSERT_EQ(first.GetCount(), 2);
  ASSERT_EQ(second.GetCount(), 2);
  EXPECT_STREQ(first[0]->GetText(), p2.c_str());
  EXPECT_STREQ(second[0]->GetText(), "two.wav");
  EXPECT_STREQ(first[1]->GetText(), p1.c_str());
  EXPECT_STREQ(second[1]->GetText(), "Take One.wav");
  for (long i = 0; i < first.GetCount(); ++i) {
    // The strings in both arrays belong to the caller, who has to delete them.
    delete first[i];
    delete second[i];
  }
}

TEST_F(AudArchiveTest, WriteFailuresAreReported) {
  CAudEvent* e = Keep(Make(Ramp(1000), 0, 0, 1));
  CMemFile file;
  // The 1000 samples need 2000 bytes, so the limit is hit while the pool is being saved.
  file.SetWriteLimit(100);
  ASSERT_TRUE(CAudArchive::CreateChunk(file));
  ASSERT_TRUE(CAudArchive::AddToChunk(e));
  EXPECT_FALSE(CAudArchive::SaveChunk());
  EXPECT_EQ(TakeStatus(), AUD_E_WRITE);
  CMemFile rec;
  // The pool was never saved to this file, so the record carries its samples and runs past 30
  // bytes.
  rec.SetWriteLimit(30);
  EXPECT_FALSE(CAudArchive::Write(rec, e));
  EXPECT_EQ(TakeStatus(), AUD_E_WRITE);
}

TEST_F(AudArchiveTest, ReadChunkSurvivesEveryAllocationFailure) {
  CAudEvent* e1 = Keep(Make(Ramp(30), 0, 0, 1));
  CAudEvent* e2 = Keep(Make(Ramp(60, 9), 0, 0, 1));
  CMemFile file;
  DWORD size = SaveSong(file, {e1, e2});
  CAudArchive::Clear();
  int failures = 0;
  // Makes the n-th allocation fail, one further on each pass. The first pass in which nothing was
  // injected has gone beyond the last allocation, so that read must succeed and the sweep ends.
  for (long n = 1; n < 50; ++n) {
    file.Seek(3, CFile::begin);
    int ok = 0;
    const bool injected = sweep::Inject(n, [&] { ok = CAudArchive::ReadChunk(file); });
    if (!injected) {
      ASSERT_TRUE(ok);
      break;
    }
    ++failures;
    EXPECT_FALSE(ok);
    // Taking the status on every pass also clears the way for the next one to report its own.
    EXPECT_EQ(TakeStatus(), AUD_E_NOMEM);
  }
  // Guards against a sweep that ends at once and proves nothing.
  EXPECT_GE(failures, 3);
  // The last pass succeeded, so the file stands at the first record and the pool is complete, in
  // spite of the failed attempts before it.
  EXPECT_EQ(file.GetPosition(), static_cast<LONG>(3 + size));
  std::vector<CAudEvent*> r = ReadRecords(file, 2);
  ASSERT_NE(r[1], nullptr);
  EXPECT_EQ(Samples(*r[1]), Ramp(60, 9));
}

}  // namespace
