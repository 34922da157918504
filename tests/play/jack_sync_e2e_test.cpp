// End to end on the real timer: a second client of the test on a private JACK dummy server is a
// MIDI clock master (start, clocks at 120 beats a minute, stop); the transport follows it through
// the JACK MIDI driver, and what it plays reaches the capture client on the master's clocks (the
// song's own tempo is 100 beats a minute), until the master's stop stops it. Every note is
// measured in frames against the frame at which the master sent its clock, so that neither the
// master thread's nor the engine's lateness on a busy machine counts, as long as the engine's
// timed sends absorb it.
//
// The server and the clients are the JACK helpers of tests/support.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "engine/seq_open.h"
#include "model/event.h"
#include "model/seq.h"
#include "model/stream.h"
#include "model/track.h"
#include "platform/system/clock.h"
#include "platform/system/midi.h"
#include "play/timer.h"
#include "play/transport.h"
#include "support/jack_test.h"
#include "support/temp_dir.h"

namespace {

// Gives up a start that waits longer than a few seconds (a master that never came).
class Patience : public ISeqStartPlayAdvise {
 public:
  int OnCountIn(int) override { return Late(); }
  int OnWaitForMidiSync() override { return Late(); }
  int OnWaitForSmpteSync(int) override { return Late(); }
  int OnSmpteTime(int, int, int, int) override { return Late(); }
  int OnWaiting() override { return Late(); }

 private:
  int Late() {
    if (!m_startMs) m_startMs = SysTimeMs();
    return SysTimeMs() - m_startMs > 5000;
  }
  DWORD m_startMs = 0;
};

class JackClockMaster : public e2e::JackTest {
 protected:
  static constexpr int kRate = 48000;

  void SetUp() override {
    StartServer(kRate, 128);
    if (!m_server) return;
    std::string why;
    m_capture = std::make_unique<e2e::TestClient>(m_api);
    ASSERT_TRUE(m_capture->Open(m_server->Name(), &why)) << why;
    m_master = std::make_unique<e2e::TestClient>(m_api);  // the server gives it a name of its own
    ASSERT_TRUE(m_master->Open(m_server->Name(), &why)) << why;
    ASSERT_NE(m_master->SourceName(), m_capture->SourceName());
    SetClockDriver(ClockDriver::REAL);
    ASSERT_TRUE(e2e::UseJackDriver());
    setenv("VIRIVU_CONFIG_DIR", m_dir.Path().c_str(), 1);
    std::ofstream(m_dir.File("VIRIVU.INI"))
        << "[Options]\nSendLocalOff=0\n[MIDI Output Devices]\n0=" << m_capture->CaptureName()
        << "\nMaxOutPort=0\n[MIDI Input Devices]\n0=" << m_master->SourceName()
        << "\nMaxInPort=0\n";
    ASSERT_EQ(SeqOpen(nullptr), SEQOPEN_OK);
    m_opened = true;
    // New connections enter the server's graph some cycles after they were asked for.
    e2e::SleepMs(300);
    m_capture->Take();
  }

  void TearDown() override {
    if (m_thread.joinable()) m_thread.join();
    if (m_opened) {
      CTransport::Stop(1);
      CTransport::SetPlaySeq(nullptr);
      CSeq::Destroy(m_seq);
      SeqClose();
    }
    sysmidi::Shutdown();
    m_master.reset();
    m_capture.reset();
    JackTest::TearDown();
  }

  // The master: start after delayMs, `clocks` clocks at 120 beats a minute, then stop; each
  // message on its own absolute deadline.
  void PlayMaster(int delayMs, int clocks) {
    m_thread = std::thread([this, delayMs, clocks] {
      e2e::DeadlinePacer pacer;
      pacer.Wait(delayMs * 1000000L);
      m_master->Send({0xFA});
      const long clockNs = 500000000L / 24;
      for (int i = 0; i < clocks; ++i) {
        pacer.Wait(i == 0 ? 10000000L : clockNs);
        m_master->Send({0xF8});
      }
      pacer.Wait(clockNs / 2);
      m_master->Send({0xFC});
      m_masterDone = true;
    });
  }

  std::unique_ptr<e2e::TestClient> m_capture;
  std::unique_ptr<e2e::TestClient> m_master;
  std::thread m_thread;
  std::atomic<bool> m_masterDone{false};
  bool m_opened = false;
  TempDir m_dir;
  CSeq* m_seq = nullptr;
};

TEST_F(JackClockMaster, TheTransportFollowsAMidiClockMasterFromStartToStop) {
  m_seq = CSeq::Create();
  ASSERT_NE(m_seq, nullptr);
  m_seq->SetClockSource(CSeq::ClockMidi);
  CTrack* track = CTrack::Create(m_seq, 1);
  CStream* s = CStream::Create(track, 256, CStream::AutoShrink, CStream::TrackStream);
  // A note every sixteenth (30 ticks): 125 ms apart at the master's 120 beats a minute.
  for (int i = 0; i < 40; ++i) {
    CEvent e(CEvent::Note);
    e.SetKey(40 + i);
    e.SetVel(100);
    e.SetDuration(10);
    e.SetTime(i * 30);
    ASSERT_TRUE(s->InsertAt(s->GetCount(), e));
  }
  ASSERT_EQ(CTransport::SetPlaySeq(m_seq), 1);
  // The master's path into the engine is up once a note from it comes back as the song's echo
  // (on channel 1; the master plays on channel 6).
  auto echoed = [this] {
    for (const e2e::Captured& c : m_capture->Take())
      if (c.bytes.size() == 3 && c.bytes[0] == 0x90 && c.bytes[1] == 1) return true;
    return false;
  };
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    m_master->Send({0x95, 1, 1});
    m_master->Send({0x85, 1, 0});
    up = e2e::WaitFor(echoed, 50);
  }
  ASSERT_TRUE(up) << "the master's notes never reached the engine";
  e2e::SleepMs(50);
  m_capture->Take();
  m_master->TakeSent();
  const unsigned long lateBefore = sysmidi::LateSends();
  const std::size_t missedBefore = m_capture->Missed().Count();

  // 96 clocks (two seconds): the last one is tick 5 x 95 = 475, so the notes of ticks 0 to 450.
  PlayMaster(200, 96);
  Patience patience;
  long startTick = -1;
  ASSERT_EQ(CTransport::Start(&patience, &startTick), 1);
  EXPECT_EQ(startTick, 0);
  CTransport::IDLERESULT r = CTransport::IDLE_NOTHING;
  for (int i = 0; i < 5000 && r == CTransport::IDLE_NOTHING; ++i) {
    ClockSleepMs(1);
    r = CTransport::Idle();
  }
  EXPECT_EQ(r, CTransport::IDLE_STOPPED);  // the master's stop
  EXPECT_TRUE(m_masterDone);
  e2e::SleepMs(100);

  const unsigned long late = sysmidi::LateSends() - lateBefore;
  std::vector<e2e::Captured> ons;
  for (e2e::Captured& c : m_capture->Take())
    if (c.bytes.size() == 3 && (c.bytes[0] & 0xF0) == 0x90 && c.bytes[2] > 0) ons.push_back(c);
  std::vector<jack_nframes_t> clocks;
  for (const e2e::Captured& c : m_master->TakeSent())
    if (c.bytes.size() == 1 && c.bytes[0] == 0xF8) clocks.push_back(c.frame);
  ASSERT_EQ(clocks.size(), 96u);
  // Note i (tick 30 i) plays on clock 6 i, the stated latency after the frame the clock came in
  // at. A busy machine makes notes late, never early: the input thread hands a clock on late
  // (the note goes at once and is counted late) or the server's mapping of time to frames moves
  // between the clock's arrival and the note's send (some frames, tens of milliseconds on a
  // crowded machine; the figures are bench/send_error_bench's). What a fault does is none of
  // that: on a wrong clock count notes come early or every one of them a clock or more late; at
  // the song's own tempo they drift by 25 ms a note. So: none ahead of its clock, the best of
  // them on it (a quarter of a clock tells a clock apart), and none past the next note's clock.
  // A note lost in a cycle the capture client missed is left out.
  const double latency =
      (double(CTimer::LookAheadUs()) + double(sysmidi::OutputLatencyUs())) * kRate / 1e6;
  const double clock = kRate * 0.5 / 24;
  const double bound = clock / 4;
  std::vector<jack_nframes_t> due, got;
  for (size_t i = 0; i < 16; ++i) due.push_back(clocks[6 * i] + jack_nframes_t(latency));
  for (const e2e::Captured& c : ons) got.push_back(c.frame);
  // The first may come a clock later (see below).
  const e2e::Lineup lineup =
      e2e::LineUp(m_capture->Missed(), due, jack_nframes_t(bound), jack_nframes_t(6 * clock), got);
  ASSERT_TRUE(lineup.ok) << ons.size() << " of 16 notes: one missing where no cycle was missed";
  if (lineup.leftOut > 4)
    GTEST_SKIP() << lineup.leftOut << " of 16 notes lost in cycles the capture client missed";
  auto distance = [&](size_t note, size_t clockIndex) {
    const e2e::Captured& on = ons[size_t(lineup.of[note])];
    return double(static_cast<std::int32_t>(on.frame - clocks[clockIndex])) - latency;
  };
  unsigned long misplaced = 0;
  double worst = 0, best = 1e9;
  for (size_t i = 0; i < lineup.of.size(); ++i) {
    if (lineup.of[i] < 0) continue;
    EXPECT_EQ(ons[size_t(lineup.of[i])].bytes[1], 40 + int(i)) << i;
    if (i == 0) continue;
    const double d = distance(i, 6 * i);
    EXPECT_GT(d, -bound) << "note " << i << " ahead of its clock";
    EXPECT_LT(d, 6 * clock) << "note " << i << " past the next note's clock";
    if (std::fabs(d) > bound) ++misplaced;
    worst = std::max(worst, std::fabs(d));
    best = std::min(best, std::fabs(d));
  }
  const size_t measured = 16 - lineup.leftOut;
  EXPECT_LT(best, bound) << misplaced << " of " << measured << " notes off their clock, " << late
                         << " messages counted late, worst " << worst << " frames";
  // The first may come a clock later, when the master's first clock came before the transport
  // was ready (it is then caught up on the next).
  if (lineup.of[0] >= 0) {
    EXPECT_GT(distance(0, 0), -bound);
    if (!late) {
      EXPECT_LT(distance(0, 1), bound);
    }
  }
  RecordProperty("misplaced", std::to_string(misplaced));
  RecordProperty("late", std::to_string(late));
  RecordProperty("missed", std::to_string(m_capture->Missed().Count() - missedBefore));
  RecordProperty("left_out", std::to_string(lineup.leftOut));
  RecordProperty("worst_frames", std::to_string(worst));
}

}  // namespace
