/*
 * Builds the demo song through the engine's model, and reads notes and times back out of a song
 * for comparison. Build fills the maps, the loop and the system-exclusive bank, gathers each
 * instrument's events in a Part without regard to time order, and leaves it to AddTrack to sort
 * them into a stream. Notes and Ms only read the song they are given. The files in examples/ are
 * compared with what this song is saved as, so changing an event here means writing them anew.
 */
#include "demo_song.h"

#include <algorithm>
#include <vector>

#include "model/event.h"
#include "model/seq.h"
#include "model/stream.h"
#include "model/sysx_bank.h"
#include "model/track.h"
#include "timemaps/marker_map.h"
#include "timemaps/meter_map.h"
#include "timemaps/tempo_map.h"

namespace demo {
namespace {

struct Part {
  std::vector<CEvent> events;
  void Note(long t, int chan, int key, int vel, long dur) {
    CEvent e(CEvent::Note);
    e.SetChan(chan);
    e.SetTime(t);
    e.SetKey(key);
    e.SetVel(vel);
    e.SetDuration(static_cast<WORD>(dur));
    events.push_back(e);
  }
  // For events that are not tied to a channel, chan is ignored.
  void Add(long t, int chan, CEvent e) {
    if (e.IsChannelKind()) e.SetChan(chan);
    e.SetTime(t);
    events.push_back(e);
  }
};

// Sorts part in place. On false the track may already have been made; Build then destroys the
// whole song.
bool AddTrack(CSeq* seq, int number, const char* name, int chan, int patch, int volume, int pan,
              Part& part) {
  CTrack* track = CTrack::Create(seq, number);
  if (!track) return false;
  track->SetName(name);
  track->SetChan(chan);
  track->SetPatch(patch);
  track->SetVolume(volume);
  track->SetPan(pan);
  CStream* stream = CStream::Create(track, static_cast<int>(part.events.size()),
                                    CStream::AutoShrink, CStream::TrackStream);
  if (!stream) return false;
  // The sort must be stable so that events at equal ticks stay in the order they were added. At
  // tick 0 the piano's three chord notes therefore come before the Sysx event, which Build adds
  // last.
  std::stable_sort(part.events.begin(), part.events.end(),
                   [](const CEvent& a, const CEvent& b) { return a.GetTime() < b.GetTime(); });
  for (const CEvent& e : part.events)
    if (!stream->InsertAt(stream->GetCount(), e)) return false;
  return true;
}

// Start of bar (measure from 1) and beat (from 1).
long Bar(int measure) {
  // Measure 5 starts at 4 * 1920 = 7680 and measure 10 at 15360 + 1440 = 16800.
  return measure <= 8 ? (measure - 1) * kMeasure44 : kWaltzTick + (measure - 9) * kMeasure34;
}

}  // namespace

CSeq* Build() {
  CSeq* seq = CSeq::Create();
  if (!seq) return nullptr;
  seq->SetPPQ(kPPQ);
  seq->m_strTitle = "Virivu Demo";
  seq->m_strAuthor = "Virivu";
  seq->m_strCopyright = "Public domain";
  seq->m_strNotes = "A march that turns into a waltz.";

  CTempoMap* tempo = seq->GetTempoMap();
  tempo->Add(CTempo{0, 12000, 0});
  tempo->Add(CTempo{static_cast<LONG>(kVerseTick), 14000, 0});
  tempo->Add(CTempo{static_cast<LONG>(kWaltzTick), 10000, 0});
  tempo->Recalc(0);
  CMeterMap* meter = seq->GetMeterMap();
  CMeterKey waltz;
  // The beat unit is a power of two, so 3 beats with unit 2 make 3/4. A key of -1 is one flat.
  waltz.m_nMeasure = 9;
  waltz.m_nBeats = 3;
  waltz.m_nBeatUnit = 2;
  waltz.m_nKey = -1;
  meter->Add(waltz);
  meter->Recalc(0);
  CMarkerMap* markers = seq->GetMarkerMap();
  markers->Add(CMarker(0, 0, "Intro"));
  markers->Add(CMarker(static_cast<LONG>(kVerseTick), 0, "Verse"));
  markers->Add(CMarker(static_cast<LONG>(kWaltzTick), 0, "Waltz"));
  seq->m_bLoop = 1;
  seq->m_lLoopStart = kVerseTick;
  // The loop's end is the first tick of measure 9, which puts all of measure 8 inside it.
  seq->m_lLoopEnd = kWaltzTick;

  // The number 1 is what the Sysx event added to the piano part below refers to.
  CSysxBank* bank = CSysxBank::Create(seq, 1);
  static const unsigned char kGmOn[] = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
  if (!bank || !bank->AppendData(kGmOn, sizeof kGmOn)) {
    CSeq::Destroy(seq);
    return nullptr;
  }
  bank->SetName("GM System On");

  // C, A minor, F, G in the march; D minor, G, C, C in the waltz.
  static const int kRoots[12] = {48, 45, 41, 43, 48, 45, 41, 43, 50, 43, 48, 48};
  // Semitones from root to third: 4 for major, 3 for minor. Measure 2 has root 45 and third 3, so
  // the piano plays 57, 60 and 64, an A minor chord.
  static const int kThirds[12] = {4, 3, 4, 4, 4, 3, 4, 4, 3, 4, 4, 4};
  Part piano, bass, strings, drums;
  for (int m = 1; m <= 12; ++m) {
    long bar = Bar(m);
    int beats = m <= 8 ? 4 : 3;
    int root = kRoots[m - 1], third = kThirds[m - 1];
    for (int b = 0; b < beats; ++b) {
      long t = bar + b * kPPQ;
      bool waltz = m > 8;
      // In the waltz the piano rests on beat one and plays on beats two and three.
      if (!waltz || b > 0) {
        int vel = b == 0 ? 96 : 72;
        piano.Note(t, 0, root + 12, vel, kPPQ - 40);
        piano.Note(t, 0, root + 12 + third, vel, kPPQ - 40);
        piano.Note(t, 0, root + 19, vel, kPPQ - 40);
      }
      if (!waltz) {
        drums.Note(t, 9, b % 2 == 0 ? 36 : 38, b == 0 ? 110 : 90, 60);
        drums.Note(t, 9, 42, 70, 60);
        drums.Note(t + kPPQ / 2, 9, 42, 56, 60);
      } else {
        drums.Note(t, 9, b == 0 ? 36 : 42, b == 0 ? 100 : 64, 60);
      }
    }
    bass.Note(bar, 1, root - 12, 100, m <= 8 ? 2 * kPPQ - 60 : kMeasure34 - 60);
    if (m <= 8) bass.Note(bar + 2 * kPPQ, 1, root - 5, 90, 2 * kPPQ - 60);
    strings.Note(bar, 2, root + 24, 70, (m <= 8 ? kMeasure44 : kMeasure34) - 10);
    strings.Note(bar, 2, root + 24 + third, 70, (m <= 8 ? kMeasure44 : kMeasure34) - 10);
  }
  // A swell on the strings and a bend in the bass before the waltz.
  for (int i = 0; i <= 8; ++i)
    strings.Add(kVerseTick - kMeasure44 + i * 240, 2, CEvent(CEvent::Control, 11, 64 + i * 7));
  // The wheel's centre is 8192. The bend starts at tick 14880 and is taken back at 15120, an
  // eighth note before the waltz; without the second event the bass would stay bent.
  bass.Add(kWaltzTick - kPPQ, 1, CEvent(CEvent::Wheel, 8192 + 2048));
  bass.Add(kWaltzTick - kPPQ / 2, 1, CEvent(CEvent::Wheel, 8192));
  piano.Add(0, 0, CEvent(CEvent::Sysx, 1));
  piano.Add(kWaltzTick, 0, CEvent(CEvent::Text, "waltz"));

  // Channels count from 0 here, so the drums' 9 is channel 10.
  if (!AddTrack(seq, 1, "Piano", 0, 0, 100, 54, piano) ||
      !AddTrack(seq, 2, "Bass", 1, 33, 110, 64, bass) ||
      !AddTrack(seq, 3, "Strings", 2, 48, 80, 80, strings) ||
      !AddTrack(seq, 10, "Drums", 9, 0, 100, 64, drums)) {
    CSeq::Destroy(seq);
    return nullptr;
  }
  return seq;
}

std::vector<Note> Notes(const CSeq& seq, long from, long to) {
  std::vector<Note> out;
  const CIntToTrackPtrDict& tracks = seq.GetTracks();
  for (long i = 0; i < tracks.GetCount(); ++i) {
    const CTrack* t = tracks.GetAt(i);
    for (int k = 0; k < t->GetStreamCount(); ++k) {
      const CStream* s = t->GetStream(k);
      for (int j = 0; j < s->GetCount(); ++j) {
        const CEvent& e = s->GetAt(j);
        if (e.GetType() == CEvent::Note && e.GetTime() >= from && e.GetTime() < to)
          out.push_back({e.GetTime(), e.GetChan(), e.GetKey(), e.GetVel(), e.GetDuration()});
      }
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Note& a, const Note& b) { return a.tick < b.tick; });
  return out;
}

double Ms(const CSeq& seq, long tick, long from) {
  const CTempoMap* map = seq.GetTempoMap();
  // m_qwClock is in microseconds times PPQ, so one division at the end serves both terms. Tick
  // 7680 at 120 BPM is 7680 * 500000 / 480 = 8,000,000 microseconds, or 8000 ms.
  auto us = [&](long t) {
    const CTempo& e = map->GetAt(map->IndexForTime(t));
    return (static_cast<double>(e.m_qwClock) +
            double(t - e.m_lTime) * TempoToUsecsPerQN(e.m_wTempo)) /
           seq.GetPPQ();
  };
  return (us(tick) - us(from)) / 1000.0;
}

std::string NativePath() { return VIRIVU_SOURCE_DIR "/examples/demo.vrv"; }
std::string MidiPath() { return VIRIVU_SOURCE_DIR "/examples/demo.mid"; }

}  // namespace demo
