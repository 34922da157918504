// Channels: configuration, controllers, record sources, and recording into takes.
#include "platform/radore/internal.h"
#include "radore_fixture.h"
#include "support/fault_inject.h"
#include "support/sample_time_master.h"

using namespace radtest;

namespace {

class RecordTest : public RadoreTest {
 protected:
  void SetUp() override {
    RadoreTest::SetUp();
    OpenDefault();
  }
  void TearDown() override {
    for (long i = 0; i < m_track.GetLength(); ++i) CAudEvent::Destroy(m_track.GetAt(i));
    RadoreTest::TearDown();
  }
  std::string Source(const char* name, const std::vector<std::int16_t>& frames, int channels,
                     int rate = 44100) {
    std::string path = m_dir.File(name);
    WriteFile(path, WaveBytes(frames, channels, rate));
    return path;
  }
  // Hands over the takes of input i into m_track and returns how many events came.
  long Collect(int i) {
    long before = m_track.GetLength();
    EXPECT_TRUE(CAudChannels::GetRecordEvents(i, m_track));
    return m_track.GetLength() - before;
  }
  std::vector<std::int16_t> Slice(const std::vector<std::int16_t>& v, size_t from, size_t n) {
    std::vector<std::int16_t> out(n, 0);
    for (size_t i = 0; i < n && from + i < v.size(); ++i) out[i] = v[from + i];
    return out;
  }
  CAudTrack m_track;
};

TEST_F(RecordTest, TakesFollowTheSourceLikeAPerformer) {
  std::vector<std::int16_t> src = Ramp(1000, 1);
  ASSERT_TRUE(CAudChannels::SetRecordSource(0, Source("src.wav", src, 1).c_str()));
  ASSERT_TRUE(CAudChannels::ArmRecord(0, 1));
  EXPECT_TRUE(CAudChannels::IsRecordArmed(0));
  EXPECT_FALSE(CAudChannels::IsRecordArmed(1));

  ASSERT_TRUE(CAudTransport::SetPosition(1000));
  ASSERT_TRUE(CAudTransport::StartRecord());  // before the start: the take begins at the start
  ASSERT_TRUE(CAudTransport::Start());
  CAudTransport::AdvanceFrames(300);
  ASSERT_TRUE(CAudTransport::PumpData());
  CAudTransport::AdvanceFrames(200);
  ASSERT_TRUE(CAudTransport::StopRecord());
  CAudTransport::AdvanceFrames(50);  // not recording: nothing captured, the source waits
  ASSERT_TRUE(CAudTransport::PumpData());
  ASSERT_TRUE(CAudTransport::StartRecord());
  CAudTransport::AdvanceFrames(700);   // runs past the source's end
  ASSERT_TRUE(CAudTransport::Stop());  // the stop ends the take
  EXPECT_FALSE(CAudTransport::IsRecording());

  ASSERT_EQ(Collect(0), 2);
  EXPECT_EQ(m_track.GetAt(0)->m_lStart, 1000);
  EXPECT_EQ(Samples(*m_track.GetAt(0)), Slice(src, 0, 500));
  EXPECT_EQ(m_track.GetAt(1)->m_lStart, 1550);
  EXPECT_EQ(Samples(*m_track.GetAt(1)), Slice(src, 500, 700));
  EXPECT_EQ(Collect(0), 0);  // handed over once
  EXPECT_EQ(Collect(1), 0);  // never armed
  EXPECT_FALSE(CAudChannels::GetRecordEvents(2, m_track));
  EXPECT_EQ(TakeStatus(), AUD_E_ARGUMENT);
}

TEST_F(RecordTest, BusesPickTheSourceChannels) {
  CAudChannels::CHANNEL in[] = {{"M", CAudChannels::BUS_MONO},
                                {"L", CAudChannels::BUS_LEFT},
                                {"R", CAudChannels::BUS_RIGHT},
                                {"S", CAudChannels::BUS_STEREO}};
  CAudChannels::CHANNEL out[] = {{"Out", CAudChannels::BUS_STEREO}};
  ASSERT_TRUE(CAudChannels::Configure(in, 4, out, 1));
  std::vector<std::int16_t> l = Ramp(100, 10), r = Ramp(100, 2000, 3), inter;
  for (int i = 0; i < 100; ++i) inter.insert(inter.end(), {l[i], r[i]});
  std::string path = Source("st.wav", inter, 2);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(CAudChannels::SetRecordSource(i, path.c_str()));
    ASSERT_TRUE(CAudChannels::ArmRecord(i, 1));
  }
  ASSERT_TRUE(CAudTransport::StartRecord());
  ASSERT_TRUE(CAudTransport::Start());
  CAudTransport::AdvanceFrames(100);
  ASSERT_TRUE(CAudTransport::Stop());

  std::vector<std::int16_t> mean(100);
  for (int i = 0; i < 100; ++i) mean[i] = static_cast<std::int16_t>((l[i] + r[i]) / 2);
  ASSERT_EQ(Collect(0), 1);
  EXPECT_EQ(Samples(*m_track.GetAt(0)), mean);
  ASSERT_EQ(Collect(1), 1);
  EXPECT_EQ(Samples(*m_track.GetAt(1)), l);
  ASSERT_EQ(Collect(2), 1);
  EXPECT_EQ(Samples(*m_track.GetAt(2)), r);
  ASSERT_EQ(Collect(3), 2);  // a stereo input gives left and right
  EXPECT_EQ(Samples(*m_track.GetAt(3)), l);
  EXPECT_EQ(Samples(*m_track.GetAt(4)), r);
  EXPECT_EQ(m_track.GetAt(4)->m_lStart, 0);
}

// When the position goes back (a loop of the master's song), the take ends and a new one
// begins at the new position.
TEST_F(RecordTest, PositionGoingBackStartsANewTake) {
  SampleTimeMaster m;
  CAudTransport::SetTimeMaster(&m);
  std::vector<std::int16_t> src = Ramp(400, 5);
  ASSERT_TRUE(CAudChannels::SetRecordSource(0, Source("s.wav", src, 1).c_str()));
  ASSERT_TRUE(CAudChannels::ArmRecord(0, 1));
  ASSERT_TRUE(CAudTransport::Start());
  ASSERT_TRUE(CAudTransport::StartRecord());
  m.t = 100;
  ASSERT_TRUE(CAudTransport::PumpData());
  m.t = 40;
  ASSERT_TRUE(CAudTransport::PumpData());
  m.t = 90;
  ASSERT_TRUE(CAudTransport::StopRecord());
  ASSERT_EQ(Collect(0), 2);
  EXPECT_EQ(m_track.GetAt(0)->m_lStart, 0);
  EXPECT_EQ(Samples(*m_track.GetAt(0)), Slice(src, 0, 100));
  EXPECT_EQ(m_track.GetAt(1)->m_lStart, 40);
  EXPECT_EQ(Samples(*m_track.GetAt(1)), Slice(src, 100, 50));
}

TEST_F(RecordTest, HandOverSurvivesEveryAllocationFailure) {
  ASSERT_TRUE(CAudChannels::ArmRecord(0, 1));
  ASSERT_TRUE(CAudTransport::StartRecord());
  ASSERT_TRUE(CAudTransport::Start());
  CAudTransport::AdvanceFrames(64);
  ASSERT_TRUE(CAudTransport::StopRecord());
  CAudTransport::AdvanceFrames(10);
  ASSERT_TRUE(CAudTransport::StartRecord());
  CAudTransport::AdvanceFrames(32);
  ASSERT_TRUE(CAudTransport::Stop());
  int failures = 0;
  for (long n = 1; n < 40; ++n) {
    int ok = 0;
    const bool injected = sweep::Inject(n, [&] { ok = CAudChannels::GetRecordEvents(0, m_track); });
    if (!ok) {
      ASSERT_TRUE(injected);
      ++failures;
      EXPECT_EQ(TakeStatus(), AUD_E_NOMEM);
      EXPECT_EQ(m_track.GetLength(), 0);
      continue;
    }
    break;
  }
  EXPECT_GE(failures, 3);
  ASSERT_EQ(m_track.GetLength(), 2);
  EXPECT_EQ(m_track.GetAt(0)->GetDuration(), 64);  // silence: input 0 has no source
  EXPECT_EQ(m_track.GetAt(1)->m_lStart, 74);
  EXPECT_EQ(m_track.GetAt(1)->GetDuration(), 32);
}

// A capture that runs out of memory captures nothing; the next pump catches up without a gap.
TEST_F(RecordTest, FailedCaptureIsRetriedWithoutGap) {
  std::vector<std::int16_t> src = Ramp(3000, 2);
  ASSERT_TRUE(CAudChannels::SetRecordSource(0, Source("s.wav", src, 1).c_str()));
  ASSERT_TRUE(CAudChannels::ArmRecord(0, 1));
  ASSERT_TRUE(CAudTransport::StartRecord());
  ASSERT_TRUE(CAudTransport::Start());
  CAudTransport::AdvanceFrames(1000);
  sysmem::FailFrom(1);
  EXPECT_FALSE(CAudTransport::PumpData());
  sysmem::StopFailing();
  EXPECT_EQ(TakeStatus(), AUD_E_NOMEM);
  CAudTransport::AdvanceFrames(1000);
  ASSERT_TRUE(CAudTransport::PumpData());
  ASSERT_TRUE(CAudTransport::Stop());
  ASSERT_EQ(Collect(0), 1);
  EXPECT_EQ(Samples(*m_track.GetAt(0)), Slice(src, 0, 2000));
}

TEST_F(RecordTest, ConfigureRules) {
  std::string longName(100, 'd');
  CAudChannels::CHANNEL in[] = {{longName.c_str(), CAudChannels::BUS_MONO}};
  CAudChannels::CHANNEL bad[] = {{"x", static_cast<CAudChannels::BUS>(4)}};
  EXPECT_FALSE(CAudChannels::Configure(bad, 1, nullptr, 0));
  EXPECT_EQ(TakeStatus(), AUD_E_ARGUMENT);
  EXPECT_FALSE(CAudChannels::Configure(in, AUD_MAX_CHANNELS + 1, nullptr, 0));
  EXPECT_EQ(TakeStatus(), AUD_E_ARGUMENT);
  EXPECT_EQ(CAudChannels::GetInputCount(), 2);  // unchanged

  ASSERT_TRUE(CAudChannels::ArmRecord(0, 1));
  ASSERT_TRUE(CAudTransport::Start());
  EXPECT_FALSE(CAudChannels::Configure(in, 1, nullptr, 0));
  EXPECT_EQ(TakeStatus(), AUD_E_FAILED);
  ASSERT_TRUE(CAudTransport::Stop());

  ASSERT_TRUE(CAudChannels::Configure(in, 1, nullptr, 0));
  EXPECT_EQ(CAudChannels::GetInputCount(), 1);
  EXPECT_EQ(CAudChannels::GetOutputCount(), 0);
  EXPECT_EQ(std::string(CAudChannels::GetInputDescription(0)),
            std::string(AUD_MAX_DESCRIPTION, 'd'));
  EXPECT_FALSE(CAudChannels::IsRecordArmed(0));  // a new configuration starts disarmed
  EXPECT_EQ(CAudChannels::GetInputDescription(1), nullptr);
  EXPECT_EQ(CAudChannels::GetOutputDescription(0), nullptr);
  EXPECT_FALSE(CAudChannels::ArmRecord(1, 1));

  AudClose();
  EXPECT_FALSE(CAudChannels::Configure(in, 1, nullptr, 0));
  EXPECT_EQ(TakeStatus(), AUD_E_NOTOPEN);
}

TEST_F(RecordTest, ControllersSetOutputVolumeAndPan) {
  EXPECT_EQ(CAudChannels::GetOutputVolume(0), 100);
  EXPECT_EQ(CAudChannels::GetOutputPan(0), 64);
  EXPECT_TRUE(CAudChannels::OnController(0, 7, 90));
  EXPECT_TRUE(CAudChannels::OnController(0, 10, 0));
  EXPECT_EQ(CAudChannels::GetOutputVolume(0), 90);
  EXPECT_EQ(CAudChannels::GetOutputPan(0), 0);
  EXPECT_FALSE(CAudChannels::OnController(0, 1, 5));    // not a mixing controller
  EXPECT_FALSE(CAudChannels::OnController(1, 7, 5));    // no such output
  EXPECT_FALSE(CAudChannels::OnController(0, 7, 128));  // not a data byte
  EXPECT_EQ(CAudChannels::GetOutputVolume(0), 90);
  EXPECT_TRUE(CAudChannels::OnController(0, 121, 0));
  EXPECT_EQ(CAudChannels::GetOutputVolume(0), 100);
  EXPECT_EQ(CAudChannels::GetOutputPan(0), 64);
}

TEST_F(RecordTest, RecordSourceErrorsKeepTheOldSource) {
  std::vector<std::int16_t> src = Ramp(50, 3);
  ASSERT_TRUE(CAudChannels::SetRecordSource(0, Source("s.wav", src, 1).c_str()));
  EXPECT_FALSE(CAudChannels::SetRecordSource(0, m_dir.File("missing.wav").c_str()));
  EXPECT_EQ(TakeStatus(), AUD_E_OPEN);
  EXPECT_FALSE(CAudChannels::SetRecordSource(5, nullptr));
  EXPECT_EQ(TakeStatus(), AUD_E_ARGUMENT);

  ASSERT_TRUE(CAudChannels::ArmRecord(0, 1));
  ASSERT_TRUE(CAudTransport::StartRecord());
  ASSERT_TRUE(CAudTransport::Start());
  CAudTransport::AdvanceFrames(20);
  ASSERT_TRUE(CAudTransport::PumpData());
  EXPECT_FALSE(CAudChannels::SetRecordSource(0, nullptr));  // the input is recording
  EXPECT_EQ(TakeStatus(), AUD_E_FAILED);
  ASSERT_TRUE(CAudChannels::ArmRecord(0, 0));  // disarming ends the take
  CAudTransport::AdvanceFrames(20);
  ASSERT_TRUE(CAudTransport::Stop());
  ASSERT_EQ(Collect(0), 1);
  EXPECT_EQ(Samples(*m_track.GetAt(0)), Slice(src, 0, 20));

  // A source at another rate is converted, with a warning.
  ASSERT_TRUE(CAudChannels::SetRecordSource(
      1, Source("slow.wav", std::vector<std::int16_t>(10, 9), 1, 22050).c_str()));
  EXPECT_EQ(TakeStatus(), AUD_W_AUDIOLOST);
}

}  // namespace

namespace {

// An input with a live feed (the audio device's input) records what the feed heard at each
// song position; where the position jumped, what was heard before is kept: silence fills a
// short jump ahead and a jump back hears the positions again. The capture waits for frames the
// feed has not heard yet.
TEST_F(RecordTest, ALiveInputKeepsWhatItsFeedHeardOverJumpsOfThePosition) {
  std::vector<SHORT> storage(1024);
  radore::LiveFeed feed;
  feed.data[0] = storage.data();
  feed.capacity = 1024;
  radore::SetLiveFeed(0, &feed);
  ASSERT_TRUE(CAudChannels::ArmRecord(0, 1));
  EXPECT_EQ(radore::LiveHeardUpTo(), 0);
  auto level = [](float v, DWORD n) { return std::vector<float>(n, v); };
  feed.Write(0, level(0.25f, 256).data(), nullptr, 256);
  feed.Write(300, level(0.5f, 100).data(), nullptr, 100);  // 44 frames ahead
  feed.Write(350, level(-0.5f, 50).data(), nullptr, 50);   // 50 back
  EXPECT_EQ(radore::LiveHeardUpTo(), 400);

  ASSERT_TRUE(CAudTransport::StartRecord());
  ASSERT_TRUE(CAudTransport::Start());
  CAudTransport::AdvanceFrames(450);  // the transport is ahead of what the feed heard
  ASSERT_TRUE(CAudTransport::PumpData());
  ASSERT_TRUE(CAudTransport::StopRecord());
  ASSERT_TRUE(CAudTransport::Stop());
  radore::SetLiveFeed(0, nullptr);
  ASSERT_EQ(Collect(0), 1);
  const CAudEvent* e = m_track.GetAt(0);
  ASSERT_EQ(e->GetDuration(), 400);
  struct Stretch {
    LONG from, to;
    SHORT value;
  } want[] = {{0, 256, 8192}, {256, 300, 0}, {300, 350, 16384}, {350, 400, -16384}};
  for (const Stretch& s : want)
    for (LONG k = s.from; k < s.to; ++k) ASSERT_EQ(e->GetSamples()[k], s.value) << k;
}

// Room for a recording is taken before it starts, or refused with the reason.
TEST_F(RecordTest, RoomForARecordingIsTakenUpFrontOrRefused) {
  ASSERT_TRUE(CAudChannels::ArmRecord(0, 1));
  ASSERT_TRUE(CAudChannels::ArmRecord(1, 1));
  EXPECT_FALSE(CAudChannels::ReserveRecording(-1));
  EXPECT_EQ(AudGetLastError(nullptr), AUD_E_ARGUMENT);
  sweep::Inject(2, [&] {  // the second input's room
    EXPECT_FALSE(CAudChannels::ReserveRecording(44100));
    EXPECT_EQ(AudGetLastError(nullptr), AUD_E_NOMEM);
  });
  ASSERT_TRUE(CAudChannels::ReserveRecording(44100));
  // The takes grow into the room: past the two takes' own records a long capture allocates
  // nothing.
  ASSERT_TRUE(CAudTransport::StartRecord());
  ASSERT_TRUE(CAudTransport::Start());
  CAudTransport::AdvanceFrames(40000);
  sysmem::FailFrom(3);
  EXPECT_TRUE(CAudTransport::PumpData());
  sysmem::StopFailing();
  ASSERT_TRUE(CAudTransport::StopRecord());
  ASSERT_TRUE(CAudTransport::Stop());
  EXPECT_EQ(Collect(0), 1);
  EXPECT_EQ(m_track.GetAt(0)->GetDuration(), 40000);
}

}  // namespace
