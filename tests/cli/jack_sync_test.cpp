// The front end following and sending MIDI clock on a private JACK dummy server. A clock master
// written here (a JACK client of its own) places its messages at frames it chooses; the test's
// capture client sees what virivu sends, with frame times of the same server, so every time
// is compared in frames, never with the wall clock.
//
// The JACK helpers (server, capture client) are compiled into this program by jack_test.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <thread>

#include "cli_fixture.h"
#include "demo_song.h"
#include "engine/seq_open.h"
#include "model/seq.h"
#include "platform/system/midi.h"
#include "platform/system/midi_synth.h"
#include "support/clock_master.h"
#include "support/jack_test.h"

using namespace clitest;

namespace {

constexpr int kRate = 48000;
constexpr int kPeriod = 256;
constexpr double kFrameMs = 1000.0 / kRate;

class CliJackSync : public e2e::JackTest {
 protected:
  void SetUp() override {
    StartServer(kRate, kPeriod);
    if (!m_server) return;
    std::string why;
    m_client = std::make_unique<e2e::TestClient>(m_api);
    if (!m_client->Open(m_server->Name(), &why)) JACK_SKIP_OR_FAIL(why);
    // The demo, for its notes and tempo map.
    sysmidi::UseDriver("virtual");
    if (!std::getenv("VIRIVU_CONFIG_DIR")) setenv("VIRIVU_CONFIG_DIR", m_t.ConfigDir().c_str(), 1);
    ASSERT_EQ(SeqOpen(nullptr), SEQOPEN_OK);
    m_pSeq = demo::Build();
    ASSERT_NE(m_pSeq, nullptr);
  }
  void TearDown() override {
    if (m_pSeq) {
      CSeq::Destroy(m_pSeq);
      SeqClose();
    }
    m_client.reset();
    JackTest::TearDown();
  }
  std::map<std::string, std::string> Env() const {
    return {{"VIRIVU_MIDI", "jack"},
            {"JACK_DEFAULT_SERVER", m_server->Name()},
            {"JACK_NO_START_SERVER", "1"}};
  }
  // The output number of the capture client's port (names are kept to 31 characters).
  long CaptureNumber() {
    Result r = m_t.Virivu({"devices", "--json"}, Env());
    EXPECT_EQ(r.status, 0) << r.err;
    Json v;
    EXPECT_TRUE(ParseJson(r.out, &v)) << r.out;
    std::string capture = m_client->CaptureName();
    for (const Json& o : v["outputs"].items)
      if (!o["name"].str.empty() && capture.compare(0, o["name"].str.size(), o["name"].str) == 0)
        return o["number"].Int();
    ADD_FAILURE() << "no output for " << capture << ": " << r.out;
    return -1;
  }
  // Every captured message, in order.
  std::vector<e2e::Captured> Captured() {
    std::vector<e2e::Captured> got;
    e2e::WaitFor(
        [&] {
          for (e2e::Captured& c : m_client->Take()) got.push_back(c);
          return false;
        },
        100);
    return got;
  }

  std::unique_ptr<e2e::TestClient> m_client;
  CliTest m_t;
  CSeq* m_pSeq = nullptr;
};

bool IsNoteOn(const e2e::Captured& c) {
  return c.bytes.size() == 3 && (c.bytes[0] & 0xF0) == 0x90 && c.bytes[2] > 0;
}

TEST_F(CliJackSync, FollowsAClockMasterThroughATempoChangeAStopAndAStart) {
  const int granularity = demo::kPPQ / 24;
  // Song position 16 (measure 2) and Continue; a beat and a half at 60 BPM, a beat and a half
  // at 90 BPM; Stop. Then Start and a beat at 120 BPM; Stop. Slow tempos keep a clock apart
  // from the next by more than the lateness a JACK round trip may bring.
  e2e::ClockSchedule m(kRate);
  m.Add({0xF2, 16, 0});
  m.Wait(50);
  m.Add({0xFB});
  m.Wait(50);
  m.Add({0xF8});
  m.Clocks(35, 60);
  m.Clocks(36, 90);
  const std::size_t firstRun = m.Pulses().size();
  m.Wait(20);
  m.Add({0xFC});
  const std::size_t stop1 = m.Last();
  m.Wait(400);
  m.Add({0xFA});
  const std::size_t start2 = m.Last();
  m.Wait(50);
  m.Add({0xF8});
  m.Clocks(23, 120);
  m.Wait(20);
  m.Add({0xFC});
  const std::vector<std::size_t>& pulses = m.Pulses();

  e2e::ClockMaster master(m_api);
  ASSERT_TRUE(master.Open(m_server->Name(), m.Messages()));
  long out = CaptureNumber();
  ASSERT_GE(out, 0);
  m_client->Take();
  Result r;
  std::thread run([&] {
    r = m_t.Virivu({"play", demo::NativePath(), "--sync", "midi", "--in", master.ClientName(),
                    "--out", std::to_string(out), "--seconds", "6"},
                   Env(), "", -1);
  });
  // Once virivu listens, the master goes (virivu is then waiting for it); the run ends by its
  // --seconds, a while after the master's last Stop.
  bool listening = e2e::WaitFor([&] { return master.Connected(); }, 10000);
  if (listening) {
    e2e::SleepMs(300);
    master.Arm(kRate / 10);
    e2e::WaitFor([&] { return master.Done(); }, 20000);
  }
  run.join();
  ASSERT_TRUE(listening) << "virivu never connected to the master: " << r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(master.Done());
  std::vector<e2e::Captured> got = Captured();

  // Each note at the pulse that reaches its tick: not before it, and later by less than the
  // time to the next pulse at 90 BPM (27.8 ms), so that a note a pulse off is caught.
  const long start1 = 16 * (demo::kPPQ / 4);
  auto pulseOf = [&](long tick, long start) {
    long d = tick - start - 1;
    return d <= 0 ? 0L : (d + granularity - 1) / granularity;
  };
  std::vector<jack_nframes_t> wanted;
  for (const demo::Note& n :
       demo::Notes(*m_pSeq, start1, start1 + 2 + granularity * (long(firstRun) - 1)))
    wanted.push_back(master.SentAt(pulses[pulseOf(n.tick, start1)]));
  for (const demo::Note& n : demo::Notes(*m_pSeq, 0, 2 + granularity * 23))
    wanted.push_back(master.SentAt(pulses[firstRun + pulseOf(n.tick, 0)]));
  std::vector<jack_nframes_t> ons;
  for (const e2e::Captured& c : got)
    if (IsNoteOn(c)) ons.push_back(c.frame);
  // A note lost in a cycle the capture client missed is left out.
  const e2e::Lineup lineup = e2e::LineUp(m_client->Missed(), wanted, jack_nframes_t(0.5 / kFrameMs),
                                         jack_nframes_t(25.0 / kFrameMs), ons);
  ASSERT_TRUE(lineup.ok) << ons.size() << " of " << wanted.size() << " notes";
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (lineup.of[i] < 0) continue;
    double late = static_cast<int>(ons[std::size_t(lineup.of[i])] - wanted[i]) * kFrameMs;
    EXPECT_GE(late, -0.5) << i;
    EXPECT_LT(late, 25.0) << i;
  }
  RecordProperty("left_out", std::to_string(lineup.leftOut));
  // Between the master's Stop and its Start nothing sounds, and every note has ended by then;
  // a note may sound on only if its end could have been lost in a cycle the client missed.
  std::multimap<int, jack_nframes_t> sounding;  // key, the frame of its note-on
  auto stillSounding = [&](jack_nframes_t at) {
    std::size_t n = 0;
    for (const auto& [key, on] : sounding) n += !m_client->Missed().Between(on, at);
    return n;
  };
  bool restarted = false;
  for (const e2e::Captured& c : got) {
    bool afterStop = static_cast<int>(c.frame - master.SentAt(stop1)) > 0;
    bool afterStart = static_cast<int>(c.frame - master.SentAt(start2)) >= 0;
    if (afterStart && !restarted) {
      restarted = true;
      EXPECT_EQ(stillSounding(c.frame), 0u) << "notes sound on after the master's Stop";
      sounding.clear();
    }
    if (IsNoteOn(c)) {
      EXPECT_FALSE(afterStop && !afterStart) << "a note between the master's Stop and Start";
      sounding.emplace((c.bytes[0] & 15) * 128 + c.bytes[1], c.frame);
    } else if (c.bytes.size() == 3 &&
               ((c.bytes[0] & 0xF0) == 0x80 || (c.bytes[0] & 0xF0) == 0x90)) {
      auto it = sounding.find((c.bytes[0] & 15) * 128 + c.bytes[1]);
      if (it != sounding.end()) sounding.erase(it);
    } else if (c.bytes.size() == 3 && (c.bytes[0] & 0xF0) == 0xB0 && c.bytes[1] == 123) {
      for (int k = 0; k < 128; ++k) sounding.erase((c.bytes[0] & 15) * 128 + k);
    }
  }
  EXPECT_TRUE(restarted);
  EXPECT_EQ(stillSounding(got.empty() ? 0 : got.back().frame), 0u);
}

TEST_F(CliJackSync, ClockOutKeepsToTheSongsTempoFromALaterStart) {
  long out = CaptureNumber();
  ASSERT_GE(out, 0);
  m_client->Take();
  const jack_nframes_t from = m_api->frame_time(m_client->Client());
  // From measure 4 (two seconds at 120 BPM) into measure 5 (140 BPM).
  Result r = m_t.Virivu({"play", demo::NativePath(), "--clock-out", "--out", std::to_string(out),
                         "--from", "4:1:0", "--seconds", "3"},
                        Env());
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<e2e::Captured> got = Captured();
  std::vector<jack_nframes_t> clocks;
  int spp = -1, cont = -1, stop = -1, first = -1;
  jack_nframes_t verseNote = 0;
  for (int i = 0; i < static_cast<int>(got.size()); ++i) {
    const std::vector<unsigned char>& b = got[i].bytes;
    // Ticks go on while the song is stopped, so clocks may come before the Continue when the
    // start takes a while; the run's clocks are those after it.
    if (b[0] == 0xF8 && cont >= 0) {
      if (first < 0) first = i;
      clocks.push_back(got[i].frame);
    }
    if (b[0] == 0xF2 && spp < 0) {
      spp = i;
      ASSERT_EQ(b.size(), 3u);
      EXPECT_EQ(b[1] | (b[2] << 7), 3 * demo::kMeasure44 / (demo::kPPQ / 4));
    }
    if (b[0] == 0xFB && cont < 0) cont = i;
    EXPECT_NE(b[0], 0xFA) << "Start instead of Continue";
    if (b[0] == 0xFC) stop = i;
    // The bass note on the first beat of measure 5.
    if (!verseNote && IsNoteOn(got[i]) && (b[0] & 15) == 1 && clocks.size() > 90)
      verseNote = got[i].frame;
  }
  if ((spp < 0 || cont < 0) &&
      m_client->Missed().Between(from, m_api->frame_time(m_client->Client())))
    GTEST_SKIP() << "the Song Position or the Continue was lost in a cycle the capture client "
                    "missed";
  ASSERT_GE(spp, 0);
  ASSERT_GT(cont, spp);
  ASSERT_GT(first, cont);
  EXPECT_TRUE(stop > first || m_client->Missed().Between(got[first].frame, got.back().frame));
  // Clock k is the song's tick 5760 + 20 k. Each beat (24 clocks) lasts as the tempo map says:
  // 500 ms, then 428.6 ms; a clock at the wrong tempo would be off by 71 ms a beat. A clock lost
  // in a cycle the capture client missed is left out.
  const long start = 3 * demo::kMeasure44;
  const long granularity = demo::kPPQ / 24;
  std::vector<long> due;
  // Clocks enough for what was captured and a few beats lost.
  for (long k = 0; k < long(clocks.size()) + 48; ++k)
    due.push_back(std::lround(demo::Ms(*m_pSeq, start + granularity * k, start) / kFrameMs));
  constexpr jack_nframes_t kSlack = jack_nframes_t(12.0 / kFrameMs);
  const e2e::Lineup lineup =
      e2e::LineUpRelative(m_client->Missed(), due, kSlack, kSlack, clocks, true);
  ASSERT_TRUE(lineup.ok) << clocks.size() << " clocks";
  ASSERT_GE(lineup.of.size(), 24u * 6);
  auto clockAt = [&](std::size_t k) { return clocks[std::size_t(lineup.of[k])]; };
  for (std::size_t b = 0; b + 1 < lineup.of.size() / 24; ++b) {
    if (lineup.of[24 * b] < 0 || lineup.of[24 * (b + 1)] < 0) continue;
    long tick = start + static_cast<long>(b) * demo::kPPQ;
    double want = demo::Ms(*m_pSeq, tick + demo::kPPQ, start) - demo::Ms(*m_pSeq, tick, start);
    EXPECT_NEAR(static_cast<int>(clockAt(24 * (b + 1)) - clockAt(24 * b)) * kFrameMs, want, 12.0)
        << "beat " << b;
  }
  RecordProperty("left_out", std::to_string(lineup.leftOut));
  // The song's note on measure 5 goes out with clock 96, the clock of its tick.
  ASSERT_NE(verseNote, 0u);
  if (lineup.of[96] >= 0) {
    EXPECT_NEAR(static_cast<int>(verseNote - clockAt(96)) * kFrameMs, 0.0, 8.0);
  }
}

}  // namespace

namespace {

TEST_F(CliJackSync, TheSynthesizerPlaysOnJackAudio) {
  char sf[1024];
  if (!sysmidi::synth::FindSoundfont(sf, sizeof sf)) GTEST_SKIP() << "no soundfont";
  Result r;
  std::thread run([&] {
    r = m_t.Virivu({"play", demo::NativePath(), "--out", sysmidi::synth::kSynthName, "--from",
                    "12:1:0", "--seconds", "3"},
                   Env());
  });
  // The synthesizer's own JACK client appears; its sound reaches the test client's input.
  bool connected = e2e::WaitFor(
      [&] {
        const char** ports = m_api->get_ports(
            m_client->Client(), "^virivu-synth:", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
        bool ok = ports && ports[0] &&
                  m_api->connect(m_client->Client(), ports[0], m_client->ListenName().c_str()) == 0;
        if (ports) m_api->free(ports);
        return ok;
      },
      10000);
  bool heard = connected && e2e::WaitFor([&] { return m_client->Peak() > 0.001f; }, 5000);
  run.join();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(connected) << "no JACK audio ports of the synthesizer";
  EXPECT_TRUE(heard);
}

}  // namespace
