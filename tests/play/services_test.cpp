// The note-off heap, the metronome and the MIDI echo.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "model/metronome.h"
#include "platform/system/speaker.h"
#include "play_fixture.h"
#include "ports/midi_out_dev.h"
#include "ports/out_ports.h"

namespace {

using playtest::Msg;

// Fixture for driving the note-off queue, metronome and echo by direct calls. The tests then read
// the virtual driver's log, so what they see comes from their own calls, not from a running song.
class ServicesTest : public playtest::PlayTest {
 protected:
  void SetUp() override {
    PlayTest::SetUp();
    // Services are driven by hand here: no ticks from the song's manager.
    CTimer::Stop();
    m_dev = CTheOutPorts::GetMidiOutDev(0);
    ASSERT_NE(m_dev, nullptr);
  }
  // Order matters: queued note-offs refer to m_dev, so they are flushed while the engine is still
  // open, before the base class closes it. The speaker sink is cleared because it may point to a
  // vector local to the test body, which is already gone here.
  void TearDown() override {
    CNoteOffQueue::SendAndRemoveAll();
    SetSpeakerSink(nullptr, nullptr);
    PlayTest::TearDown();
  }
  CMidiOutDev* m_dev = nullptr;
};

TEST_F(ServicesTest, NoteOffsLeaveInTimeOrderThroughTheGivenTime) {
  CNoteOffQueue::Insert(m_dev, 50, 1, 60);
  CNoteOffQueue::Insert(m_dev, 20, 2, 61);
  CNoteOffQueue::Insert(m_dev, 30, 3, 62);
  CNoteOffQueue::Insert(nullptr, 10, 0, 1);  // no device: dropped
  long next = 0;
  // The limit is inclusive and the result tells whether entries remain. Through time 25 only the
  // entry at 20 goes out, as 0x80 with its channel 2, and next receives 30, the earliest time
  // still queued.
  EXPECT_EQ(CNoteOffQueue::SendAndRemoveThroughTime(25, &next), 1);
  EXPECT_EQ(next, 30);
  std::vector<Msg> log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].status, 0x82);
  EXPECT_EQ(log[0].d1, 61);
  EXPECT_EQ(log[0].d2, 0);
  // Sends the entries at 30 and 50, which makes three in the log. The entry without a device never
  // shows up.
  EXPECT_EQ(CNoteOffQueue::SendAndRemoveThroughTime(50, &next), 0);
  EXPECT_EQ(Log().size(), 3u);
  EXPECT_TRUE(CNoteOffQueue::IsEmpty());
}

TEST_F(ServicesTest, HeapKeepsOrderOverManyEntriesAndDropsThe256th) {
  // The fixed seed makes every run insert the same times. Values below 1000 drawn 300 times also
  // give duplicates.
  std::mt19937 rng(7);
  std::vector<long> times;
  for (int i = 0; i < 300; ++i) {
    long t = long(rng() % 1000);
    CNoteOffQueue::Insert(m_dev, t, 0, int(i % 128));
    // The queue holds 255 entries and refuses further ones, so only the first 255 times are
    // expected to come out.
    if (i < 255) times.push_back(t);
  }
  EXPECT_EQ(CNoteOffQueue::GetCount(), 255);
  // Drain in steps; every step sends exactly the entries up to its time, in order.
  std::sort(times.begin(), times.end());
  long sent = 0;
  for (long t = 0; t <= 1000; t += 37) {
    long next = -1;
    int more = CNoteOffQueue::SendAndRemoveThroughTime(t, &next);
    // upper_bound counts the times at or below t, duplicates included. That is the total sent so
    // far, and also the index of the first time still waiting.
    long expected = std::upper_bound(times.begin(), times.end(), t) - times.begin();
    ASSERT_EQ(long(Log().size()), expected);
    if (more) {
      EXPECT_EQ(next, times[size_t(expected)]);
    }
    sent = expected;
  }
  // The last step above is t = 999, the highest time possible, so the queue is already empty and
  // this call must add nothing to the log.
  CNoteOffQueue::SendAndRemoveAll();
  EXPECT_EQ(long(Log().size()), 255);
  EXPECT_LE(sent, 255);
}

// The metronome's MIDI clicks and speaker tones, one MIDI clock at a time.
TEST_F(ServicesTest, MetronomeClicksOnTheBeatsOfAMeasure) {
  CMetronome m;
  m.m_bUseMidiNote = 1;
  m.m_nPort = 1;
  m.m_nChan = 9;
  std::vector<int> tones;
  // The sink is a plain function pointer, so the lambda captures nothing and gets the vector
  // through the void pointer.
  SetSpeakerSink([](void* v, int hz) { static_cast<std::vector<int>*>(v)->push_back(hz); }, &tones);
  m.m_bUseSpeaker = 1;
  m.OnNextF8();
  EXPECT_TRUE(Log().empty());  // off: nothing
  m.TurnOn();
  for (int clock = 1; clock <= 100; ++clock) m.OnNextF8();
  // Notes on clocks 1, 25, 49 and 73, each ending at clock 6 of its beat; the count wraps after
  // clock 96, so clock 97 is the accented first clock of the next measure.
  std::vector<Msg> log = Log();
  // Four full beats give a click and its end each, eight messages. The click at clock 97 is the
  // ninth, as its end would come at clock 102, after the last clock sent.
  ASSERT_EQ(log.size(), 9u);
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].device, kOutB);
    EXPECT_EQ(log[i].status, 0x99);
    // Even entries start a click and odd ones end it with velocity 0 under the same status, so i /
    // 2 is the beat: 0 and 4 each open a measure.
    const bool on = i % 2 == 0;
    const bool accent = i / 2 == 0 || i / 2 == 4;
    EXPECT_EQ(log[i].d1, accent ? 36 : 38) << i;
    EXPECT_EQ(log[i].d2, on ? (accent ? 127 : 100) : 0) << i;
  }
  EXPECT_EQ(m.m_nClockCount, 4);  // wrapped after clock 96
  // Tones: accent on the first beat, one clock long.
  ASSERT_GE(tones.size(), 8u);
  EXPECT_EQ(tones[0], 3000);
  EXPECT_EQ(tones[1], 0);
  EXPECT_EQ(tones[2], 1500);
  EXPECT_EQ(tones[3], 0);

  // Turning off ends what sounds.
  sysmidi::virt::ClearLog();
  // A count of 0 makes the next clock the first of a measure, so a single clock starts a click
  // that TurnOff must then end.
  m.m_nClockCount = 0;
  m.OnNextF8();
  m.TurnOff();
  log = Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].d2, 0);
  EXPECT_EQ(tones.back(), 0);
}

TEST_F(ServicesTest, MetronomeWithoutAccentUsesTheNormalClick) {
  CMetronome m;
  m.m_bAccent = 0;
  m.m_bUseMidiNote = 1;
  std::vector<int> tones;
  SetSpeakerSink([](void* v, int hz) { static_cast<std::vector<int>*>(v)->push_back(hz); }, &tones);
  m.m_bUseSpeaker = 1;
  m.TurnOn();
  for (int i = 0; i < 96; ++i) m.OnNextF8();
  for (const Msg& msg : NoteOns()) EXPECT_EQ(msg.d1, 38);
  // 96 clocks are one measure of four beats, hence four clicks.
  EXPECT_EQ(NoteOns().size(), 4u);
  for (int hz : tones) EXPECT_TRUE(hz == 0 || hz == 1500);

  // One clock per beat: every clock starts a beat.
  m.m_nClocksPerBeat = 1;
  m.m_bUseSpeaker = 0;
  m.m_nClockCount = 0;
  sysmidi::virt::ClearLog();
  for (int i = 0; i < 3; ++i) m.OnNextF8();
  EXPECT_EQ(NoteOns().size(), 3u);
}

// One echo setup, an input message and the expected output. A chan of -1 keeps the message's own
// channel. The input is packed with the status in the low byte: 0x00403091 is status 0x91, key
// 0x30, velocity 0x40. When sent is false, the last three fields are not looked at.
struct EchoCase {
  const char* what;
  int port, chan, keyPlus, velPlus;
  DWORD in;
  bool sent;
  int status, d1, d2;
};

class EchoTest : public ServicesTest, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(EchoTest, EchoesWithTheLocalOnPortLeftOut) {
  const EchoCase& c = GetParam();
  CMidiEcho echo;
  CMidiEcho::m_nLocalOnPort = 1;
  echo.m_nPort = static_cast<SHORT>(c.port);
  echo.m_nChan = static_cast<SHORT>(c.chan);
  echo.SetKeyPlus(c.keyPlus);
  echo.SetVelPlus(c.velPlus);
  echo.OnData(c.in);
  // The port is static and outlives the test, so it is reset before the checks, which can return
  // early.
  CMidiEcho::m_nLocalOnPort = -1;
  std::vector<Msg> log = Log();
  if (!c.sent) {
    EXPECT_TRUE(log.empty()) << c.what;
    return;
  }
  ASSERT_EQ(log.size(), 1u) << c.what;
  EXPECT_EQ(log[0].device, unsigned(c.port)) << c.what;
  EXPECT_EQ(log[0].status, c.status) << c.what;
  EXPECT_EQ(log[0].d1, c.d1) << c.what;
  EXPECT_EQ(log[0].d2, c.d2) << c.what;
}

// Keys out of range fold back by an octave: 125 + 5 = 130 becomes 118, and 5 - 12 = -7 becomes 5.
// Velocities are clamped to 1..127, except that 0 stays 0, since such a note-on is a note-off. On
// the local-on port a message is dropped if its channel would stay the same, and sent if it moves,
// as from 5 to 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, EchoTest,
    ::testing::Values(
        EchoCase{"plain thru, own channel", 0, -1, 0, 0, 0x00403091, true, 0x91, 0x30, 0x40},
        EchoCase{"to channel 3", 0, 3, 0, 0, 0x00403091, true, 0x93, 0x30, 0x40},
        EchoCase{"key 125 + 5 folds to 118", 0, -1, 5, 0, 0x00647D90, true, 0x90, 118, 100},
        EchoCase{"key 5 - 12 folds to 5", 0, -1, -12, 0, 0x00640590, true, 0x90, 5, 100},
        EchoCase{"note-off transposed too", 0, -1, 2, 0, 0x00003C80, true, 0x80, 62, 0},
        EchoCase{"velocity clamped to 127", 0, -1, 0, 40, 0x00643C90, true, 0x90, 60, 127},
        EchoCase{"velocity clamped to 1", 0, -1, 0, -20, 0x000A3C90, true, 0x90, 60, 1},
        EchoCase{"velocity 0 stays 0", 0, -1, 0, 40, 0x00003C90, true, 0x90, 60, 0},
        EchoCase{"controller not transposed", 0, -1, 5, 5, 0x00400AB0, true, 0xB0, 10, 64},
        EchoCase{"local-on port, own channel: nothing", 1, -1, 0, 0, 0x00403091, false, 0, 0, 0},
        EchoCase{"local-on port, same channel: nothing", 1, 3, 0, 0, 0x00403093, false, 0, 0, 0},
        EchoCase{"local-on port, other channel: moved", 1, 3, 0, 0, 0x00403095, true, 0x93, 0x30,
                 0x40}));

TEST_F(ServicesTest, EchoModeOffSendsNothingAndLocalOnPortIsStored) {
  CMidiEcho echo;
  echo.SetMode(CMidiEcho::Off);
  echo.OnData(0x00403090);
  EXPECT_TRUE(Log().empty());
  CMidiEcho::SetLocalOnPort(4);
  EXPECT_EQ(CMidiEcho::m_nLocalOnPort, 4);
  // The default of -1 differs from 4, so the check passes only if the setter also wrote the value
  // to the configuration.
  EXPECT_EQ(ReadConfigInt("LocalOnPort", -1), 4);
  // Resets the static port, which later tests would otherwise inherit.
  CMidiEcho::SetLocalOnPort(-1);
}

}  // namespace
