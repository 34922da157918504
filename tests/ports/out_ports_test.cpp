// The port map: numbering, configuration, Send and RenderEvent.
#include "ports/out_ports.h"
#include "engine/registries.h"
#include "instr/inst_map.h"
#include "instr/instrument.h"
#include "model/event.h"
#include "platform/radore/radore.h"
#include "platform/system/interrupt_mask.h"
#include "platform/system/mci.h"
#include "platform/system/settings.h"
#include "ports/midi_in_dev.h"
#include "ports/midi_out_dev.h"
#include "ports_fixture.h"

namespace ports_test {
namespace {

namespace virt = sysmidi::virt;

// Checks the port map by sending through CTheOutPorts and comparing the bytes, device and queue
// entries that result. Port numbers from 0 up mean MIDI devices and negative ones mean audio
// output channels. SetUp opens two MIDI ports, "Alpha" as 0 and "Beta" as 1, and tests that need
// audio ports configure the channels and set the count themselves. RenderEvent takes the port, the
// event, a channel or -1 for the event's own, the time, whether to schedule the note's end, and
// then the key and velocity offsets.
class PortMapTest : public PortsTest {
 protected:
  void SetUp() override {
    PortsTest::SetUp();
    virt::AddOutput("Alpha");
    virt::AddOutput("Beta");
    Open("[MIDI Output Devices]\n0=Alpha\n1=Beta\n");
    ASSERT_EQ(CTheOutPorts::GetMidiPortCount(), 2);
  }
  static CEvent Note(int chan, int key, int vel, int duration) {
    CEvent e(CEvent::Note);
    e.SetChan(chan);
    e.SetData1(key);
    e.SetData2(vel);
    e.SetDuration(static_cast<WORD>(duration));
    return e;
  }
  // Passes the data values on as given, so a test can use values above 127 to see which kinds are
  // masked.
  static CEvent Channel(int kind, int chan, int d1, int d2) {
    CEvent e(kind);
    e.SetChan(chan);
    e.SetData1(d1);
    e.SetData2(d2);
    return e;
  }
};

TEST_F(PortMapTest, MidiPortsWrapAndAudioPortsCountBack) {
  // MIDI port numbers wrap by the port count: 5 % 2 = 1. Negative numbers do not wrap and give no
  // device.
  EXPECT_EQ(CTheOutPorts::GetMidiOutDev(5), CTheOutPorts::GetMidiOutDev(1));
  EXPECT_STREQ(CTheOutPorts::GetMidiOutDev(5)->m_szName, "Beta");
  EXPECT_EQ(CTheOutPorts::GetMidiOutDev(-1), nullptr);

  CAudChannels::CHANNEL outs[4] = {{"Out 1", CAudChannels::BUS_MONO},
                                   {"Out 2", CAudChannels::BUS_MONO},
                                   {"Out 3", CAudChannels::BUS_MONO},
                                   {"Out 4", CAudChannels::BUS_MONO}};
  ASSERT_TRUE(CAudChannels::Configure(nullptr, 0, outs, 4));
  // The port map keeps its own count of audio ports, so configuring the channels is followed by
  // setting it here.
  CTheOutPorts::m_nAudioPorts = CAudChannels::GetOutputCount();
  // The channel is the port number plus the count: -1 + 4 = 3 and -4 + 4 = 0. The reverse
  // subtracts it, so channel 2 is port 2 - 4 = -2, and -5 falls below the range.
  EXPECT_EQ(CTheOutPorts::GetAudioOutChan(-1), 3);
  EXPECT_EQ(CTheOutPorts::GetAudioOutChan(-4), 0);
  EXPECT_EQ(CTheOutPorts::ConvertAudioChannelToPortNumber(2), -2);
  EXPECT_STREQ(CTheOutPorts::GetName(-1), "Out 4");
  EXPECT_EQ(CTheOutPorts::GetName(-5), nullptr);

  CTheOutPorts::m_nAudioPorts = 0;
  // Without audio ports -1 means no channel, and the reverse conversion gives 0 rather than a
  // negative port.
  EXPECT_EQ(CTheOutPorts::GetAudioOutChan(-1), -1);
  EXPECT_EQ(CTheOutPorts::ConvertAudioChannelToPortNumber(2), 0);
  EXPECT_EQ(CTheOutPorts::GetName(-1), nullptr);

  // With no MIDI ports everything sent is dropped.
  CTheOutPorts::RemoveAllMidiOutPorts();
  EXPECT_EQ(CTheOutPorts::GetMidiOutDev(0), nullptr);
  EXPECT_EQ(CTheOutPorts::GetName(0), nullptr);
  // With a count of zero there is nothing to wrap by, so both calls have to return before any
  // division by the count.
  CTheOutPorts::Send(0, 0x90, 60, 100);
  CTheOutPorts::RenderEvent(3, Note(0, 60, 100, 0), -1, 0, 1, 0, 0);
  EXPECT_EQ(virt::LogSize(), 0u);
  EXPECT_EQ(virt::OutOpenCount(0), 0u);
}

TEST_F(PortMapTest, AddMidiOutPortAndZap) {
  CTheOutPorts::RemoveAllMidiOutPorts();
  EXPECT_EQ(CTheOutPorts::AddMidiOutPort("Gamma"), 0);
  EXPECT_EQ(CTheOutPorts::AddMidiOutPort("beta"), 0);  // names match exactly
  virt::SetOutFailures(0, virt::kOpOpen);
  EXPECT_EQ(CTheOutPorts::AddMidiOutPort("Alpha"), 0);
  // The result 1 means success and is not a port number. "Alpha" failed to open and took no
  // number, so "Beta" becomes port 0.
  EXPECT_EQ(CTheOutPorts::AddMidiOutPort("Beta"), 1);
  EXPECT_EQ(CTheOutPorts::GetMidiPortCount(), 1);
  EXPECT_STREQ(CTheOutPorts::GetName(0), "Beta");

  virt::AddInput("Keys");  // the engine's list is made at open: reopen with an input
  SeqClose();
  Open("[MIDI Output Devices]\n0=Beta\n[MIDI Input Devices]\n0=Keys\n");
  ASSERT_TRUE(virt::InIsOpen(0));
  CTheOutPorts::Zap();
  EXPECT_EQ(CTheOutPorts::GetMidiPortCount(), 0);
  // Index 1 is the driver's number for "Beta", which was port 0 in the map. Zap closes the inputs
  // as well as the outputs.
  EXPECT_EQ(virt::OutOpenCount(1), 0u);
  EXPECT_FALSE(virt::InIsOpen(0));
}

TEST_F(PortMapTest, SaveConfigListsOpenInputsDensely) {
  SeqClose();
  virt::AddInput("In A");
  virt::AddInput("In B");
  virt::AddInput("In C");
  // The input numbers have gaps and run against the device order. Devices are found by name, so
  // "In C" and "In A" open while "In B" stays closed.
  Open("[MIDI Output Devices]\n0=Beta\n[MIDI Input Devices]\n2=In C\n7=In A\n");
  EXPECT_TRUE(virt::InIsOpen(0));
  EXPECT_FALSE(virt::InIsOpen(1));
  EXPECT_TRUE(virt::InIsOpen(2));
  ASSERT_EQ(CTheOutPorts::SaveConfig(), 1);
  char name[32];
  ProfileReadString(g_szConfigPath, "MIDI Input Devices", "0", "", name, sizeof name);
  EXPECT_STREQ(name, "In A");  // list order
  ProfileReadString(g_szConfigPath, "MIDI Input Devices", "1", "", name, sizeof name);
  EXPECT_STREQ(name, "In C");
  // The old entry must be gone, not just joined by the new ones, or "In A" would be listed twice
  // at the next open. The -1 is the default for a missing key.
  EXPECT_EQ(ProfileReadInt(g_szConfigPath, "MIDI Input Devices", "7", -1), -1);
  EXPECT_EQ(ProfileReadInt(g_szConfigPath, "MIDI Input Devices", "MaxInPort", -1), 2);
  ProfileReadString(g_szConfigPath, "MIDI Output Devices", "0", "", name, sizeof name);
  EXPECT_STREQ(name, "Beta");
  EXPECT_EQ(ProfileReadInt(g_szConfigPath, "MIDI Output Devices", "MaxOutPort", -1), 0);

  // A configuration naming the same input twice opens it once and keeps it working.
  SeqClose();
  Open("[MIDI Input Devices]\n0=In B\n1=In B\n");
  EXPECT_TRUE(virt::InIsOpen(1));
  EXPECT_EQ(virt::InjectShort(1, 0x00403C90, 5), sysmidi::kMidiOk);
  // Exactly one entry: the second mention of the input finds it open and leaves it alone, so
  // messages are not delivered twice.
  EXPECT_EQ(CMidiInQueue::GetCount(), 1);
}

TEST_F(PortMapTest, SendGoesUnchangedToMidiAndControllersOnlyToAudio) {
  // Port 3 wraps to 3 % 2 = 1, and port 2 to 0. The number of arguments decides the message
  // length, so a lone status byte goes out as one byte.
  CTheOutPorts::Send(3, 0xF8);
  CTheOutPorts::Send(0, 0xC5, 7);
  CTheOutPorts::Send(2, 0xB1, 7, 99);
  auto log = Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].device, 1u);
  EXPECT_EQ(log[0].bytes, (Bytes{0xF8}));
  EXPECT_EQ(log[1].device, 0u);
  EXPECT_EQ(log[1].bytes, (Bytes{0xC5, 7}));
  EXPECT_EQ(log[2].bytes, (Bytes{0xB1, 7, 99}));

  CAudChannels::CHANNEL outs[2] = {{"L", CAudChannels::BUS_MONO}, {"R", CAudChannels::BUS_MONO}};
  ASSERT_TRUE(CAudChannels::Configure(nullptr, 0, outs, 2));
  CTheOutPorts::m_nAudioPorts = 2;
  virt::ClearLog();
  CTheOutPorts::Send(-2, 0xB0, 7, 33);   // channel 0
  CTheOutPorts::Send(-1, 0xB5, 10, 20);  // channel 1; the MIDI channel does not matter
  CTheOutPorts::Send(-1, 0x90, 7, 55);   // not a controller: dropped
  // With two audio ports, -3 + 2 = -1 is below the first channel, and the message is dropped.
  CTheOutPorts::Send(-3, 0xB0, 7, 1);    // no such channel
  EXPECT_EQ(CAudChannels::GetOutputVolume(0), 33);
  EXPECT_EQ(CAudChannels::GetOutputPan(1), 20);
  // The dropped note message had 7 and 55 as data. Had its status not been checked, it would have
  // passed for a volume change to 55.
  EXPECT_NE(CAudChannels::GetOutputVolume(1), 55);
  EXPECT_EQ(virt::LogSize(), 0u);
}

// A key in 0 to 127 is sent as it is. Above that it folds down by octaves into 116 to 127, and
// below 0 it folds up into 0 to 11, so the note name is kept. For example 120 + 12 = 132 becomes
// 116 + (132 - 8) % 12 = 120, and 5 - 12 = -7 becomes 5.
TEST_F(PortMapTest, NotesAreTransposedWithOctaveFolding) {
  struct Case {
    int key, keyPlus, sent;
  } cases[] = {
      {60, 0, 60},    {60, 7, 67},   {120, 12, 120},
      {127, 1, 116},  {5, -12, 5},   {0, -1, 11},
      {64, -64, 0},   {64, 63, 127}, {100, 100, 116 + (200 - 8) % 12},
      {10, -300, 10},
  };
  for (const Case& c : cases) {
    virt::ClearLog();
    CTheOutPorts::RenderEvent(0, Note(2, c.key, 90, 0), -1, 0, 0, c.keyPlus, 0);
    auto log = LoggedBytes();
    // Scheduling is off in this call, so even a duration of 0 sends no note end and one message is
    // expected.
    ASSERT_EQ(log.size(), 1u) << c.key << " + " << c.keyPlus;
    EXPECT_EQ(log[0], (Bytes{0x92, BYTE(c.sent), 90})) << c.key << " + " << c.keyPlus;
    EXPECT_EQ(CTheOutPorts::TransposeKey(c.key, c.keyPlus), c.sent);
  }
}

// A sounding note stays within 1 to 127: 100 + 40 is cut to 127, and 10 - 20 is raised to 1. It
// must not reach 0, because a note-on with velocity 0 means note-off in MIDI. For the same reason
// an event with velocity 0 ignores the offset.
TEST_F(PortMapTest, VelocityOffsetsClampAndZeroStaysZero) {
  struct Case {
    int vel, velPlus, sent;
  } cases[] = {{100, 40, 127}, {10, -20, 1}, {64, 0, 64}, {64, -10, 54}, {0, 50, 0}, {1, -1, 1}};
  for (const Case& c : cases) {
    virt::ClearLog();
    CTheOutPorts::RenderEvent(0, Note(0, 60, c.vel, 10), -1, 0, 0, 0, c.velPlus);
    auto log = LoggedBytes();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], (Bytes{0x90, 60, BYTE(c.sent)})) << c.vel << " + " << c.velPlus;
  }
}

TEST_F(PortMapTest, NoteEndsAreScheduledOrSentAtOnce) {
  // Duration 0: the note ends at once.
  CTheOutPorts::RenderEvent(0, Note(1, 60, 100, 0), -1, 500, 1, 0, 0);
  // The end is sent as a note-on with velocity 0, on the same channel and key.
  EXPECT_EQ(LoggedBytes(), (std::vector<Bytes>{{0x91, 60, 100}, {0x91, 60, 0}}));
  EXPECT_EQ(CNoteOffQueue::m_nSize, 0);

  // A duration schedules the end on the port's device and the channel used, at the
  // transposed key.
  virt::ClearLog();
  // Port 3 wraps to device 1, and the given channel 5 replaces the event's 1. Key 126 + 4 = 130
  // folds to 118, and the end falls at 500 + 48 = 548. The end must use these final values, or it
  // would miss the note that is sounding.
  CTheOutPorts::RenderEvent(3, Note(1, 126, 100, 48), 5, 500, 1, 4, 0);
  EXPECT_EQ(LoggedBytes(), (std::vector<Bytes>{{0x95, 118, 100}}));
  ASSERT_EQ(CNoteOffQueue::m_nSize, 1);
  // The queue's first entry sits at index 1, not 0.
  const CNoteOffQueue::NODE& n = CNoteOffQueue::m_aNodes[1];
  EXPECT_EQ(n.m_pDev, CTheOutPorts::GetMidiOutDev(1));
  EXPECT_EQ(n.m_lTime, 548);
  EXPECT_EQ(n.m_bChan, 5);
  EXPECT_EQ(n.m_bKey, 118);

  // Velocity 0, or no scheduling asked for: no end at all.
  virt::ClearLog();
  // Scheduling is on here, but velocity 0 stays 0 despite the offset of 30, and a note that never
  // sounds needs no end.
  CTheOutPorts::RenderEvent(0, Note(0, 60, 0, 48), -1, 0, 1, 0, 30);
  CTheOutPorts::RenderEvent(0, Note(0, 61, 80, 0), -1, 0, 0, 0, 0);
  CTheOutPorts::RenderEvent(0, Note(0, 62, 80, 10), -1, 0, 0, 0, 0);
  EXPECT_EQ(LoggedBytes(), (std::vector<Bytes>{{0x90, 60, 0}, {0x90, 61, 80}, {0x90, 62, 80}}));
  // Still the one entry from the scheduled note above, so these three calls added none.
  EXPECT_EQ(CNoteOffQueue::m_nSize, 1);
}

TEST_F(PortMapTest, ChannelMessagesGoOutAsTheTableSays) {
  const CEvent events[] = {
      Channel(CEvent::KeyAft, 3, 0xC5, 0x9F),   // masked to 7 bits
      Channel(CEvent::Control, 4, 0x87, 0x88),  // unmasked
      Channel(CEvent::ChanAft, 5, 77, 12),      // two bytes
      Channel(CEvent::Wheel, 6, 0x00, 0x40),
  };
  // The offsets of 12 are for notes and must leave these messages alone. Key aftertouch is masked,
  // so 0xC5 becomes 0x45 and 0x9F becomes 0x1F, and channel aftertouch drops its second value.
  for (const CEvent& e : events) CTheOutPorts::RenderEvent(0, e, -1, 0, 1, 12, 12);
  CTheOutPorts::RenderEvent(0, events[1], 15, 0, 0, 0, 0);  // channel given
  EXPECT_EQ(LoggedBytes(), (std::vector<Bytes>{{0xA3, 0x45, 0x1F},
                                               {0xB4, 0x87, 0x88},
                                               {0xD5, 77},
                                               {0xE6, 0x00, 0x40},
                                               {0xBF, 0x87, 0x88}}));

  // Kinds with nothing to play.
  virt::ClearLog();
  CTheOutPorts::RenderEvent(0, CEvent(CEvent::Text, "hello"), -1, 0, 1, 0, 0);
  CTheOutPorts::RenderEvent(0, CEvent(CEvent::Lyric, "la"), -1, 0, 1, 0, 0);
  CTheOutPorts::RenderEvent(0, CEvent(CEvent::None), -1, 0, 1, 0, 0);
  EXPECT_EQ(virt::LogSize(), 0u);
}

// The instrument assigned to a port and channel decides how the bank is selected. The one made
// here sends the bank as controller 32 alone, so a patch change takes two messages, while the
// default sends controllers 0 and 32 and takes three.
TEST_F(PortMapTest, PatchChangesGoThroughThePortsInstrument) {
  CInstrument* inst = CInstrument::Create("Ctrl 32 only");
  ASSERT_NE(inst, nullptr);
  inst->m_nBankSelMethod = CInstrument::BankSelCtrl32;
  ASSERT_TRUE(CTheInstrMap::Set(1, 9, inst));

  CEvent patch(CEvent::Patch);
  patch.SetChan(9);
  patch.SetPatch(16);
  patch.SetBank(5);
  CTheOutPorts::RenderEvent(1, patch, -1, 0, 0, 0, 0);
  CTheOutPorts::RenderEvent(0, patch, -1, 0, 0, 0, 0);  // the default instrument: controls 0 and 32
  CTheOutPorts::RenderEvent(1, patch, 3, 0, 0, 0, 0);   // (port 1, channel 3) has no entry either
  auto log = Log();
  // 2 messages from the first call and 3 from each of the others. For the default instrument bank
  // 5 splits into 0 for controller 0 and 5 for controller 32.
  ASSERT_EQ(log.size(), 8u);
  EXPECT_EQ(log[0].device, 1u);
  EXPECT_EQ(log[0].bytes, (Bytes{0xB9, 32, 5}));
  EXPECT_EQ(log[1].bytes, (Bytes{0xC9, 16}));
  EXPECT_EQ(log[2].device, 0u);
  EXPECT_EQ(log[2].bytes, (Bytes{0xB9, 0, 0}));
  EXPECT_EQ(log[3].bytes, (Bytes{0xB9, 32, 5}));
  EXPECT_EQ(log[4].bytes, (Bytes{0xC9, 16}));
  EXPECT_EQ(log[5].bytes, (Bytes{0xB3, 0, 0}));
  EXPECT_EQ(log[7].bytes, (Bytes{0xC3, 16}));
  // Clears the entry before the instrument is destroyed, so that the map is not left pointing at
  // it.
  CTheInstrMap::Set(1, 9, nullptr);
  CInstrument::Destroy(inst);
}

TEST_F(PortMapTest, AudioPortsTakeControllersAndPostMciCommands) {
  CAudChannels::CHANNEL outs[2] = {{"L", CAudChannels::BUS_MONO}, {"R", CAudChannels::BUS_MONO}};
  ASSERT_TRUE(CAudChannels::Configure(nullptr, 0, outs, 2));
  CTheOutPorts::m_nAudioPorts = 2;
  std::vector<std::string> commands;
  // A lambda without captures converts to a plain function pointer, so the vector has to travel
  // through the context argument.
  SetMciSink(
      [](void* ctx, const char* c) { static_cast<std::vector<std::string>*>(ctx)->push_back(c); },
      &commands);

  CTheOutPorts::RenderEvent(-1, Channel(CEvent::Control, 0, 7, 42), -1, 0, 1, 0, 0);
  CTheOutPorts::RenderEvent(-1, Note(0, 60, 100, 0), -1, 0, 1, 0, 0);
  CTheOutPorts::RenderEvent(-2, CEvent(CEvent::MCICmd, "play cd"), -1, 0, 1, 0, 0);
  // Port -3 does not exist with two audio ports, so its command must not reach the sink.
  CTheOutPorts::RenderEvent(-3, CEvent(CEvent::MCICmd, "nowhere"), -1, 0, 1, 0, 0);
  EXPECT_EQ(CAudChannels::GetOutputVolume(1), 42);
  EXPECT_EQ(commands, (std::vector<std::string>{"play cd"}));
  EXPECT_EQ(virt::LogSize(), 0u);
  // The note sent to the audio port left nothing behind, neither a message nor a scheduled end.
  EXPECT_EQ(CNoteOffQueue::m_nSize, 0);
  // The sink holds a pointer to the local vector, so it has to be removed before the test returns.
  SetMciSink(nullptr, nullptr);
}

}  // namespace
}  // namespace ports_test
