// Following a MIDI clock master on the virtual clock: the test plays the master (song position,
// start, continue, clocks, stop into the input at chosen times) and checks where and when
// playback starts, that the song follows the master's clocks, that clocks that came while the
// transport prepared are caught up, and that the master's stop stops the transport. The timer's
// path allocates nothing while it follows.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "platform/system/notify.h"
#include "play_fixture.h"
#include "support/alloc_counter.h"
#include "sync_master.h"

namespace {

using playtest::Msg;
using synctest::Master;
using synctest::MasterAdvise;

class MidiSyncTest : public playtest::PlayTest {
 protected:
  // 120 beats a minute: 24 clocks a quarter note.
  static constexpr double kClockUs = 500000.0 / 24;

  void SetUp() override {
    PlayTest::SetUp();
    m_seq->SetClockSource(CSeq::ClockMidi);
    ASSERT_EQ(CTransport::SetPlaySeq(m_seq), 1);
    // A note every 10 ticks, its key the tick / 10 (ticks 0 to 990).
    CStream* s = AddStream(AddTrack(1));
    for (long t = 0; t < 1000; t += 10) Note(s, t, 0, int(t / 10), 100, 5);
    m_t0 = double(VirtualClockNowUs());
  }

  // Runs the master and the application (Idle every millisecond) to untilMs after m_t0; the
  // first result Idle reported, and the allocations the timer's path made on the way.
  CTransport::IDLERESULT Run(double untilMs) {
    while (double(VirtualClockNowUs()) < m_t0 + untilMs * 1000) {
      long n0 = alloc_counter::ThreadAllocations();
      sysmem::StopFailing();
      m_master.RunTo(double(VirtualClockNowUs()) + 1000);
      m_allocs += alloc_counter::ThreadAllocations() - n0 + sysmem::AttemptsSinceArmed();
      CTransport::IDLERESULT r = CTransport::Idle();
      if (r != CTransport::IDLE_NOTHING) return r;
    }
    return CTransport::IDLE_NOTHING;
  }
  // Microseconds after m_t0 of clock i (from 0) of a run that began at fromMs.
  static double ClockAt(double fromMs, int i) { return fromMs * 1000 + i * kClockUs; }
  // Ms after m_t0 of a log entry.
  double MsOf(const Msg& m) const { return m.timeMs - m_t0 / 1000; }

  Master m_master;
  double m_t0 = 0;
  long m_allocs = 0;
};

// Waiting for the master, the timer may doze (its ticks do nothing), and each message the
// transport waits for wakes the application at once; the master's clocks keep the timer awake.
TEST_F(MidiSyncTest, WhileWaitingTheTimerMayDozeAndTheMastersMessagesWakeTheApplication) {
  CTimerManager* manager = CTransport::m_pTimerManager;
  const auto idle = [manager] {
    CCritSection mask;
    return manager->IdleTicks();
  };
  for (const auto& [msg, wakes] : std::vector<std::pair<DWORD, bool>>{
           {Pack(0xF2, 4, 0), true}, {0xF8, false}, {0xFA, true}, {0xFC, true}, {0xFB, true}}) {
    manager->Start(0);
    EXPECT_EQ(idle(), CTimerManager::kAllTicks) << std::hex << msg;
    WaitAppWake(0);  // forgets earlier wakes
    InjectNow(msg);
    Advance(2);
    EXPECT_EQ(WaitAppWake(0), wakes) << std::hex << msg;
    manager->Stop();
  }
  manager->Start(0);
  manager->SetReadyToPlay();
  InjectNow(0xFA);
  InjectNow(0xF8);
  Advance(2);
  EXPECT_EQ(idle(), 0u);
  manager->Stop();
}

TEST_F(MidiSyncTest, SongPositionAndContinueStartThereAndTheSongFollowsTheClocks) {
  {
    CCritSection mask;
    m_seq->SetNow(200);
  }
  // Position 16 (16 sixteenth notes: tick 480), continue, then clocks at 120 beats a minute (the
  // song's own tempo is 100).
  m_master.Spp(m_t0 + 50000, 16);
  m_master.At(m_t0 + 100000, 0xFB);
  m_master.Clocks(m_t0 + 120000, kClockUs, 60);
  m_master.At(m_t0 + 120000 + 60 * kClockUs, 0xFC);
  MasterAdvise advise(m_master);
  long startTick = -1;
  ASSERT_EQ(CTransport::Start(&advise, &startTick), 1);
  EXPECT_EQ(advise.m_waitForMidi, 1);
  EXPECT_EQ(startTick, 480);
  EXPECT_EQ(SongNow(), 480);
  EXPECT_TRUE(NoteOns().empty());  // nothing before the first clock

  EXPECT_EQ(Run(2000), CTransport::IDLE_STOPPED);  // the master's stop
  EXPECT_FALSE(CTransport::m_bPlay);
  EXPECT_EQ(m_allocs, 0);
  // Clock i plays tick 480 + 5 i: the notes of ticks 480, 490, ... at clocks 0, 2, 4, ...; the
  // last clock (59) is tick 775.
  std::vector<Msg> ons = NoteOns();
  ASSERT_EQ(ons.size(), 30u);
  for (size_t k = 0; k < ons.size(); ++k) {
    EXPECT_EQ(ons[k].d1, 48 + int(k)) << k;
    const double due = ClockAt(120, int(2 * k)) / 1000;
    EXPECT_GE(MsOf(ons[k]), due - 1) << k;
    EXPECT_LE(MsOf(ons[k]), due + 3) << k;
    // Handled as the clock comes in, not at the timer's next pass.
    EXPECT_EQ(ons[k].timeMs, DWORD(std::llround(m_t0 + ClockAt(120, int(2 * k))) / 1000)) << k;
  }
  EXPECT_EQ(SongNow(), 775);
  EXPECT_TRUE(NothingSounds());
}

TEST_F(MidiSyncTest, StartWithoutSongPositionStartsAtZeroAndStrayClocksAreIgnored) {
  {
    CCritSection mask;
    m_seq->SetNow(300);
  }
  // The master's clock runs all the time; it starts after 200 ms.
  m_master.Clocks(m_t0, kClockUs, 48);
  const int startAfter = 10;  // the start comes between clocks 9 and 10
  m_master.At(m_t0 + (startAfter - 0.5) * kClockUs, 0xFA);
  MasterAdvise advise(m_master);
  long startTick = -1;
  ASSERT_EQ(CTransport::Start(&advise, &startTick), 1);
  EXPECT_EQ(startTick, 0);
  EXPECT_EQ(Run(1000), CTransport::IDLE_NOTHING);
  std::vector<Msg> ons = NoteOns();
  ASSERT_FALSE(ons.empty());
  EXPECT_EQ(ons[0].d1, 0);
  // Tick 0 at the first clock after the start; the clocks before it moved nothing.
  EXPECT_GE(MsOf(ons[0]), ClockAt(0, startAfter) / 1000 - 1);
  EXPECT_LE(MsOf(ons[0]), ClockAt(0, startAfter) / 1000 + 3);
  // 48 clocks, 38 after the start: tick 5 x 37.
  EXPECT_EQ(SongNow(), 185);
  EXPECT_EQ(m_allocs, 0);
}

TEST_F(MidiSyncTest, ClocksThatCameWhileTheTransportPreparedAreCaughtUp) {
  // The master starts at 10 ms and clocks on; the application looks only 115 ms later, when
  // five clocks have come.
  m_master.At(m_t0 + 10000, 0xFA);
  m_master.Clocks(m_t0 + 12000, kClockUs, 30);
  MasterAdvise advise(m_master);
  advise.m_onFirstWait = [this] { m_master.RunTo(m_t0 + 115000); };
  long startTick = -1;
  ASSERT_EQ(CTransport::Start(&advise, &startTick), 1);
  EXPECT_EQ(startTick, 0);
  EXPECT_TRUE(NoteOns().empty());
  // The sixth clock runs 5 x 5 + 1 ticks: the position is at its right place at once.
  m_master.RunTo(m_t0 + 12000 + 5 * kClockUs + 3000);
  EXPECT_EQ(SongNow(), 25);
  std::vector<Msg> ons = NoteOns();
  ASSERT_EQ(ons.size(), 3u);  // ticks 0, 10 and 20 together
  for (int k = 0; k < 3; ++k) EXPECT_EQ(ons[k].d1, k);
  EXPECT_EQ(ons[0].timeMs, ons[2].timeMs);
  // And on from there, one clock at a time.
  m_master.RunTo(m_t0 + 12000 + 6 * kClockUs + 3000);
  EXPECT_EQ(SongNow(), 30);
  ASSERT_EQ(NoteOns().size(), 4u);
}

TEST_F(MidiSyncTest, TheMastersStopWhileWaitingCancelsTheStart) {
  m_master.At(m_t0 + 30000, 0xFC);
  MasterAdvise advise(m_master);
  EXPECT_EQ(CTransport::Start(&advise), 0);
  EXPECT_FALSE(CTransport::m_bPlay);
  EXPECT_EQ(m_seq->GetLockCount(), 0);
  // A cancel from the application does the same.
  m_master.Clocks(m_t0 + 100000, kClockUs, 20);
  MasterAdvise impatient(m_master, 200);
  EXPECT_EQ(CTransport::Start(&impatient), 0);
  EXPECT_TRUE(NoteOns().empty());
  EXPECT_EQ(SongNow(), 0);
}

TEST_F(MidiSyncTest, ARelocationBeforeTheContinueStartsAtTheLastPosition) {
  m_master.Spp(m_t0 + 20000, 8);
  m_master.Spp(m_t0 + 60000, 32);  // the user moved the master again before pressing play
  m_master.At(m_t0 + 100000, 0xFB);
  m_master.Clocks(m_t0 + 110000, kClockUs, 4);
  MasterAdvise advise(m_master);
  long startTick = -1;
  ASSERT_EQ(CTransport::Start(&advise, &startTick), 1);
  EXPECT_EQ(startTick, 960);
  Run(300);
  std::vector<Msg> ons = NoteOns();
  ASSERT_FALSE(ons.empty());
  EXPECT_EQ(ons[0].d1, 96);
}

}  // namespace
