// The large test songs of the benchmarks, built with the engine itself: shared by the file,
// model and playback benchmarks and by bench/make_big_song, which writes them to disk for
// bench/peers.sh.
//
// The standard song has 16 tracks (channels 1 to 16, the tenth a drum track) of notes with
// overlapping durations and two-note chords, controllers, pitch wheel, channel pressure and
// patch changes (some with a bank), a tempo change every four measures, a few meter and key
// changes, markers, and five system-exclusive banks: a reset sent at the start and four bulk
// dumps of about a kilobyte referenced from the first track. As a format 1 Standard MIDI File it
// holds about a million MIDI events (each note is a note-on and a note-off there); the engine
// holds it in about half a million event records, every track within one stream.
//
// The content is fixed (a small generator of its own, no library randomness), so every run and
// every machine measures the same song.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "model/event.h"
#include "model/seq.h"
#include "model/stream.h"
#include "model/sysx_bank.h"
#include "model/track.h"
#include "timemaps/marker_map.h"
#include "timemaps/meter_map.h"
#include "timemaps/tempo_map.h"

namespace bigsong {

struct SongShape {
  int tracks = 16;
  int notesPerTrack = 29000;
  // The notes of a track are dealt round-robin to this many streams (each stays within the
  // 32,510 events a stream holds).
  int streamsPerTrack = 1;
  int ppq = 480;
  long step = 120;          // ticks from one note to the next (a sixteenth at 480)
  int chordEvery = 4;       // every n-th note sounds with the one before it
  int ctrlEvery = 16;       // a controller (modulation or expression) after every n-th note
  int wheelEvery = 64;      // a pitch-wheel change after every n-th note
  int pressureEvery = 256;  // a channel pressure change after every n-th note
  int patchEvery = 2000;    // a patch change every n notes (every third with bank 1)
  int tempoEveryMeasures = 4;
  int meterEveryMeasures = 200;  // a bar of 3/4 (and a key change) this often
  int markerEveryMeasures = 64;
  int dumpBanks = 4;  // system-exclusive dumps besides the reset at time 0
  int dumpBytes = 1024;
};

// The standard song: about a million MIDI events as a format 1 file.
inline SongShape Standard() { return SongShape(); }

// The standard song with two streams per track and twice the notes: about a million event
// records in the engine (a native song file of a million events).
inline SongShape MillionRecords() {
  SongShape s;
  s.notesPerTrack = 58000;
  s.streamsPerTrack = 2;
  return s;
}

// A dense song of about `minutes` minutes at the tempos below (90 to 150 BPM, about 120 on
// average): every track plays sixteenths with chords and a controller every fourth note.
inline SongShape Dense(int minutes) {
  SongShape s;
  // 120 BPM: 8 sixteenths a second, 3 of every 4 notes advance the time.
  s.notesPerTrack = minutes * 60 * 8 * 4 / 3;
  s.ctrlEvery = 4;
  s.wheelEvery = 16;
  s.dumpBanks = 1;
  return s;
}

// A small deterministic generator (linear congruential, 32 bits).
class Rng {
 public:
  explicit Rng(uint32_t seed) : m_s(seed * 2654435761u + 1) {}
  uint32_t Next() {
    m_s = m_s * 1664525u + 1013904223u;
    return m_s >> 8;
  }
  int Below(int n) { return static_cast<int>(Next() % static_cast<uint32_t>(n)); }

 private:
  uint32_t m_s;
};

// Appends at the stream's end (the events of a track come in time order); false when full.
inline bool Put(CStream* s, const CEvent& e) { return s->InsertAt(s->GetCount(), e) != 0; }

// Inserts after the events of equal time.
inline bool PutInOrder(CStream* s, const CEvent& e) {
  return s->InsertAt(s->IndexForTimeGT(e.GetTime()), e) != 0;
}

inline long SongEnd(const SongShape& shape) {
  const long advancing = shape.notesPerTrack - shape.notesPerTrack / shape.chordEvery;
  return advancing * shape.step + 4 * shape.ppq;
}

// Fills a new song; false when something could not be made.
inline bool Fill(CSeq* seq, const SongShape& shape) {
  seq->SetPPQ(shape.ppq);
  seq->m_strCopyright = "Virivu benchmark song";
  seq->m_strTitle = "Big song";
  const long end = SongEnd(shape);
  const long measure = 4L * shape.ppq;

  // Conductor: tempo, meter and key, markers.
  CTempoMap* tempo = seq->GetTempoMap();
  Rng rt(99);
  for (long t = 0, m = 0; t < end;
       t += measure * shape.tempoEveryMeasures, m += shape.tempoEveryMeasures) {
    CTempo e;
    e.m_lTime = t;
    e.m_wTempo = static_cast<WORD>(9000 + rt.Below(6001));
    if (!tempo->Add(e)) return false;
  }
  tempo->Recalc(0);
  {
    CMeterMap* meter = seq->GetMeterMap();
    const long measures = end / measure + 1;
    for (long m = shape.meterEveryMeasures; m + 1 < measures && m < 32000;
         m += shape.meterEveryMeasures) {
      CMeterKey k;
      k.m_nMeasure = static_cast<SHORT>(m);
      k.m_nBeats = 3;
      k.m_nBeatUnit = 2;
      k.m_nKey = static_cast<SHORT>((m / shape.meterEveryMeasures) % 7 - 3);
      if (!meter->Add(k)) return false;
      k.m_nMeasure = static_cast<SHORT>(m + 1);
      k.m_nBeats = 4;
      if (!meter->Add(k)) return false;
    }
    meter->Recalc(0);
    CMarkerMap* markers = seq->GetMarkerMap();
    int n = 1;
    for (long m = 1; m < measures; m += shape.markerEveryMeasures, ++n) {
      char name[32];
      std::snprintf(name, sizeof name, "Section %d", n);
      CMarker mk(meter->MBT2Tick(static_cast<int>(m), 1, 0), 0, name);
      if (!markers->Add(mk)) return false;
    }
  }

  // System-exclusive banks: a General MIDI reset at the start, bulk dumps later.
  {
    CSysxBank* reset = CSysxBank::Create(seq, 0);
    static const BYTE kReset[] = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
    if (!reset || !reset->AppendData(kReset, sizeof kReset)) return false;
    reset->SetAutoSend(1);
    reset->SetName("GM reset");
    Rng rb(7);
    for (int b = 1; b <= shape.dumpBanks; ++b) {
      CSysxBank* bank = CSysxBank::Create(seq, b);
      if (!bank) return false;
      std::vector<BYTE> data;
      // Dumps of messages of 256 bytes each.
      while (static_cast<int>(data.size()) < shape.dumpBytes) {
        data.push_back(0xF0);
        data.push_back(0x43);
        data.push_back(static_cast<BYTE>(b));
        for (int i = 0; i < 252; ++i) data.push_back(static_cast<BYTE>(rb.Below(128)));
        data.push_back(0xF7);
      }
      if (!bank->AppendData(data.data(), data.size())) return false;
      bank->SetName("Dump");
    }
  }

  // Tracks.
  for (int t = 1; t <= shape.tracks; ++t) {
    CTrack* track = CTrack::Create(seq, t);
    if (!track) return false;
    const int chan = (t - 1) % 16;
    const bool drums = chan == 9;
    char name[32];
    std::snprintf(name, sizeof name, drums ? "Drums %d" : "Track %d", t);
    track->SetName(name);
    track->SetPort(0);
    track->SetChan(chan);
    track->SetPatch(drums ? 0 : (t * 5) % 128);
    track->SetVolume(90 + t % 30);
    track->SetPan((t * 17) % 128);
    std::vector<CStream*> streams;
    const int perStream = shape.notesPerTrack / shape.streamsPerTrack + 1;
    for (int i = 0; i < shape.streamsPerTrack; ++i) {
      // Room for the notes and what comes with them, so that building does not reallocate.
      CStream* s = CStream::Create(track, perStream + perStream / 8, CStream::AutoShrink,
                                   CStream::TrackStream);
      if (!s) return false;
      streams.push_back(s);
    }
    Rng r(static_cast<uint32_t>(t));
    long time = 0;
    int key = drums ? 36 : 48 + t % 12;
    for (int i = 0; i < shape.notesPerTrack; ++i) {
      CStream* s = streams[static_cast<std::size_t>(i % shape.streamsPerTrack)];
      if (i > 0 && i % shape.chordEvery != 0) time += shape.step;
      CEvent note(CEvent::Note);
      note.SetChan(chan);
      if (drums) {
        static const int kKit[] = {36, 38, 42, 42, 46, 49, 42, 38};
        key = kKit[r.Below(8)];
      } else {
        key += r.Below(9) - 4;
        if (key < 36) key += 12;
        if (key > 96) key -= 12;
      }
      note.SetKey(key);
      note.SetVel(40 + r.Below(80));
      note.SetDuration(static_cast<WORD>(drums ? 30 : 60 + r.Below(420)));
      note.SetTime(time);
      if (!Put(s, note)) return false;
      // Controllers and the like go to the least filled stream.
      for (CStream* o : streams)
        if (o->GetCount() < s->GetCount()) s = o;
      if (i % shape.ctrlEvery == shape.ctrlEvery - 1) {
        CEvent c(CEvent::Control, (i / shape.ctrlEvery) % 2 ? 11 : 1, r.Below(128));
        c.SetChan(chan);
        c.SetTime(time);
        if (!Put(s, c)) return false;
      }
      if (i % shape.wheelEvery == shape.wheelEvery - 1) {
        CEvent w(CEvent::Wheel, 8192 + r.Below(2048) - 1024);
        w.SetChan(chan);
        w.SetTime(time);
        if (!Put(s, w)) return false;
      }
      if (i % shape.pressureEvery == shape.pressureEvery - 1) {
        CEvent p(CEvent::ChanAft, r.Below(128));
        p.SetChan(chan);
        p.SetTime(time);
        if (!Put(s, p)) return false;
      }
      if (!drums && i > 0 && i % shape.patchEvery == 0) {
        const int k = i / shape.patchEvery;
        CEvent p(CEvent::Patch, k % 3 == 0 ? 1 : -1, (t * 5 + k) % 128);
        p.SetChan(chan);
        p.SetTime(time);
        if (!Put(s, p)) return false;
      }
    }
    // The first track refers to the dumps, spread over the song.
    if (t == 1) {
      for (int b = 1; b <= shape.dumpBanks; ++b) {
        CEvent x(CEvent::Sysx, b);
        x.SetTime(end * b / (shape.dumpBanks + 1) + 1);
        if (!PutInOrder(streams[0], x)) return false;
      }
    }
  }
  return true;
}

// Builds the song; null when something could not be made. SeqOpen need not have run, but a
// song with patch changes is only saved correctly once the instrument map exists.
inline CSeq* Build(const SongShape& shape) {
  CSeq* seq = CSeq::Create();
  if (seq && !Fill(seq, shape)) {
    CSeq::Destroy(seq);
    seq = nullptr;
  }
  return seq;
}

// Event records of all streams.
inline long RecordCount(const CSeq& seq) {
  long n = 0;
  const CIntToTrackPtrDict& tracks = seq.GetTracks();
  for (long i = 0; i < tracks.GetCount(); ++i) {
    CTrack* track = tracks.GetAt(i);
    for (int s = 0; s < track->GetStreamCount(); ++s) n += track->GetStream(s)->GetCount();
  }
  return n;
}

// Events of a Standard MIDI File (channel messages, meta and system-exclusive events) and its
// track chunks; -1 when the data are not a well-formed file.
struct SmfCounts {
  long events = 0;
  long noteOns = 0;
  int chunks = 0;
};
inline bool CountSmf(const unsigned char* p, std::size_t size, SmfCounts* out) {
  SmfCounts c;
  auto be32 = [&](std::size_t at) {
    return (uint32_t(p[at]) << 24) | (uint32_t(p[at + 1]) << 16) | (uint32_t(p[at + 2]) << 8) |
           p[at + 3];
  };
  if (size < 14 || p[0] != 'M' || p[1] != 'T' || p[2] != 'h' || p[3] != 'd') return false;
  std::size_t at = 8 + be32(4);
  while (at + 8 <= size) {
    const std::size_t len = be32(at + 4);
    const bool track = p[at] == 'M' && p[at + 1] == 'T' && p[at + 2] == 'r' && p[at + 3] == 'k';
    std::size_t i = at + 8;
    const std::size_t stop = i + len;
    if (stop > size) return false;
    if (track) {
      ++c.chunks;
      int running = 0;
      auto vlq = [&](uint32_t* v) {
        *v = 0;
        for (int k = 0; k < 4 && i < stop; ++k) {
          const unsigned char b = p[i++];
          *v = (*v << 7) | (b & 0x7F);
          if (!(b & 0x80)) return true;
        }
        return false;
      };
      while (i < stop) {
        uint32_t delta;
        if (!vlq(&delta) || i >= stop) return false;
        int status = p[i];
        if (status & 0x80)
          ++i;
        else if (!running)
          return false;
        else
          status = running;
        ++c.events;
        if (status == 0xFF) {
          if (i >= stop) return false;
          ++i;  // type
          uint32_t n;
          if (!vlq(&n)) return false;
          i += n;
          running = 0;
        } else if (status == 0xF0 || status == 0xF7) {
          uint32_t n;
          if (!vlq(&n)) return false;
          i += n;
          running = 0;
        } else {
          running = status;
          const int kind = status & 0xF0;
          const int bytes = kind == 0xC0 || kind == 0xD0 ? 1 : 2;
          if (kind == 0x90 && i + 1 < stop && p[i + 1] != 0) ++c.noteOns;
          i += static_cast<std::size_t>(bytes);
        }
      }
    }
    at = stop;
  }
  *out = c;
  return true;
}

}  // namespace bigsong
