// Song files under allocation faults: loading each form (native current and previous, MIDI
// format 0 and 1) and saving each form. A load that meets the fault reports it (FileNoMemory;
// a MIDI file's track chunk reports any failure as FileReadError) and a load that does not
// gives the clean load's song; a save that meets it reports FileNoMemory and leaves the song
// as it was, and one that does not writes the clean save's bytes. Nothing leaks either way.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/registries.h"
#include "files/seq_file.h"
#include "files/smf_reader.h"
#include "instr/inst_map.h"
#include "instr/instrument.h"
#include "model/seq.h"
#include "platform/radore/audio.h"
#include "platform/zavirev/file.h"
#include "ports/out_ports.h"
#include "songs.h"
#include "support/dump.h"
#include "support/fault_sweep.h"

namespace {

using sweep::Inject;
using sweep::Same;
using sweep::Sweep;

// A file in a std::vector: its own storage does not go through the fault injector, so only the
// engine's allocations fail.
class CVectorFile : public CFile {
 public:
  CVectorFile() = default;
  explicit CVectorFile(std::vector<unsigned char> bytes) : m_bytes(std::move(bytes)) {}
  LONG GetPosition() override { return m_pos; }
  LONG Seek(LONG offset, SEEKFROM from) override {
    long base = from == begin ? 0 : from == current ? m_pos : static_cast<long>(m_bytes.size());
    long to = base + offset;
    if (to < 0) return -1;
    m_pos = to;
    return m_pos;
  }
  DWORD Read(void* buffer, DWORD count) override {
    if (m_pos >= static_cast<long>(m_bytes.size())) return 0;
    DWORD n = static_cast<DWORD>(std::min<long>(count, static_cast<long>(m_bytes.size()) - m_pos));
    std::memcpy(buffer, m_bytes.data() + m_pos, n);
    m_pos += n;
    return n;
  }
  DWORD Write(const void* buffer, DWORD count) override {
    if (m_pos + static_cast<long>(count) > static_cast<long>(m_bytes.size()))
      m_bytes.resize(m_pos + count);
    std::memcpy(m_bytes.data() + m_pos, buffer, count);
    m_pos += count;
    return count;
  }
  const std::vector<unsigned char>& Bytes() const { return m_bytes; }

 private:
  std::vector<unsigned char> m_bytes;
  long m_pos = 0;
};

const char* const kTypeNames[] = {"native", "native_previous", "midi0", "midi1"};

class FileSweep : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    AudOpen(nullptr);
    AudGetLastError(nullptr);
    m_nSavedAudioPorts = CTheOutPorts::m_nAudioPorts;
    CTheOutPorts::m_nAudioPorts = 2;
    g_pTheDefaultInstrument = CInstrument::Create("<default>");
    ASSERT_NE(g_pTheDefaultInstrument, nullptr);
    ASSERT_TRUE(CTheInstrMap::OnSeqOpen());
  }
  void TearDown() override {
    sysmem::StopFailing();
    CTheInstrMap::OnSeqClose();
    CInstrument::Destroy(g_pTheDefaultInstrument);
    g_pTheDefaultInstrument = nullptr;
    CTheOutPorts::m_nAudioPorts = m_nSavedAudioPorts;
    AudClose();
  }

  static std::vector<unsigned char> Save(CSeq* seq, int type, int* result) {
    seq->m_nFileType = type;
    CVectorFile file;
    *result = CSeqFile::Save(*seq, file);
    return file.Bytes();
  }

  int m_nSavedAudioPorts = 0;
};

TEST_P(FileSweep, Load) {
  const int type = GetParam();
  CSeq* rich = songs::MakeRich();
  ASSERT_NE(rich, nullptr);
  int saved;
  const std::vector<unsigned char> bytes = Save(rich, type, &saved);
  ASSERT_EQ(saved, CSeqFile::FileOk);
  CSeq::Destroy(rich);
  std::string clean;
  {
    CSeq* seq = CSeq::Create();
    CVectorFile file(bytes);
    ASSERT_EQ(CSeqFile::Load(*seq, file, nullptr), CSeqFile::FileOk);
    clean = dump::Seq(*seq);
    CSeq::Destroy(seq);
  }
  const bool midi = type >= CSeqFile::TypeMidi0;
  auto run = [&](long n) {
    CSeq* seq = CSeq::Create();
    CVectorFile file(bytes);
    int result = -1;
    bool fired = Inject(n, [&] { result = CSeqFile::Load(*seq, file, nullptr); });
    if (fired) {
      EXPECT_TRUE(result == CSeqFile::FileNoMemory || (midi && result == CSeqFile::FileReadError))
          << "allocation " << n << ": result " << result;
    } else {
      EXPECT_EQ(result, CSeqFile::FileOk);
      EXPECT_TRUE(Same(dump::Seq(*seq), clean));
    }
    CSeq::Destroy(seq);  // what a failed load left in the song goes with it
    return fired;
  };
  Sweep((std::string("load_") + kTypeNames[type]).c_str(), run);
}

TEST_P(FileSweep, Save) {
  const int type = GetParam();
  CSeq* rich = songs::MakeRich();
  ASSERT_NE(rich, nullptr);
  rich->m_nFileType = type;
  int result;
  const std::vector<unsigned char> clean = Save(rich, type, &result);
  ASSERT_EQ(result, CSeqFile::FileOk);
  const std::string before = dump::Seq(*rich);
  auto run = [&](long n) {
    CVectorFile file;
    int r = -1;
    bool fired = Inject(n, [&] { r = CSeqFile::Save(*rich, file); });
    if (r == CSeqFile::FileOk) {
      EXPECT_TRUE(file.Bytes() == clean) << "allocation " << n << ": the save wrote other bytes";
    } else {
      EXPECT_TRUE(fired);
      EXPECT_EQ(r, CSeqFile::FileNoMemory) << "allocation " << n;
    }
    EXPECT_TRUE(Same(dump::Seq(*rich), before))
        << "allocation " << n << ": the save changed the song";
    return fired;
  };
  Sweep((std::string("save_") + kTypeNames[type]).c_str(), run);
  CSeq::Destroy(rich);
}

INSTANTIATE_TEST_SUITE_P(EveryForm, FileSweep,
                         ::testing::Values(CSeqFile::TypeNative, CSeqFile::TypeNativePrevious,
                                           CSeqFile::TypeMidi0, CSeqFile::TypeMidi1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(kTypeNames[info.param]);
                         });

}  // namespace
