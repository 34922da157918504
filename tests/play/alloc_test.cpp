// The timer's path allocates nothing while the transport plays and records: counted on the
// virtual clock around each advance (the callbacks run on the test's thread then), and on the
// real timer's own thread while the test thread plays the application's part.
#include <gtest/gtest.h>

#include "busy_fixture.h"
#include "record/rec_streams.h"
#include "support/alloc_counter.h"

namespace {

using playtest::Msg;

using playtest::BusyTest;
using AllocTest = BusyTest;

TEST_F(AllocTest, PlayingAndRecordingOnTheVirtualClockAllocatesNothing) {
  BuildBusySong(m_seq);
  ASSERT_EQ(CTransport::StartRecord(), 1);
  ASSERT_EQ(CTransport::Start(), 1);
  long news = 0, blocks = 0;
  const DWORD start = Now();
  int step = 0;
  while (Now() - start < 16000) {  // over three loop passes
    if (++step % 37 == 0) {
      InjectNow(Pack(0x90, 40 + step % 30, 80));
      InjectNow(Pack(0xB0, 1, step % 128));
    }
    if (step % 37 == 20) InjectNow(Pack(0x80, 40 + (step - 20) % 30, 0));
    if (step % 401 == 0) InjectNow(Pack(0xC0, step % 100));
    long n0 = alloc_counter::ThreadAllocations();
    sysmem::StopFailing();  // restarts the allocator's count of attempts
    Advance(1);
    news += alloc_counter::ThreadAllocations() - n0;
    blocks += sysmem::AttemptsSinceArmed();
    ASSERT_EQ(CTransport::Idle(), CTransport::IDLE_NOTHING);
  }
  EXPECT_EQ(news, 0);
  EXPECT_EQ(blocks, 0);
  ReleaseKeys();
  Advance(4);
  CTransport::Stop(0);
  EXPECT_GE(CTransport::GetStreamsLastRecorded().GetCount(), 3);
  EXPECT_GT(NoteOns().size(), 100u);
  EXPECT_TRUE(NothingSounds());
}

// The same on the real timer: its thread runs the pump while this thread starts, records,
// feeds input, idles and stops. Run under the thread sanitizer too.
class RealTimerTest : public BusyTest {
 protected:
  bool UseRealClock() const override { return true; }
};

TEST_F(RealTimerTest, TimerThreadAllocatesNothingWhilePlayingAndRecording) {
  alloc_counter::MarkTestThread();
  BuildBusySong(m_seq);
  // Faster, so that the loop comes round within the test.
  m_seq->GetTempoMap()->Clear(CTempo{0, 40000, 0});
  ASSERT_EQ(CTransport::StartRecord(), 1);
  alloc_counter::ResetOtherThreadAllocations();
  ASSERT_EQ(CTransport::Start(), 1);
  long blocks = 0;
  const DWORD start = Now();
  int step = 0;
  while (Now() - start < 1500) {
    ++step;
    if (step % 7 == 0) InjectNow(Pack(0x90, 40 + step % 30, 80));
    if (step % 7 == 3) InjectNow(Pack(0x80, 40 + (step - 3) % 30, 0));
    if (step % 50 == 0) {
      // A window in which this thread allocates nothing: what the allocator sees is the timer's.
      sysmem::StopFailing();
      ClockSleepMs(20);
      blocks += sysmem::AttemptsSinceArmed();
    }
    ClockSleepMs(1);
    ASSERT_EQ(CTransport::Idle(), CTransport::IDLE_NOTHING);
    if (step == 400) {
      // The tempo ratio changes while the timer runs.
      m_seq->GetTempoMap()->SetWhichTempoRatioInEffect(CTempoMap::RATIO_FAST);
    }
  }
  EXPECT_EQ(alloc_counter::OtherThreadAllocations(), 0);
  EXPECT_EQ(blocks, 0);
  ReleaseKeys();
  ClockSleepMs(10);
  ASSERT_EQ(CTransport::Stop(0), 1);
  EXPECT_GE(CTransport::GetStreamsLastRecorded().GetCount(), 2);
  EXPECT_TRUE(NothingSounds());
  // Stopped, the timer runs on.
  ClockSleepMs(20);
  EXPECT_TRUE(CTimer::IsOpen());
  EXPECT_EQ(CTimer::m_bOn.load(), 1);
}

TEST_F(RealTimerTest, StartsAndStopsRepeatedlyWhileTheTimerRuns) {
  CStream* s = AddStream(AddTrack(1));
  for (long t = 0; t < 2000; t += 10) Note(s, t, 0, 60 + int(t % 12), 100, 25);
  m_seq->GetTempoMap()->Clear(CTempo{0, 30000, 0});
  for (int round = 0; round < 20; ++round) {
    {
      CCritSection mask;
      m_seq->SetNow((round * 137) % 1500);
    }
    ASSERT_EQ(CTransport::Start(), 1);
    for (int i = 0; i < 10 + round; ++i) {
      ClockSleepMs(1);
      CTransport::Idle();
    }
    if (round % 3 == 0) {
      CPauser pause(m_seq);
    }
    CTransport::Stop(round % 2);
    ASSERT_TRUE(NothingSounds()) << round;
  }
}

}  // namespace
