// Following MIDI time code on the virtual clock: the test plays a time code master (quarter frames
// into the input at chosen times: steady, drifting by a percent, jumping, dropping out) and
// checks where and when playback starts, that the song follows the master's rate through the
// timer's rate tweak, that a drop-out longer than the flywheel stops playback and a shorter one
// does not, that a relocation before the start cues again, and that time code at another rate
// is never chased. The timer's path allocates nothing while it follows.
#include <gtest/gtest.h>

#include <cmath>

#include "play_fixture.h"
#include "support/alloc_counter.h"
#include "sync_master.h"

namespace {

using playtest::Msg;
using synctest::Master;
using synctest::MasterAdvise;

// At 100 beats a minute and 120 ticks a quarter note a tick lasts 5 ms.
constexpr double kTickUs = 5000;

class SmpteSyncTest : public playtest::PlayTest {
 protected:
  void SetUp() override {
    CTimerManager::ForgetSettingsForTest();
    CTimer::ForgetSettingsForTest();
    PlayTest::SetUp();
    m_seq->SetClockSource(CSeq::ClockSmpte);
    ASSERT_EQ(CTransport::SetPlaySeq(m_seq), 1);
    // A note every 10 ticks for a minute.
    CStream* s = AddStream(AddTrack(1));
    for (long t = 0; t < 12000; t += 10) Note(s, t, 0, 20 + int(t / 10) % 80, 100, 5);
    m_t0 = double(VirtualClockNowUs());
  }
  void TearDown() override {
    PlayTest::TearDown();
    CTimerManager::ForgetSettingsForTest();
    CTimer::ForgetSettingsForTest();
  }

  CTempoMap& Map() { return *m_seq->GetTempoMap(); }
  void SetFormat(int format, LONG offset) {
    Map().SetSmpteFormat(format);
    Map().SetFrameOffset(offset);
  }
  double Fps() { return Map().GetFps100() / 100.0; }
  double QfUs() { return 1e6 / (4 * Fps()); }

  // The master plays time code from real frame `frame` at fromUs, rate times its nominal speed.
  struct Run {
    LONG frame;
    double fromUs;
    double qfUs;
  };
  Run Play(LONG frame, double fromUs, int quarterFrames, double rate = 1.0) {
    Run r{frame, fromUs, QfUs() / rate};
    m_master.TimeCode(Map(), frame, fromUs, r.qfUs, quarterFrames);
    return r;
  }
  // Where the master is, in song ticks, at virtual time us.
  double MasterTick(const Run& r, double us) {
    const double frame = r.frame + (us - r.fromUs) / (4 * r.qfUs);
    return (frame - Map().GetFrameOffset()) / Fps() * 1e6 / kTickUs;
  }
  // When the master reaches song tick t.
  double MasterUsOf(const Run& r, double t) {
    const double frame = Map().GetFrameOffset() + t * kTickUs / 1e6 * Fps();
    return r.fromUs + (frame - r.frame) * 4 * r.qfUs;
  }

  // How far the timer's position (its clock count, in ticks: the song's tempo stays at 5 ms a
  // tick) is ahead of the master's, in ticks. The song's own position moves on a MIDI clock
  // (5 ticks) at a time; the timer's is finer.
  double TimerTickError(const Run& r) {
    const double perTick = kTickUs * 120;
    const DWORD want = DWORD(std::llround(MasterTick(r, double(VirtualClockNowUs())) * perTick));
    return static_cast<LONG>(CTimer::GetClockCount() - want) / perTick;
  }

  // The timer keeps within a quarter frame behind the master (the flywheel counts a quarter frame
  // as it begins, and a correction moves by whole quarter frames) plus the input's delivery and
  // the timer's period: a tick either way of that.
  ::testing::AssertionResult InStep(double error) {
    const double qfTicks = QfUs() / kTickUs;
    if (error >= -qfTicks - 1 && error <= 1) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "the timer is " << error << " ticks off the master (a quarter frame is " << qfTicks
           << " ticks)";
  }

  // The application: Idle every millisecond while the master plays, to untilUs.
  CTransport::IDLERESULT RunTo(double untilUs, std::vector<double>* errors = nullptr,
                               const Run* run = nullptr) {
    while (double(VirtualClockNowUs()) < untilUs) {
      long n0 = alloc_counter::ThreadAllocations();
      sysmem::StopFailing();
      m_master.RunTo(double(VirtualClockNowUs()) + 1000);
      m_allocs += alloc_counter::ThreadAllocations() - n0 + sysmem::AttemptsSinceArmed();
      if (errors && run && VirtualClockNowUs() % 250000 < 1000)
        errors->push_back(TimerTickError(*run));
      CTransport::IDLERESULT r = CTransport::Idle();
      if (r != CTransport::IDLE_NOTHING) return r;
    }
    return CTransport::IDLE_NOTHING;
  }
  CSmpteTimerManager& Manager() {
    return *static_cast<CSmpteTimerManager*>(
        CTimerManager::GetTimerManager(CTimerManager::TmSmpte));
  }
  // The nominal counts per timer period: 2 ms x 120 ticks a quarter note.
  static double NominalInc() { return 2000.0 * 120; }

  Master m_master;
  double m_t0 = 0;
  long m_allocs = 0;
};

// Where and when, at every frame rate, and for time code from before midnight.
TEST_F(SmpteSyncTest, StartsTheChaseDelayAfterTheFirstCompleteTimeCodeOnASixteenthNote) {
  struct Case {
    int format;
    LONG offset;
    LONG firstFrame;  // the master's first frame, counted like the song's frames
  } cases[] = {
      {CTempoMap::SMPTE_25, 75, 250},  // 00:00:10:00
      {CTempoMap::SMPTE_24, 72, 241},  // an odd frame
      {CTempoMap::SMPTE_30, 90, 600},
      {CTempoMap::SMPTE_30DROP, 90, 1790},  // across the minute's dropped frame numbers
      {CTempoMap::SMPTE_25, 75, -25},       // 23:59:59:00: before the song, which starts at 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "format " << c.format << " from frame " << c.firstFrame);
    SetFormat(c.format, c.offset);
    sysmidi::virt::ClearLog();
    const double from = double(VirtualClockNowUs()) + 20000;
    const Run run = Play(c.firstFrame, from, 4 * 60 * 30);
    MasterAdvise advise(m_master);
    long startTick = -1;
    ASSERT_EQ(CTransport::Start(&advise, &startTick), 1);
    EXPECT_EQ(advise.m_smpteFormat, c.format);
    EXPECT_GT(advise.m_smpteTimes, 0);  // the position was shown while waiting
    // The first complete time code is the third piece 0: frame first + 4. The start lies the
    // chase delay (2 s) after it, on the next sixteenth note.
    const int fps = Map().GetFpsForNumbering();
    const LONG cueFrame = std::max<LONG>(c.firstFrame + 4 + 2 * fps, c.offset);
    const long exact = Map().Frame2Tick(cueFrame, CTempoMap::ROUND_UP);
    EXPECT_EQ(startTick % 30, 0) << startTick;
    EXPECT_GE(startTick, exact);
    EXPECT_LT(startTick, exact + 30);
    if (c.format == CTempoMap::SMPTE_25 && c.firstFrame == 250) {
      EXPECT_EQ(startTick, 1860);
    }
    if (c.firstFrame < 0) {
      EXPECT_EQ(startTick, 0);
    }

    RunTo(MasterUsOf(run, startTick) + 300000);
    std::vector<Msg> ons = NoteOns();
    ASSERT_FALSE(ons.empty());
    EXPECT_EQ(ons[0].d1, 20 + int(startTick / 10) % 80);
    // On time to within a quarter frame and a timer period or two.
    const double lateMs = ons[0].timeMs - MasterUsOf(run, startTick) / 1000;
    EXPECT_GE(lateMs, -3);
    EXPECT_LE(lateMs, QfUs() / 1000 + 4);
    EXPECT_TRUE(InStep(TimerTickError(run)));
    EXPECT_EQ(CTransport::Stop(0), 1);
    m_master = Master();
  }
  EXPECT_EQ(m_allocs, 0);
}

// Cueing, the timer may doze (its ticks do nothing until time code locks it), and what the
// transport waits for wakes the application at once: the cue, the start, a drop-out's stop.
TEST_F(SmpteSyncTest, WhileCueingTheTimerMayDozeAndTheCueStartAndDropOutWakeTheApplication) {
  SetFormat(CTempoMap::SMPTE_25, 75);
  CSmpteTimerManager& manager = Manager();
  const auto idle = [&manager] {
    CCritSection mask;
    return manager.IdleTicks();
  };
  manager.Start(0);
  EXPECT_EQ(idle(), CTimerManager::kAllTicks);
  const Run run = Play(250, double(VirtualClockNowUs()) + 10000, 4 * 25 * 4);
  WaitAppWake(0);  // forgets earlier wakes
  // The first complete time code comes with the third piece 0 (quarter frame 16).
  m_master.RunTo(run.fromUs + 15 * run.qfUs);
  EXPECT_FALSE(WaitAppWake(0));
  m_master.RunTo(run.fromUs + 17 * run.qfUs);
  EXPECT_TRUE(WaitAppWake(0)) << "the cue";
  EXPECT_EQ(idle(), 0u);
  long startTick = -1;
  {
    CCritSection mask;
    ASSERT_EQ(manager.GotStartTime(&startTick), 1);
  }
  manager.SetReadyToPlay();
  const double startUs = MasterUsOf(run, startTick);
  m_master.RunTo(startUs - 20000);
  ASSERT_FALSE(manager.GotStart());
  WaitAppWake(0);
  m_master.RunTo(startUs + 20000);
  ASSERT_TRUE(manager.GotStart());
  EXPECT_TRUE(WaitAppWake(0)) << "the start";
  // The time code ends: the flywheel runs out and the manager stops.
  m_master.RunTo(run.fromUs + 4 * 25 * 4 * run.qfUs);
  ASSERT_FALSE(manager.GotStop());
  WaitAppWake(0);
  m_master.RunTo(double(VirtualClockNowUs()) + 2e6);
  ASSERT_TRUE(manager.GotStop());
  EXPECT_TRUE(WaitAppWake(0)) << "the drop-out";
  manager.Stop();
}

// The master's rate: the timer is steered to it and the song keeps to the master's position.
TEST_F(SmpteSyncTest, FollowsAMasterThatRunsFastOrSlowThroughTheRateTweak) {
  for (double rate : {1.0, 1.01, 0.99}) {
    SCOPED_TRACE(rate);
    SetFormat(CTempoMap::SMPTE_25, 75);
    const double from = double(VirtualClockNowUs()) + 10000;
    const Run run = Play(250, from, 4 * 25 * 12, rate);
    MasterAdvise advise(m_master);
    long startTick = -1;
    ASSERT_EQ(CTransport::Start(&advise, &startTick), 1);
    const long corrections0 = Manager().m_nCorrections;
    std::vector<double> errors;
    ASSERT_EQ(RunTo(double(VirtualClockNowUs()) + 6e6, &errors, &run), CTransport::IDLE_NOTHING);
    ASSERT_GT(errors.size(), 20u);
    for (size_t i = errors.size() / 3; i < errors.size(); ++i) EXPECT_TRUE(InStep(errors[i])) << i;
    EXPECT_NEAR(SongNow(), MasterTick(run, double(VirtualClockNowUs())), 6);
    // The tweak found the master's rate.
    EXPECT_NEAR(CTimer::m_dwTimerInc / NominalInc(), rate, 0.006);
    EXPECT_GT(Manager().m_nCorrections, corrections0);
    EXPECT_EQ(CTransport::Stop(0), 1);
    m_master = Master();
  }
  EXPECT_EQ(m_allocs, 0);
}

// Drop-outs: the flywheel carries playback over a short one; a longer one stops it.
class SmpteFlywheelTest : public SmpteSyncTest,
                          public testing::WithParamInterface<std::tuple<int, int, bool>> {
 protected:
  std::string ExtraOptions() const override {
    return "FlywheelAmount=" + std::to_string(std::get<0>(GetParam())) + "\n";
  }
};

TEST_P(SmpteFlywheelTest, DropOutLongerThanTheFlywheelStopsPlayback) {
  const int gapMs = std::get<1>(GetParam());
  const bool stops = std::get<2>(GetParam());
  SetFormat(CTempoMap::SMPTE_25, 75);
  const double from = m_t0 + 10000;
  // 6 s of time code, then gapMs without, then on where the time would be.
  const int before = 4 * 25 * 6;
  const int gapQfs = gapMs / 10;
  const Run run = Play(250, from, before);
  m_master.TimeCode(Map(), 250 + 2 * (before / 8) + gapQfs / 4, from + (before + gapQfs) * run.qfUs,
                    run.qfUs, 4 * 25 * 3);
  MasterAdvise advise(m_master);
  ASSERT_EQ(CTransport::Start(&advise), 1);
  const double lastUs = from + (before - 1) * run.qfUs;
  CTransport::IDLERESULT r = RunTo(lastUs + gapMs * 1000.0 + 2e6);
  if (stops) {
    EXPECT_EQ(r, CTransport::IDLE_STOPPED);
    // The limit counts from the last complete time code (up to 8 quarter frames before the last).
    const double limitMs = std::get<0>(GetParam()) * 100.0;
    const double stoppedMs = (double(VirtualClockNowUs()) - lastUs) / 1000;
    EXPECT_GE(stoppedMs, limitMs - 80 - 2);
    EXPECT_LE(stoppedMs, limitMs + 20);
    EXPECT_FALSE(CTransport::m_bPlay);
  } else {
    EXPECT_EQ(r, CTransport::IDLE_NOTHING);
    EXPECT_TRUE(CTransport::m_bPlay);
    EXPECT_TRUE(InStep(TimerTickError(run)));
  }
  EXPECT_EQ(m_allocs, 0);
}

INSTANTIATE_TEST_SUITE_P(Gaps, SmpteFlywheelTest,
                         testing::Values(std::make_tuple(5, 320, false),
                                         std::make_tuple(5, 640, true),
                                         std::make_tuple(10, 640, false),
                                         std::make_tuple(10, 1200, true)));

TEST_F(SmpteSyncTest, AJumpWhilePlayingStopsAfterTwoTimeCodesOneBadTimeCodeDoesNot) {
  SetFormat(CTempoMap::SMPTE_25, 75);
  const double from = m_t0 + 10000;
  // 5 s steady; then one time code (8 quarter frames) 10 s off; then steady again for 3 s.
  const int steady = 8 * 63;
  const Run run = Play(250, from, steady);
  double at = from + steady * run.qfUs;
  LONG frame = 250 + 2 * (steady / 8);
  m_master.TimeCode(Map(), frame + 250, at, run.qfUs, 8);
  m_master.TimeCode(Map(), frame + 2, at + 8 * run.qfUs, run.qfUs, 4 * 25 * 3);
  MasterAdvise advise(m_master);
  ASSERT_EQ(CTransport::Start(&advise), 1);
  const double endOfGlitch = at + 8 * run.qfUs;
  ASSERT_EQ(RunTo(endOfGlitch + 2e6), CTransport::IDLE_NOTHING);
  EXPECT_TRUE(InStep(TimerTickError(run)));

  // Now the master jumps 10 s on and stays there: the second time code that disagrees stops.
  at = endOfGlitch + 3e6;
  frame = frame + 2 + 2 * (4 * 25 * 3 / 8);
  m_master.TimeCode(Map(), frame + 250, at, run.qfUs, 4 * 25 * 2);
  const CTransport::IDLERESULT r = RunTo(at + 1e6);
  EXPECT_EQ(r, CTransport::IDLE_STOPPED);
  EXPECT_LE(double(VirtualClockNowUs()) - at, 4 * 8 * run.qfUs);
  EXPECT_EQ(m_allocs, 0);
}

TEST_F(SmpteSyncTest, ARelocationBeforeTheStartCuesAgainAtTheNewPosition) {
  SetFormat(CTempoMap::SMPTE_25, 75);
  const double from = m_t0 + 10000;
  // 1 s at 00:00:10:00 (the cue's start point would come 2 s after its cue), then 00:01:00:00.
  const int first = 4 * 25;
  const Run early = Play(250, from, first);
  const Run late = Play(1500, from + first * early.qfUs, 4 * 25 * 8);
  MasterAdvise advise(m_master);
  long startTick = -1;
  ASSERT_EQ(CTransport::Start(&advise, &startTick), 1);
  // Cued again: two time codes disagree, then a fresh one is assembled (frame 1500 + 4 + 2 x 2
  // after the two that disagreed) and the start is the chase delay after it.
  EXPECT_GE(startTick, Map().Frame2Tick(1500 + 50, CTempoMap::ROUND_UP));
  EXPECT_LE(startTick, Map().Frame2Tick(1500 + 20 + 50, CTempoMap::ROUND_UP) + 30);
  RunTo(MasterUsOf(late, startTick) + 200000);
  std::vector<Msg> ons = NoteOns();
  ASSERT_FALSE(ons.empty());
  const double lateMs = ons[0].timeMs - MasterUsOf(late, startTick) / 1000;
  EXPECT_GE(lateMs, -3);
  EXPECT_LE(lateMs, 14);
  EXPECT_TRUE(InStep(TimerTickError(late)));
}

TEST_F(SmpteSyncTest, TimeCodeAtAnotherRateIsNeverChased) {
  SetFormat(CTempoMap::SMPTE_25, 75);
  // 30 frames a second in the rate bits while the song runs at 25.
  m_master.TimeCode(Map(), 250, m_t0 + 10000, QfUs(), 4 * 25 * 4, 0x60);
  MasterAdvise advise(m_master, 3000);
  EXPECT_EQ(CTransport::Start(&advise), 0);
  EXPECT_EQ(advise.m_smpteTimes, 0);  // never cued, so no position to show
  EXPECT_FALSE(CTransport::m_bPlay);
  EXPECT_TRUE(NoteOns().empty());
  EXPECT_EQ(m_seq->GetLockCount(), 0);
}

TEST_F(SmpteSyncTest, SendsMidiSyncWhenTheSongAsksAndStopsTheFlywheel) {
  SetFormat(CTempoMap::SMPTE_25, 75);
  m_seq->m_bSyncOut = 1;
  m_seq->m_bSongPosOut = 1;
  m_seq->m_nSyncOutPort = 1;
  const Run run = Play(250, m_t0 + 10000, 4 * 25 * 6);
  MasterAdvise advise(m_master);
  long startTick = -1;
  ASSERT_EQ(CTransport::Start(&advise, &startTick), 1);
  RunTo(MasterUsOf(run, startTick) + 500000);
  std::vector<Msg> sync = LogWhere([](const Msg& m) { return m.device == 1 && m.status >= 0xF0; });
  ASSERT_GT(sync.size(), 10u);
  // The song position of the start found by the cue, a start (continue is not asked for), then
  // clocks.
  EXPECT_EQ(sync[0].status, 0xF2);
  EXPECT_EQ(sync[0].d1 | (sync[0].d2 << 7), startTick / 30);
  EXPECT_EQ(sync[1].status, 0xFA);
  for (size_t i = 2; i < sync.size(); ++i) EXPECT_EQ(sync[i].status, 0xF8) << i;
  ASSERT_EQ(CTransport::Stop(0), 1);
  EXPECT_EQ(Log().back().status, 0xFC);
  // Stopped, the manager no longer counts ticks or time code.
  const LONG qf = Manager().GetQuarterFrame();
  const long now = SongNow();
  RunTo(double(VirtualClockNowUs()) + 300000);
  EXPECT_EQ(Manager().GetQuarterFrame(), qf);
  EXPECT_EQ(SongNow(), now);
}

}  // namespace
