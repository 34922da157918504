// MIDI machine control: every command byte for byte, the port choice, the pacing of messages, the
// rule that only a song following time code with its switch on sends any, and the commands a
// time code run sends (locate before the start, deferred play, stop, punching in and out while
// recording).
#include <gtest/gtest.h>

#include "play/mmc.h"
#include "play_fixture.h"
#include "sync_master.h"

namespace {

using Bytes = std::vector<int>;
using synctest::Master;
using synctest::MasterAdvise;

struct Sysx {
  unsigned device;
  DWORD timeMs;
  Bytes bytes;
  QWORD atUs;  // 0: untimed
};

class MmcTest : public playtest::PlayTest {
 protected:
  int OutputCount() const override { return 3; }

  void SetUp() override {
    MMCMessage::ForgetSettingsForTest();
    CMMC::ForgetStateForTest();
    CTimerManager::ForgetSettingsForTest();
    PlayTest::SetUp();
    m_seq->SetClockSource(CSeq::ClockSmpte);
    m_seq->m_bMachineControl = 1;
    m_seq->m_nMmcDeviceId = 5;
    // 25 frames a second from tick 0: a tick is 5 ms, a frame 8 ticks.
    m_seq->GetTempoMap()->SetSmpteFormat(CTempoMap::SMPTE_25);
    m_seq->GetTempoMap()->SetFrameOffset(0);
    ASSERT_EQ(CTransport::SetPlaySeq(m_seq), 1);
    sysmidi::virt::ClearLog();
  }
  void TearDown() override {
    PlayTest::TearDown();
    MMCMessage::ForgetSettingsForTest();
    CMMC::ForgetStateForTest();
  }

  // The system-exclusive messages the devices saw, in order.
  static std::vector<Sysx> Sent(int device = -1) {
    std::vector<Sysx> out;
    for (const auto& s : sysmidi::virt::Log())
      if (s.isLong && (device < 0 || int(s.device) == device))
        out.push_back({s.device, s.timeMs, Bytes(s.bytes.begin(), s.bytes.end()), s.atUs});
    return out;
  }
  // A command message to device 5 with these bytes.
  static Bytes Cmd(Bytes body, int id = 5) {
    Bytes b = {0xF0, 0x7F, id, 0x06};
    b.insert(b.end(), body.begin(), body.end());
    b.push_back(0xF7);
    return b;
  }
  static std::vector<Bytes> BytesOf(const std::vector<Sysx>& v) {
    std::vector<Bytes> out;
    for (const Sysx& s : v) out.push_back(s.bytes);
    return out;
  }
  // Ticks of a time at 25 frames a second.
  static long TickOf(int h, int m, int s, int f) { return (((h * 60L + m) * 60 + s) * 25 + f) * 8; }

  // The punch events deleted, and defined for in and out.
  static Bytes NoPunch() { return {0x51, 0x02, 0x01, 0x01, 0x51, 0x02, 0x01, 0x02}; }
};

TEST_F(MmcTest, EveryCommandIsSentByteForByte) {
  struct Case {
    const char* what;
    std::function<void(CSeq*)> run;
    std::vector<Bytes> want;
  } cases[] = {
      // 00:00:01:10 less a pre-roll of 2 s: hours, minutes and seconds stop at zero.
      {"locate near the start",
       [](CSeq* s) { CMMC::Seek(s, TickOf(0, 0, 1, 10)); },
       {Cmd({0x44, 0x06, 0x01, 0x20, 0x00, 0x00, 0x0A, 0x00})}},
      {"locate",
       [](CSeq* s) { CMMC::Seek(s, TickOf(1, 2, 3, 4)); },
       {Cmd({0x44, 0x06, 0x01, 0x21, 0x02, 0x01, 0x04, 0x00})}},
      {"deferred play, no punch", [](CSeq* s) { CMMC::Start(s); }, {Cmd(NoPunch()), Cmd({0x03})}},
      {"deferred play with the record time filter 480 to 960",
       [](CSeq* s) {
         CTransport::EnableRecordTimeFilter(480, 960);
         CMMC::Start(s);
         CTransport::DisableRecordTimeFilter();
       },
       {Cmd({0x40, 0x0C, 0x09, 0x20, 0x00, 0x02, 0x0A, 0x00, 0x0A, 0x20, 0x00, 0x04, 0x14, 0x00,  //
             0x51, 0x06, 0x00, 0x01, 0x00, 0x01, 0x09, 0x06, 0x51, 0x06, 0x00, 0x02, 0x00, 0x01,
             0x0A, 0x07}),
        Cmd({0x03})}},
      {"stop", [](CSeq* s) { CMMC::Stop(s); }, {Cmd({0x01}), Cmd(NoPunch())}},
      {"pause", [](CSeq* s) { CMMC::Pause(s); }, {Cmd({0x09})}},
      {"punch-in is an event of the master", [](CSeq* s) { CMMC::PunchInOut(s, 1, 0); }, {}},
      {"forced punch-in, then stop punches out",
       [](CSeq* s) {
         CMMC::PunchInOut(s, 1, 1);
         CMMC::Stop(s);
       },
       {Cmd({0x06}), Cmd({0x07}), Cmd({0x01}), Cmd(NoPunch())}},
      {"master",
       [](CSeq* s) { CMMC::SetMaster(s); },
       {Cmd({0x49, 0x01, 0x05}), Cmd({0x40, 0x04, 0x5F, 0x02, 0x00, 0x01, 0x4B, 0x01, 0x02})}},
      {"all devices as master",
       [](CSeq* s) {
         s->m_nMmcDeviceId = 127;
         CMMC::SetMaster(s);
         s->m_nMmcDeviceId = 5;
       },
       {Cmd({0x49, 0x01, 0x7F}, 0x7F)}},
      {"a device ID out of range calls all",
       [](CSeq* s) {
         s->m_nMmcDeviceId = 200;
         CMMC::Pause(s);
         s->m_nMmcDeviceId = 5;
       },
       {Cmd({0x09}, 0x7F)}},
      {"reset once, then the master",
       [](CSeq* s) {
         CSeqOutputProps::OutputPropsChanged(s);
         CSeqOutputProps::OutputPropsChanged(s);
       },
       {Cmd({0x0D}), Cmd({0x49, 0x01, 0x05}),
        Cmd({0x40, 0x04, 0x5F, 0x02, 0x00, 0x01, 0x4B, 0x01, 0x02}), Cmd({0x49, 0x01, 0x05}),
        Cmd({0x40, 0x04, 0x5F, 0x02, 0x00, 0x01, 0x4B, 0x01, 0x02})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sysmidi::virt::ClearLog();
    c.run(m_seq);
    // Every MIDI port gets each message.
    for (int device = 0; device < 3; ++device) EXPECT_EQ(BytesOf(Sent(device)), c.want) << device;
  }
  EXPECT_EQ(CMMC::IsPunchedIn(), 0);
}

TEST_F(MmcTest, OnlyASongFollowingTimeCodeWithItsSwitchOnSendsMachineControl) {
  struct Case {
    CSeq::CLOCK clock;
    int on;
  } cases[] = {{CSeq::ClockInternal, 1}, {CSeq::ClockMidi, 1}, {CSeq::ClockSmpte, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "clock " << c.clock << " switch " << c.on);
    m_seq->SetClockSource(c.clock);
    m_seq->m_bMachineControl = c.on;
    ASSERT_EQ(CTransport::SetPlaySeq(m_seq), 1);
    CMMC::Seek(m_seq, 100);
    CMMC::Start(m_seq);
    CMMC::PunchInOut(m_seq, 1, 1);
    CMMC::Stop(m_seq);
    CSeqOutputProps::OutputPropsChanged(m_seq);
    Master silent;
    MasterAdvise cancel(silent, 20);  // a start the application gives up on
    CTransport::Start(&cancel);
    CTransport::Stop(0);
    EXPECT_TRUE(Sent().empty());
  }
  CMMC::Pause(nullptr);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(MmcTest, MessagesGoOutAtLeastTheDelayApart) {
  CMMC::PunchInOut(m_seq, 1, 1);
  const DWORD t0 = Now();
  CMMC::Stop(m_seq);  // punch-out, stop, no punch events: three messages back to back
  CMMC::Pause(m_seq);
  std::vector<Sysx> sent = Sent(0);
  ASSERT_EQ(sent.size(), 5u);
  for (size_t i = 1; i < sent.size(); ++i) {
    EXPECT_GE(sent[i].timeMs - sent[i - 1].timeMs, 100u) << i;
    EXPECT_LE(sent[i].timeMs - sent[i - 1].timeMs, 101u) << i;
  }
  EXPECT_EQ(sent[1].timeMs, t0 + 100);
  // The three ports get each message at the same moment.
  for (const Sysx& s : Sent()) EXPECT_EQ((s.timeMs - sent[0].timeMs) % 100, 0u);
}

// The port choice.
class MmcPortTest
    : public MmcTest,
      public testing::WithParamInterface<std::pair<const char*, std::vector<unsigned>>> {
 protected:
  std::string ExtraOptions() const override { return GetParam().first; }
};

TEST_P(MmcPortTest, SendsToTheChosenPort) {
  CMMC::Pause(m_seq);
  std::vector<unsigned> devices;
  for (const Sysx& s : Sent()) devices.push_back(s.device);
  EXPECT_EQ(devices, GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(
    Ports, MmcPortTest,
    testing::Values(
        std::make_pair("", std::vector<unsigned>{0, 1, 2}),
        std::make_pair("MMCPort=1\n", std::vector<unsigned>{1}),
        std::make_pair("MMCPort=-7\n", std::vector<unsigned>{0, 1, 2}),  // below -1: every port
        std::make_pair("MMCPort=5\n", std::vector<unsigned>{2})));  // numbers wrap over the ports

class MmcSettingsTest : public MmcTest {
 protected:
  std::string ExtraOptions() const override {
    return "MMCDelayMsecs=0\nChaseDelay=40\nMMCUseEvent=0\n";
  }
};

TEST_F(MmcSettingsTest, PreRollFollowsTheChaseDelayAndNoDelayMeansBackToBack) {
  CMMC::Seek(m_seq, TickOf(0, 1, 0, 3));  // 4 s earlier: 00:00:56:03
  CMMC::Start(m_seq);                     // no punch events to program
  CMMC::Stop(m_seq);
  std::vector<Sysx> sent = Sent(0);
  EXPECT_EQ(BytesOf(sent),
            (std::vector<Bytes>{Cmd({0x44, 0x06, 0x01, 0x20, 0x00, 0x38, 0x03, 0x00}), Cmd({0x03}),
                                Cmd({0x01})}));
  for (const Sysx& s : sent) EXPECT_EQ(s.timeMs, sent[0].timeMs);
  // Punching is the engine's job now.
  CMMC::PunchInOut(m_seq, 1, 0);
  EXPECT_EQ(CMMC::IsPunchedIn(), 1);
}

// A time code run: the transport's start locates the master and lets it play; recording punches
// in and out as the song passes the record time filter; stop stops the master.
class MmcRunTest : public MmcTest, public testing::WithParamInterface<int> {
 protected:
  std::string ExtraOptions() const override {
    return "MMCUseEvent=" + std::to_string(GetParam()) + "\n";
  }
};

TEST_P(MmcRunTest, ATimeCodeRunLocatesPlaysPunchesAndStops) {
  const bool useEvent = GetParam() != 0;
  {
    CCritSection mask;
    m_seq->SetNow(TickOf(0, 0, 12, 0));
  }
  CTransport::EnableRecordTimeFilter(TickOf(0, 0, 15, 0), TickOf(0, 0, 16, 0));
  ASSERT_EQ(CTransport::StartRecord(), 1);
  // The master answers the locate: time code from 00:00:10:00 (the pre-roll) once the deferred
  // play has come, here 400 ms after the start.
  Master master;
  const double from = double(VirtualClockNowUs()) + 400000;
  master.TimeCode(*m_seq->GetTempoMap(), 250, from, 10000, 4 * 25 * 9);
  MasterAdvise advise(master);
  long startTick = -1;
  ASSERT_EQ(CTransport::Start(&advise, &startTick), 1);
  // Locate (12 s less 2 s), then the punch events or none, then deferred play.
  std::vector<Bytes> want = {Cmd({0x44, 0x06, 0x01, 0x20, 0x00, 0x0A, 0x00, 0x00})};
  if (useEvent)
    want.push_back(
        Cmd({0x40, 0x0C, 0x09, 0x20, 0x00, 0x0F, 0x00, 0x00, 0x0A, 0x20, 0x00, 0x10, 0x00, 0x00,  //
             0x51, 0x06, 0x00, 0x01, 0x00, 0x01, 0x09, 0x06, 0x51, 0x06, 0x00, 0x02, 0x00, 0x01,
             0x0A, 0x07}));
  want.push_back(Cmd({0x03}));
  EXPECT_EQ(BytesOf(Sent(0)), want);
  EXPECT_EQ(startTick, 2460);  // the cue's start: 00:00:10:04 + 2 s, on a sixteenth note
  EXPECT_LT(Sent(0).back().timeMs, from / 1000);  // all before the master played
  // Each at the time it was sent on the ticks' time line.
  for (const Sysx& m : Sent(0)) EXPECT_EQ(m.atUs, QWORD(m.timeMs) * 1000 + CTimer::LookAheadUs());
  sysmidi::virt::ClearLog();

  // Play on to 00:00:17:00, one Idle a millisecond.
  const double until = from + 7e6;
  while (double(VirtualClockNowUs()) < until) {
    master.RunTo(double(VirtualClockNowUs()) + 1000);
    ASSERT_EQ(CTransport::Idle(), CTransport::IDLE_NOTHING);
  }
  std::vector<Sysx> run = Sent(0);
  if (useEvent) {
    EXPECT_TRUE(run.empty());  // the master punches by itself
  } else {
    // Record strobe when the song reached 00:00:15:00 (the master's 5 s), record exit at 16 s.
    ASSERT_EQ(run.size(), 2u);
    EXPECT_EQ(run[0].bytes, Cmd({0x06}));
    EXPECT_EQ(run[1].bytes, Cmd({0x07}));
    EXPECT_NEAR(double(run[0].timeMs), from / 1000 + 5000, 30);
    EXPECT_NEAR(double(run[1].timeMs), from / 1000 + 6000, 30);
    // Timed at their punch ticks' times from the run's start, and sent before them.
    long runTick = -1;
    const QWORD runUs = CTransport::RunStartTimeUs(&runTick);
    ASSERT_EQ(runTick, startTick);
    const long punch[2] = {TickOf(0, 0, 15, 0), TickOf(0, 0, 16, 0)};
    for (int i = 0; i < 2; ++i) {
      EXPECT_NEAR(double(run[i].atUs), double(runUs + QWORD(UsAt(punch[i]) - UsAt(runTick))), 1.0)
          << i;
      EXPECT_LE(QWORD(run[i].timeMs) * 1000, run[i].atUs) << i;
    }
  }
  sysmidi::virt::ClearLog();
  const DWORD stopMs = Now();
  ASSERT_EQ(CTransport::Stop(0), 1);
  ASSERT_FALSE(Sent(0).empty());
  EXPECT_EQ(Sent(0)[0].atUs, QWORD(stopMs) * 1000 + CTimer::LookAheadUs());
  if (useEvent)
    EXPECT_EQ(BytesOf(Sent(0)), (std::vector<Bytes>{Cmd({0x01}), Cmd(NoPunch())}));
  else
    EXPECT_EQ(BytesOf(Sent(0)), (std::vector<Bytes>{Cmd({0x01})}));
  CTransport::DisableRecordTimeFilter();
}

INSTANTIATE_TEST_SUITE_P(UseEvent, MmcRunTest, testing::Values(1, 0));

}  // namespace
