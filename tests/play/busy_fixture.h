// A song that keeps every part of the real-time path busy, and the input a player feeds it:
// for the tests that count what the timer and input callbacks do (allocations, locks).
#pragma once
#include "play_fixture.h"

namespace playtest {

class BusyTest : public PlayTest {
 protected:
  // A song that uses every part of the pump: tempo and meter changes, two tracks on two ports
  // with offsets, a loop, MIDI sync out, the metronome on MIDI notes, echo, and a patch change.
  void BuildBusySong(CSeq* seq) {
    CTrack* a = CTrack::Create(seq, 1);
    CTrack* b = CTrack::Create(seq, 2);
    b->m_nPort = 1;
    b->m_nChan = 3;
    b->m_nKeyPlus = 7;
    b->m_lTimePlus = 12;
    CStream* sa = CStream::Create(a, 256, CStream::AutoShrink, CStream::TrackStream);
    CStream* sb = CStream::Create(b, 256, CStream::AutoShrink, CStream::TrackStream);
    for (long k = 0; k < 900; k += 30) {
      Note(sa, k, 0, 48 + int(k % 24), 100, 45);
      Note(sb, k + 7, 1, 60, 90, 20);
    }
    Ctrl(sa, 100, 0, 7, 90);
    CEvent patch(CEvent::Patch, 2, 10);
    Put(sa, patch, 200);
    CTempo fast;
    fast.m_lTime = 300;
    fast.m_wTempo = 18000;
    seq->GetTempoMap()->Add(fast);
    CMeterKey threeFour;
    threeFour.m_nMeasure = 2;
    threeFour.m_nBeats = 3;
    seq->GetMeterMap()->Add(threeFour);
    // A real timer's thread reads the song's sync and metronome settings as it ticks.
    CCritSection mask;
    seq->m_bRange = seq->m_bLoop = seq->m_bLoop2 = 1;
    seq->m_lLoopEnd = 960;
    seq->m_bSyncOut = 1;
    seq->m_nSyncOutPort = 1;
    seq->m_metronome.m_bUseMidiNote = 1;
    seq->m_metronome.m_bOnWhilePlaying = 1;
    seq->m_echo.m_nPort = 1;
  }
  // The player lets go of every key the test pressed (their echoes end).
  static void ReleaseKeys() {
    for (int key = 40; key < 70; ++key) InjectNow(Pack(0x80, key, 0));
  }
};

}  // namespace playtest
