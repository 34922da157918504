// Regressions of native song round trips found by fuzzing (fuzz/fuzz_seq_load.cpp); the inputs
// are kept in tests/regressions/fixtures/seq_load/ and replayed by fuzz/run.sh.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/registries.h"
#include "files/seq_file.h"
#include "instr/inst_map.h"
#include "instr/instrument.h"
#include "model/seq.h"
#include "model/stream.h"
#include "model/track.h"
#include "platform/radore/audio.h"
#include "platform/zavirev/file.h"

namespace {

std::string Fixture(const char* name) {
  std::ifstream in(std::string(VIRIVU_SOURCE_DIR) + "/tests/regressions/fixtures/seq_load/" + name,
                   std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class SeqLoadRegression : public ::testing::Test {
 protected:
  void SetUp() override {
    g_pTheDefaultInstrument = CInstrument::Create("<default>");
    ASSERT_NE(g_pTheDefaultInstrument, nullptr);
    ASSERT_TRUE(CTheInstrMap::OnSeqOpen());
    AudOpen(nullptr);
    AudGetLastError(nullptr);
  }
  void TearDown() override {
    for (CSeq* s : m_songs) CSeq::Destroy(s);
    AudClose();
    CTheInstrMap::OnSeqClose();
    CInstrument::Destroy(g_pTheDefaultInstrument);
    g_pTheDefaultInstrument = nullptr;
  }
  CSeq* Load(const std::string& bytes, CSeqFile::FILERESULT want = CSeqFile::FileOk) {
    m_songs.push_back(CSeq::Create());
    CMemFile file(bytes.data(), static_cast<DWORD>(bytes.size()));
    EXPECT_EQ(CSeqFile::Load(*m_songs.back(), file, nullptr), want);
    return m_songs.back();
  }
  static std::string Save(CSeq& seq, int type) {
    seq.m_nFileType = type;
    CMemFile file;
    EXPECT_EQ(CSeqFile::Save(seq, file), CSeqFile::FileOk);
    return std::string(reinterpret_cast<const char*>(file.GetData()), file.GetSize());
  }
  std::vector<CSeq*> m_songs;
};

TEST_F(SeqLoadRegression, ALoopOfAnEmptyStreamGivesTheSongNoLengthThatASaveLoses) {
  // A previous-form file whose track loops an empty first stream: the copies held only their
  // start times, 250 measures of them, and the song was 7,386,336 ticks long until saved.
  std::string bytes = Fixture("empty_stream_track_loop.bin");
  ASSERT_EQ(bytes.size(), 212u);
  CSeq* loaded = Load(bytes);  // no copies made, none reduced
  const long length = loaded->GetEndTime();
  EXPECT_EQ(length, 0);
  for (int type : {CSeqFile::TypeNative, CSeqFile::TypeNativePrevious, CSeqFile::TypeMidi1}) {
    CSeq* again = Load(Save(*loaded, type));
    EXPECT_EQ(again->GetEndTime(), length) << "type " << type;
  }
}

TEST_F(SeqLoadRegression, ALoopPastTheMeasuresTheMeterMapCountsMakesNoCopies) {
  // At 1 PPQ the bass's last event lies in measure 55,060, past the 16-bit measures of the
  // meter map: the next measure came out negative, and its copies started before tick 0.
  std::string bytes = Fixture("track_loop_past_the_measures.bin");
  ASSERT_EQ(bytes.size(), 1163u);
  CSeq* loaded = Load(bytes, CSeqFile::FileLoopWarning);
  CTrack* bass = nullptr;
  ASSERT_TRUE(loaded->GetTracks().Lookup(2, &bass));
  for (int s = 0; s < bass->GetStreamCount(); ++s)
    EXPECT_GE(bass->GetStream(s)->GetStartTime(), 0) << s;
  CSeq* again = Load(Save(*loaded, CSeqFile::TypeNative));
  EXPECT_EQ(again->GetEndTime(), loaded->GetEndTime());
}

TEST_F(SeqLoadRegression, NotesOutsideBothCodePagesSettleAfterTheFirstSave) {
  // Notes "twoines" and the OEM bytes 0xF9 0xFF 0xFF: 0xF9 is read as ANSI 0x95, which OEM
  // lacks and which is written as "o" (a limit of the format, files/seq_file.h). The change
  // comes once; the notes then stay as they are, and no byte of plain text changes.
  std::string bytes = Fixture("notes_outside_both_code_pages.bin");
  ASSERT_EQ(bytes.size(), 29u);
  CSeq* loaded = Load(bytes);
  EXPECT_EQ(std::string(loaded->m_strNotes.GetText()), "twoines\x95\xa0\xa0");
  CSeq* first = Load(Save(*loaded, CSeqFile::TypeNative));
  EXPECT_EQ(std::string(first->m_strNotes.GetText()), "twoineso\xa0\xa0");
  std::string saved = Save(*first, CSeqFile::TypeNative);
  CSeq* second = Load(saved);
  EXPECT_EQ(std::string(second->m_strNotes.GetText()), first->m_strNotes.GetText());
  EXPECT_EQ(Save(*second, CSeqFile::TypeNative), saved);
}

}  // namespace

TEST_F(SeqLoadRegression, NotesOfAStandardMidiFileKeepTheirLinesThroughTheNativeFile) {
  // A "Notes: " text event whose lines end in a lone LF: the native file gives notes back with
  // CR LF, so the reader keeps them so from the start and a save changes nothing.
  std::string bytes = Fixture("notes_with_lone_line_feed.mid");
  ASSERT_EQ(bytes.size(), 657u);
  CSeq* loaded = Load(bytes);
  EXPECT_EQ(std::string(loaded->m_strNotes.GetText()), "two\x14\r\nlines");
  for (int type : {CSeqFile::TypeNative, CSeqFile::TypeNativePrevious, CSeqFile::TypeMidi1}) {
    CSeq* again = Load(Save(*loaded, type));
    EXPECT_EQ(std::string(again->m_strNotes.GetText()), loaded->m_strNotes.GetText())
        << "type " << type;
  }
}
