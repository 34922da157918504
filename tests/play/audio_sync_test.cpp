// Following the audio engine's sample clock on the virtual clock: the test plays the audio device
// (CAudTransport::AdvanceFrames, here 1% faster than the system clock) and checks that the start
// puts the timer at the start's sample position, that the device's positions steer the timer's
// rate, that the song keeps to the audio, and that the timer's path allocates nothing.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/radore/radore.h"
#include "play_fixture.h"
#include "support/alloc_counter.h"

namespace {

using playtest::Msg;

class AudioSyncTest : public playtest::PlayTest {
 protected:
  void SetUp() override {
    AudSimulateOpenStatus(AUD_OK);  // an audio hardware clock
    CTimer::ForgetSettingsForTest();
    PlayTest::SetUp();
    ASSERT_TRUE(AudIsHardwareInstalled());
    m_seq->SetClockSource(CSeq::ClockAudio);
    ASSERT_EQ(CTransport::SetPlaySeq(m_seq), 1);
    ASSERT_EQ(CTransport::m_pTimerManager, CTimerManager::GetTimerManager(CTimerManager::TmAudio));
    CStream* s = AddStream(AddTrack(1));
    for (long t = 0; t < 3000; t += 10) Note(s, t, 0, 20 + int(t / 10) % 80, 100, 5);
  }
  void TearDown() override {
    PlayTest::TearDown();
    AudSimulateOpenStatus(-1);
  }
  static DWORD Rate() { return CAudTransport::GetSampleRate(); }
  // A sample position as a clock count: samples x 1,000,000 x 120 / rate, rounded.
  static DWORD ClockOf(LONG sample) {
    return DWORD((QWORD(sample) * 1000000u * 120u + Rate() / 2) / Rate());
  }

  // The audio device plays speed x the system clock's rate, a millisecond at a time.
  void PlayAudio(DWORD ms, double speed) {
    for (DWORD i = 0; i < ms; ++i) {
      long n0 = alloc_counter::ThreadAllocations();
      sysmem::StopFailing();
      Advance(1);
      m_frames += Rate() / 1000.0 * speed;
      const DWORD whole = DWORD(m_frames);
      m_frames -= whole;
      CAudTransport::AdvanceFrames(whole);
      m_allocs += alloc_counter::ThreadAllocations() - n0 + sysmem::AttemptsSinceArmed();
      ASSERT_EQ(CTransport::Idle(), CTransport::IDLE_NOTHING);
    }
  }

  double m_frames = 0;
  long m_allocs = 0;
};

TEST_F(AudioSyncTest, StartPutsTheTimerAtTheStartsSamplePosition) {
  for (long t : {0L, 600L, 601L, 1234L}) {
    {
      CCritSection mask;
      m_seq->SetNow(t);
    }
    ASSERT_EQ(CTransport::Start(), 1);
    const LONG sample = m_seq->GetTempoMap()->Tick2Sample(t, LONG(Rate()));
    EXPECT_EQ(CTimer::GetClockCount(), ClockOf(sample)) << t;
    EXPECT_TRUE(CAudTransport::IsRunning());
    EXPECT_EQ(CAudTransport::GetTimeAdvise(),
              static_cast<CAudTimeAdvise*>(
                  static_cast<CAudioTimerManager*>(CTransport::m_pTimerManager)));
    ASSERT_EQ(CTransport::Stop(0), 1);
    EXPECT_FALSE(CAudTransport::IsRunning());
    EXPECT_EQ(static_cast<CAudioTimerManager*>(CTransport::m_pTimerManager)->m_bAudioRunning.load(),
              0);
  }
}

TEST_F(AudioSyncTest, TheAudioDeviceSteersTheTimerAndTheSongKeepsToTheAudio) {
  ASSERT_EQ(CTransport::Start(), 1);
  const DWORD start = Now();
  PlayAudio(4000, 1.01);
  EXPECT_EQ(m_allocs, 0);
  // The timer's rate is the device's.
  EXPECT_NEAR(CTimer::m_dwTimerInc / (2000.0 * 120), 1.01, 0.003);
  // The song is where the audio is (the song moves a MIDI clock, 5 ticks, at a time).
  const long audioTick =
      m_seq->GetTempoMap()->Sample2Tick(CAudTransport::GetPosition(), LONG(Rate()));
  EXPECT_NEAR(SongNow(), audioTick, 6);
  EXPECT_GT(audioTick, 800);  // 4 s at 1.01: 808 ticks
  // Each note sounds when the audio reaches it, not when the system clock does.
  std::vector<Msg> ons = NoteOns();
  ASSERT_GT(ons.size(), 60u);
  for (size_t k = 20; k < ons.size(); k += 10) {
    const double audioMs = k * 10 * 5 / 1.01;  // note k is at tick 10 k
    EXPECT_NEAR(double(ons[k].timeMs - start), audioMs, 4) << k;
  }
  ASSERT_EQ(CTransport::Stop(0), 1);
  // Stopped, the device's positions no longer move the timer.
  const DWORD clk = CTimer::GetClockCount();
  static_cast<CAudioTimerManager*>(CTransport::m_pTimerManager)->OnNewTime(441000, 441000);
  EXPECT_EQ(CTimer::GetClockCount(), clk);
}

}  // namespace
