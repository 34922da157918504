// What a time map asks of the song that owns it. The song (model/seq.cpp) provides these, so
// that the maps need not see it. Each takes a song that is not null.
#pragma once

class CSeq;
class CTempoMap;
class CMeterMap;

namespace map_song {

// The song's ticks per quarter note, as stored (the maps apply their own floor).
int PPQ(const CSeq* seq);
CTempoMap* TempoMap(const CSeq* seq);
CMeterMap* MeterMap(const CSeq* seq);
// The song's tempo changed at time: its audio-event sink hears of it.
void TempoChanged(const CSeq* seq, long time);

}  // namespace map_song
