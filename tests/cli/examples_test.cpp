// The demo songs of examples/ are what the engine writes for the demo built in demo_song.cpp.
// VIRIVU_WRITE_EXAMPLES=1 writes them anew (then check them in).
#include <gtest/gtest.h>

#include <cstdlib>

#include "cli_fixture.h"
#include "demo_song.h"
#include "engine/seq_open.h"
#include "files/seq_file.h"
#include "model/seq.h"
#include "platform/system/midi.h"
#include "platform/zavirev/file.h"

using namespace clitest;

namespace {

// Keeps the engine open for one scope. The destructor's body closes it before m_config is
// destroyed, so the settings folder outlives the engine that may use it.
class Engine {
 public:
  Engine() {
    if (!std::getenv("VIRIVU_CONFIG_DIR")) setenv("VIRIVU_CONFIG_DIR", m_config.Path().c_str(), 1);
    sysmidi::UseDriver("virtual");
    m_ok = SeqOpen(nullptr) == SEQOPEN_OK;
  }
  ~Engine() {
    if (m_ok) SeqClose();
  }
  bool Ok() const { return m_ok; }

 private:
  TempDir m_config;
  bool m_ok = false;
};

// CSeqFile::Save is given no file type, so the type is set on the song, which keeps it afterwards.
CSeqFile::FILERESULT SaveAs(CSeq& seq, int type, const std::string& path) {
  seq.m_nFileType = type;
  CBufDiskFile file;
  if (!file.Open(path.c_str(), CBufDiskFile::modeWrite)) return CSeqFile::FileWriteError;
  CSeqFile::FILERESULT r = CSeqFile::Save(seq, file);
  // A failed close also counts as a write error, but it does not replace an earlier error from
  // Save.
  if (!file.Close() && r == CSeqFile::FileOk) r = CSeqFile::FileWriteError;
  return r;
}

TEST(CliExamples, DemoSongsAreWhatTheEngineWritesForTheDemo) {
  Engine engine;
  ASSERT_TRUE(engine.Ok());
  CSeq* seq = demo::Build();
  ASSERT_NE(seq, nullptr);
  TempDir dir;
  ASSERT_EQ(SaveAs(*seq, CSeqFile::TypeNative, dir.File("demo.vrv")), CSeqFile::FileOk);
  ASSERT_EQ(SaveAs(*seq, CSeqFile::TypeMidi1, dir.File("demo.mid")), CSeqFile::FileOk);
  CSeq::Destroy(seq);
  // Both files are saved to a temporary folder first, and the checked-in ones are replaced only on
  // request. This happens before the comparison, so a run that writes them compares against the
  // new files.
  if (std::getenv("VIRIVU_WRITE_EXAMPLES")) {
    WriteFile(demo::NativePath(), ReadFile(dir.File("demo.vrv")));
    WriteFile(demo::MidiPath(), ReadFile(dir.File("demo.mid")));
  }
  const char* hint =
      "examples/ is out of date: run test_cli with VIRIVU_WRITE_EXAMPLES=1 and check the files in";
  EXPECT_EQ(ReadFile(dir.File("demo.vrv")), ReadFile(demo::NativePath())) << hint;
  EXPECT_EQ(ReadFile(dir.File("demo.mid")), ReadFile(demo::MidiPath())) << hint;
}

}  // namespace
