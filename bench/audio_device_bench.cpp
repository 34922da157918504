// The audio device's process callback with 16 audio tracks playing, each a 20-second clip, on a
// private JACK dummy server (48 kHz, 256 frames a period; skipped without one).
//
// BM_AudioCallback16Tracks plays the song for 4 s on clock source audio and reports, from the
// device's own measurement of each cycle in which the transport ran: callback_mean_us and
// callback_max_us per period, period_us, and load_pct (the mean over the period). ring_pct is the
// share of chunks that came from the mixer thread's ring (the rest the callback mixed itself).
//
// BM_DirectMix16Tracks is the callback's fallback alone, when the ring lacks the frames (a start,
// a relocation): 256 frames of the 16 tracks mixed from their play cursors, per period.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "engine/seq_open.h"
#include "model/event.h"
#include "model/seq.h"
#include "model/stream.h"
#include "model/track.h"
#include "platform/radore/radore.h"
#include "platform/system/clock.h"
#include "platform/system/midi.h"
#include "platform/system/midi_virtual.h"
#include "play/transport.h"
#include "support/jack_fixture.h"

namespace {

constexpr int kRate = 48000;
constexpr int kPeriod = 256;
constexpr int kTracks = 16;

// Sixteen audio tracks, each a 20-second sine from tick 0.
CSeq* SixteenTracks(DWORD rate) {
  CSeq* seq = CSeq::Create();
  std::vector<SHORT> clip(static_cast<size_t>(20 * rate));
  for (int t = 0; t < kTracks; ++t) {
    for (size_t i = 0; i < clip.size(); ++i)
      clip[i] =
          static_cast<SHORT>(2000.0 * std::sin(6.283185307 * (200.0 + 50 * t) * double(i) / rate));
    CTrack* track = CTrack::Create(seq, t + 1);
    CStream* s = CStream::Create(track, 1, CStream::AutoShrink, CStream::TrackStream);
    CAudEvent* a = CAudEvent::Create();
    a->SetSamples(clip.data(), LONG(clip.size()));
    CEvent wave(a);
    wave.SetTime(0);
    s->InsertAt(0, wave);
  }
  seq->SetClockSource(CSeq::ClockAudio);
  return seq;
}

bool OpenEngine(const char* audio) {
  char dir[] = "/tmp/virivu-bench-XXXXXX";
  if (!mkdtemp(dir)) return false;
  setenv("VIRIVU_CONFIG_DIR", dir, 1);
  setenv("VIRIVU_AUDIO", audio, 1);
  std::ofstream(std::string(dir) + "/VIRIVU.INI")
      << "[Options]\nSendLocalOff=0\n[MIDI Output Devices]\n0=Bench Out\nMaxOutPort=0\n";
  SetClockDriver(ClockDriver::REAL);
  sysmidi::UseDriver("virtual");
  sysmidi::virt::Reset();
  sysmidi::virt::AddOutput("Bench Out");
  return SeqOpen(nullptr) == SEQOPEN_OK;
}

void BM_AudioCallback16Tracks(benchmark::State& state) {
  for (auto _ : state) {
    std::string why;
    const e2e::JackApi* api = e2e::JackApi::Get(&why);
    std::unique_ptr<e2e::JackServer> server =
        api ? e2e::JackServer::Start(&why, kRate, kPeriod) : nullptr;
    if (!server) {
      state.SkipWithError(("no JACK server: " + why).c_str());
      return;
    }
    setenv("JACK_DEFAULT_SERVER", server->Name().c_str(), 1);
    if (!OpenEngine("jack") || !CAudDevice::IsOpen()) {
      state.SkipWithError("the engine does not open on the audio device");
      return;
    }
    CSeq* seq = SixteenTracks(CAudTransport::GetSampleRate());
    CTransport::SetPlaySeq(seq);
    CTransport::Start();
    for (int ms = 0; ms < 4000; ms += 2) {
      ClockSleepMs(2);
      CTransport::Idle();
    }
    unsigned long cycles = 0, fromRing = 0, direct = 0;
    QWORD total = 0, longest = 0;
    CAudDevice::GetProcessTimes(&cycles, &total, &longest);
    CAudDevice::GetMixCounts(&fromRing, &direct);
    CTransport::Stop(1);
    CTransport::SetPlaySeq(nullptr);
    CSeq::Destroy(seq);
    SeqClose();
    sysmidi::Shutdown();
    server->Stop();
    const double periodUs = 1e6 * kPeriod / kRate;
    const double meanUs = cycles ? double(total) / cycles / 1000.0 : 0;
    state.counters["cycles"] = double(cycles);
    state.counters["callback_mean_us"] = meanUs;
    state.counters["callback_max_us"] = double(longest) / 1000.0;
    state.counters["period_us"] = periodUs;
    state.counters["load_pct"] = 100.0 * meanUs / periodUs;
    state.counters["ring_pct"] =
        fromRing + direct ? 100.0 * fromRing / double(fromRing + direct) : 0;
  }
}
BENCHMARK(BM_AudioCallback16Tracks)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DirectMix16Tracks(benchmark::State& state) {
  if (!OpenEngine("none")) {
    state.SkipWithError("the engine does not open");
    return;
  }
  CSeq* seq = SixteenTracks(CAudTransport::GetSampleRate());
  seq->SetClockSource(CSeq::ClockInternal);
  CTransport::SetPlaySeq(seq);
  CAudTransport::SetTimeMaster(nullptr);
  CAudTransport::SetPosition(0);
  CAudTransport::Start();
  std::vector<float> mix(2 * kPeriod);
  float* pairs[1] = {mix.data()};
  LONG played = 0;
  for (auto _ : state) {
    // As the callback does: the clock moves on, then the frames are mixed from the cursors.
    if (played > 19 * kRate) {
      CAudTransport::Stop();
      CAudTransport::SetPosition(0);
      CAudTransport::Start();
      played = 0;
    }
    std::fill(mix.begin(), mix.end(), 0.0f);
    CAudTransport::AdvanceFrames(kPeriod, nullptr, 0);
    CAudTransport::MixAt(CAudTransport::GetMixPosition() - kPeriod, kPeriod, pairs, 1, 1);
    benchmark::DoNotOptimize(mix.data());
    played += kPeriod;
  }
  CAudTransport::Stop();
  CTransport::SetPlaySeq(nullptr);
  CSeq::Destroy(seq);
  SeqClose();
}
BENCHMARK(BM_DirectMix16Tracks)->Unit(benchmark::kMicrosecond);

}  // namespace
