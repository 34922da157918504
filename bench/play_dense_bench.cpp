// Playback of a dense song (big_song.h's Dense: 16 tracks of sixteenths with chords and
// controllers, about 110 note-ons and 250 messages a second).
//
// BM_PumpPerTick runs the transport on the virtual clock, so the timer's callbacks, the timer
// manager and the pump run on the benchmark's thread as fast as they can: the CPU time per song
// tick and per message sent, with the same run stopped (the timer ticking, nothing playing)
// subtracted for the pump's own share.
//
// BM_DenseRealTime plays the song on the real timer to a capture client on a private JACK dummy
// server (the JACK helpers of tests/support) for VIRIVU_BENCH_PLAY_SECONDS seconds (default
// 120): the timer thread's CPU while stopped and while playing (per second of wall time, in
// percent of one core; stopped_dozing says whether the stopped timer was dozing), and every
// note-on's send-time error against the ideal schedule from the tempo map (capture frame minus
// ideal frame, less the median of those differences, the fixed latency of the path), as median,
// 99th percentile and worst, in frames and milliseconds. Notes due at the same tick leave in the
// same timer callback; same_frame_pct is the share of such pairs that arrive in one frame.
// Without a JACK server it plays to the virtual driver and reports the CPU figures only.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "big_song.h"
#include "cpu_meter.h"
#include "engine/seq_open.h"
#include "model/seq.h"
#include "platform/system/clock.h"
#include "platform/system/midi.h"
#include "platform/system/midi_virtual.h"
#include "play/timer.h"
#include "play/transport.h"
#include "support/jack_fixture.h"
#include "timemaps/tempo_map.h"

namespace {

using namespace benchcpu;

// Settings in a temporary folder naming one output device.
class Settings {
 public:
  explicit Settings(const std::string& port) {
    char dir[] = "/tmp/virivu-bench-XXXXXX";
    if (!mkdtemp(dir)) return;
    m_dir = dir;
    setenv("VIRIVU_CONFIG_DIR", dir, 1);
    std::ofstream(m_dir + "/VIRIVU.INI")
        << "[Options]\nSendLocalOff=0\n[MIDI Output Devices]\n0=" << port << "\nMaxOutPort=0\n";
  }
  ~Settings() {
    if (m_dir.empty()) return;
    std::remove((m_dir + "/VIRIVU.INI").c_str());
    rmdir(m_dir.c_str());
  }
  bool Ok() const { return !m_dir.empty(); }

 private:
  std::string m_dir;
};

// The song's tracks play on port 0.
CSeq* DenseSong(int minutes) { return bigsong::Build(bigsong::Dense(minutes)); }

// Runs the virtual clock over the song (playing or not), in steps of 10 ms with Idle after
// each; returns the CPU time of this thread.
double RunVirtual(CSeq* seq, bool play, long* ticks) {
  sysmidi::virt::ClearLog();
  seq->SetNow(0);
  const DWORD songMs = static_cast<DWORD>(seq->GetTempoMap()->Tick2Sample(seq->GetEndTime(), 1000));
  const double c0 = ThreadCpuNs();
  if (play) {
    if (!CTransport::Start()) return -1;
    while (CTransport::Idle() == CTransport::IDLE_NOTHING) VirtualClockAdvance(10);
  } else {
    for (DWORD t = 0; t < songMs; t += 10) {
      VirtualClockAdvance(10);
      CTransport::Idle();
    }
  }
  const double cpu = ThreadCpuNs() - c0;
  *ticks = seq->GetEndTime();
  return cpu;
}

void BM_PumpPerTick(benchmark::State& state) {
  Settings settings("Bench Out");
  SetClockDriver(ClockDriver::VIRTUAL);
  VirtualClockSet(100000);
  sysmidi::UseDriver("virtual");
  sysmidi::virt::Reset();
  sysmidi::virt::AddOutput("Bench Out");
  sysmidi::virt::SetLogCapacity(1 << 20, 1 << 20);
  if (!settings.Ok() || SeqOpen(nullptr) != SEQOPEN_OK) {
    SetClockDriver(ClockDriver::REAL);
    return state.SkipWithError("the engine does not open");
  }
  CSeq* seq = DenseSong(1);
  CTransport::SetPlaySeq(seq);
  double playing = 0, stopped = 0;
  long ticks = 0;
  std::size_t messages = 0;
  for (auto _ : state) {
    playing += RunVirtual(seq, true, &ticks);
    messages = sysmidi::virt::LogSize() + sysmidi::virt::LogDropped();
    stopped += RunVirtual(seq, false, &ticks);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ns_per_tick"] = playing / n / static_cast<double>(ticks);
  state.counters["ns_per_tick_stopped"] = stopped / n / static_cast<double>(ticks);
  state.counters["pump_ns_per_tick"] = (playing - stopped) / n / static_cast<double>(ticks);
  state.counters["ns_per_message"] = playing / n / static_cast<double>(messages ? messages : 1);
  state.counters["messages"] = static_cast<double>(messages);
  state.counters["ticks"] = static_cast<double>(ticks);
  const double songNs = seq->GetTempoMap()->Tick2Sample(ticks, 1000000) * 1e3;
  state.counters["x_real_time"] = songNs / (playing / n);
  CTransport::Stop(1);
  CTransport::SetPlaySeq(nullptr);
  CSeq::Destroy(seq);
  SeqClose();
  sysmidi::Shutdown();
  SetClockDriver(ClockDriver::REAL);
}
BENCHMARK(BM_PumpPerTick)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DenseRealTime(benchmark::State& state) {
  const char* env = std::getenv("VIRIVU_BENCH_PLAY_SECONDS");
  const int seconds = env && std::atoi(env) > 0 ? std::atoi(env) : 120;
  constexpr int kRate = 48000;
  for (auto _ : state) {
    std::string why;
    e2e::ServerWithClient privateServer = e2e::StartServerWithClient(&why, kRate, 128);
    e2e::TestClient* client = privateServer.client.get();
    const bool jack = client != nullptr;
    SetClockDriver(ClockDriver::REAL);
    sysmidi::UseDriver(jack ? "jack" : "virtual");
    const std::string port = jack ? client->CaptureName() : "Bench Out";
    if (!jack) {
      sysmidi::virt::Reset();
      sysmidi::virt::AddOutput("Bench Out");
    }
    Settings settings(port);
    if (!settings.Ok() || SeqOpen(nullptr) != SEQOPEN_OK)
      return state.SkipWithError("the engine does not open");
    ClockSleepMs(300);  // the new connection joins the server's graph a few cycles later

    CSeq* seq = DenseSong((seconds + 59) / 60);
    // Playback ends at the range end, `seconds` into the song.
    seq->m_bRange = 1;
    seq->m_lLoopEnd = seq->GetTempoMap()->Sample2Tick(seconds, 1);
    std::set<int> before = Tasks();
    CTransport::SetPlaySeq(seq);
    int timerTid = 0;
    for (int tid : Tasks())
      if (!before.count(tid)) timerTid = tid;

    ClockSleepMs(200);
    double w0 = WallNs(), t0 = timerTid ? TaskCpuNs(timerTid) : 0;
    ClockSleepMs(5000);
    const double stoppedPct = timerTid ? 100 * (TaskCpuNs(timerTid) - t0) / (WallNs() - w0) : 0;
    const bool dozing = CTimer::IsDozing();

    if (jack) client->Take();
    std::vector<e2e::Captured> got;
    if (!CTransport::Start()) return state.SkipWithError("the transport does not start");
    w0 = WallNs();
    t0 = timerTid ? TaskCpuNs(timerTid) : 0;
    while (CTransport::Idle() == CTransport::IDLE_NOTHING) {
      ClockSleepMs(5);
      if (jack)
        for (e2e::Captured& c : client->Take()) got.push_back(std::move(c));
    }
    const double playingPct = timerTid ? 100 * (TaskCpuNs(timerTid) - t0) / (WallNs() - w0) : 0;
    state.counters["cpu_timer_stopped_pct"] = stoppedPct;
    state.counters["stopped_dozing"] = dozing ? 1 : 0;
    state.counters["cpu_timer_playing_pct"] = playingPct;
    state.counters["jack"] = jack ? 1 : 0;

    if (jack) {
      e2e::SleepMs(200);
      for (e2e::Captured& c : client->Take()) got.push_back(std::move(c));
      // The tick of every note-on of the song before the range end, in time order (notes of
      // one tick share their ideal time, so their order among themselves does not matter).
      const CIntToTrackPtrDict& tracks = seq->GetTracks();
      std::vector<long> ons;  // ticks
      for (long t = 0; t < tracks.GetCount(); ++t) {
        const CStream* s = tracks.GetAt(t)->GetStream(0);
        for (int i = 0; i < s->GetCount(); ++i) {
          const CEvent& e = s->GetAt(i);
          if (e.GetType() == CEvent::Note && e.GetTime() < seq->m_lLoopEnd)
            ons.push_back(e.GetTime());
        }
      }
      std::sort(ons.begin(), ons.end());
      std::vector<e2e::Captured> notes;
      for (e2e::Captured& c : got)
        if (c.bytes.size() == 3 && (c.bytes[0] & 0xF0) == 0x90 && c.bytes[2] > 0)
          notes.push_back(c);
      state.counters["notes_sent"] = static_cast<double>(notes.size());
      state.counters["notes_in_song"] = static_cast<double>(ons.size());
      if (notes.size() != ons.size() || notes.empty()) {
        state.SkipWithError(("the capture client got " + std::to_string(notes.size()) + " of " +
                             std::to_string(ons.size()) + " note-ons")
                                .c_str());
      } else {
        const CTempoMap* map = seq->GetTempoMap();
        std::vector<double> offsets;
        for (std::size_t i = 0; i < notes.size(); ++i) {
          const double at = static_cast<double>(notes[i].frame - notes[0].frame);
          const double want = static_cast<double>(map->Tick2Sample(ons[i], kRate) -
                                                  map->Tick2Sample(ons[0], kRate));
          offsets.push_back(at - want);
        }
        const std::vector<double> errors = DistancesFromMedian(offsets);
        const double perMs = kRate / 1000.0;
        state.counters["err_median_frames"] = Percentile(errors, 0.5);
        state.counters["err_p99_frames"] = Percentile(errors, 0.99);
        state.counters["err_max_frames"] = Percentile(errors, 1.0);
        state.counters["err_median_ms"] = Percentile(errors, 0.5) / perMs;
        state.counters["err_p99_ms"] = Percentile(errors, 0.99) / perMs;
        state.counters["err_max_ms"] = Percentile(errors, 1.0) / perMs;
        long pairs = 0, same = 0;
        for (std::size_t i = 1; i < notes.size(); ++i) {
          if (ons[i] != ons[i - 1]) continue;
          ++pairs;
          if (notes[i].frame == notes[i - 1].frame) ++same;
        }
        state.counters["same_frame_pct"] =
            pairs ? 100.0 * static_cast<double>(same) / static_cast<double>(pairs) : 0;
      }
    }
    CTransport::Stop(1);
    CTransport::SetPlaySeq(nullptr);
    CSeq::Destroy(seq);
    SeqClose();
    sysmidi::Shutdown();
    privateServer.client.reset();
    privateServer.server.reset();
  }
}
BENCHMARK(BM_DenseRealTime)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
