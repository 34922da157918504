// Regressions of the Standard MIDI File reader found by fuzzing (fuzz/fuzz_smf_load.cpp); the
// inputs are kept in tests/regressions/fixtures/smf_load/ and replayed by fuzz/run.sh.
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
#include "platform/zavirev/file.h"

namespace {

std::vector<char> Fixture(const char* name) {
  std::ifstream in(std::string(VIRIVU_SOURCE_DIR) + "/tests/regressions/fixtures/smf_load/" + name, std::ios::binary);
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
      EXPECT_LE(stream->GetAt(i - 1).GetTime(), stream->GetAt(i).GetTime()) << "stream " << s << " event " << i;
  }
  EXPECT_EQ(events, 2);  // neither event is lost
  CSeq::Destroy(seq);
}

}  // namespace
