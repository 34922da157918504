// Timing chunks: resolution, SMPTE, tempo, meter and key, markers.
#include <gtest/gtest.h>

#include "files/files_fixture.h"
#include "timemaps/marker_map.h"
#include "timemaps/meter_map.h"
#include "timemaps/tempo_map.h"

namespace {

using R = CSeqFile;

// Builds timing chunks by hand, loads them into a song and checks the tempo, meter and marker maps
// that result; some songs are saved again to compare the stored bytes. Load hands back the song
// even after a read error, so a test can also check what was taken in before the failure. Times
// that depend on earlier entries are expected to be recalculated from the map.
class TimingChunksTest : public FilesTest {
 protected:
  // One record is 18 bytes. Chunks 15 and 4 share this layout but not the unit of the tempo: 12000
  // in chunk 15 and 120 in chunk 4 both mean 120 beats per minute.
  static FileBytes TempoRecord(long time, int tempo) {
    return FileBytes().U32(time).Zeros(4).U16(tempo).Zeros(8);
  }
};

TEST_F(TimingChunksTest, TempoChunksReplaceTheMap) {
  CSeqFile::FILERESULT r;
  // The new song's map is cleared: an empty list leaves the default 100 beats per minute.
  CSeq* s = Load(FileBytes().Header().Chunk(15, FileBytes().U16(0)).End(), &r);
  ASSERT_EQ(r, R::FileOk);
  ASSERT_EQ(s->GetTempoMap()->GetCount(), 1);
  EXPECT_EQ(s->GetTempoMap()->GetAt(0).m_wTempo, 10000);
  s = Load(
      FileBytes()
          .Header()
          .Chunk(
              15,
              FileBytes().U16(2).Raw(TempoRecord(0, 12000).Get()).Raw(TempoRecord(960, 6000).Get()))
          .End(),
      &r);
  ASSERT_EQ(r, R::FileOk);
  const CTempoMap* m = s->GetTempoMap();
  // The record's other fields are zero, so the clock checked below can only come from the ticks
  // and the tempo: 960 / 120 is 8 beats of half a second.
  ASSERT_EQ(m->GetCount(), 2);
  EXPECT_EQ(m->GetAt(0).m_wTempo, 12000);
  EXPECT_EQ(m->GetAt(1).m_lTime, 960);
  // 960 ticks at 120 BPM and 120 PPQ: 4 seconds, recalculated.
  EXPECT_EQ(m->GetAt(1).m_qwClock, QWORD{960} * 500000);
  // Whole beats per minute, read only.
  s = Load(FileBytes().Header().Chunk(4, FileBytes().U16(1).Raw(TempoRecord(0, 120).Get())).End(),
           &r);
  ASSERT_EQ(r, R::FileOk);
  EXPECT_EQ(s->GetTempoMap()->GetAt(0).m_wTempo, 12000);
  // A count larger than the body.
  s = Load(FileBytes().Header().Chunk(15, FileBytes().U16(3).Raw(TempoRecord(0, 9000).Get())).End(),
           &r);
  EXPECT_EQ(r, R::FileReadError);
  // The one complete record had already replaced the default tempo when the data ran out.
  EXPECT_EQ(s->GetTempoMap()->GetAt(0).m_wTempo, 9000);
}

TEST_F(TimingChunksTest, SmpteRateCodes) {
  struct Case {
    int code;
    CTempoMap::SMPTEFORMAT format;
  } cases[] = {{24, CTempoMap::SMPTE_24},
               {25, CTempoMap::SMPTE_25},
               {29, CTempoMap::SMPTE_30DROP},
               {30, CTempoMap::SMPTE_30},
               {27, CTempoMap::SMPTE_30}};
  // Code 29 selects the drop-frame format, and 27, which matches no rate, is read as 30. The
  // negative offset checks that the sign survives.
  for (const Case& c : cases) {
    CSeqFile::FILERESULT r;
    CSeq* s = Load(FileBytes().Header().Chunk(11, FileBytes().U16(c.code).U32(-120)).End(), &r);
    ASSERT_EQ(r, R::FileOk);
    EXPECT_EQ(s->GetTempoMap()->GetSmpteFormat(), c.format) << c.code;
    EXPECT_EQ(s->GetTempoMap()->GetFrameOffset(), -120);
    // Code 27 was loaded as SMPTE_30, so it cannot be written back as 27.
    if (c.code == 27) continue;
    Bytes back = ChunkBodies(Save(s, R::TypeNative), 11).at(0);
    EXPECT_EQ(back[0], c.code);
  }
}

TEST_F(TimingChunksTest, MeterChunksAddToTheMap) {
  CSeqFile::FILERESULT r;
  CSeq* s =
      Load(FileBytes()
               .Header()
               .Chunk(23, FileBytes().U16(2).U16(1).U8(3).U8(2).U8(-2).U16(5).U8(6).U8(3).U8(4))
               .End(),
           &r);
  ASSERT_EQ(r, R::FileOk);
  const CMeterMap* m = s->GetMeterMap();
  // Two entries in all: the record for measure 1 does not end up beside a default one.
  ASSERT_EQ(m->GetCount(), 2);
  EXPECT_EQ(m->GetAt(0).m_nBeats, 3);
  EXPECT_EQ(m->GetAt(0).m_nKey, -2);
  EXPECT_EQ(m->GetAt(1).m_nMeasure, 5);
  // At 120 ticks per quarter a 3/4 measure is 360 ticks, so measure 5 begins at 1440. The meter's
  // second byte is a power of two: 2 stands for quarters, 3 for eighths.
  EXPECT_EQ(m->GetAt(1).m_lTime, 4 * 360) << "recalculated: four measures of 3/4";
  EXPECT_EQ(m->GetAt(1).m_nKey, 4);
}

TEST_F(TimingChunksTest, OldMeterTakesTheKeyOfTheSongRecord) {
  auto file = [](int keyIndex) {
    FileBytes props;
    // The song record has 89 bytes with the key index at offset 12. The meter records of chunk 5
    // carry no key of their own.
    props.Zeros(12).U8(keyIndex).Zeros(89 - 13);
    return FileBytes()
        .Header(0x0200)
        .Chunk(3, props)
        .Chunk(5, FileBytes()
                      .U16(2)
                      .Zeros(4)
                      .U16(1)
                      .U8(4)
                      .U8(2)
                      .Zeros(4)
                      .Zeros(4)
                      .U16(3)
                      .U8(6)
                      .U8(3)
                      .Zeros(4))
        .End();
  };
  CSeqFile::FILERESULT r;
  CSeq* s = Load(file(7), &r);
  ASSERT_EQ(r, R::FileOk);
  const CMeterMap* m = s->GetMeterMap();
  ASSERT_EQ(m->GetCount(), 2);
  // Index 7 stands for key 1, and every meter of the song gets it.
  EXPECT_EQ(m->GetAt(0).m_nKey, 1);
  EXPECT_EQ(m->GetAt(1).m_nKey, 1);
  EXPECT_EQ(m->GetAt(1).m_nBeats, 6);
  // A key index outside the table leaves the key at 0.
  s = Load(file(200), &r);
  ASSERT_EQ(r, R::FileOk);
  EXPECT_EQ(s->GetMeterMap()->GetAt(1).m_nKey, 0);
}

TEST_F(TimingChunksTest, LockedMarkersAreStoredAsTicksAndReadBackAsFrames) {
  CTempoMap* tempo = m_seq->GetTempoMap();
  CTempo t;
  t.m_wTempo = 6000;
  ASSERT_TRUE(tempo->Clear(t));
  tempo->SetSmpteFormat(CTempoMap::SMPTE_25);
  tempo->SetFrameOffset(0);
  CMarkerMap* markers = m_seq->GetMarkerMap();
  CMarker locked(0, 1, "Hit");
  // The conversion from ticks to frames uses the tempo, the frame rate and the offset, so these
  // are set first.
  markers->SetTickTime(&locked, 240);  // two seconds at 60 BPM: frame 50
  ASSERT_EQ(locked.m_lTime, 50);
  ASSERT_TRUE(markers->Add(locked));
  ASSERT_TRUE(markers->Add(CMarker(100, 0, "")));
  Bytes file = Save(m_seq, R::TypeNative);
  Bytes body = ChunkBodies(file, 21).at(0);
  // A four-byte count comes first. Each marker then has a two-byte lock flag, a four-byte time,
  // four zero bytes, and the name with its length in one byte. The locked marker is stored as tick
  // 240, not as frame 50.
  const Bytes expected = {2, 0, 0,   0, 0, 0, 100, 0, 0, 0, 0, 0,   0,   0,  0,
                          1, 0, 240, 0, 0, 0, 0,   0, 0, 0, 3, 'H', 'i', 't'};
  EXPECT_EQ(body, expected);
  CSeqFile::FILERESULT r;
  CSeq* s = Load(file, &r);
  ASSERT_EQ(r, R::FileOk);
  ASSERT_EQ(s->GetMarkerMap()->GetCount(), 2);
  // Markers are ordered by their tick time: the locked one, at tick 240, follows the one at 100
  // although its own field holds the smaller number 50.
  EXPECT_EQ(s->GetMarkerMap()->GetAt(1).m_lTime, 50);
  EXPECT_EQ(s->GetMarkerMap()->GetAt(1).m_bSmpteLocked, 1);
  EXPECT_STREQ(s->GetMarkerMap()->GetAt(1).m_strName.GetText(), "Hit");
}

TEST_F(TimingChunksTest, SongWithoutMarkersWritesNoMarkerChunk) {
  // An empty marker map leaves the chunk out altogether, in both forms, instead of writing a count
  // of zero.
  EXPECT_TRUE(ChunkBodies(Save(m_seq, R::TypeNative), 21).empty());
  EXPECT_TRUE(ChunkBodies(Save(m_seq, R::TypeNativePrevious), 21).empty());
}

}  // namespace
