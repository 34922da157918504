// The audio transport: position, preroll cursors, runs and their clocks.
#include "radore_fixture.h"
#include "support/fault_inject.h"
#include "support/sample_time_master.h"

using namespace radtest;

namespace {

// Writes each callback down as text, so that a test can compare the whole sequence at once,
// including calls that should not have come.
struct Advise : CAudTimeAdvise {
  std::vector<std::string> calls;
  void OnStart(LONG s) override { calls.push_back("start " + std::to_string(s)); }
  void OnNewTime(LONG s, DWORD f) override {
    calls.push_back("time " + std::to_string(s) + " " + std::to_string(f));
  }
  void OnStop() override { calls.push_back("stop"); }
};

// Opens the engine and hands the transport two tracks and an advise that belong to the fixture.
// The transport keeps plain pointers to them, so they have to outlive its use of them.
class TransportTest : public RadoreTest {
 protected:
  void SetUp() override {
    RadoreTest::SetUp();
    OpenDefault();
    // Track 1: [0, 100), [50, 150), [200, 300) on output 0. Track 2: empty.
    LONG starts[] = {0, 50, 200};
    std::vector<std::int16_t> v(100, 1);
    for (int i = 0; i < 3; ++i) {
      m_e[i] = CAudEvent::Create();
      m_e[i]->SetSamples(v.data(), 100);
      m_e[i]->m_lStart = starts[i];
      m_a.Add(m_e[i]);
    }
    m_a.SetOutputChannel(0);
    m_tracks.Add(1, &m_a);
    m_tracks.Add(2, &m_b);
    CAudTransport::SetTracks(&m_tracks);
    CAudTransport::SetTimeAdvise(&m_advise);
  }
  void TearDown() override {
    // The base closes the engine first, which makes the transport let go of its tracks; only then
    // are the events destroyed.
    RadoreTest::TearDown();
    for (CAudEvent* e : m_e) CAudEvent::Destroy(e);
  }
  CAudEvent* m_e[3];
  CAudTrack m_a, m_b;
  CIntToAudTrackPtrDict m_tracks;
  Advise m_advise;
};

TEST_F(TransportTest, PrerollSetsPlayCursors) {
  EXPECT_EQ(CAudTransport::m_pTracks, &m_tracks);
  ASSERT_TRUE(CAudTransport::SetPosition(120));
  // Setting the position does not place the cursors; before a preroll they read -1.
  EXPECT_EQ(CAudTransport::GetPlayCursor(&m_a), -1);
  ASSERT_TRUE(CAudTransport::Preroll());
  EXPECT_TRUE(CAudTransport::IsPrerolled());
  EXPECT_EQ(CAudTransport::GetPlayCursor(&m_a), 1);  // [50, 150) still sounds at 120
  EXPECT_EQ(CAudTransport::GetPlayCursor(&m_b), 0);
  CAudTrack other;
  // A track outside the transport's set has no cursor, even after a preroll.
  EXPECT_EQ(CAudTransport::GetPlayCursor(&other), -1);
  // Moving the position discards the preroll. The last event covers [200, 300), so at 300 the
  // cursor equals the event count, 3.
  ASSERT_TRUE(CAudTransport::SetPosition(300));
  EXPECT_FALSE(CAudTransport::IsPrerolled());
  ASSERT_TRUE(CAudTransport::Preroll());
  EXPECT_EQ(CAudTransport::GetPlayCursor(&m_a), 3);  // nothing left
  EXPECT_FALSE(CAudTransport::SetPosition(-1));
  EXPECT_EQ(TakeStatus(), AUD_E_ARGUMENT);

  // A third track: the cursors need more room, and that allocation fails.
  CAudTrack c;
  ASSERT_TRUE(m_tracks.Add(3, &c));
  ASSERT_TRUE(CAudTransport::SetPosition(0));
  sweep::Inject(1, [&] { EXPECT_FALSE(CAudTransport::Preroll()); });
  EXPECT_EQ(TakeStatus(), AUD_E_NOMEM);
  EXPECT_FALSE(CAudTransport::IsPrerolled());
  ASSERT_TRUE(CAudTransport::Preroll());
  EXPECT_EQ(CAudTransport::GetPlayCursor(&c), 0);
  // Track c is a local while m_tracks belongs to the fixture, so c is taken out before it goes out
  // of scope.
  m_tracks.Remove(3);
  CAudTransport::SetTracks(nullptr);
}

TEST_F(TransportTest, RunOnTheDeviceClockTellsTheAdvise) {
  ASSERT_TRUE(CAudTransport::SetPosition(120));
  CAudTransport::AdvanceFrames(10);  // not running: nothing moves
  EXPECT_EQ(CAudTransport::GetPosition(), 120);
  ASSERT_TRUE(CAudTransport::Start());  // prerolls by itself
  EXPECT_TRUE(CAudTransport::IsRunning());
  EXPECT_EQ(CAudTransport::GetPlayCursor(&m_a), 1);
  CAudTransport::AdvanceFrames(10);
  CAudTransport::AdvanceFrames(5);
  EXPECT_EQ(CAudTransport::GetPosition(), 135);
  // A running transport refuses a new position with AUD_E_FAILED, whereas a negative position is
  // an argument error.
  EXPECT_FALSE(CAudTransport::SetPosition(0));
  EXPECT_EQ(TakeStatus(), AUD_E_FAILED);
  ASSERT_TRUE(CAudTransport::Stop());
  EXPECT_FALSE(CAudTransport::IsRunning());
  // Stopping discards the preroll too, so the next start has to place the cursors again.
  EXPECT_FALSE(CAudTransport::IsPrerolled());
  ASSERT_TRUE(CAudTransport::Stop());  // stopping again tells nobody
  // The second number of a time call counts the frames since the start, not since the last call:
  // 10, then 10 + 5 = 15, while the position goes from 120 to 130 and 135.
  EXPECT_EQ(m_advise.calls,
            (std::vector<std::string>{"start 120", "time 130 10", "time 135 15", "stop"}));
}

TEST_F(TransportTest, PostedStartRunsAtOnceOnlyWhenPrerolled) {
  // The post succeeds although the run has not begun; success here means only that the start was
  // accepted.
  ASSERT_TRUE(CAudTransport::PostedStart());
  EXPECT_FALSE(CAudTransport::IsRunning());  // waits for the pump, which prerolls
  ASSERT_TRUE(CAudTransport::PumpData());
  EXPECT_TRUE(CAudTransport::IsRunning());
  EXPECT_TRUE(CAudTransport::IsPrerolled());
  ASSERT_TRUE(CAudTransport::Stop());

  // Prerolling beforehand does the work that may need memory, so the posted start can run at once.
  ASSERT_TRUE(CAudTransport::Preroll());
  sysmem::FailFrom(1);  // interrupt time: must allocate nothing
  EXPECT_TRUE(CAudTransport::PostedStart());
  EXPECT_TRUE(CAudTransport::IsRunning());
  // A failed allocation could be swallowed on the way, so the attempts themselves are counted.
  EXPECT_EQ(sysmem::AttemptsSinceArmed(), 0);
  sysmem::StopFailing();
}

TEST_F(TransportTest, PositionFollowsTheTimeMaster) {
  SampleTimeMaster m;
  m.t = 5000;
  CAudTransport::SetTimeMaster(&m);
  EXPECT_EQ(CAudTransport::GetTimeMaster(), &m);
  ASSERT_TRUE(CAudTransport::Start());
  ASSERT_TRUE(CAudTransport::PumpData());
  EXPECT_EQ(CAudTransport::GetPosition(), 5000);
  m.t = 6000;
  // The device's 100 frames do not add to the position: it becomes the master's 6000, not 5100.
  CAudTransport::AdvanceFrames(100);
  EXPECT_EQ(CAudTransport::GetPosition(), 6000);
  ASSERT_TRUE(CAudTransport::Stop());
  // With a master the device does not report times.
  EXPECT_EQ(m_advise.calls, (std::vector<std::string>{"start 0", "stop"}));
}

TEST_F(TransportTest, MoreAudioRemainsWhileAnAudibleEventEndsLater) {
  // Frame 299 is the last one of the event [200, 300). At 300, further down, nothing is left.
  ASSERT_TRUE(CAudTransport::SetPosition(299));
  EXPECT_TRUE(CAudTransport::IsMoreAudioRemaining());
  // Muting the track or taking away its output is enough to make its events count as no audio.
  m_a.m_bMute = 1;
  EXPECT_FALSE(CAudTransport::IsMoreAudioRemaining());
  m_a.m_bMute = 0;
  m_a.SetOutputChannel(-1);
  EXPECT_FALSE(CAudTransport::IsMoreAudioRemaining());
  m_a.SetOutputChannel(0);
  ASSERT_TRUE(CAudTransport::SetPosition(300));
  EXPECT_FALSE(CAudTransport::IsMoreAudioRemaining());
  CAudTransport::SetTracks(nullptr);
  EXPECT_EQ(CAudTransport::m_pTracks, nullptr);
  ASSERT_TRUE(CAudTransport::SetPosition(0));
  EXPECT_FALSE(CAudTransport::IsMoreAudioRemaining());
}

TEST_F(TransportTest, WithdrawingTracksOrClosingStopsTheRun) {
  ASSERT_TRUE(CAudTransport::Start());
  // Handing over tracks stops a run even when they are the same ones, so a caller has to start
  // again afterwards.
  CAudTransport::SetTracks(&m_tracks);
  EXPECT_FALSE(CAudTransport::IsRunning());
  ASSERT_TRUE(CAudTransport::StartRecord());
  ASSERT_TRUE(CAudTransport::Start());
  // Closing ends the run and the recording and also forgets the tracks and the advise. The advise
  // still hears the stop, as the second "stop" in the calls shows.
  AudClose();
  EXPECT_FALSE(CAudTransport::IsRunning());
  EXPECT_FALSE(CAudTransport::IsRecording());
  EXPECT_EQ(CAudTransport::m_pTracks, nullptr);
  EXPECT_EQ(CAudTransport::GetTimeAdvise(), nullptr);
  EXPECT_EQ(m_advise.calls, (std::vector<std::string>{"start 0", "stop", "start 0", "stop"}));

  // Closed: nothing starts; the pump has nothing to do.
  EXPECT_FALSE(CAudTransport::Preroll());
  EXPECT_EQ(TakeStatus(), AUD_E_NOTOPEN);
  EXPECT_FALSE(CAudTransport::Start());
  EXPECT_FALSE(CAudTransport::PostedStart());
  EXPECT_FALSE(CAudTransport::StartRecord());
  // Reading the status above cleared it, so this one was set again by the refused calls since
  // then.
  EXPECT_EQ(TakeStatus(), AUD_E_NOTOPEN);
  // Pumping a closed engine counts as success, unlike the starts, which are refused.
  EXPECT_TRUE(CAudTransport::PumpData());
}

}  // namespace
