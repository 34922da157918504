// Opening and closing the audio engine: the built-in and file configurations, simulated
// statuses for the engine's open, and the last status.
#include <fstream>

#include "radore_fixture.h"

using namespace radtest;

namespace {

// Drives the engine through AudOpen and AudClose and checks what each leaves behind in the sample
// rate, the channel tables and the last status. A null path selects the built-in configuration,
// while other tests write a text file and pass its path. The engine's state is global, and opening
// an already open engine keeps the first configuration, so a test must close it before trying
// another one. A failed open leaves the engine closed, which lets bad configurations be tried one
// after another.
class AudOpenTest : public RadoreTest {
 protected:
  std::string Config(const std::string& text) {
    std::string path = m_dir.File("radore.conf");
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the path is returned. Every call overwrites the same file.
    std::ofstream(path) << text;
    return path;
  }
};

TEST_F(AudOpenTest, BuiltInConfiguration) {
  // The channel tables are empty before the open, so the counts below come from it.
  EXPECT_EQ(CAudChannels::GetInputCount(), 0);
  // A success status: the engine is open although no hardware was found.
  EXPECT_EQ(AudOpen(nullptr), AUD_S_NOHARDWARE);
  EXPECT_TRUE(AudIsOpen());
  EXPECT_FALSE(AudIsHardwareInstalled());
  EXPECT_EQ(CAudTransport::GetSampleRate(), 44100u);
  ASSERT_EQ(CAudChannels::GetInputCount(), 2);
  EXPECT_STREQ(CAudChannels::GetInputDescription(0), "Input 1");
  EXPECT_EQ(CAudChannels::GetInputBus(0), CAudChannels::BUS_LEFT);
  EXPECT_EQ(CAudChannels::GetInputBus(1), CAudChannels::BUS_RIGHT);
  ASSERT_EQ(CAudChannels::GetOutputCount(), 1);
  EXPECT_STREQ(CAudChannels::GetOutputDescription(0), "Output");
  EXPECT_EQ(CAudChannels::GetOutputBus(0), CAudChannels::BUS_STEREO);
  // Opening again changes nothing.
  EXPECT_EQ(AudOpen(Config("rate = 8000\n").c_str()), AUD_S_NOHARDWARE);
  EXPECT_EQ(CAudTransport::GetSampleRate(), 44100u);
  AudClose();
  EXPECT_FALSE(AudIsOpen());
  EXPECT_EQ(CAudChannels::GetInputCount(), 0);
  EXPECT_EQ(CAudChannels::GetOutputCount(), 0);
  AudClose();  // closing a closed engine does nothing
}

TEST_F(AudOpenTest, SimulatedStatuses) {
  struct Case {
    int status;
    bool open;
    bool hardware;
  } cases[] = {{0, true, true},    {3, true, false},   {9, false, false}, {10, false, false},
               {11, false, false}, {12, false, false}, {1, false, false}, {17, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    AudSimulateOpenStatus(c.status);
    EXPECT_EQ(AudOpen(nullptr), c.status);
    EXPECT_EQ(AudIsOpen(), c.open ? 1 : 0);
    EXPECT_EQ(AudIsHardwareInstalled(), c.hardware ? 1 : 0);
    // Statuses 0 and 3 both open the engine and leave no last status, even though 3 is not zero.
    // The others are returned and also recorded.
    EXPECT_EQ(TakeStatus(), c.open ? AUD_OK : static_cast<AUDSTATUS>(c.status));
    if (c.open) {
      EXPECT_EQ(CAudChannels::GetInputCount(), 2);
    }
    // Needed after the successful cases, because a further open would otherwise change nothing.
    // After a failed one it does nothing.
    AudClose();
  }
  // -1 ends the simulation, and the built-in result returns.
  AudSimulateOpenStatus(-1);
  EXPECT_EQ(AudOpen(nullptr), AUD_S_NOHARDWARE);
}

TEST_F(AudOpenTest, ConfigurationFile) {
  std::string src = m_dir.File("src.wav");
  // Written at the same 48000 rate that the configuration sets for the engine.
  WriteFile(src, WaveBytes(Ramp(100), 1, 48000));
  std::string path = Config(
      "# studio\n"
      "rate = 48000\n"
      "hardware = yes\n"
      "\n"
      "input = mono   Mic  one \n"
      "input = stereo Line\n"
      "output = left Out L\n"
      "output = right Out R\n"
      "output = mono\n"
      "source = 1 " +
      src + "\n");
  EXPECT_EQ(AudOpen(path.c_str()), AUD_OK);
  EXPECT_TRUE(AudIsHardwareInstalled());
  EXPECT_EQ(CAudTransport::GetSampleRate(), 48000u);
  ASSERT_EQ(CAudChannels::GetInputCount(), 2);
  // Blanks around the description are trimmed, but the double space inside it stays.
  EXPECT_STREQ(CAudChannels::GetInputDescription(0), "Mic  one");
  EXPECT_EQ(CAudChannels::GetInputBus(0), CAudChannels::BUS_MONO);
  EXPECT_EQ(CAudChannels::GetInputBus(1), CAudChannels::BUS_STEREO);
  ASSERT_EQ(CAudChannels::GetOutputCount(), 3);
  EXPECT_STREQ(CAudChannels::GetOutputDescription(1), "Out R");
  // A channel line without a description is accepted and yields an empty string.
  EXPECT_STREQ(CAudChannels::GetOutputDescription(2), "");
  EXPECT_EQ(CAudChannels::GetOutputBus(0), CAudChannels::BUS_LEFT);
  EXPECT_EQ(TakeStatus(), AUD_OK);
}

TEST_F(AudOpenTest, BadConfigurationsLeaveEngineClosed) {
  std::string inputs;
  // The <= makes one line more than AUD_MAX_CHANNELS, the smallest count that must be refused.
  for (int i = 0; i <= AUD_MAX_CHANNELS; ++i) inputs += "input = mono In\n";
  // A rate that is not a number is a configuration error, while 4000 and 400000 parse but fall
  // outside the accepted range. Source numbers start at 0: with one input, source 1 is refused and
  // source 0 gets as far as opening its file. An overlong line is an error even when it is a
  // comment.
  struct Case {
    std::string text;
    AUDSTATUS status;
  } cases[] = {
      {"volume = 3\n", AUD_E_CONFIG},
      {"input = middle In\n", AUD_E_CONFIG},
      {"hardware = maybe\n", AUD_E_CONFIG},
      {"just words\n", AUD_E_CONFIG},
      {"rate = fast\n", AUD_E_CONFIG},
      {"rate = 4000\n", AUD_E_RATE},
      {"rate = 400000\n", AUD_E_RATE},
      {inputs, AUD_E_CONFIG},
      {"input = mono In\nsource = 1 /x.wav\n", AUD_E_CONFIG},
      {"input = mono In\nsource = 0 " + m_dir.File("missing.wav") + "\n", AUD_E_OPEN},
      {"# " + std::string(600, 'x') + "\n", AUD_E_CONFIG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(AudOpen(Config(c.text).c_str()), c.status);
    EXPECT_FALSE(AudIsOpen());
    // Some cases define a valid input before the bad line, so a failed open must also discard what
    // it had already read.
    EXPECT_EQ(CAudChannels::GetInputCount(), 0);
    EXPECT_EQ(CAudTransport::GetSampleRate(), 44100u);
    EXPECT_EQ(TakeStatus(), c.status);
  }
  // A missing configuration file has a status of its own, distinct from AUD_E_OPEN for a missing
  // source wave.
  EXPECT_EQ(AudOpen(m_dir.File("none.conf").c_str()), AUD_E_NOCONFIG);
  EXPECT_FALSE(AudIsOpen());
}

TEST_F(AudOpenTest, LastErrorIsClearedByReadingAndCarriesDetail) {
  CAudEvent* e = CAudEvent::Create();
  std::string missing = m_dir.File("gone.wav");
  EXPECT_FALSE(e->ImportRiffWave(missing.c_str(), nullptr, 0));
  CString detail;
  EXPECT_EQ(AudGetLastError(&detail), AUD_E_OPEN);
  EXPECT_NE(std::string(detail.GetText()).find(missing), std::string::npos);
  // The second read finds nothing pending and also empties detail, which still held the path from
  // the first.
  EXPECT_EQ(AudGetLastError(&detail), AUD_OK);
  EXPECT_STREQ(detail.GetText(), "");
  // A success does not wipe out a status that nobody read yet.
  EXPECT_FALSE(e->ImportRiffWave(missing.c_str(), nullptr, 0));
  std::vector<std::int16_t> v = Ramp(4);
  EXPECT_TRUE(e->SetSamples(v.data(), 4));
  // The import's status outlasts the successful SetSamples, so a caller who wants the status of
  // one particular call must clear the old one first.
  EXPECT_EQ(TakeStatus(), AUD_E_OPEN);
  CAudEvent::Destroy(e);
}

}  // namespace
