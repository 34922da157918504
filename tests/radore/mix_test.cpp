// The transport's mix: tracks rendered into the device's stereo buffer at their start samples,
// with gain, velocity offset, volume, pan, mute and output bus, on the device's clock or
// following a time master.
#include <algorithm>
#include <optional>
#include <vector>

#include "radore_fixture.h"
#include "support/sample_time_master.h"

using namespace radtest;

namespace {

class MixTest : public RadoreTest {
 protected:
  void SetUp() override {
    RadoreTest::SetUp();
    OpenDefault();  // one stereo output
    m_track.SetOutputChannel(0);
    ASSERT_TRUE(m_tracks.Add(1, &m_track));
    CAudTransport::SetTracks(&m_tracks);
  }
  void TearDown() override {
    CAudTransport::SetTracks(nullptr);
    RadoreTest::TearDown();
    for (CAudEvent* e : m_events) CAudEvent::Destroy(e);
  }
  // An event of distinct samples (a ramp from `first`) at `start` in `track`.
  CAudEvent* Clip(LONG start, int frames, CAudTrack* track = nullptr, int first = 100) {
    CAudEvent* e = CAudEvent::Create();
    EXPECT_NE(e, nullptr);
    std::vector<std::int16_t> v = Ramp(frames, first, 3);
    EXPECT_TRUE(e->SetSamples(v.data(), frames));
    e->m_lStart = start;
    EXPECT_TRUE((track ? track : &m_track)->Add(e));
    m_events.push_back(e);
    return e;
  }
  // Runs from `from` and renders `total` frames in blocks of `block`.
  std::vector<float> Render(LONG from, int total, int block) {
    EXPECT_TRUE(CAudTransport::SetPosition(from));
    EXPECT_TRUE(CAudTransport::Start());
    std::vector<float> out(2 * static_cast<size_t>(total), 0.0f);
    for (int done = 0; done < total; done += block) {
      int n = std::min(block, total - done);
      CAudTransport::AdvanceFrames(static_cast<DWORD>(n), out.data() + 2 * done);
    }
    EXPECT_TRUE(CAudTransport::Stop());
    return out;
  }
  // Sample k of a ramp from `first` as the mix renders it at full level.
  static float RampAt(int k, int first = 100) {
    return static_cast<float>((first + 3 * k) % 30000) / 32768.0f;
  }

  CAudTrack m_track;
  CIntToAudTrackPtrDict m_tracks;
  std::vector<CAudEvent*> m_events;
};

TEST_F(MixTest, ClipsPlayAtTheirStartSampleWhateverTheBlocks) {
  Clip(100, 50);
  Clip(-20, 30, nullptr, 5000);  // its first 20 frames lie before the song's start
  for (int block : {1, 7, 64, 400}) {
    std::vector<float> out = Render(0, 400, block);
    for (int f = 0; f < 400; ++f) {
      float want = 0;
      if (f < 10) want = RampAt(f + 20, 5000);
      if (f >= 100 && f < 150) want = RampAt(f - 100);
      ASSERT_EQ(out[2 * f], want) << "block " << block << " frame " << f;
      ASSERT_EQ(out[2 * f + 1], want) << "block " << block << " frame " << f;
    }
  }
  // From the middle of a clip: the rest of it, at once.
  std::vector<float> out = Render(120, 40, 16);
  for (int f = 0; f < 40; ++f) EXPECT_EQ(out[2 * f], f < 30 ? RampAt(f + 20) : 0.0f) << f;
}

TEST_F(MixTest, OverlappingClipsAndTracksAddUp) {
  Clip(0, 100);          // long
  Clip(10, 5, nullptr);  // short, inside it
  Clip(50, 100);         // starts later, overlaps the end of the first
  CAudTrack other;
  other.SetOutputChannel(0);
  Clip(0, 20, &other, 7);
  ASSERT_TRUE(m_tracks.Add(2, &other));
  std::vector<float> out = Render(0, 200, 32);
  for (int f = 0; f < 200; ++f) {
    float want = 0;
    if (f < 100) want += RampAt(f);
    if (f >= 10 && f < 15) want += RampAt(f - 10);
    if (f >= 50 && f < 150) want += RampAt(f - 50);
    if (f < 20) want += RampAt(f, 7);
    ASSERT_FLOAT_EQ(out[2 * f], want) << f;
  }
  m_tracks.Remove(2);
}

// The level of a clip at full scale, left and right, for each setting of track and output.
TEST_F(MixTest, GainVelocityVolumePanAndBusSetTheLevel) {
  CAudChannels::CHANNEL in[] = {{"In", CAudChannels::BUS_MONO}};
  CAudChannels::CHANNEL outs[] = {{"Stereo", CAudChannels::BUS_STEREO},
                                  {"Left", CAudChannels::BUS_LEFT},
                                  {"Right", CAudChannels::BUS_RIGHT},
                                  {"Mono", CAudChannels::BUS_MONO}};
  ASSERT_TRUE(CAudChannels::Configure(in, 1, outs, 4));
  CAudEvent* e = CAudEvent::Create();
  ASSERT_NE(e, nullptr);
  m_events.push_back(e);
  const SHORT full[4] = {16384, 16384, 16384, 16384};  // 0.5 of full scale
  ASSERT_TRUE(e->SetSamples(full, 4));
  ASSERT_TRUE(m_track.Add(e));

  struct Case {
    int gain, velPlus, volume, pan, output, mute;
    float left, right;
  } cases[] = {
      {32767, 0, 100, 64, 0, 0, 0.5f, 0.5f},      // unity
      {16384, 0, 100, 64, 0, 0, 0.25f, 0.25f},    // half gain (16384/32767)
      {32767, 0, 50, 64, 0, 0, 0.25f, 0.25f},     // half volume
      {32767, 0, 127, 64, 0, 0, 0.635f, 0.635f},  // above unity
      {32767, 0, 0, 64, 0, 0, 0.0f, 0.0f},
      {32767, 0, 100, 0, 0, 0, 0.5f, 0.0f},    // hard left
      {32767, 0, 100, 127, 0, 0, 0.0f, 0.5f},  // hard right
      {32767, 0, 100, 32, 0, 0, 0.5f, 0.25f},  // the right side falls
      {32767, 0, 100, 127, 1, 0, 0.5f, 0.0f},  // a left output ignores pan
      {32767, 0, 100, 0, 2, 0, 0.0f, 0.5f},    // a right output
      {32767, 0, 100, 0, 3, 0, 0.5f, 0.5f},    // a mono output: both, unpanned
      {32767, 0, 100, 64, 0, 1, 0.0f, 0.0f},   // muted
      {32767, 0, 100, 64, 4, 0, 0.0f, 0.0f},   // no such output
      {32767, 0, 100, 64, -1, 0, 0.0f, 0.0f},  // routed nowhere
      {32767, -27, 100, 64, 0, 0, 0.5f * 100 / 127, 0.5f * 100 / 127},  // velocity 127 - 27
      {32767, 10, 100, 64, 0, 0, 0.5f, 0.5f},                           // velocity kept to 127
      {16384, 64, 100, 64, 0, 0, 0.5f, 0.5f},  // velocity 64 + 64 = 128 -> 127
      {100, -5, 100, 64, 0, 0, 0.0f, 0.0f},    // velocity 0 - 5 -> 0
  };
  for (const Case& c : cases) {
    e->m_nGain = static_cast<SHORT>(c.gain);
    m_track.m_nVelPlus = static_cast<SHORT>(c.velPlus);
    m_track.m_nVolume = static_cast<SHORT>(c.volume);
    m_track.m_nPan = static_cast<SHORT>(c.pan);
    m_track.m_bMute = static_cast<SHORT>(c.mute);
    m_track.SetOutputChannel(c.output);
    std::vector<float> out = Render(0, 4, 4);
    SCOPED_TRACE(::testing::Message()
                 << "gain " << c.gain << " vel+ " << c.velPlus << " volume " << c.volume << " pan "
                 << c.pan << " output " << c.output << " mute " << c.mute);
    EXPECT_NEAR(out[0], c.left, 1e-4);
    EXPECT_NEAR(out[1], c.right, 1e-4);
  }
}

TEST_F(MixTest, NothingIsMixedWhileStoppedOrWithoutTracks) {
  Clip(0, 10);
  std::vector<float> out(20, 0.25f);
  CAudTransport::AdvanceFrames(10, out.data());  // stopped
  EXPECT_EQ(out, std::vector<float>(20, 0.25f));
  CAudTransport::SetTracks(nullptr);
  ASSERT_TRUE(CAudTransport::Start());
  CAudTransport::AdvanceFrames(10, out.data());
  EXPECT_EQ(out, std::vector<float>(20, 0.25f));
  EXPECT_EQ(CAudTransport::GetPosition(), 10);
  ASSERT_TRUE(CAudTransport::Stop());
}

// A track listed after the preroll is heard from where the mix is; a track destroyed while the
// run goes on leaves no cursor behind.
TEST_F(MixTest, TracksComingAndGoingDuringARun) {
  ASSERT_TRUE(CAudTransport::Start());
  // Held in an optional so that its address stays valid storage after it is destroyed.
  std::optional<CAudTrack> late(std::in_place);
  CAudTrack* track = &*late;
  track->SetOutputChannel(0);
  Clip(0, 100, track);
  ASSERT_TRUE(m_tracks.Add(2, track));
  std::vector<float> out(2 * 10, 0.0f);
  CAudTransport::AdvanceFrames(40);
  CAudTransport::AdvanceFrames(10, out.data());
  EXPECT_EQ(out[0], RampAt(40));
  EXPECT_EQ(out[18], RampAt(49));
  ASSERT_TRUE(CAudTransport::Stop());

  ASSERT_TRUE(CAudTransport::Preroll());
  EXPECT_EQ(CAudTransport::GetPlayCursor(track), 0);
  ASSERT_TRUE(CAudTransport::Start());
  m_tracks.Remove(2);
  late.reset();
  EXPECT_EQ(CAudTransport::GetPlayCursor(track), -1);
  CAudTransport::AdvanceFrames(10, out.data());
  ASSERT_TRUE(CAudTransport::Stop());
}

// The master (a timer period of 1 ms, 44 samples) steps a song tick at a time. At each step
// the mix may be ahead of it by up to the period and the last call's frames (plus two samples
// of rounding); steps within that leave the mix running evenly, steps outside move it there.
TEST_F(MixTest, TheMixFollowsTheStepsOfTheMaster) {
  Clip(0, 30000);
  SampleTimeMaster m;
  CAudTransport::SetTimeMaster(&m);
  ASSERT_TRUE(CAudTransport::SetPosition(1000));
  m.t = 1000;
  ASSERT_TRUE(CAudTransport::Start());
  std::vector<float> out(2 * 100, 0.0f);
  auto block = [&](LONG master) {
    m.t = master;
    std::fill(out.begin(), out.end(), 0.0f);
    CAudTransport::AdvanceFrames(100, out.data());
    EXPECT_EQ(CAudTransport::GetPosition(), master);
    return out[0];
  };
  // In step: each block goes on where the last ended.
  LONG steps[] = {1000, 1050, 1050, 1300 - 146, 1400};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(block(steps[i]), RampAt(1000 + 100 * i)) << i;
  EXPECT_EQ(CAudTransport::GetMixPosition(), 1500);
  // A loop: the master goes back; the mix starts again there.
  EXPECT_EQ(block(1200), RampAt(1200));
  // The master ahead of the mix (the audio is late), by more than the rounding.
  EXPECT_EQ(block(1303), RampAt(1303));
  // The mix too far ahead: the master paused on a tick that lasted longer than a period.
  EXPECT_EQ(block(1403 - 147), RampAt(1403 - 147));
  // A jump far ahead.
  EXPECT_EQ(block(20000), RampAt(20000));
  EXPECT_EQ(CAudTransport::GetMixPosition(), 20100);
  // Just within the rounding on either side: no move.
  EXPECT_EQ(block(20102), RampAt(20100));
  EXPECT_EQ(block(20200 - 146), RampAt(20200));
  ASSERT_TRUE(CAudTransport::Stop());
}

TEST_F(MixTest, MixingAllocatesNothing) {
  for (int i = 0; i < 20; ++i) Clip(i * 50, 100);
  ASSERT_TRUE(CAudTransport::Start());
  std::vector<float> out(2 * 256, 0.0f);
  sysmem::FailFrom(1);
  for (int i = 0; i < 8; ++i) CAudTransport::AdvanceFrames(256, out.data());
  EXPECT_EQ(sysmem::AttemptsSinceArmed(), 0);
  sysmem::StopFailing();
  ASSERT_TRUE(CAudTransport::Stop());
}

}  // namespace
