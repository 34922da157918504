// A song for the time map tests, with a bridge that counts tempo notifications.
#pragma once
#include <gtest/gtest.h>

#include "audio/seq_aud_bridge.h"
#include "model/seq.h"
#include "platform/system/memory.h"
#include "timemaps/marker_map.h"
#include "timemaps/meter_map.h"
#include "timemaps/tempo_map.h"

class CCountingBridge : public CSeqAudBridge {
 public:
  explicit CCountingBridge(CSeq* seq) : CSeqAudBridge(seq) {}
  void OnTempoChanged(long time) override {
    ++m_nTempoChanged;
    m_lLastTime = time;
  }
  int m_nTempoChanged = 0;
  // Stays at -1 until the first notification.
  long m_lLastTime = -1;
};

// Makes a song, swaps its bridge for a counting one, and frees everything afterwards.
class SongTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seq = MakeSong(&bridge);
    ASSERT_NE(seq, nullptr);
  }
  void TearDown() override {
    // Comes first because a test that ends early may leave the failures switched on.
    sysmem::StopFailing();
    CSeq::Destroy(seq);
  }

  // Returns null instead of asserting, since gtest's ASSERT macros need a void function; callers
  // check the result.
  static CSeq* MakeSong(CCountingBridge** counting = nullptr) {
    CSeq* s = CSeq::Create();
    if (!s) return nullptr;
    CAudioEventSink::Destroy(s->m_pAudioSink);
    CCountingBridge* b = new CCountingBridge(s);
    // From here the bridge belongs to the song, so the pointer handed out through counting is only
    // good until the song is destroyed.
    s->m_pAudioSink = b;
    if (counting) *counting = b;
    return s;
  }

  CTempoMap& Tempo() { return *seq->m_pTempoMap; }
  CMeterMap& Meter() { return *seq->m_pMeterMap; }
  CMarkerMap& Markers() { return *seq->m_pMarkerMap; }

  // The tempo is in hundredths of a BPM: 20000 is 200 BPM.
  static CTempo T(LONG time, WORD tempo) {
    CTempo t;
    t.m_lTime = time;
    t.m_wTempo = tempo;
    return t;
  }
  // The unit is an exponent of two, so MK(5, 3, 2) is 3/4 from measure 5.
  static CMeterKey MK(int measure, int beats, int unit, int key = 0) {
    CMeterKey k;
    k.m_nMeasure = static_cast<SHORT>(measure);
    k.m_nBeats = static_cast<SHORT>(beats);
    k.m_nBeatUnit = static_cast<SHORT>(unit);
    k.m_nKey = static_cast<SHORT>(key);
    return k;
  }

  CSeq* seq = nullptr;
  CCountingBridge* bridge = nullptr;
};
