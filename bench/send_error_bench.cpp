// Where timed MIDI output lands on a private JACK dummy server of 64-frame periods, in frames,
// idle and while two processes keep every core busy.
//
// BM_SendError plays a song with three tempo changes and MIDI clock out (tests/support/placement.h)
// and measures every note-on and clock a capture client saw against the frame the tempo map and
// the stated latency put it at: the size of the distance (median, 99th percentile, worst), the
// offset (the median distance: 0 when the constant latency is the stated one) and the messages
// the driver counted late. BM_FollowError follows a MIDI clock master (the test client sends
// start, 96 clocks at 120 beats a minute and stop, each at a frame it records) and measures every
// note against the frame of the clock that plays it, less the stated latency. Argument 1 runs
// with the load; it skips without a JACK server.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/seq_open.h"
#include "platform/system/clock.h"
#include "platform/system/midi.h"
#include "play/transport.h"
#include "support/jack_fixture.h"
#include "support/placement.h"

namespace {

constexpr int kRate = 48000;

// Keeps a core busy until the process is killed.
[[noreturn]] void Spin() {
  std::atomic<unsigned long> x{0};
  for (;;) x.fetch_add(1, std::memory_order_relaxed);
}

// Two processes, each with a spinning thread per core; stopped (by their ids) when it goes. Made
// before anything else starts a thread, so that the children fork from a single thread.
class Load {
 public:
  explicit Load(bool on) {
    if (!on) return;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (int p = 0; p < 2; ++p) {
      pid_t pid = fork();
      if (pid == 0) {
        std::vector<std::thread> spin;
        for (unsigned c = 1; c < cores; ++c) spin.emplace_back(Spin);
        Spin();
      }
      if (pid > 0) m_pids.push_back(pid);
    }
  }
  ~Load() {
    for (pid_t pid : m_pids) kill(pid, SIGKILL);
    for (pid_t pid : m_pids) waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> m_pids;
};

// A dummy server, a capture client (and a master client), the engine open on the JACK driver with
// the capture client as port 0 (and the master as input 0).
class Rig {
 public:
  bool Open(bool withMaster, std::string* why) {
    m_api = e2e::JackApi::Get(why);
    if (!m_api) return false;
    m_server = e2e::JackServer::Start(why, kRate, 64);
    if (!m_server) return false;
    setenv("JACK_DEFAULT_SERVER", m_server->Name().c_str(), 1);
    m_capture = std::make_unique<e2e::TestClient>(m_api);
    if (!m_capture->Open(m_server->Name(), why)) return false;
    if (withMaster) {
      m_master = std::make_unique<e2e::TestClient>(m_api);
      if (!m_master->Open(m_server->Name(), why)) return false;
    }
    SetClockDriver(ClockDriver::REAL);
    if (!e2e::UseJackDriver()) {
      *why = "the JACK MIDI driver does not start";
      return false;
    }
    if (!mkdtemp(m_dir)) {
      *why = "no temporary folder";
      return false;
    }
    setenv("VIRIVU_CONFIG_DIR", m_dir, 1);
    std::ofstream ini(std::string(m_dir) + "/VIRIVU.INI");
    ini << "[Options]\nSendLocalOff=0\n[MIDI Output Devices]\n0=" << m_capture->CaptureName()
        << "\nMaxOutPort=0\n";
    if (withMaster)
      ini << "[MIDI Input Devices]\n0=" << m_master->SourceName() << "\nMaxInPort=0\n";
    ini.close();
    if (SeqOpen(nullptr) != SEQOPEN_OK) {
      *why = "the engine does not open";
      return false;
    }
    m_opened = true;
    e2e::SleepMs(300);  // new connections enter the graph some cycles later
    m_capture->Take();
    return true;
  }
  ~Rig() {
    if (m_opened) {
      CTransport::Stop(1);
      CTransport::SetPlaySeq(nullptr);
      SeqClose();
    }
    sysmidi::Shutdown();
    m_master.reset();
    m_capture.reset();
    m_server.reset();
    std::remove((std::string(m_dir) + "/VIRIVU.INI").c_str());
    rmdir(m_dir);
  }

  const e2e::JackApi* m_api = nullptr;
  std::unique_ptr<e2e::JackServer> m_server;
  std::unique_ptr<e2e::TestClient> m_capture;
  std::unique_ptr<e2e::TestClient> m_master;
  char m_dir[32] = "/tmp/virivu-bench-XXXXXX";
  bool m_opened = false;
};

double Quantile(std::vector<double> v, double q) { return e2e::QuantileOfSize(std::move(v), q); }

void Report(benchmark::State& state, const std::vector<double>& d, unsigned long late) {
  state.counters["offset_frames"] = e2e::Median(d);
  std::vector<double> spread;
  const double median = e2e::Median(d);
  for (double x : d) spread.push_back(x - median);
  state.counters["err_median_frames"] = Quantile(spread, 0.5);
  state.counters["err_p99_frames"] = Quantile(spread, 0.99);
  state.counters["err_worst_frames"] = Quantile(spread, 1.0);
  state.counters["late"] = double(late);
  state.counters["messages"] = double(d.size());
}

void BM_SendError(benchmark::State& state) {
  for (auto _ : state) {
    Load load(state.range(0) != 0);
    std::string why;
    Rig rig;
    if (!rig.Open(false, &why)) {
      state.SkipWithError(("no JACK rig: " + why).c_str());
      return;
    }
    CSeq* seq = CSeq::Create();
    e2e::BuildPlacementSong(seq);
    std::vector<e2e::ClockPair> samples{e2e::SampleClocks(*rig.m_capture)};
    samples.reserve(8192);
    const unsigned long late0 = sysmidi::LateSends();
    CTransport::SetPlaySeq(seq);
    CTransport::Start();
    CTransport::IDLERESULT r = CTransport::IDLE_NOTHING;
    while (r == CTransport::IDLE_NOTHING) {
      ClockSleepMs(1);
      r = CTransport::Idle();
      samples.push_back(e2e::SampleClocks(*rig.m_capture));
    }
    long startTick = 0;
    const std::uint64_t startUs = CTransport::RunStartTimeUs(&startTick);
    e2e::SleepMs(100);
    samples.push_back(e2e::SampleClocks(*rig.m_capture));
    const e2e::Placement p =
        e2e::MeasurePlacement(samples, seq, rig.m_capture->Missed(), rig.m_capture->Take(), startUs,
                              startTick, kRate, kRate / 20);
    std::vector<double> all = p.notes;
    all.insert(all.end(), p.clocks.begin(), p.clocks.end());
    Report(state, all, sysmidi::LateSends() - late0);
    state.counters["latency_frames"] = p.latencyFrames;
    CTransport::SetPlaySeq(nullptr);
    CSeq::Destroy(seq);
  }
}

void BM_FollowError(benchmark::State& state) {
  for (auto _ : state) {
    Load load(state.range(0) != 0);
    std::string why;
    Rig rig;
    if (!rig.Open(true, &why)) {
      state.SkipWithError(("no JACK rig: " + why).c_str());
      return;
    }
    CSeq* seq = CSeq::Create();
    seq->SetClockSource(CSeq::ClockMidi);
    CTrack* track = CTrack::Create(seq, 1);
    CStream* s = CStream::Create(track, 256, CStream::AutoShrink, CStream::TrackStream);
    for (int i = 0; i < 64; ++i) {  // a note every 30 ticks: every sixth clock
      CEvent e(CEvent::Note);
      e.SetKey(40 + i % 40);
      e.SetVel(100);
      e.SetDuration(10);
      e.SetTime(i * 30);
      s->InsertAt(s->GetCount(), e);
    }
    CTransport::SetPlaySeq(seq);
    e2e::SleepMs(200);  // the master's path into the engine
    rig.m_master->TakeSent();
    const unsigned long late0 = sysmidi::LateSends();
    std::atomic<bool> done{false};
    std::thread master([&] {
      e2e::DeadlinePacer pacer;
      pacer.Wait(300000000L);
      rig.m_master->Send({0xFA});
      for (int i = 0; i < 384; ++i) {
        pacer.Wait(i == 0 ? 10000000L : 500000000L / 24);
        rig.m_master->Send({0xF8});
      }
      pacer.Wait(10000000L);
      rig.m_master->Send({0xFC});
      done = true;
    });
    CTransport::Start();
    CTransport::IDLERESULT r = CTransport::IDLE_NOTHING;
    for (int i = 0; i < 30000 && r == CTransport::IDLE_NOTHING; ++i) {
      ClockSleepMs(1);
      r = CTransport::Idle();
    }
    master.join();
    e2e::SleepMs(100);
    std::vector<jack_nframes_t> clocks;
    for (const e2e::Captured& c : rig.m_master->TakeSent())
      if (c.bytes.size() == 1 && c.bytes[0] == 0xF8) clocks.push_back(c.frame);
    std::vector<jack_nframes_t> ons;
    for (const e2e::Captured& c : rig.m_capture->Take())
      if (c.bytes.size() == 3 && (c.bytes[0] & 0xF0) == 0x90 && c.bytes[2] > 0)
        ons.push_back(c.frame);
    const double latency =
        (double(CTimer::LookAheadUs()) + double(sysmidi::OutputLatencyUs())) * kRate / 1e6;
    std::vector<double> d;
    // The first note may be caught up on a later clock: from the second on.
    for (std::size_t i = 1; i < ons.size() && 6 * i < clocks.size(); ++i)
      d.push_back(double(static_cast<std::int32_t>(ons[i] - clocks[6 * i])) - latency);
    if (d.size() < 32) {
      state.SkipWithError(
          ("the capture client got " + std::to_string(ons.size()) + " notes").c_str());
    } else {
      Report(state, d, sysmidi::LateSends() - late0);
    }
    CTransport::SetPlaySeq(nullptr);
    CSeq::Destroy(seq);
  }
}

}  // namespace

BENCHMARK(BM_SendError)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FollowError)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
