// Seconds from a song's start at normal speed: of one tick, and of ticks taken in time order.
#pragma once
#include "model/seq.h"
#include "timemaps/tempo_map.h"

namespace cli {

// The seconds of tick under the tempo entry e, the map's last one at or before tick, whose
// microseconds per quarter note are usecsPerQn.
inline double SecondsUnderTempo(const CTempo& e, DWORD usecsPerQn, int ppq, long tick) {
  long double clock = static_cast<long double>(e.m_qwClock) +
                      static_cast<long double>(tick - e.m_lTime) * usecsPerQn;
  return static_cast<double>(clock / ppq / 1e6L);
}

inline int SecondsPpq(const CSeq& seq) { return seq.GetPPQ() > 0 ? seq.GetPPQ() : 1; }

inline double TickToSeconds(const CSeq& seq, long tick) {
  const CTempoMap* tempo = seq.GetTempoMap();
  const CTempo& e = tempo->GetAt(tempo->IndexForTime(tick));
  return SecondsUnderTempo(e, TempoToUsecsPerQN(e.m_wTempo), SecondsPpq(seq), tick);
}

// TickToSeconds for a run of ticks that mostly rise: it follows the tempo map along instead
// of searching it for every tick (a tick before the current entry searches anew).
class SecondsWalk {
 public:
  explicit SecondsWalk(const CSeq& seq) : m_tempo(*seq.GetTempoMap()), m_ppq(SecondsPpq(seq)) {
    Enter(0);
  }
  double At(long tick) {
    if (tick < m_tempo.GetAt(m_index).m_lTime && m_index > 0) Enter(m_tempo.IndexForTime(tick));
    while (m_index + 1 < m_tempo.GetCount() && m_tempo.GetAt(m_index + 1).m_lTime <= tick)
      Enter(m_index + 1);
    return SecondsUnderTempo(m_tempo.GetAt(m_index), m_usecsPerQn, m_ppq, tick);
  }

 private:
  void Enter(int index) {
    m_index = index;
    m_usecsPerQn = TempoToUsecsPerQN(m_tempo.GetAt(index).m_wTempo);
  }

  const CTempoMap& m_tempo;
  int m_ppq;
  int m_index = 0;
  DWORD m_usecsPerQn = 0;
};

}  // namespace cli
