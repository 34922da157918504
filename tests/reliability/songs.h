// Songs and instrument sets with something of every kind in them, for the sweeps.
#pragma once
#include "model/seq.h"

namespace songs {

// A song with three tracks (one with two streams), notes, controllers, patches, texts, lyrics,
// a chord with a grid, a hairpin, sysx references, two banks, two bags, tempo, meter and key
// changes, markers (one locked to SMPTE), loop and range settings and every text. Null when
// memory ran out (the sweeps build it with no fault armed).
CSeq* MakeRich();

// Fills a stream of the song's first track with count events of changing kinds (every tenth
// one a text), in time order from start, step ticks apart.
void FillStream(CStream* stream, int count, long start, long step);

}  // namespace songs
