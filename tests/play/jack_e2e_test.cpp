// End to end on the real timer: a short song played through the JACK MIDI driver to a capture
// client on a private dummy server arrives complete, in order and on time (to a few ms); input
// from the client is recorded and echoed while the song plays, and neither the driver's input
// thread nor the timer's takes a lock in the engine's callbacks meanwhile.
//
// The server and the capture client are the JACK helpers of tests/support.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "engine/seq_open.h"
#include "lock_counter.h"
#include "model/event.h"
#include "model/seq.h"
#include "model/stream.h"
#include "model/track.h"
#include "platform/system/clock.h"
#include "platform/system/midi.h"
#include "play/transport.h"
#include "ports/out_ports.h"
#include "record/rec_streams.h"
#include "support/jack_test.h"
#include "support/placement.h"
#include "support/temp_dir.h"
#include "timemaps/tempo_map.h"

namespace {

class JackPlayback : public e2e::JackTest {
 protected:
  static constexpr int kRate = 48000;

  void SetUp() override {
    StartServer(kRate, Period());
    if (!m_server) return;
    std::string why;
    m_client = std::make_unique<e2e::TestClient>(m_api);
    ASSERT_TRUE(m_client->Open(m_server->Name(), &why)) << why;
    SetClockDriver(ClockDriver::REAL);
    ASSERT_TRUE(e2e::UseJackDriver());
    setenv("VIRIVU_CONFIG_DIR", m_dir.Path().c_str(), 1);
    std::ofstream(m_dir.File("VIRIVU.INI"))
        << "[Options]\nSendLocalOff=0\n[MIDI Output Devices]\n0=" << m_client->CaptureName()
        << "\nMaxOutPort=0\n"
        << InputDevices();
    ASSERT_EQ(SeqOpen(nullptr), SEQOPEN_OK);
    m_opened = true;
    // The server puts a new connection into its graph some cycles after the driver asked; and
    // a message through the fresh path first (a sanitizer makes the first pass slow enough to
    // miss a cycle), which the capture client then forgets.
    e2e::SleepMs(300);
    CTheOutPorts::Send(0, 0xB0, 7, 100);
    e2e::SleepMs(100);
    m_client->Take();
  }

  // The settings' input section; none here.
  virtual std::string InputDevices() const { return ""; }
  // The server's period in frames.
  virtual int Period() const { return 128; }

  void TearDown() override {
    if (m_opened) {
      CTransport::Stop(1);
      CTransport::SetPlaySeq(nullptr);
      CSeq::Destroy(m_seq);
      SeqClose();
    }
    sysmidi::Shutdown();
    m_client.reset();
    JackTest::TearDown();
  }

  std::unique_ptr<e2e::TestClient> m_client;
  bool m_opened = false;
  TempDir m_dir;
  CSeq* m_seq = nullptr;
};

TEST_F(JackPlayback, ShortSongReachesTheCaptureClientInOrderAndOnTime) {
  m_seq = CSeq::Create();
  ASSERT_NE(m_seq, nullptr);
  CTrack* track = CTrack::Create(m_seq, 1);
  CStream* s = CStream::Create(track, 256, CStream::AutoShrink, CStream::TrackStream);
  // Sixteen notes, a tempo change halfway: 5 ms a tick, then 2.5 ms a tick.
  CTempo fast{240, 20000, 0};
  ASSERT_EQ(m_seq->GetTempoMap()->Add(fast), 1);
  struct Sent {
    long tick;
    int status, key;
  };
  std::vector<Sent> want;
  for (int i = 0; i < 16; ++i) {
    CEvent e(CEvent::Note);
    e.SetKey(60 + i);
    e.SetVel(100);
    e.SetDuration(20);
    e.SetTime(i * 30);
    ASSERT_TRUE(s->InsertAt(s->GetCount(), e));
    want.push_back({i * 30L, 0x90, 60 + i});
    want.push_back({i * 30L + 20, 0x80, 60 + i});
  }
  ASSERT_EQ(CTransport::SetPlaySeq(m_seq), 1);
  ASSERT_EQ(CTransport::Start(), 1);
  CTransport::IDLERESULT r = CTransport::IDLE_NOTHING;
  for (int i = 0; i < 5000 && r == CTransport::IDLE_NOTHING; ++i) {
    ClockSleepMs(1);
    r = CTransport::Idle();
  }
  ASSERT_EQ(r, CTransport::IDLE_STOPPED);
  ASSERT_TRUE(e2e::WaitFor([&] { return m_client->Cycles() > 0; }));
  e2e::SleepMs(100);  // the last messages go out one period after they were sent

  std::vector<e2e::Captured> got;
  for (e2e::Captured& c : m_client->Take())
    if (!c.bytes.empty() && (c.bytes[0] & 0xE0) == 0x80) got.push_back(c);
  auto idealMs = [&](long tick) {
    return (m_seq->GetTempoMap()->Tick2Sample(tick, 1000000) -
            m_seq->GetTempoMap()->Tick2Sample(0, 1000000)) /
           1000.0;
  };
  // The timer's period (2 ms) plus scheduling slack on a loaded machine under a sanitizer; a
  // tempo change missed or a tick rate wrong would be off by hundreds of milliseconds. The
  // send-time error itself is measured by bench/play_bench. A message lost in a cycle the
  // capture client missed is left out.
  constexpr double kBoundMs = 20.0;
  std::vector<long> due;
  std::vector<jack_nframes_t> frames;
  for (const Sent& w : want) due.push_back(std::lround(idealMs(w.tick) * kRate / 1000));
  for (const e2e::Captured& c : got) frames.push_back(c.frame);
  const auto slack = jack_nframes_t(kBoundMs * kRate / 1000);
  const e2e::Lineup lineup = e2e::LineUpRelative(m_client->Missed(), due, slack, slack, frames);
  std::string seen;
  for (const e2e::Captured& c : got)
    seen += " " + std::to_string(c.bytes[0]) + "/" + std::to_string(c.bytes[1]);
  ASSERT_TRUE(lineup.ok) << got.size() << " of " << want.size() << ":" << seen;
  double worst = 0;
  long first = -1;
  for (size_t i = 0; i < want.size(); ++i) {
    if (lineup.of[i] < 0) continue;
    const e2e::Captured& c = got[size_t(lineup.of[i])];
    if (first < 0) first = long(i);
    ASSERT_EQ(c.bytes.size(), 3u);
    EXPECT_EQ(c.bytes[0], want[i].status) << i;
    EXPECT_EQ(c.bytes[1], want[i].key) << i;
    const e2e::Captured& c0 = got[size_t(lineup.of[size_t(first)])];
    const double atMs = double(static_cast<std::int32_t>(c.frame - c0.frame)) * 1000.0 / kRate;
    const double error = atMs - (idealMs(want[i].tick) - idealMs(want[size_t(first)].tick));
    worst = std::max(worst, std::abs(error));
  }
  EXPECT_LT(worst, kBoundMs);
  RecordProperty("worst_error_ms", std::to_string(worst));
  RecordProperty("left_out", std::to_string(lineup.leftOut));
}

// On a server of 64-frame periods every note-on and clock lands at the frame the tempo map puts
// it at, all of them one constant distance after it: the stated latency (the timer's look-ahead
// and one server period). Without timed sends the messages would spread over a whole timer
// period (96 frames, all of them early), so the bounds here are what tells the two apart on a
// busy machine: the offset, most messages within a frame (the conversions to frames round; a
// dummy server whose cycles run late moves its mapping of time to frames now and then, by up to
// some milliseconds), and no message as far off as a fault would put it. The figures themselves
// are measured by bench/send_error_bench. What reaches the capture client in a server cycle it
// misses is lost to it: such messages are left out, and a run that lost too many is skipped.
class JackTiming : public JackPlayback {
 protected:
  int Period() const override { return 64; }
};

TEST_F(JackTiming, NotesAndClocksLandAtTheFramesOfTheTempoMap) {
  if (e2e::kThreadSanitizer) GTEST_SKIP() << "frames are not measured under ThreadSanitizer";
  m_seq = CSeq::Create();
  ASSERT_NE(m_seq, nullptr);
  ASSERT_TRUE(e2e::BuildPlacementSong(m_seq));
  EXPECT_EQ(sysmidi::OutputLatencyUs(), 1333u);  // 64 frames at 48 kHz
  const unsigned long lateBefore = sysmidi::LateSends();
  const std::size_t missedBefore = m_client->Missed().Count();
  std::vector<e2e::ClockPair> samples{e2e::SampleClocks(*m_client)};
  samples.reserve(4096);
  ASSERT_EQ(CTransport::SetPlaySeq(m_seq), 1);
  // The song stands for a few of its clocks first (a busy machine makes such a pause between
  // these two calls now and then): clocks while stopped are not the run's.
  e2e::SleepMs(30);
  ASSERT_EQ(CTransport::Start(), 1);
  CTransport::IDLERESULT r = CTransport::IDLE_NOTHING;
  for (int i = 0; i < 5000 && r == CTransport::IDLE_NOTHING; ++i) {
    ClockSleepMs(1);
    r = CTransport::Idle();
    samples.push_back(e2e::SampleClocks(*m_client));
  }
  ASSERT_EQ(r, CTransport::IDLE_STOPPED);
  long startTick = -1;
  const std::uint64_t startUs = CTransport::RunStartTimeUs(&startTick);
  ASSERT_NE(startUs, 0u);
  EXPECT_EQ(startTick, 0);
  e2e::SleepMs(100);  // the last messages reach the capture client
  samples.push_back(e2e::SampleClocks(*m_client));
  const unsigned long late = sysmidi::LateSends() - lateBefore;
  // A busy machine can delay the server's cycles and so some messages by several periods
  // without the driver knowing (the figures are bench/send_error_bench's); a missed tempo
  // change or a wrong tick rate puts messages hundreds of milliseconds off.
  constexpr double kFault = 2400;  // 50 ms
  const e2e::Placement p =
      e2e::MeasurePlacement(samples, m_seq, m_client->Missed(), m_client->Take(), startUs,
                            startTick, kRate, jack_nframes_t(kFault));
  if (!p.unjudged.empty()) GTEST_SKIP() << p.unjudged;
  ASSERT_TRUE(p.lined) << "a message missing where the capture client missed no cycle, or more "
                          "than the song's";
  // The medians below want most of each kind.
  if (p.notesLeftOut > e2e::kPlacementNotes / 4 || p.clocksLeftOut > 36)
    GTEST_SKIP() << p.notesLeftOut << " notes and " << p.clocksLeftOut
                 << " clocks lost in cycles the capture client missed (a busy machine)";
  ASSERT_GE(p.clocks.size() + p.clocksLeftOut, 144u);  // and a few more while the last note ends
  EXPECT_NEAR(p.latencyFrames, 96 + 64, 0.5);
  constexpr double kFrame = 1.5;  // a frame, give or take the rounding of two conversions
  constexpr double kPeriod = 96;  // the timer's
  unsigned long misplaced = 0;
  double worst = 0;
  for (const std::vector<double>* v : {&p.notes, &p.clocks}) {
    for (double d : *v) {
      if (d > kPeriod) ++misplaced;
      worst = std::max(worst, std::fabs(d));
    }
  }
  // The one offset is the stated latency, and each kind lands on its frames: half of them or
  // more within a frame (a placement to the millisecond or the period would put nearly all of them
  // off; a stall of a busy server moves the messages of its moment, a third of them at worst
  // in loaded runs).
  EXPECT_LE(std::fabs(e2e::Median(p.notes)), 1.0);
  EXPECT_LE(std::fabs(e2e::Median(p.clocks)), 1.0);
  EXPECT_LE(e2e::QuantileOfSize(p.notes, 0.5), kFrame) << "worst " << worst << " frames";
  EXPECT_LE(e2e::QuantileOfSize(p.clocks, 0.5), kFrame) << "worst " << worst << " frames";
  EXPECT_LT(worst, kFault) << misplaced << " more than a timer period late, " << late
                           << " counted late";
  RecordProperty("misplaced", std::to_string(misplaced));
  RecordProperty("late", std::to_string(late));
  RecordProperty("missed", std::to_string(m_client->Missed().Count() - missedBefore));
  RecordProperty("left_out", std::to_string(p.notesLeftOut + p.clocksLeftOut));
  RecordProperty("worst_frames", std::to_string(worst));
  RecordProperty("notes_median_frames", std::to_string(e2e::Median(p.notes)));
  RecordProperty("clocks_median_frames", std::to_string(e2e::Median(p.clocks)));
}

// The client's source port is the engine's input: what it plays is recorded and echoed to the
// capture port while a looping song plays there too.
class JackRecording : public JackPlayback {
 protected:
  std::string InputDevices() const override {
    return "[MIDI Input Devices]\n0=" + m_client->SourceName() + "\nMaxInPort=0\n";
  }
};

TEST_F(JackRecording, InputAndTimerThreadsTakeNoLockWhileRecordingAndEchoing) {
  if (!lock_counter::Active()) GTEST_SKIP() << lock_counter::Why();
  ASSERT_TRUE(lock_counter::LearnMaskMutex());
  m_seq = CSeq::Create();
  ASSERT_NE(m_seq, nullptr);
  CTrack* track = CTrack::Create(m_seq, 1);
  CStream* s = CStream::Create(track, 256, CStream::AutoShrink, CStream::TrackStream);
  for (int i = 0; i < 32; ++i) {
    CEvent e(CEvent::Note);
    e.SetKey(72 + i % 12);
    e.SetVel(90);
    e.SetDuration(10);
    e.SetTime(i * 15);
    ASSERT_TRUE(s->InsertAt(s->GetCount(), e));
  }
  m_seq->GetTempoMap()->Clear(CTempo{0, 30000, 0});  // 300 BPM: the loop comes round in 0.8 s
  m_seq->m_bRange = m_seq->m_bLoop = m_seq->m_bLoop2 = 1;
  m_seq->m_lLoopEnd = 480;
  m_seq->m_echo.m_nPort = 0;
  m_seq->m_echo.m_nChan = -1;
  ASSERT_EQ(CTransport::SetPlaySeq(m_seq), 1);
  ASSERT_EQ(CTransport::StartRecord(), 1);
  lock_counter::ResetMaskHolderCounts();
  lock_counter::WatchMaskHolders();
  ASSERT_EQ(CTransport::Start(), 1);
  int sent = 0;
  for (int step = 0; step < 1500; ++step) {
    const auto key = static_cast<unsigned char>(40 + sent % 20);
    if (step % 40 == 0) {
      ASSERT_TRUE(m_client->Send({0x91, key, 100}));
    } else if (step % 40 == 20) {
      ASSERT_TRUE(m_client->Send({0x81, key, 0}));
      ++sent;
    }
    ClockSleepMs(1);
    ASSERT_EQ(CTransport::Idle(), CTransport::IDLE_NOTHING);
  }
  e2e::SleepMs(50);  // the last note-off comes in
  lock_counter::Counts n = lock_counter::MaskHolderCounts();
  ASSERT_EQ(CTransport::Stop(0), 1);
  lock_counter::StopWatching();
  EXPECT_EQ(n.Total(), 0) << "input and timer threads: " << n.Describe();
  // The input arrived: recorded, and echoed on its own channel next to the song's notes.
  ASSERT_GE(CTransport::GetStreamsLastRecorded().GetCount(), 1);
  long recorded = 0;
  for (long i = 0; i < CTransport::GetStreamsLastRecorded().GetCount(); ++i)
    recorded += CTransport::GetStreamsLastRecorded().GetAt(i)->GetCount();
  EXPECT_GE(recorded, sent / 2);
  e2e::SleepMs(100);
  int echoed = 0, played = 0;
  for (const e2e::Captured& c : m_client->Take()) {
    if (c.bytes.size() == 3 && c.bytes[0] == 0x91 && c.bytes[2] > 0) ++echoed;
    if (c.bytes.size() == 3 && c.bytes[0] == 0x90 && c.bytes[2] > 0) ++played;
  }
  EXPECT_GE(echoed, sent / 2);
  EXPECT_GT(played, 32);  // more than one pass of the loop
}

}  // namespace
