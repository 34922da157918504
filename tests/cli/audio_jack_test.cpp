// The front end's live audio on a private JACK dummy server: `devices` lists the audio engine's
// ports, `play` plays a song's clip through them sample for sample, and `record --audio-in`
// keeps what a port of another client played as a Wave event of the audio track.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <thread>

#include "cli_fixture.h"
#include "engine/seq_open.h"
#include "files/seq_file.h"
#include "model/event.h"
#include "model/seq.h"
#include "model/stream.h"
#include "model/track.h"
#include "platform/radore/radore.h"
#include "platform/system/midi.h"
#include "platform/zavirev/file.h"
#include "support/audio_client.h"
#include "support/jack_test.h"

using namespace clitest;

namespace {

// The engine's built-in rate, so that a song made here plays unconverted on the server.
constexpr int kRate = 44100;

std::vector<SHORT> Burst(int n) {
  std::vector<SHORT> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    v[size_t(i)] =
        static_cast<SHORT>(std::lround(12000.0 * std::sin(6.283185307 * 660.0 * (i + 1) / kRate)));
  return v;
}

class CliAudioJack : public e2e::JackTest {
 protected:
  void SetUp() override {
    StartServer(kRate, 256);
    if (!m_server) return;
    std::string why;
    m_client = std::make_unique<e2e::AudioClient>(m_api, 12L * kRate);
    if (!m_client->Open(m_server->Name(), &why)) JACK_SKIP_OR_FAIL(why);
    sysmidi::UseDriver("virtual");
    if (!std::getenv("VIRIVU_CONFIG_DIR")) setenv("VIRIVU_CONFIG_DIR", m_t.ConfigDir().c_str(), 1);
    ASSERT_EQ(SeqOpen(nullptr), SEQOPEN_OK);
    m_open = true;
  }
  void TearDown() override {
    if (m_open) SeqClose();
    m_client.reset();
    JackTest::TearDown();
  }
  std::map<std::string, std::string> Env() const {
    return {{"VIRIVU_AUDIO", "jack"},
            {"JACK_DEFAULT_SERVER", m_server->Name()},
            {"JACK_NO_START_SERVER", "1"},
            {"VIRIVU_VIRTUAL_OUTPUTS", "Out"},
            {"VIRIVU_VIRTUAL_INPUTS", "Keys"}};
  }
  // Waits for a port of the engine's client to appear; its full name, or "". With an empty
  // suffix, waits for every port of an engine's client to go (the client of an earlier run).
  std::string WaitForPort(const std::string& suffix) const {
    std::string found;
    e2e::WaitFor(
        [&] {
          found.clear();
          const char** ports =
              m_api->get_ports(m_client->Client(), nullptr, JACK_DEFAULT_AUDIO_TYPE, 0);
          for (const char** p = ports; p && *p; ++p) {
            std::string n = *p;
            if (n.rfind("virivu", 0) == 0 && n.size() > suffix.size() &&
                n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
              found = n;
          }
          if (ports) m_api->free(ports);
          return suffix.empty() ? found.empty() : !found.empty();
        },
        10000);
    return found;
  }
  // Index of the first nonzero value, or -1.
  template <class Get>
  static long FirstSound(long n, Get get) {
    for (long k = 0; k < n; ++k)
      if (get(k) != 0) return k;
    return -1;
  }

  std::unique_ptr<e2e::AudioClient> m_client;
  CliTest m_t;
  bool m_open = false;
};

TEST_F(CliAudioJack, DevicesListsTheAudioPortsAndPlayPlaysTheClipSampleForSample) {
  Result r = m_t.Virivu({"devices", "--json"}, Env());
  ASSERT_EQ(r.status, 0) << r.err;
  Json v;
  ASSERT_TRUE(ParseJson(r.out, &v)) << r.out;
  const Json& dev = v["audioDevice"];
  ASSERT_EQ(dev["outputs"].items.size(), 2u) << r.out;
  EXPECT_EQ(dev["outputs"].items[0].str, dev["client"].str + ":Output L");
  EXPECT_EQ(dev["inputs"].items[0].str, dev["client"].str + ":Input 1");
  bool listed = false;
  for (const Json& s : dev["sources"].items)
    listed = listed || s.str == m_client->Port(m_client->Out());
  EXPECT_TRUE(listed) << r.out;

  // A song of one clip at 1.2 s, on the audio clock.
  const std::vector<SHORT> clip = Burst(4410);
  CSeq* seq = CSeq::Create();
  // Track 3: a track's number picks the input whose side sets its pan, and there is no input 3.
  CTrack* track = CTrack::Create(seq, 3);
  CStream* s = CStream::Create(track, 1, CStream::AutoShrink, CStream::TrackStream);
  CAudEvent* a = CAudEvent::Create();
  ASSERT_TRUE(a->SetSamples(clip.data(), LONG(clip.size())));
  CEvent wave(a);
  wave.SetTime(240);
  ASSERT_TRUE(s->InsertAt(0, wave));
  seq->SetClockSource(CSeq::ClockAudio);
  {
    CBufDiskFile f;
    ASSERT_TRUE(f.Open(m_t.File("clip.vrv").c_str(), CBufDiskFile::modeWrite));
    ASSERT_EQ(CSeqFile::Save(*seq, f), CSeqFile::FileOk);
    ASSERT_TRUE(f.Close());
  }
  CSeq::Destroy(seq);

  ASSERT_EQ(WaitForPort(""), "") << "the client of devices is still there";
  Result play;
  std::thread run([&] {
    play = m_t.Virivu({"play", m_t.File("clip.vrv"), "--out", "Out"}, Env());
  });
  const std::string left = WaitForPort(":Output L"), right = WaitForPort(":Output R");
  // The server connects the ports once their client is active.
  const bool connected = !left.empty() && !right.empty() &&
                         e2e::WaitFor(
                             [&] {
                               int l = m_api->connect(m_client->Client(), left.c_str(),
                                                      m_client->Port(m_client->InL()).c_str());
                               int r = m_api->connect(m_client->Client(), right.c_str(),
                                                      m_client->Port(m_client->InR()).c_str());
                               return (l == 0 || l == EEXIST) && (r == 0 || r == EEXIST);
                             },
                             1000);
  run.join();
  EXPECT_TRUE(connected) << left;
  ASSERT_EQ(play.status, 0) << play.err;
  ASSERT_FALSE(left.empty());
  const long n = m_client->Recorded();
  const long at = FirstSound(n, [&](long k) { return m_client->LeftAt(k); });
  ASSERT_GE(at, 0) << "the clip was not heard";
  ASSERT_LE(at + long(clip.size()), n);
  for (size_t k = 0; k < clip.size(); ++k) {
    ASSERT_EQ(m_client->LeftAt(at + long(k)), clip[k] / 32768.0f) << k;
    ASSERT_EQ(m_client->Right(m_client->FrameOfRecorded(at + long(k))), clip[k] / 32768.0f) << k;
  }
  EXPECT_EQ(m_client->LeftAt(at + long(clip.size())), 0.0f);
}

TEST_F(CliAudioJack, RecordKeepsWhatAnAudioPortPlayedAsAWaveEvent) {
  const std::vector<SHORT> burst = Burst(8820);
  std::vector<float> signal(burst.size());
  for (size_t i = 0; i < burst.size(); ++i) signal[i] = burst[i] / 32768.0f;
  const std::string source = m_client->Port(m_client->Out());
  // An empty song on the audio clock: the take's frames are the device's, one after another.
  {
    CSeq* empty = CSeq::Create();
    empty->SetClockSource(CSeq::ClockAudio);
    CBufDiskFile f;
    ASSERT_TRUE(f.Open(m_t.File("empty.vrv").c_str(), CBufDiskFile::modeWrite));
    ASSERT_EQ(CSeqFile::Save(*empty, f), CSeqFile::FileOk);
    ASSERT_TRUE(f.Close());
    CSeq::Destroy(empty);
  }
  Result rec;
  std::thread run([&] {
    rec = m_t.Virivu({"record", m_t.File("take.vrv"), "--over", m_t.File("empty.vrv"), "--audio-in",
                      source, "--audio-track", "5", "--seconds", "3", "--no-metronome"},
                     Env());
  });
  const std::string input = WaitForPort(":Input 1");
  // Once the command connected the port and started, half a second of the burst.
  e2e::SleepMs(500);
  m_client->Play(signal, m_client->Now() + kRate / 4);
  run.join();
  ASSERT_FALSE(input.empty());
  ASSERT_EQ(rec.status, 0) << rec.err;

  CSeq* seq = CSeq::Create();
  CBufDiskFile f;
  ASSERT_TRUE(f.Open(m_t.File("take.vrv").c_str(), CBufDiskFile::modeRead));
  ASSERT_EQ(CSeqFile::Load(*seq, f, m_t.File("take.vrv").c_str()), CSeqFile::FileOk);
  CTrack* t = nullptr;
  ASSERT_TRUE(seq->GetTracks().Lookup(5, &t));
  ASSERT_GE(t->GetStreamCount(), 1);
  const CEvent& e = t->GetStream(0)->GetAt(0);
  ASSERT_EQ(e.GetType(), CEvent::Wave);
  const CAudEvent* a = e.GetAudEvent();
  const SHORT* got = a->GetSamples();
  ASSERT_NE(got, nullptr);
  // About the three seconds of the run, holding the burst whole.
  EXPECT_NEAR(a->GetDuration(), 3 * kRate, kRate / 2);
  const long at = FirstSound(a->GetDuration(), [&](long k) { return got[k]; });
  ASSERT_GE(at, 0) << "the take is silent";
  ASSERT_LE(at + long(burst.size()), a->GetDuration());
  for (size_t k = 0; k < burst.size(); ++k) ASSERT_EQ(got[at + long(k)], burst[k]) << k;
  CSeq::Destroy(seq);
}

// What record refuses before it starts: a bad audio track, an input port that is not there, a
// take too long for a 32-bit sample count; and without a server, any audio input. Nothing is
// written.
TEST_F(CliAudioJack, RecordRefusesAudioItCannotTakeBeforeItStarts) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    const char* says;
  };
  const std::string source = m_client->Port(m_client->Out());
  std::map<std::string, std::string> none = Env();
  none["VIRIVU_AUDIO"] = "none";
  const Case cases[] = {
      {{"--seconds", "1", "--audio-track", "2"}, Env(), 1, "--audio-track needs --audio-in"},
      {{"--seconds", "1", "--audio-in", source, "--audio-track", "x"},
       Env(),
       1,
       "not a track number"},
      {{"--seconds", "1", "--audio-in", source, "--audio-track", "1"}, Env(), 1, "records MIDI"},
      {{"--seconds", "1", "--audio-in", "nobody:nothing"}, Env(), 3, "cannot connect"},
      {{"--seconds", "86400", "--audio-in", source}, Env(), 3, "is refused"},
      {{"--seconds", "1", "--audio-in", source}, none, 3, "no audio device"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"record", m_t.File("never.vrv")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = m_t.Virivu(args, c.env);
    EXPECT_EQ(r.status, c.status) << c.says << ": " << r.err;
    EXPECT_TRUE(r.OneErrorLine()) << "[" << r.err << "]";
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_FALSE(std::ifstream(m_t.File("never.vrv")).good()) << c.says;
  }
}

}  // namespace
