/*
 * Builds the test song piece by piece: texts and settings, then the maps, three tracks with a
 * stream each, a second stream of rarer events on the first track, and last the sysx banks and
 * bags. FillStream supplies the bulk of the events in a fixed pattern. All values are constants,
 * so two calls give equal songs and their dumps can be compared.
 */
#include "songs.h"

#include <gtest/gtest.h>

#include "model/event.h"
#include "model/seq_bag.h"
#include "model/stream.h"
#include "model/sysx_bank.h"
#include "model/track.h"
#include "timemaps/marker_map.h"
#include "timemaps/meter_map.h"
#include "timemaps/tempo_map.h"

namespace songs {

// Each ten events are a text, a controller, a patch, a wheel and six notes. With start 0 and step
// 120, event 14 is a note of key 60 + 14 % 12 = 62 at tick 1680. The assertion returns from this
// function only, so the caller carries on after a failed insert.
void FillStream(CStream* stream, int count, long start, long step) {
  for (int i = 0; i < count; ++i) {
    long t = start + i * step;
    CEvent e;
    switch (i % 10) {
      case 0: e = CEvent(CEvent::Text, "text"); break;
      case 1: e = CEvent(CEvent::Control, 7, 100); break;
      case 2: e = CEvent(CEvent::Patch, 5); break;
      case 3: e = CEvent(CEvent::Wheel, 8192); break;
      default:
        e = CEvent(CEvent::Note, 60 + i % 12, 90);
        // A note lasts one step and so ends just as the next event starts.
        e.SetDuration(static_cast<WORD>(step));
        break;
    }
    e.SetTime(t);
    ASSERT_TRUE(stream->InsertAt(stream->GetCount(), e));
  }
}

CSeq* MakeRich() {
  CSeq* seq = CSeq::Create();
  if (!seq) return nullptr;
  seq->SetPPQ(480);
  seq->m_strTitle = "Rich song";
  seq->m_strSubtitle = "for the sweeps";
  seq->m_strInstructions = "play loud";
  seq->m_strAuthor = "A. Writer";
  seq->m_strCopyright = "(c) nobody";
  seq->m_strKeywords = "test";
  seq->m_strNotes = "notes\r\nmore notes";
  seq->m_bLoop = 1;
  seq->m_lLoopStart = 480;
  seq->m_lLoopEnd = 9600;
  seq->m_bChase = 1;
  seq->m_metronome.m_nCountInMeasures = 1;
  seq->m_echo.m_nKeyPlus = 12;

  CTempo t1;
  t1.m_lTime = 1920;
  t1.m_wTempo = 14000;
  seq->m_pTempoMap->Add(t1);
  CTempo t2;
  t2.m_lTime = 7680;
  t2.m_wTempo = 9000;
  seq->m_pTempoMap->Add(t2);
  CMeterKey m1;
  m1.m_nMeasure = 3;
  m1.m_nBeats = 3;
  m1.m_nKey = -2;
  seq->m_pMeterMap->Add(m1);
  CMeterKey m2;
  m2.m_nMeasure = 7;
  m2.m_nBeats = 6;
  m2.m_nBeatUnit = 3;
  m2.m_nKey = 3;
  seq->m_pMeterMap->Add(m2);
  seq->m_pMarkerMap->Add(CMarker(0, 0, "Start"));
  seq->m_pMarkerMap->Add(CMarker(1920, 0, "Verse"));
  seq->m_pMarkerMap->Add(CMarker(400, 1, "Hit point"));

  // The tracks are created under the numbers 1, 3 and 5, which leaves gaps, on channels 0, 1 and
  // 9. Only the second has a bank other than -1.
  for (int number = 0; number < 3; ++number) {
    CTrack* track = CTrack::Create(seq, number * 2 + 1);
    if (!track) return seq;
    track->SetName(number == 0 ? "Piano" : number == 1 ? "Bass" : "Drums");
    track->m_nChan = number == 2 ? 9 : number;
    track->m_nPatch = number * 10;
    track->m_nBank = number == 1 ? 128 : -1;
    track->m_nVolume = 100;
    track->m_abTable1[3] = 7;
    CStream* stream = CStream::Create(track, 0, CStream::AutoShrink, CStream::TrackStream);
    if (!stream) return seq;
    stream->SetName("take 1");
    // The streams get 40, 70 and 100 events, four to a quarter note at 480 ticks. The last ones
    // fall at ticks 4680, 8280 and 11880.
    FillStream(stream, 40 + 30 * number, 0, 120);
  }
  CTrack* first = seq->m_tracks.GetAt(0);
  CStream* second = CStream::Create(first, 0, CStream::AutoShrink, CStream::TrackStream);
  // The stream starts at the time of its first event, and overlaps the track's first stream, which
  // runs to tick 4800. The events below are inserted at rising indexes in time order.
  second->SetStartTime(3840, 0);
  CEvent lyric(CEvent::Lyric, "la la");
  lyric.SetTime(3840);
  second->InsertAt(0, lyric);
  CEvent chord(CEvent::Chord);
  chord.SetTime(3900);
  chord.SetText("Am7");
  chord.SetGridStringCount(6);
  for (int i = 0; i < 6; ++i) {
    chord.SetFinger(i, i % 4);
    chord.SetFret(i, i);
  }
  second->InsertAt(1, chord);
  CEvent hairpin(CEvent::Hairpin);
  hairpin.SetTime(4000);
  hairpin.SetIsCrescendo(1);
  hairpin.SetDuration(480);
  second->InsertAt(2, hairpin);
  // The 2 is the number of the bank created further down.
  CEvent sysx(CEvent::Sysx, 2);
  sysx.SetTime(4100);
  second->InsertAt(3, sysx);
  CEvent expression(CEvent::Expression, "dolce");
  expression.SetTime(4200);
  second->InsertAt(4, expression);

  static const unsigned char kReset[] = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
  static const unsigned char kMaster[] = {0xF0, 0x7F, 0x7F, 0x04, 0x01, 0x00, 0x64, 0xF7};
  CSysxBank* bank = CSysxBank::Create(seq, 2);
  bank->SetName("GM Reset");
  bank->SetAutoSend(1);
  bank->AppendData(kReset, sizeof kReset);
  CSysxBank* master = CSysxBank::Create(seq, 5);
  master->SetName("Master volume");
  master->SetPort(1);
  master->AppendData(kMaster, sizeof kMaster);

  CSeqBag* layout = CSeqBag::Create();
  layout->SetName("Layout");
  static const unsigned char kLayout[] = {1, 2, 3, 4, 5, 6, 7, 8};
  layout->SetData(kLayout, sizeof kLayout);
  seq->m_bags.Add(layout);
  CSeqBag* faders = CSeqBag::Create();
  faders->SetName("Faders");
  static const unsigned char kFaders[] = {9, 9, 9};
  faders->SetData(kFaders, sizeof kFaders);
  seq->m_bags.Add(faders);
  return seq;
}

}  // namespace songs
