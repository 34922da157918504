/*
 * Runs the engine's open, close and exit hook against a virtual MIDI driver and a settings file in
 * a temporary directory, so neither real devices nor the user's own settings take part. A test
 * writes the settings and sets any simulated failure first, because SeqOpen reads both while it
 * runs, then looks at the global registries, the output ports and the driver's message log. Those
 * globals and the driver outlive a single test, so the fixture puts them back each time. SeqClose
 * is expected to be harmless on an engine that is not open, which lets the fixture and the tests
 * call it freely.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "engine/seq_open.h"
#include "instr/instrument.h"
#include "instr/name_list.h"
#include "platform/radore/audio.h"
#include "platform/system/midi_virtual.h"
#include "platform/system/settings.h"
#include "play/transport.h"
#include "ports/midi_in_dev.h"
#include "ports/midi_out_dev.h"
#include "ports/out_ports.h"
#include "support/temp_dir.h"

namespace {

class SeqOpenTest : public ::testing::Test {
 protected:
  // The variable has to be set before SeqOpen, which takes the settings path from it. Reset comes
  // before the Add calls so devices of an earlier test cannot shift the indexes: Synth A is driver
  // output 0, Port B is 1 and Keys is input 0.
  void SetUp() override {
    setenv("VIRIVU_CONFIG_DIR", m_dir.Path().c_str(), 1);
    ASSERT_EQ(sysmidi::UseDriver("virtual"), sysmidi::kMidiOk);
    sysmidi::virt::Reset();
    sysmidi::virt::AddOutput("Synth A");
    sysmidi::virt::AddOutput("Port B");
    sysmidi::virt::AddInput("Keys");
  }
  // Runs after a failed assertion too, so an engine left open or a simulated audio status does not
  // reach the next test. The engine closes before the driver is reset, while its devices still
  // exist.
  void TearDown() override {
    SeqClose();
    AudSimulateOpenStatus(-1);
    sysmidi::virt::Reset();
  }
  // Reads the file anew on each call; a file that does not exist gives an empty string.
  std::string ConfigText() const {
    std::ifstream in(m_dir.File("VIRIVU.INI"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Replaces the whole file. The temporary stream closes at the end of the statement, so the text
  // is on disk before the next SeqOpen.
  void WriteConfig(const std::string& text) const {
    std::ofstream(m_dir.File("VIRIVU.INI")) << text;
  }

  TempDir m_dir;
};

TEST_F(SeqOpenTest, OpenBuildsEveryRegistryInOrder) {
  ASSERT_EQ(SeqOpen(nullptr), SEQOPEN_OK);
  EXPECT_EQ(g_bSeqOpen, 1);
  EXPECT_EQ(std::string(g_szConfigPath), m_dir.File("VIRIVU.INI"));

  // The mapper comes first, then the system's outputs in order.
  CMidiOutDevPtrList* outs = SeqGetTheMidiOutDevices();
  ASSERT_EQ(outs, g_pTheMidiOutDevices);
  ASSERT_EQ(outs->GetCount(), 3);
  EXPECT_EQ(outs->GetAt(0)->m_uId, 0xFFFF);
  EXPECT_STREQ(outs->GetAt(1)->m_szName, "Synth A");
  EXPECT_STREQ(outs->GetAt(2)->m_szName, "Port B");
  ASSERT_EQ(SeqGetTheMidiInDevices()->GetCount(), 1);
  EXPECT_STREQ(SeqGetTheMidiInDevices()->GetAt(0)->m_szName, "Keys");

  // One list object is shared: the first patch list is also the second note list, the only
  // controller list and two of the instrument defaults. The checks compare pointers for that
  // reason, and plainly deleting the contents of each registry would free it more than once.
  ASSERT_NE(SeqGetThePatchNames(), nullptr);
  ASSERT_EQ(g_pThePatchNames->GetCount(), 2);
  EXPECT_STREQ(g_pThePatchNames->GetAt(0)->m_strTitle.GetText(), "0..127");
  EXPECT_STREQ(g_pThePatchNames->GetAt(1)->m_strTitle.GetText(), "1..128");
  ASSERT_EQ(SeqGetTheNoteNames()->GetCount(), 2);
  EXPECT_STREQ(g_pTheNoteNames->GetAt(0)->m_strTitle.GetText(), "Diatonic");
  EXPECT_EQ(g_pTheNoteNames->GetAt(1), g_pThePatchNames->GetAt(0));
  ASSERT_EQ(SeqGetTheCtrlNames()->GetCount(), 1);
  EXPECT_EQ(g_pTheCtrlNames->GetAt(0), g_pThePatchNames->GetAt(0));
  EXPECT_EQ(CInstrument::GetDefaultPatchNames(), g_pThePatchNames->GetAt(0));
  EXPECT_EQ(CInstrument::GetDefaultNoteNames(), g_pTheNoteNames->GetAt(0));
  EXPECT_EQ(CInstrument::GetDefaultCtrlNames(), g_pThePatchNames->GetAt(0));

  ASSERT_NE(SeqGetTheDefaultInstrument(), nullptr);
  EXPECT_STREQ(SeqGetTheDefaultInstrument()->m_strName.GetText(), "<default>");
  ASSERT_EQ(SeqGetTheInstruments()->GetCount(), 1);
  EXPECT_EQ(SeqGetTheInstruments()->GetAt(0), g_pTheDefaultInstrument);
  EXPECT_NE(CTransport::m_pPlayingList, nullptr);
}

TEST_F(SeqOpenTest, SecondOpenChangesNothing) {
  ASSERT_EQ(SeqOpen(nullptr), SEQOPEN_OK);
  auto* outs = g_pTheMidiOutDevices;
  auto* instruments = g_pTheInstruments;
  auto* patches = g_pThePatchNames;
  EXPECT_EQ(SeqOpen(nullptr), SEQOPEN_ALREADY_OPEN);
  EXPECT_EQ(g_pTheMidiOutDevices, outs);
  EXPECT_EQ(g_pTheInstruments, instruments);
  EXPECT_EQ(g_pThePatchNames, patches);
  // Still the mapper and two outputs; a second enumeration into the same list would have raised
  // the count.
  EXPECT_EQ(outs->GetCount(), 3);
}

TEST_F(SeqOpenTest, AudioStatusesMapToResults) {
  struct Case {
    int status;
    SEQOPENRESULT result;
  } cases[] = {{0, SEQOPEN_OK},        {3, SEQOPEN_OK},        {9, SEQOPEN_AUDIO_9},
               {10, SEQOPEN_AUDIO_10}, {12, SEQOPEN_AUDIO_12}, {11, SEQOPEN_AUDIO_11},
               {1, SEQOPEN_FAILED},    {7, SEQOPEN_FAILED}};
  for (auto c : cases) {
    AudSimulateOpenStatus(c.status);
    EXPECT_EQ(SeqOpen(nullptr), c.result) << "status " << c.status;
    if (c.result == SEQOPEN_OK) {
      EXPECT_EQ(g_bSeqOpen, 1);
    } else {
      EXPECT_EQ(g_bSeqOpen, 0);
      EXPECT_EQ(g_pTheMidiOutDevices, nullptr) << "nothing is created when the audio engine fails";
      EXPECT_EQ(CTransport::m_pPlayingList, nullptr);
    }
    // Needed between cases: after status 0 succeeds, the case for status 3 would otherwise get
    // SEQOPEN_ALREADY_OPEN.
    SeqClose();
  }
}

TEST_F(SeqOpenTest, TransportFailureLeavesEngineClosed) {
  CTransport::FailNextOpenForTest();
  EXPECT_EQ(SeqOpen(nullptr), SEQOPEN_FAILED);
  EXPECT_EQ(g_bSeqOpen, 0);
  EXPECT_EQ(g_pTheMidiOutDevices, nullptr);
  EXPECT_EQ(g_pTheMidiInDevices, nullptr);
  EXPECT_EQ(g_pTheInstruments, nullptr);
  EXPECT_EQ(g_pTheDefaultInstrument, nullptr);
  EXPECT_EQ(CTheOutPorts::m_pMidiPorts, nullptr);
  // The audio engine stays open.
  EXPECT_TRUE(AudIsOpen());
  // The forced failure applies to one open only, and the retry has to succeed with the audio
  // engine already open.
  EXPECT_EQ(SeqOpen(nullptr), SEQOPEN_OK);
}

TEST_F(SeqOpenTest, CloseTwiceAndCloseWithoutOpen) {
  SeqClose();
  ASSERT_EQ(SeqOpen(nullptr), SEQOPEN_OK);
  SeqClose();
  EXPECT_EQ(g_bSeqOpen, 0);
  EXPECT_EQ(g_pTheMidiOutDevices, nullptr);
  EXPECT_EQ(g_pTheMidiInDevices, nullptr);
  EXPECT_EQ(g_pTheInstruments, nullptr);
  EXPECT_EQ(g_pTheDefaultInstrument, nullptr);
  SeqClose();
  EXPECT_FALSE(AudIsOpen());
  ASSERT_EQ(SeqOpen(nullptr), SEQOPEN_OK);
}

TEST_F(SeqOpenTest, ConfigIntegers) {
  ASSERT_EQ(SeqOpen(nullptr), SEQOPEN_OK);
  EXPECT_EQ(ReadConfigInt("Absent", -7), -7);
  WriteConfigInt("Tempo", -1234);
  EXPECT_EQ(ReadConfigInt("Tempo", 0), -1234);
  EXPECT_NE(ConfigText().find("[Options]"), std::string::npos);
  EXPECT_NE(ConfigText().find("Tempo=-1234"), std::string::npos);
  // Written as a subtraction because 2147483648 does not fit an int, so its negation would have a
  // wider type.
  WriteConfigInt("Big", -2147483647 - 1);
  EXPECT_EQ(ReadConfigInt("Big", 0), -2147483647 - 1);
}

TEST_F(SeqOpenTest, ConfiguredPortsOpenAndGetLocalControl) {
  WriteConfig(
      "[MIDI Output Devices]\n0=Port B\n3=Synth A\n5=Nobody\n"
      "[MIDI Input Devices]\n0=Keys\n"
      "[Options]\nSendLocalOn=1\n");
  ASSERT_EQ(SeqOpen(nullptr), SEQOPEN_OK);
  // Three ports are configured, but Nobody matches no device. The remaining two close up: key 0
  // becomes port 0 and key 3 becomes port 1. Asking for port 5 then gives 5 % 2 = 1, Synth A.
  ASSERT_EQ(CTheOutPorts::GetMidiPortCount(), 2);
  EXPECT_STREQ(CTheOutPorts::GetName(0), "Port B");
  EXPECT_STREQ(CTheOutPorts::GetName(1), "Synth A");
  EXPECT_STREQ(CTheOutPorts::GetName(5), "Synth A");  // port numbers wrap
  EXPECT_TRUE(g_pTheMidiInDevices->GetAt(0)->IsOpen());

  // Local Control Off on all 16 channels of both open devices.
  auto log = sysmidi::virt::Log();
  ASSERT_EQ(log.size(), 32u);
  // Controller 122 with value 0, channel by channel for one device and then the other. Entry 17 is
  // channel 1 of the second device: 0xB1 | 0x7A00 = 0x7AB1.
  for (size_t i = 0; i < log.size(); ++i)
    EXPECT_EQ(log[i].msg, DWORD(0xB0 | (i % 16)) | (122u << 8)) << i;

  sysmidi::virt::ClearLog();
  SeqClose();
  log = sysmidi::virt::Log();
  ASSERT_EQ(log.size(), 32u);
  // SendLocalOn=1 makes the close send the same controller with value 127: 0xB0 | 0x7A00 |
  // 0x7F0000 = 0x7F7AB0.
  EXPECT_EQ(log[0].msg, 0xB0u | (122u << 8) | (127u << 16));
  EXPECT_EQ(sysmidi::virt::OutOpenCount(0), 0u);
  EXPECT_EQ(sysmidi::virt::OutOpenCount(1), 0u);
  EXPECT_FALSE(sysmidi::virt::InIsOpen(0));
}

TEST_F(SeqOpenTest, ReopenReadsTheSettingsAsTheyThenStand) {
  WriteConfig("[MIDI Output Devices]\n0=Synth A\n");
  ASSERT_EQ(SeqOpen(nullptr), SEQOPEN_OK);
  EXPECT_STREQ(CTheOutPorts::GetName(0), "Synth A");
  // Another program changes the choice while the engine is open; the next open sees it.
  WriteConfig("[MIDI Output Devices]\n0=Port B\n");
  // Closing must not write the ports in use back to the file, or Synth A would replace the new
  // choice.
  SeqClose();
  ASSERT_EQ(SeqOpen(nullptr), SEQOPEN_OK);
  EXPECT_STREQ(CTheOutPorts::GetName(0), "Port B");
}

TEST_F(SeqOpenTest, SaveConfigWritesDensePorts) {
  WriteConfig("[MIDI Output Devices]\n0=Synth A\n3=Port B\n[Options]\nSendLocalOff=0\n");
  ASSERT_EQ(SeqOpen(nullptr), SEQOPEN_OK);
  // SendLocalOff=0 suppresses the messages that an open sends when the key is absent.
  EXPECT_EQ(sysmidi::virt::LogSize(), 0u);
  ASSERT_EQ(CTheOutPorts::SaveConfig(), 1);
  char name[32];
  ProfileReadString(g_szConfigPath, "MIDI Output Devices", "1", "", name, sizeof name);
  EXPECT_STREQ(name, "Port B");
  // Port B moved from key 3 to key 1, and the old key must go, or the next open would find the
  // device twice. The default of -1 tells a missing key from a stored 0.
  EXPECT_EQ(ProfileReadInt(g_szConfigPath, "MIDI Output Devices", "3", -1), -1);
  // The highest port number, not the count: two ports give 1.
  EXPECT_EQ(ProfileReadInt(g_szConfigPath, "MIDI Output Devices", "MaxOutPort", -1), 1);
  EXPECT_EQ(ProfileReadInt(g_szConfigPath, "MIDI Input Devices", "MaxInPort", -1), 0);
}

TEST_F(SeqOpenTest, ExitHookClosesOpenDevicesOnly) {
  WriteConfig("[MIDI Output Devices]\n0=Synth A\n[MIDI Input Devices]\n0=Keys\n");
  SeqExitHook();  // closed engine: nothing to do
  ASSERT_EQ(SeqOpen(nullptr), SEQOPEN_OK);
  ASSERT_EQ(sysmidi::virt::OutOpenCount(0), 1u);
  // The engine stays marked open afterwards, so the fixture's SeqClose later runs over devices
  // that are already closed.
  SeqExitHook();
  EXPECT_EQ(sysmidi::virt::OutOpenCount(0), 0u);
  EXPECT_FALSE(sysmidi::virt::InIsOpen(0));
  // It releases nothing.
  EXPECT_EQ(g_pTheMidiOutDevices->GetCount(), 3);
  EXPECT_EQ(g_bSeqOpen, 1);
}

}  // namespace
