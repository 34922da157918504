// Following a MIDI clock master: how late each note comes after the master's clock pulse that
// reaches its tick.
//
// On a private JACK dummy server (the JACK helpers of tests/support) a clock master client
// sends Start and 480 clocks whose tempo changes every beat between 80 and 200 beats a minute,
// then Stop; the engine follows it through the JACK MIDI driver and plays a note on every
// clock's tick to the capture client, which stamps it with its frame. The error of a note is
// its capture frame less the frame the master sent its pulse at: reported are the median, the
// 99th percentile and the largest, and their spread (largest less smallest). Without a JACK
// server the benchmark is skipped.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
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
#include "play/transport.h"
#include "ports/midi_in_dev.h"
#include "support/clock_master.h"
#include "support/jack_fixture.h"

namespace {

constexpr int kRate = 48000;
constexpr int kClocks = 480;

using namespace benchcpu;

void BM_FollowClockError(benchmark::State& state) {
  for (auto _ : state) {
    std::string why;
    e2e::ServerWithClient privateServer = e2e::StartServerWithClient(&why, kRate, 128);
    e2e::TestClient* client = privateServer.client.get();
    if (!client) {
      state.SkipWithError(("no JACK server: " + why).c_str());
      return;
    }
    e2e::ClockSchedule schedule(kRate);
    schedule.Add({0xFA});
    schedule.Wait(20);
    schedule.Add({0xF8});
    for (int beat = 0; beat < kClocks / 24; ++beat)
      schedule.Clocks(beat + 1 < kClocks / 24 ? 24 : 23, 80 + (beat * 37) % 121);
    schedule.Wait(20);
    schedule.Add({0xFC});
    e2e::ClockMaster master(e2e::JackApi::Get(&why));
    if (!master.Open(privateServer.server->Name(), schedule.Messages())) {
      state.SkipWithError("the JACK clients do not open");
      return;
    }
    SetClockDriver(ClockDriver::REAL);
    sysmidi::UseDriver("jack");
    char dir[] = "/tmp/virivu-bench-XXXXXX";
    if (!mkdtemp(dir)) {
      state.SkipWithError("no temporary folder");
      return;
    }
    setenv("VIRIVU_CONFIG_DIR", dir, 1);
    std::ofstream(std::string(dir) + "/VIRIVU.INI")
        << "[Options]\nSendLocalOff=0\n[MIDI Output Devices]\n0=" << client->CaptureName()
        << "\nMaxOutPort=0\n[MIDI Input Devices]\n0=clock-master:out\n";
    if (SeqOpen(nullptr) != SEQOPEN_OK) {
      state.SkipWithError("the engine does not open");
      return;
    }
    CMidiInDevPtrList* ins = SeqGetTheMidiInDevices();
    for (long i = 0; ins && i < ins->GetCount(); ++i)
      if (std::string(ins->GetAt(i)->m_szName) == "clock-master:out") ins->GetAt(i)->Open();

    // A note on the tick of every clock (480 ticks a quarter: 20 ticks a clock).
    CSeq* seq = CSeq::Create();
    seq->SetPPQ(480);
    CTrack* track = CTrack::Create(seq, 1);
    CStream* s = CStream::Create(track, kClocks + 16, CStream::AutoShrink, CStream::TrackStream);
    for (int i = 0; i < kClocks; ++i) {
      CEvent e(CEvent::Note);
      e.SetKey(40 + i % 40);
      e.SetVel(100);
      e.SetDuration(10);
      e.SetTime(i * 20);
      s->InsertAt(s->GetCount(), e);
    }
    seq->SetClockSource(CSeq::ClockMidi);
    CTransport::SetPlaySeq(seq);
    // The server puts the new connections into its graph some cycles after the driver asked.
    ClockSleepMs(300);
    client->Take();
    master.Arm(kRate / 2);
    // Start waits for the master's Start; Idle stops at its Stop.
    if (!CTransport::Start()) {
      state.SkipWithError("the transport does not start");
    } else {
      while (CTransport::Idle() == CTransport::IDLE_NOTHING) ClockSleepMs(1);
    }
    e2e::SleepMs(100);
    std::vector<jack_nframes_t> ons;
    for (e2e::Captured& c : client->Take())
      if (c.bytes.size() == 3 && (c.bytes[0] & 0xF0) == 0x90 && c.bytes[2] > 0)
        ons.push_back(c.frame);
    if (ons.size() == std::size_t(kClocks)) {
      // Note i is on tick 20 i: the first pulse plays tick 0 (and 1), pulse i ticks up to 20 i + 1.
      std::vector<double> errors;
      for (int i = 0; i < kClocks; ++i)
        errors.push_back(static_cast<int>(ons[i] - master.SentAt(schedule.Pulses()[i])) * 1e6 /
                         kRate);
      state.counters["err_median_us"] = Percentile(errors, 0.5);
      state.counters["err_p99_us"] = Percentile(errors, 0.99);
      state.counters["err_max_us"] = Percentile(errors, 1.0);
      state.counters["err_spread_us"] = Percentile(errors, 1.0) - Percentile(errors, 0.0);
    } else if (!ons.empty() || CTransport::m_bPlay.load()) {
      state.SkipWithError(("the capture client got " + std::to_string(ons.size()) + " of " +
                           std::to_string(kClocks) + " notes")
                              .c_str());
    }
    CTransport::SetPlaySeq(nullptr);
    CSeq::Destroy(seq);
    SeqClose();
    sysmidi::Shutdown();
    privateServer.client.reset();
    std::remove((std::string(dir) + "/VIRIVU.INI").c_str());
    rmdir(dir);
  }
}

}  // namespace

BENCHMARK(BM_FollowClockError)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
