// The seconds of ticks taken in time order, against the search of the tempo map for each tick.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "../../apps/virivu/seconds.h"
#include "engine/seq_open.h"
#include "model/seq.h"
#include "platform/system/midi.h"
#include "timemaps/tempo_map.h"

namespace {

TEST(CliSeconds, AWalkGivesExactlyTheSecondsOfTheSearch) {
  sysmidi::UseDriver("virtual");
  ASSERT_EQ(SeqOpen(nullptr), SEQOPEN_OK);
  struct Song {
    int ppq;
    int tempos;  // changes after the one at tick 0
    long spacing;
  };
  // Many changes close together (several within one beat), sparse ones, the slowest and
  // fastest tempos, and a PPQ below 1 (counted as 1).
  for (const Song& s : {Song{480, 400, 50}, Song{96, 2000, 7}, Song{960, 30, 100000},
                        Song{24, 200, 1}, Song{0, 50, 300}}) {
    CSeq* seq = CSeq::Create();
    ASSERT_NE(seq, nullptr);
    seq->SetPPQ(s.ppq);
    std::mt19937 random(s.ppq + s.tempos);
    CTempoMap* tempo = seq->GetTempoMap();
    tempo->Clear(CTempo{0, 12000, 0});
    std::vector<long> ticks;
    long t = 0;
    for (int i = 0; i < s.tempos; ++i) {
      t += 1 + static_cast<long>(random() % (2 * s.spacing));
      const WORD bpm100 =
          i % 50 == 0 ? (i % 100 == 0 ? 1 : 65535) : static_cast<WORD>(2000 + random() % 30000);
      tempo->Add(CTempo{static_cast<LONG>(t), bpm100, 0});
      for (long d : {-1L, 0L, 1L}) ticks.push_back(t + d);  // at each change and either side
    }
    for (int i = 0; i < 5000; ++i) ticks.push_back(static_cast<long>(random() % (t + 1000)));
    std::sort(ticks.begin(), ticks.end());  // equal ticks stay: entries share ticks
    SCOPED_TRACE(testing::Message() << "PPQ " << s.ppq << ", " << tempo->GetCount() << " tempos");

    cli::SecondsWalk walk(*seq);
    for (long tick : ticks)
      ASSERT_EQ(walk.At(tick), cli::TickToSeconds(*seq, tick)) << "tick " << tick;
    // A tick before the current entry searches anew, and the walk goes on from there.
    for (long tick : {ticks[ticks.size() / 3], ticks.back(), 0L, ticks[ticks.size() / 2]})
      ASSERT_EQ(walk.At(tick), cli::TickToSeconds(*seq, tick)) << "back to tick " << tick;
    CSeq::Destroy(seq);
  }
  SeqClose();
}

}  // namespace
