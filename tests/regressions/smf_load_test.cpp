// Regressions of the Standard MIDI File reader found by fuzzing (fuzz/fuzz_smf_load.cpp), and of
// locked markers through both file formats; the inputs are kept in tests/regressions/fixtures/
// (smf_load/, seq_load/) and replayed by fuzz/run.sh.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/registries.h"
#include "files/seq_file.h"
#include "files/smf_reader.h"
#include "instr/inst_map.h"
#include "instr/instrument.h"
#include "model/seq.h"
#include "model/stream.h"
#include "model/track.h"
#include "platform/radore/audio.h"
#include "platform/zavirev/file.h"
#include "ports/out_ports.h"
#include "timemaps/marker_map.h"
#include "timemaps/tempo_map.h"

namespace {

std::vector<char> Fixture(const char* name, const char* target = "smf_load") {
  std::ifstream in(
      std::string(VIRIVU_SOURCE_DIR) + "/tests/regressions/fixtures/" + target + "/" + name,
      std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class SmfLoadRegression : public ::testing::Test {
 protected:
  void SetUp() override {
    g_pTheDefaultInstrument = CInstrument::Create("<default>");
    ASSERT_NE(g_pTheDefaultInstrument, nullptr);
    ASSERT_TRUE(CTheInstrMap::OnSeqOpen());
  }
  void TearDown() override {
    CTheInstrMap::OnSeqClose();
    CInstrument::Destroy(g_pTheDefaultInstrument);
    g_pTheDefaultInstrument = nullptr;
  }
};

TEST_F(SmfLoadRegression, FormatZeroWithTwoTrackChunksKeepsStreamsInTimeOrder) {
  // Format 0, two track chunks: channel 1 at tick 96 in the first, at tick 10 in the second.
  // Appending the second chunk's event to the first chunk's stream put it out of order.
  std::vector<char> bytes = Fixture("format0_two_chunks.mid");
  ASSERT_EQ(bytes.size(), 46u);
  CSeq* seq = CSeq::Create();
  ASSERT_NE(seq, nullptr);
  CMemFile file(bytes.data(), static_cast<DWORD>(bytes.size()));
  CSeqFile::FILERESULT result = CSeqFile::FileOk;
  LoadHalvorinMid(file, *seq, &result);
  EXPECT_EQ(result, CSeqFile::FileOk);
  CTrack* track = nullptr;
  ASSERT_TRUE(seq->GetTracks().Lookup(1, &track));
  int events = 0;
  for (int s = 0; s < track->GetStreamCount(); ++s) {
    const CStream* stream = track->GetStream(s);
    events += stream->GetCount();
    for (int i = 1; i < stream->GetCount(); ++i)
      EXPECT_LE(stream->GetAt(i - 1).GetTime(), stream->GetAt(i).GetTime())
          << "stream " << s << " event " << i;
  }
  EXPECT_EQ(events, 2);  // neither event is lost
  CSeq::Destroy(seq);
}

// Saving writes a locked marker's frame rounded up to a tick; loading took the nearest frame of
// that tick, which lies later when a tick is longer than half a frame, so every save and load
// moved the marker one tick on. The fixture is a cue point at tick 96 at 3.79 BPM and 120 PPQ,
// where a tick lasts about four frames.
class LockedMarkerRegression : public SmfLoadRegression {
 protected:
  void SetUp() override {
    SmfLoadRegression::SetUp();
    AudOpen(nullptr);  // the native file's audio archive
    AudGetLastError(nullptr);
    m_nAudioPorts = CTheOutPorts::m_nAudioPorts;
    CTheOutPorts::m_nAudioPorts = 2;
  }
  void TearDown() override {
    for (CSeq* s : m_songs) CSeq::Destroy(s);
    CTheOutPorts::m_nAudioPorts = m_nAudioPorts;
    AudClose();
    SmfLoadRegression::TearDown();
  }
  CSeq* NewSong() {
    m_songs.push_back(CSeq::Create());
    return m_songs.back();
  }
  static std::string SaveAs(CSeq& seq, int type) {
    seq.m_nFileType = type;
    CMemFile file;
    EXPECT_EQ(CSeqFile::Save(seq, file), CSeqFile::FileOk) << "type " << type;
    return std::string(reinterpret_cast<const char*>(file.GetData()), file.GetSize());
  }
  CSeq* LoadSaved(const std::string& bytes) {
    CSeq* seq = NewSong();
    CMemFile file(bytes.data(), static_cast<DWORD>(bytes.size()));
    EXPECT_EQ(CSeqFile::Load(*seq, file, nullptr), CSeqFile::FileOk);
    return seq;
  }

  std::vector<CSeq*> m_songs;
  int m_nAudioPorts = 0;
};

TEST_F(LockedMarkerRegression, ALockedMarkerKeepsItsFrameAndTickThroughEverySaveAndLoad) {
  std::vector<char> bytes = Fixture("locked_marker_drift.mid");
  ASSERT_EQ(bytes.size(), 42u);
  CSeq* loaded = NewSong();
  ASSERT_NE(loaded, nullptr);
  CMemFile file(bytes.data(), static_cast<DWORD>(bytes.size()));
  CSeqFile::FILERESULT result = CSeqFile::FileOk;
  LoadHalvorinMid(file, *loaded, &result);
  ASSERT_EQ(result, CSeqFile::FileOk);
  ASSERT_EQ(loaded->GetMarkerMap()->GetCount(), 1);
  const CMarker& cue = loaded->GetMarkerMap()->GetAt(0);
  ASSERT_TRUE(cue.m_bSmpteLocked);
  const LONG frame = cue.m_lTime;
  // The cue point's tick is the marker's tick, and its frame is one that this tick starts.
  EXPECT_EQ(loaded->GetMarkerMap()->GetTickTime(cue), 96);
  EXPECT_LE(loaded->GetTempoMap()->Tick2Frame(95), frame);
  EXPECT_LE(frame, loaded->GetTempoMap()->Tick2Frame(96));

  for (int type : {CSeqFile::TypeMidi0, CSeqFile::TypeMidi1, CSeqFile::TypeNative,
                   CSeqFile::TypeNativePrevious}) {
    CSeq* seq = loaded;
    std::string first;
    for (int pass = 0; pass < 4; ++pass) {
      std::string saved = SaveAs(*seq, type);
      if (pass == 0) first = saved;
      EXPECT_EQ(saved, first) << "type " << type << " pass " << pass << ": the saves do not settle";
      seq = LoadSaved(saved);
      ASSERT_EQ(seq->GetMarkerMap()->GetCount(), 1) << "type " << type;
      const CMarker& back = seq->GetMarkerMap()->GetAt(0);
      EXPECT_TRUE(back.m_bSmpteLocked) << "type " << type;
      EXPECT_EQ(back.m_lTime, frame) << "type " << type << " pass " << pass;
      EXPECT_EQ(seq->GetMarkerMap()->GetTickTime(back), 96) << "type " << type << " pass " << pass;
    }
  }
}

// A native file whose marker chunk comes before its tempo chunk: the marker's frame is found
// under the default tempo, and then a tick of the file's tempo spans about four frames. The
// first save keeps its tick, and the load gives the last frame of that tick, which then stays.
TEST_F(LockedMarkerRegression, AFrameTheFileCannotHoldSettlesAtTheLastFrameOfItsTick) {
  std::vector<char> bytes = Fixture("locked_marker_before_tempo.bin", "seq_load");
  ASSERT_EQ(bytes.size(), 67u);
  CSeq* loaded = LoadSaved(std::string(bytes.begin(), bytes.end()));
  ASSERT_EQ(loaded->GetMarkerMap()->GetCount(), 1);
  const CMarker& cue = loaded->GetMarkerMap()->GetAt(0);
  const LONG tick = loaded->GetMarkerMap()->GetTickTime(cue);
  const LONG last = loaded->GetTempoMap()->Tick2Frame(tick, CTempoMap::ROUND_DOWN);
  ASSERT_NE(cue.m_lTime, last);  // not a frame the file can hold
  CSeq* seq = loaded;
  for (int pass = 0; pass < 3; ++pass) {
    seq = LoadSaved(SaveAs(*seq, CSeqFile::TypeNative));
    ASSERT_EQ(seq->GetMarkerMap()->GetCount(), 1);
    EXPECT_EQ(seq->GetMarkerMap()->GetAt(0).m_lTime, last) << pass;
    EXPECT_EQ(seq->GetMarkerMap()->GetTickTime(seq->GetMarkerMap()->GetAt(0)), tick) << pass;
  }
}

}  // namespace
