// Playback on the real timer: how far each message is sent from its ideal time, and what the
// timer costs while the transport plays and while it is stopped.
//
// The song goes through the JACK MIDI driver to a capture client on a private dummy server
// (the JACK helpers of tests/support), which stamps every message with its frame. The error
// of a message is its capture time minus its ideal time from the tempo map, less the median of
// those differences (the fixed latency of the path); reported are the median and the 99th
// percentile of its size. CPU is the timer thread's time on the CPU per second of wall time,
// and the whole process's, each while playing and while stopped (the timer keeps running then).
// Without a JACK server the figures come from the virtual MIDI driver, without the error.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "cpu_meter.h"
#include "engine/seq_open.h"
#include "model/event.h"
#include "model/seq.h"
#include "model/stream.h"
#include "model/track.h"
#include "platform/system/clock.h"
#include "platform/system/midi.h"
#include "platform/system/midi_virtual.h"
#include "play/transport.h"
#include "ports/out_ports.h"
#include "support/jack_fixture.h"
#include "timemaps/tempo_map.h"

namespace {

constexpr int kRate = 48000;

using namespace benchcpu;

void BM_PlaybackTiming(benchmark::State& state) {
  for (auto _ : state) {
    std::string why;
    e2e::ServerWithClient privateServer = e2e::StartServerWithClient(&why, kRate, 128);
    e2e::TestClient* client = privateServer.client.get();
    const bool jack = client != nullptr;
    SetClockDriver(ClockDriver::REAL);
    sysmidi::UseDriver(jack ? "jack" : "virtual");
    std::string port = jack ? client->CaptureName() : "Bench Out";
    if (!jack) {
      sysmidi::virt::Reset();
      sysmidi::virt::AddOutput("Bench Out");
    }
    char dir[] = "/tmp/virivu-bench-XXXXXX";
    if (!mkdtemp(dir)) {
      state.SkipWithError("no temporary folder");
      return;
    }
    setenv("VIRIVU_CONFIG_DIR", dir, 1);
    std::ofstream(std::string(dir) + "/VIRIVU.INI")
        << "[Options]\nSendLocalOff=0\n[MIDI Output Devices]\n0=" << port << "\nMaxOutPort=0\n";
    if (SeqOpen(nullptr) != SEQOPEN_OK) {
      state.SkipWithError("the engine does not open");
      return;
    }
    // The server puts a new connection into its graph some cycles after the driver asked; and
    // one message through the fresh path first, which the capture client then forgets.
    ClockSleepMs(300);
    CTheOutPorts::Send(0, 0xB0, 7, 100);
    ClockSleepMs(100);
    if (jack) client->Take();

    // 480 notes, one every 6 ticks, over tempo changes between 90 and 180 beats a minute.
    CSeq* seq = CSeq::Create();
    CTrack* track = CTrack::Create(seq, 1);
    CStream* s = CStream::Create(track, 1024, CStream::AutoShrink, CStream::TrackStream);
    std::vector<long> ticks;
    for (int i = 0; i < 480; ++i) {
      CEvent e(CEvent::Note);
      e.SetKey(40 + i % 40);
      e.SetVel(100);
      e.SetDuration(3);
      e.SetTime(i * 6);
      s->InsertAt(s->GetCount(), e);
      ticks.push_back(i * 6);
    }
    for (int k = 1; k < 6; ++k) {
      CTempo t{k * 480, WORD(k % 2 ? 18000 : 9000), 0};
      seq->GetTempoMap()->Add(t);
    }

    std::set<int> before = Tasks();
    CTransport::SetPlaySeq(seq);
    int timerTid = 0;
    for (int tid : Tasks())
      if (!before.count(tid)) timerTid = tid;

    // Stopped: the timer runs and ticks, the transport does not play.
    ClockSleepMs(200);
    double w0 = WallNs(), p0 = ProcessCpuNs(), t0 = timerTid ? TaskCpuNs(timerTid) : 0;
    ClockSleepMs(2000);
    double stoppedTimer = timerTid ? (TaskCpuNs(timerTid) - t0) / (WallNs() - w0) : 0;
    double stoppedProcess = (ProcessCpuNs() - p0) / (WallNs() - w0);

    CTransport::Start();
    w0 = WallNs();
    p0 = ProcessCpuNs();
    t0 = timerTid ? TaskCpuNs(timerTid) : 0;
    CTransport::IDLERESULT r = CTransport::IDLE_NOTHING;
    while (r == CTransport::IDLE_NOTHING) {
      ClockSleepMs(1);
      r = CTransport::Idle();
    }
    double playingTimer = timerTid ? (TaskCpuNs(timerTid) - t0) / (WallNs() - w0) : 0;
    double playingProcess = (ProcessCpuNs() - p0) / (WallNs() - w0);

    if (jack) {
      e2e::SleepMs(100);
      std::vector<double> offsets;
      std::vector<e2e::Captured> got;
      for (e2e::Captured& c : client->Take())
        if (c.bytes.size() == 3 && (c.bytes[0] & 0xF0) == 0x90 && c.bytes[2] > 0) got.push_back(c);
      CTempoMap* map = seq->GetTempoMap();
      if (got.size() == ticks.size()) {
        for (size_t i = 0; i < got.size(); ++i) {
          double at = double(got[i].frame - got[0].frame) * 1e6 / kRate;
          double ideal = double(map->Tick2Sample(ticks[i], 1000000) - map->Tick2Sample(0, 1000000));
          offsets.push_back(at - ideal);
        }
        const std::vector<double> errors = DistancesFromMedian(offsets);
        state.counters["err_median_us"] = Percentile(errors, 0.5);
        state.counters["err_p99_us"] = Percentile(errors, 0.99);
        state.counters["err_max_us"] = Percentile(errors, 1.0);
      } else {
        state.SkipWithError(("the capture client got " + std::to_string(got.size()) + " of " +
                             std::to_string(ticks.size()) + " notes")
                                .c_str());
      }
    }
    state.counters["jack"] = jack ? 1 : 0;
    state.counters["cpu_timer_playing_pct"] = playingTimer * 100;
    state.counters["cpu_timer_stopped_pct"] = stoppedTimer * 100;
    state.counters["cpu_process_playing_pct"] = playingProcess * 100;
    state.counters["cpu_process_stopped_pct"] = stoppedProcess * 100;

    CTransport::SetPlaySeq(nullptr);
    CSeq::Destroy(seq);
    SeqClose();
    sysmidi::Shutdown();
    privateServer.client.reset();
    privateServer.server.reset();
    std::remove((std::string(dir) + "/VIRIVU.INI").c_str());
    rmdir(dir);
  }
}

}  // namespace

BENCHMARK(BM_PlaybackTiming)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
