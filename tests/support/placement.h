// Where the engine's timed output lands on a JACK server, in frames: a song with three tempo
// changes and MIDI clock out, and the distance of every note-on and clock a capture client saw
// from where the tempo map and the stated latency put it. Shared by the end-to-end tests and the
// send-error benchmark; include after jack_fixture.h.
#pragma once
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "model/event.h"
#include "model/seq.h"
#include "model/stream.h"
#include "model/track.h"
#include "platform/system/midi.h"
#include "play/timer.h"
#include "timemaps/tempo_map.h"

namespace e2e {

constexpr std::size_t kPlacementNotes = 48;

// A note every 15 ticks (key 40 + i % 40), kPlacementNotes of them, and MIDI clock out on port 0:
// 240 beats a minute, then 300 at tick 180, 200 at tick 360 and 160 at tick 540 (1.7 s in all).
// Every tempo has a whole number of microseconds a quarter note, as the timer counts them.
inline bool BuildPlacementSong(CSeq* seq) {
  CTrack* track = CTrack::Create(seq, 1);
  if (!track) return false;
  CStream* s = CStream::Create(track, 256, CStream::AutoShrink, CStream::TrackStream);
  if (!s) return false;
  CTempoMap* map = seq->GetTempoMap();
  map->Clear(CTempo{0, 24000, 0});
  if (map->Add(CTempo{180, 30000, 0}) != 1 || map->Add(CTempo{360, 20000, 0}) != 1 ||
      map->Add(CTempo{540, 16000, 0}) != 1)
    return false;
  for (int i = 0; i < int(kPlacementNotes); ++i) {
    CEvent e(CEvent::Note);
    e.SetKey(40 + i % 40);
    e.SetVel(100);
    e.SetDuration(10);
    e.SetTime(i * 15);
    if (!s->InsertAt(s->GetCount(), e)) return false;
  }
  seq->m_bSyncOut = 1;
  seq->m_nSyncOutPort = 0;
  return true;
}

// Moments on both clocks: the monotonic clock (us) and the server's frame count as the server
// maps its time to frames then. A message's place is the frame of its time by the mapping of
// its own moment (a dummy server on a busy machine runs its cycles late now and then, and its
// mapping follows), so the run is sampled every few milliseconds and a time placed between the
// samples around it.
struct ClockPair {
  std::uint64_t us;
  jack_nframes_t frame;
};

inline ClockPair SampleClocks(const TestClient& client) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::uint64_t us = std::uint64_t(ts.tv_sec) * 1000000u + std::uint64_t(ts.tv_nsec) / 1000u;
  return ClockPair{us, client.FrameOfUs(us)};
}

// The frame of time us (monotonic), in frames after samples[0], between the samples around it
// (samples in time order, two or more).
inline double FrameAt(const std::vector<ClockPair>& samples, double us) {
  std::size_t i = 1;
  while (i + 1 < samples.size() && double(samples[i].us) < us) ++i;
  const ClockPair& a = samples[i - 1];
  const ClockPair& b = samples[i];
  const double fa = double(static_cast<std::int32_t>(a.frame - samples[0].frame));
  const double fb = double(static_cast<std::int32_t>(b.frame - samples[0].frame));
  return fa + (us - double(a.us)) * (fb - fa) / double(b.us - a.us);
}

struct Placement {
  std::vector<double> notes;   // each note-on's frame less where it belongs
  std::vector<double> clocks;  // the same for each clock
  double latencyFrames = 0;    // the stated latency: timer look-ahead plus the driver's
  // Messages lost in cycles the capture client missed, and left out of the two above.
  std::size_t notesLeftOut = 0, clocksLeftOut = 0;
  bool lined = false;    // false: more messages than the song's, or one missing outside a miss
  std::string unjudged;  // why the run cannot be judged (its Start or Stop was lost), or empty
};

// The distances, in frames, of what the capture client saw of the song above: tick `startTick`
// is to sound at startUs (CTransport::RunStartTimeUs), so that it belongs a look-ahead less at
// its tick's time, tick t the tempo map's time from there after it, and each message the stated
// latency later. got: everything captured, of which the run's messages (from its Start, 0xFA or
// 0xFB, to its Stop, 0xFC) are measured; samples: see ClockPair, from before the start to after
// the last message. A message is taken as on time within `window` frames of where it belongs:
// one missing where the client missed a cycle in that window is left out (see LineUp).
inline Placement MeasurePlacement(const std::vector<ClockPair>& samples, const CSeq* seq,
                                  const MissedCycles& missed, const std::vector<Captured>& got,
                                  std::uint64_t startUs, long startTick, int rate,
                                  jack_nframes_t window) {
  Placement p;
  const double latencyUs = double(sysmidi::OutputLatencyUs());
  p.latencyFrames = (double(CTimer::LookAheadUs()) + latencyUs) * rate / 1e6;
  const CTempoMap* map = seq->GetTempoMap();
  // Where a message of tick t belongs, in frames after the first sample.
  const double origin = double(startUs) - double(CTimer::LookAheadUs());
  auto belongs = [&](long tick) {
    const double us =
        double(map->Tick2Sample(tick, 1000000) - map->Tick2Sample(startTick, 1000000));
    return FrameAt(samples, origin + us) + p.latencyFrames;
  };
  auto dueFrame = [&](long tick) {
    return samples[0].frame + static_cast<jack_nframes_t>(std::llround(belongs(tick)));
  };
  // Clocks go on while the song stands, before its Start and after its Stop.
  std::vector<jack_nframes_t> notes, clocks;
  bool run = false, stopped = false;
  for (const Captured& c : got) {
    if (c.bytes.size() == 1 && (c.bytes[0] == 0xFA || c.bytes[0] == 0xFB)) run = true;
    if (!run) continue;
    if (c.bytes.size() == 1 && c.bytes[0] == 0xFC) {
      stopped = true;
      break;
    }
    if (c.bytes.size() == 3 && (c.bytes[0] & 0xF0) == 0x90 && c.bytes[2] > 0)
      notes.push_back(c.frame);
    else if (c.bytes.size() == 1 && c.bytes[0] == 0xF8)
      clocks.push_back(c.frame);
  }
  const jack_nframes_t start = dueFrame(startTick);
  if (!run && missed.Between(start - window, start + window))
    p.unjudged = "the run's Start was lost in a cycle the capture client missed";
  if (run && !stopped && missed.Between(start, samples.back().frame))
    p.unjudged = "the run's Stop was lost in a cycle the capture client missed";
  const jack_nframes_t last = got.empty() ? start : got.back().frame;

  std::vector<jack_nframes_t> noteDue, clockDue;
  for (std::size_t k = 0; k < kPlacementNotes; ++k) noteDue.push_back(dueFrame(15 * long(k)));
  // The clocks until a clock past the last captured message.
  for (long k = 0; clockDue.empty() || static_cast<std::int32_t>(clockDue.back() - last) <= 0; ++k)
    clockDue.push_back(dueFrame(5 * k));
  const Lineup noteLineup = LineUp(missed, noteDue, window, window, notes);
  const Lineup clockLineup = LineUp(missed, clockDue, window, window, clocks, true);
  p.lined = noteLineup.ok && clockLineup.ok;
  p.notesLeftOut = noteLineup.leftOut;
  p.clocksLeftOut = clockLineup.leftOut;
  auto distances = [&](const Lineup& lineup, const std::vector<jack_nframes_t>& frames, long ticks,
                       std::vector<double>* out) {
    for (std::size_t k = 0; k < lineup.of.size(); ++k)
      if (lineup.of[k] >= 0)
        out->push_back(double(static_cast<std::int32_t>(frames[lineup.of[k]] - samples[0].frame)) -
                       belongs(ticks * long(k)));
  };
  distances(noteLineup, notes, 15, &p.notes);
  distances(clockLineup, clocks, 5, &p.clocks);
  return p;
}

// The q-quantile (0 to 1) of the sizes of v.
inline double QuantileOfSize(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  for (double& x : v) x = std::fabs(x);
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(std::ceil(q * double(v.size()))) - (q > 0 ? 1 : 0);
  return v[std::min(i, v.size() - 1)];
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace e2e
