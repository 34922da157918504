// End to end on a private JACK dummy server: the audio engine's device plays a song's audio
// track into a listening client at the frame the song puts it, with the samples of the offline
// mix; audio the client plays into an input while the transport records comes back as a Wave
// event at its song time; on clock source audio the song keeps to the server's frame clock, also
// when that runs slower than the system clock; and the device's process thread allocates nothing
// and takes no lock meanwhile. With the JACK MIDI driver, the MIDI and the audio ports are ports
// of one client, whichever of them opens it.
//
// Times are read from JACK's frame clock: the device tells at which frame it played which song
// sample, and the listening client records each frame with its frame time.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "engine/seq_open.h"
#include "lock_counter.h"
#include "model/event.h"
#include "model/seq.h"
#include "model/stream.h"
#include "model/track.h"
#include "platform/radore/radore.h"
#include "platform/system/clock.h"
#include "platform/system/interrupt_mask.h"
#include "platform/system/midi.h"
#include "platform/system/midi_virtual.h"
#include "play/transport.h"
#include "record/audio_record_mapper.h"
#include "record/rec_streams.h"
#include "support/alloc_counter.h"
#include "support/audio_client.h"
#include "support/jack_test.h"
#include "support/temp_dir.h"
#include "timemaps/tempo_map.h"

namespace {

constexpr int kRate = 48000;
constexpr int kPeriod = 256;

// A sine burst of n frames at full scale / 2, each sample a whole 16-bit step so that a trip
// through the 16-bit input and back is exact.
std::vector<SHORT> Burst(int n, double hz) {
  std::vector<SHORT> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    v[size_t(i)] =
        static_cast<SHORT>(std::lround(16000.0 * std::sin(6.283185307 * hz * i / kRate)));
  return v;
}

class AudioJack : public e2e::JackTest {
 protected:
  virtual int WaitUsec() const { return 0; }
  // 0: the engine's MIDI on the virtual driver; 1: on JACK, the driver started before the audio
  // device; 2: on JACK, started by the engine after the audio device.
  virtual int MidiOnJack() const { return 0; }

  void SetUp() override {
    StartServer(kRate, kPeriod, WaitUsec());
    if (!m_server) return;
    std::string why;
    setenv("VIRIVU_AUDIO", "jack", 1);
    m_client = std::make_unique<e2e::AudioClient>(m_api);
    ASSERT_TRUE(m_client->Open(m_server->Name(), &why)) << why;
    SetClockDriver(ClockDriver::REAL);
    std::string out = "Out A";
    if (MidiOnJack()) {
      m_midi = std::make_unique<e2e::TestClient>(m_api);
      ASSERT_TRUE(m_midi->Open(m_server->Name(), &why)) << why;
      out = m_midi->CaptureName();
      setenv("VIRIVU_MIDI", "jack", 1);
      if (MidiOnJack() == 1) {
        ASSERT_TRUE(e2e::UseJackDriver());
      }
    } else {
      ASSERT_EQ(sysmidi::UseDriver("virtual"), sysmidi::kMidiOk);
      sysmidi::virt::Reset();
      sysmidi::virt::AddOutput("Out A");
    }
    setenv("VIRIVU_CONFIG_DIR", m_dir.Path().c_str(), 1);
    std::ofstream(m_dir.File("VIRIVU.INI"))
        << "[Options]\nSendLocalOff=0\n[MIDI Output Devices]\n0=" << out << "\nMaxOutPort=0\n";
    ASSERT_EQ(SeqOpen(nullptr), SEQOPEN_OK);
    m_opened = true;
    ASSERT_TRUE(CAudDevice::IsOpen());
    ASSERT_TRUE(AudIsHardwareInstalled());
    ASSERT_EQ(CAudTransport::GetSampleRate(), DWORD(kRate));
    // The built-in channels: "Output" (stereo), "Input 1" (left) and "Input 2" (right).
    ASSERT_STREQ(CAudDevice::GetChannelPortName(1, 0, 0),
                 (std::string(CAudDevice::GetClientName()) + ":Output L").c_str());
    m_seq = CSeq::Create();
    ASSERT_NE(m_seq, nullptr);
    m_seq->SetClockSource(CSeq::ClockAudio);
  }

  // The device's output to the client's inputs, or the client's output to the device's first
  // input; one direction at a time, so that the graph has no loop (which JACK would break with
  // a period of delay).
  void ConnectOutput() {
    for (int side = 0; side < 2; ++side) {
      jack_port_t* mine = side ? m_client->InR() : m_client->InL();
      ASSERT_EQ(m_api->connect(m_client->Client(), CAudDevice::GetChannelPortName(1, 0, side),
                               m_client->Port(mine).c_str()),
                0);
    }
    // The connections are in the graph some cycles after they were asked for.
    e2e::SleepMs(200);
  }
  void ConnectInput() {
    ASSERT_TRUE(CAudDevice::ConnectInput(0, m_client->Port(m_client->Out()).c_str()));
    e2e::SleepMs(200);
  }

  void TearDown() override {
    if (m_opened) {
      CTransport::Stop(1);
      CTransport::StopRecord();
      CTransport::SetPlaySeq(nullptr);
      CRecStreams::GetStreamsLastRecorded().RemoveAll();
      CSeq::Destroy(m_seq);
      SeqClose();
    }
    sysmidi::Shutdown();
    m_client.reset();
    m_midi.reset();
    unsetenv("VIRIVU_AUDIO");
    unsetenv("VIRIVU_MIDI");
    JackTest::TearDown();
  }

  // The JACK frame at which the song's sample position s plays (the run goes on without a gap
  // on the audio clock).
  static long long FrameOf(LONG s) {
    DWORD f0 = 0;
    LONG s0 = 0;
    if (!CAudDevice::GetLastRunFrame(&f0, &s0)) return -1;
    return static_cast<long long>(f0) + (s - s0);
  }
  static LONG SampleAt(jack_nframes_t f) {
    DWORD f0 = 0;
    LONG s0 = 0;
    CAudDevice::GetLastRunFrame(&f0, &s0);
    return s0 + static_cast<std::int32_t>(f - f0);
  }
  // Runs the transport's application side until the frame clock passes `frame`.
  void RunUntil(jack_nframes_t frame, long maxMs = 8000) {
    for (long i = 0; i < maxMs && static_cast<std::int32_t>(m_client->Now() - frame) < 0; ++i) {
      ClockSleepMs(1);
      CTransport::Idle();
    }
  }
  long Now() const {
    CCritSection mask;
    return m_seq->GetNow();
  }
  CStream* AudioTrack(int number, long tick, const std::vector<SHORT>& clip) {
    CTrack* t = CTrack::Create(m_seq, number);
    CStream* s = CStream::Create(t, 1, CStream::AutoShrink, CStream::TrackStream);
    CAudEvent* a = CAudEvent::Create();
    EXPECT_TRUE(a->SetSamples(clip.data(), LONG(clip.size())));
    CEvent wave(a);
    wave.SetTime(tick);
    EXPECT_TRUE(s->InsertAt(0, wave));
    return s;
  }

  std::unique_ptr<e2e::AudioClient> m_client;
  std::unique_ptr<e2e::TestClient> m_midi;  // with the MIDI on JACK: its capture port
  bool m_opened = false;
  TempDir m_dir;
  CSeq* m_seq = nullptr;
};

TEST_F(AudioJack, AClipArrivesAtItsFrameWithTheOfflineMixsSamples) {
  const long kTick = 240;  // 0.3 s at 100 BPM, 480 ticks a quarter
  m_seq->SetPPQ(480);
  ConnectOutput();
  const std::vector<SHORT> clip = Burst(2400, 1000.0);
  AudioTrack(3, kTick, clip);
  ASSERT_EQ(CTransport::SetPlaySeq(m_seq), 1);
  ASSERT_EQ(CTransport::m_pTimerManager, CTimerManager::GetTimerManager(CTimerManager::TmAudio));

  ASSERT_EQ(CTransport::Start(), 1);
  ASSERT_TRUE(e2e::WaitFor([] { return CAudDevice::GetLastRunFrame(nullptr, nullptr) != 0; }));
  const LONG at = m_seq->GetTempoMap()->Tick2Sample(kTick, kRate);
  const long long frame = FrameOf(at);
  RunUntil(static_cast<jack_nframes_t>(frame + clip.size() + 4 * kPeriod));
  const long long check = FrameOf(at);
  // The song ends with its audio.
  EXPECT_FALSE(CTransport::m_bPlay);
  // The clip came from the mixer thread's ring; the callback mixed only the first chunks of the
  // run itself, before the ring had them.
  unsigned long fromRing = 0, direct = 0;
  CAudDevice::GetMixCounts(&fromRing, &direct);
  EXPECT_GE(fromRing, 40u);
  EXPECT_LE(direct, 8u);
  ASSERT_EQ(check, frame) << "the run went on without a gap";

  // The offline mix of a clip at full gain on a centred track: each sample / 32768 on both sides,
  // from the clip's start sample on; silence before and after it.
  for (long k = -kPeriod; k < long(clip.size()) + kPeriod; ++k) {
    const auto f = static_cast<jack_nframes_t>(frame + k);
    const float want = k >= 0 && k < long(clip.size()) ? clip[size_t(k)] / 32768.0f : 0.0f;
    ASSERT_EQ(m_client->Left(f), want) << "frame " << k << " of the clip";
    ASSERT_EQ(m_client->Right(f), want) << "frame " << k << " of the clip";
  }
}

TEST_F(AudioJack, AudioPlayedIntoAnInputComesBackAsAWaveEventAtItsSongTime) {
  ConnectInput();
  m_seq->SetPPQ(480);
  CAudioRecordMapper::SetDestinationTrackForInput(0, 7);
  ASSERT_TRUE(CAudChannels::IsRecordArmed(0));
  ASSERT_EQ(CTransport::SetPlaySeq(m_seq), 1);
  ASSERT_EQ(CTransport::StartRecord(), 1);
  ASSERT_EQ(CTransport::Start(), 1);
  ASSERT_TRUE(e2e::WaitFor([] { return CAudDevice::GetLastRunFrame(nullptr, nullptr) != 0; }));
  const std::vector<SHORT> burst = Burst(4800, 440.0);
  std::vector<float> signal(burst.size());
  for (size_t i = 0; i < burst.size(); ++i) signal[i] = burst[i] / 32768.0f;
  const jack_nframes_t playAt = m_client->Now() + kRate / 4;
  m_client->Play(signal, playAt);
  RunUntil(playAt + jack_nframes_t(signal.size()) + 4 * kPeriod);
  const LONG heardAt = SampleAt(playAt);
  ASSERT_EQ(CTransport::Stop(0), 1);

  CTrack* t = nullptr;
  ASSERT_TRUE(m_seq->GetTracks().Lookup(7, &t));
  ASSERT_EQ(t->GetStreamCount(), 1);
  CStream* s = t->GetStream(0);
  ASSERT_EQ(s->GetCount(), 1);
  const CEvent& e = s->GetAt(0);
  ASSERT_EQ(e.GetType(), CEvent::Wave);
  const CAudEvent* a = e.GetAudEvent();
  EXPECT_EQ(a->m_lStart, 0) << "the take begins where the run began";
  EXPECT_EQ(e.GetTime(), 0);
  ASSERT_GE(a->GetDuration(), heardAt + LONG(burst.size()));
  // Silence up to the song sample at which the client played, then the burst sample for sample.
  const SHORT* got = a->GetSamples();
  for (LONG k = heardAt - kPeriod; k < heardAt; ++k) ASSERT_EQ(got[k], 0) << "sample " << k;
  for (size_t k = 0; k < burst.size(); ++k)
    ASSERT_EQ(got[heardAt + LONG(k)], burst[k]) << "burst sample " << k;
  EXPECT_EQ(got[heardAt + LONG(burst.size())], 0);
}

TEST_F(AudioJack, TheProcessThreadAllocatesNothingAndTakesNoLockWhilePlayingAndRecording) {
  if (!lock_counter::Active()) GTEST_SKIP() << lock_counter::Why();
  ASSERT_TRUE(lock_counter::LearnMaskMutex());
  ConnectOutput();
  m_seq->SetPPQ(480);
  for (int i = 0; i < 4; ++i) AudioTrack(3 + i, 120 * i, Burst(24000, 300.0 + 100 * i));
  CAudioRecordMapper::SetDestinationTrackForInput(0, 9);
  ASSERT_EQ(CTransport::SetPlaySeq(m_seq), 1);
  ASSERT_EQ(CTransport::StartRecord(), 1);
  alloc_counter::MarkTestThread();
  alloc_counter::ResetMaskHolderAllocations();
  lock_counter::ResetMaskHolderCounts();
  lock_counter::WatchMaskHolders();
  ASSERT_EQ(CTransport::Start(), 1);
  const unsigned long cycles = CAudDevice::GetCycles();
  RunUntil(m_client->Now() + kRate);
  lock_counter::Counts n = lock_counter::MaskHolderCounts();
  const long allocs = alloc_counter::MaskHolderAllocations();
  lock_counter::StopWatching();
  EXPECT_GT(CAudDevice::GetCycles() - cycles, 100u);
  ASSERT_EQ(CTransport::Stop(0), 1);
  EXPECT_EQ(n.Total(), 0) << "threads holding the mask: " << n.Describe();
  EXPECT_EQ(allocs, 0);
}

// The server going away while a song plays leaves the engine to stop and close as usual.
TEST_F(AudioJack, AServerThatGoesAwayLeavesTheEngineToClose) {
  ConnectOutput();
  AudioTrack(3, 0, Burst(48000, 440.0));
  ASSERT_EQ(CTransport::SetPlaySeq(m_seq), 1);
  ASSERT_EQ(CTransport::Start(), 1);
  ASSERT_TRUE(e2e::WaitFor([] { return CAudDevice::GetLastRunFrame(nullptr, nullptr) != 0; }));
  m_client.reset();
  m_server->Stop();
  for (int i = 0; i < 50; ++i) {
    ClockSleepMs(2);
    CTransport::Idle();
  }
  CTransport::Stop(1);
  CTransport::SetPlaySeq(nullptr);
  SeqClose();
  m_opened = false;
  CSeq::Destroy(m_seq);
  EXPECT_FALSE(CAudDevice::IsOpen());
}

// The server's frame clock runs 4% slower than the system clock: on clock source audio the song
// keeps to the frames, where the system clock would have it 80 ms ahead after two seconds.
class AudioJackSlowClock : public AudioJack {
 protected:
  int WaitUsec() const override { return kPeriod * 1000000 / kRate * 104 / 100; }
};

TEST_F(AudioJackSlowClock, OnClockSourceAudioTheSongKeepsToTheFrameClock) {
  m_seq->SetPPQ(480);
  CTrack* t = CTrack::Create(m_seq, 1);
  CStream* s = CStream::Create(t, 64, CStream::AutoShrink, CStream::TrackStream);
  for (int i = 0; i < 16; ++i) {
    CEvent e(CEvent::Note);
    e.SetKey(60 + i);
    e.SetVel(100);
    e.SetDuration(60);
    e.SetTime(i * 120);
    ASSERT_TRUE(s->InsertAt(s->GetCount(), e));
  }
  ASSERT_EQ(CTransport::SetPlaySeq(m_seq), 1);
  ASSERT_EQ(CTransport::Start(), 1);
  ASSERT_TRUE(e2e::WaitFor([] { return CAudDevice::GetLastRunFrame(nullptr, nullptr) != 0; }));
  const DWORD startMs = SysTimeMs();
  // The song's tick against the tick of the frame the device plays now; the errors of the last
  // half of the run, which the tempo steering has had time to settle.
  std::vector<long> errors;
  while (SysTimeMs() - startMs < 2000) {
    ClockSleepMs(2);
    ASSERT_EQ(CTransport::Idle(), CTransport::IDLE_NOTHING);
    const long tick = Now();
    const LONG sample = SampleAt(m_client->Now());
    if (SysTimeMs() - startMs > 1000)
      errors.push_back(tick - m_seq->GetTempoMap()->Sample2Tick(sample, kRate));
  }
  ASSERT_EQ(CTransport::Stop(0), 1);
  ASSERT_FALSE(errors.empty());
  std::sort(errors.begin(), errors.end());
  const long median = errors[errors.size() / 2];
  // At 800 ticks a second: a few periods of the server and of the timer, against 32 to 64 ticks
  // of drift in that half on the system clock.
  EXPECT_LE(std::labs(median), 20) << "ticks between the song and the frame clock";
  // The MIDI went out: every note of the first two seconds.
  int ons = 0;
  for (const auto& m : sysmidi::virt::Log())
    if (!m.isLong && (m.msg & 0xF0) == 0x90 && ((m.msg >> 16) & 0x7F) != 0) ++ons;
  EXPECT_GE(ons, 14);
}

// The JACK MIDI driver and the audio device on JACK, in either order of opening.
class AudioJackSharedClient : public AudioJack, public ::testing::WithParamInterface<int> {
 protected:
  int MidiOnJack() const override { return GetParam(); }
  // The full names of the server's ports of type `type` whose names begin with `prefix`.
  std::vector<std::string> Ports(const char* prefix, const char* type) const {
    std::vector<std::string> names;
    const char** ports = m_api->get_ports(m_client->Client(), nullptr, type, 0);
    for (const char** p = ports; p && *p; ++p)
      if (std::string(*p).rfind(prefix, 0) == 0) names.emplace_back(*p);
    if (ports) m_api->free(ports);
    return names;
  }
};

// One client "virivu" holds the MIDI port and the audio ports; a song's note reaches the capture
// client through the one and its clip the listening client through the others, sample for
// sample. When the audio device closes, the client stays for the MIDI driver, which goes on.
TEST_P(AudioJackSharedClient, TheMidiAndAudioPortsAreOneClientsAndBothCarryData) {
  EXPECT_STREQ(CAudDevice::GetClientName(), "virivu");
  EXPECT_EQ(Ports("virivu:", JACK_DEFAULT_MIDI_TYPE),
            std::vector<std::string>{"virivu:midi_out_0"});
  EXPECT_EQ(Ports("virivu:", JACK_DEFAULT_AUDIO_TYPE),
            (std::vector<std::string>{"virivu:Input 1", "virivu:Input 2", "virivu:Output L",
                                      "virivu:Output R"}));
  EXPECT_TRUE(Ports("virivu-0", "").empty()) << "no second client of the engine (\"virivu-01\")";

  ConnectOutput();
  m_seq->SetPPQ(480);
  const long kTick = 240;
  const std::vector<SHORT> clip = Burst(2400, 1000.0);
  AudioTrack(3, kTick, clip);
  CTrack* t = CTrack::Create(m_seq, 1);
  CStream* s = CStream::Create(t, 4, CStream::AutoShrink, CStream::TrackStream);
  CEvent note(CEvent::Note);
  note.SetKey(64);
  note.SetVel(100);
  note.SetDuration(60);
  note.SetTime(kTick);
  ASSERT_TRUE(s->InsertAt(0, note));
  ASSERT_EQ(CTransport::SetPlaySeq(m_seq), 1);
  jack_nframes_t from = m_api->frame_time(m_midi->Client());
  ASSERT_EQ(CTransport::Start(), 1);
  ASSERT_TRUE(e2e::WaitFor([] { return CAudDevice::GetLastRunFrame(nullptr, nullptr) != 0; }));
  const long long frame = FrameOf(m_seq->GetTempoMap()->Tick2Sample(kTick, kRate));
  RunUntil(static_cast<jack_nframes_t>(frame + clip.size() + 4 * kPeriod));
  for (long k = 0; k < long(clip.size()); ++k)
    ASSERT_EQ(m_client->Left(static_cast<jack_nframes_t>(frame + k)), clip[size_t(k)] / 32768.0f)
        << "frame " << k << " of the clip";
  std::vector<e2e::Captured> got;
  const std::vector<unsigned char> on{0x90, 64, 100};
  // The note-on reached the capture client, or was lost in a cycle it missed since `from`.
  auto sawNoteOn = [&] {
    for (e2e::Captured& c : m_midi->Take()) got.push_back(std::move(c));
    for (const e2e::Captured& c : got)
      if (c.bytes == on) return true;
    return false;
  };
  auto heardOrLost = [&] {
    return e2e::WaitFor(sawNoteOn) ||
           m_midi->Missed().Between(from, m_api->frame_time(m_midi->Client()));
  };
  EXPECT_TRUE(heardOrLost()) << "the song's note on the MIDI port";

  // The engine closes: the audio device's ports go and the MIDI driver keeps the client.
  CTransport::Stop(1);
  CTransport::SetPlaySeq(nullptr);
  SeqClose();
  m_opened = false;
  CSeq::Destroy(m_seq);
  m_seq = nullptr;
  EXPECT_TRUE(Ports("virivu:", JACK_DEFAULT_AUDIO_TYPE).empty());
  unsigned id = ~0u;
  for (unsigned i = 0; i < sysmidi::OutCount(); ++i) {
    sysmidi::MidiOutCaps caps;
    if (sysmidi::GetOutCaps(i, &caps) == sysmidi::kMidiOk && m_midi->CaptureName() == caps.szName)
      id = i;
  }
  ASSERT_NE(id, ~0u);
  sysmidi::HMidiOut h;
  ASSERT_EQ(sysmidi::OpenOut(id, &h), sysmidi::kMidiOk);
  EXPECT_EQ(Ports("virivu:", JACK_DEFAULT_MIDI_TYPE).size(), 1u);
  got.clear();
  from = m_api->frame_time(m_midi->Client());
  ASSERT_EQ(sysmidi::SendShort(h, sysmidi::PackShort(0x90, 64, 100)), sysmidi::kMidiOk);
  EXPECT_TRUE(heardOrLost()) << "a send after the audio device closed";
  EXPECT_EQ(sysmidi::CloseOut(h), sysmidi::kMidiOk);
}

INSTANTIATE_TEST_SUITE_P(Order, AudioJackSharedClient, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return std::string(p.param == 1 ? "MidiDriverFirst"
                                                           : "AudioDeviceFirst");
                         });

}  // namespace
