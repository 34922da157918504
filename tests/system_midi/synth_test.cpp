// The built-in synthesizer as an output: its place in the output list, offline rendering with
// each message applied at its own frame (never early, the same whatever the pull sizes), and a
// send path that allocates nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "platform/system/clock.h"
#include "platform/system/midi.h"
#include "platform/system/midi_synth.h"
#include "platform/system/midi_virtual.h"
#include "support/alloc_counter.h"

using namespace sysmidi;

namespace {

constexpr double kRate = 48000.0;

class Synth : public ::testing::Test {
 protected:
  void SetUp() override {
    char path[4096];
    if (!synth::FindSoundfont(path, sizeof path)) {
      if (std::getenv("CI")) FAIL() << "no General MIDI soundfont under /usr/share/sounds/sf2";
      GTEST_SKIP() << "no General MIDI soundfont under /usr/share/sounds/sf2";
    }
    ASSERT_EQ(UseDriver("virtual"), kMidiOk);
    virt::Reset();
    SetMapperTarget(kMidiMapper);
    SetClockDriver(ClockDriver::VIRTUAL);
    VirtualClockSet(0);
  }
  void TearDown() override {
    synth::Detach();
    virt::Reset();
    SetClockDriver(ClockDriver::REAL);
  }

  static MidiResult AttachOffline() {
    synth::SynthOptions o;
    o.sampleRate = kRate;
    return synth::Attach(o);
  }

  // A program change at 0 ms, a note at 50 ms and its end at 150 ms, rendered to 250 ms in pulls
  // of the given size.
  static std::vector<float> RenderSong(unsigned pull) {
    VirtualClockSet(0);
    EXPECT_EQ(AttachOffline(), kMidiOk);
    HMidiOut out = nullptr;
    EXPECT_EQ(OpenOut(synth::OutputId(), &out), kMidiOk);
    std::vector<float> audio;
    QWORD end = synth::FrameOfUs(250000);
    auto renderTo = [&](QWORD frame) {
      while (synth::Position() < frame) {
        QWORD n = std::min<QWORD>(pull, frame - synth::Position());
        std::size_t at = audio.size();
        audio.resize(at + 2 * n);
        EXPECT_TRUE(synth::Render(audio.data() + at, unsigned(n)));
      }
    };
    SendShort(out, PackShort(0xC0, 0));
    VirtualClockAdvance(50);
    SendShort(out, PackShort(0x90, 60, 110));
    VirtualClockAdvance(100);
    SendShort(out, PackShort(0x80, 60, 0));
    renderTo(end);
    CloseOut(out);
    synth::Detach();
    return audio;
  }
};

TEST_F(Synth, IsOneMoreOutputAfterTheDriversAndTheMapperFallsBackToIt) {
  virt::AddOutput("Port");
  EXPECT_EQ(OutCount(), 1u);
  ASSERT_EQ(AttachOffline(), kMidiOk);
  EXPECT_TRUE(synth::Attached());
  ASSERT_EQ(OutCount(), 2u);
  EXPECT_EQ(synth::OutputId(), 1u);
  MidiOutCaps caps;
  ASSERT_EQ(GetOutCaps(1, &caps), kMidiOk);
  EXPECT_STREQ(caps.szName, synth::kSynthName);
  EXPECT_EQ(caps.tech, MidiTech::kSynth);
  EXPECT_EQ(caps.dwSupport & kMidiCapsCache, 0u);
  EXPECT_NE(std::string(synth::SoundfontPath()).find(".sf2"), std::string::npos);
  EXPECT_EQ(MapperTarget(), 0u);  // a real output comes first

  virt::Reset();
  EXPECT_EQ(synth::OutputId(), 0u);
  EXPECT_EQ(MapperTarget(), 0u);  // now the synthesizer
  HMidiOut out;
  ASSERT_EQ(OpenOut(kMidiMapper, &out), kMidiOk);
  EXPECT_EQ(SendShort(out, PackShort(0x90, 60, 1)), kMidiOk);
  EXPECT_EQ(synth::Pending(), 1u);

  synth::Detach();  // closes the handle
  EXPECT_FALSE(synth::Attached());
  EXPECT_EQ(OutCount(), 0u);
  EXPECT_EQ(synth::OutputId(), kMidiMapper);
  EXPECT_FALSE(synth::Render(nullptr, 0));
}

TEST_F(Synth, AMissingSoundfontAttachesNothing) {
  synth::SynthOptions o;
  o.soundfont = "/nonexistent/none.sf2";
  EXPECT_EQ(synth::Attach(o), kMidiErrFailed);
  EXPECT_FALSE(synth::Attached());
  EXPECT_EQ(OutCount(), 0u);
}

TEST_F(Synth, ANoteSoundsFromItsFrameAndNotBefore) {
  std::vector<float> audio = RenderSong(777);
  QWORD noteFrame = QWORD(0.050 * kRate);  // 2400
  ASSERT_EQ(audio.size(), 2 * std::size_t(0.250 * kRate));
  // FluidSynth's effects leave a floor near 1e-8 (against denormals): count from -80 dB.
  std::size_t first = audio.size();
  for (std::size_t i = 0; i < audio.size(); ++i)
    if (std::fabs(audio[i]) > 1e-4f) {
      first = i / 2;
      break;
    }
  ASSERT_LT(first, audio.size()) << "no sound at all";
  EXPECT_GE(first, noteFrame);
  // FluidSynth starts voices on its 64-frame grid; allow the grid and a short attack.
  EXPECT_LT(first, noteFrame + 64 + 48);
  double energy = 0;
  for (std::size_t i = 2 * noteFrame; i < 2 * (noteFrame + 4800); ++i)
    energy += audio[i] * audio[i];
  EXPECT_GT(energy, 1e-3);
}

TEST_F(Synth, TheResultDoesNotDependOnThePullSize) {
  std::vector<float> a = RenderSong(777);
  std::vector<float> b = RenderSong(4096);
  std::vector<float> c = RenderSong(1);
  ASSERT_EQ(a.size(), b.size());
  ASSERT_EQ(a.size(), c.size());
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(a == c);
}

TEST_F(Synth, RenderToStopsAtTheFrameAndLongMessagesComeBackDoneAtOnce) {
  ASSERT_EQ(AttachOffline(), kMidiOk);
  HMidiOut out;
  ASSERT_EQ(OpenOut(synth::OutputId(), &out), kMidiOk);
  BYTE gmOn[] = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
  LongHeader h{};
  h.pData = gmOn;
  h.dwBufferLength = sizeof gmOn;
  ASSERT_EQ(PrepareOut(out, &h), kMidiOk);
  ASSERT_EQ(SendLong(out, &h), kMidiOk);
  EXPECT_TRUE(HeaderDone(h));
  EXPECT_EQ(UnprepareOut(out, &h), kMidiOk);
  VirtualClockAdvance(10);
  ASSERT_EQ(SendShort(out, PackShort(0x90, 64, 90)), kMidiOk);
  EXPECT_EQ(synth::Pending(), 2u);

  std::vector<float> buf(2 * 1000);
  ASSERT_TRUE(synth::RenderTo(300, buf.data()));
  EXPECT_EQ(synth::Position(), 300u);
  EXPECT_EQ(synth::Pending(), 1u);  // the exclusive message at frame 0 is applied, the note waits
  ASSERT_TRUE(synth::RenderTo(480, buf.data()));  // the note's frame: not yet applied
  EXPECT_EQ(synth::Pending(), 1u);
  ASSERT_TRUE(synth::RenderTo(481, buf.data()));
  EXPECT_EQ(synth::Pending(), 0u);
  EXPECT_FALSE(synth::RenderTo(100, buf.data()));  // the past cannot be rendered again
  CloseOut(out);
}

TEST_F(Synth, SendingAllocatesNothing) {
  ASSERT_EQ(AttachOffline(), kMidiOk);
  HMidiOut out;
  ASSERT_EQ(OpenOut(synth::OutputId(), &out), kMidiOk);
  BYTE d[300] = {0xF0};
  d[299] = 0xF7;
  LongHeader h{};
  h.pData = d;
  h.dwBufferLength = sizeof d;
  ASSERT_EQ(PrepareOut(out, &h), kMidiOk);
  long before = alloc_counter::ThreadAllocations();
  for (int i = 0; i < 500; ++i) ASSERT_EQ(SendShort(out, PackShort(0x90, 60, 1)), kMidiOk);
  ASSERT_EQ(SendLong(out, &h), kMidiOk);
  EXPECT_EQ(alloc_counter::ThreadAllocations(), before);
  CloseOut(out);
}

}  // namespace
