// What a time map reads of the song that owns it. The song (model/seq.h) derives from CMapSong,
// so that the maps read these fields inline on every conversion without seeing the song.
#pragma once

class CSeq;
class CTempoMap;
class CMeterMap;

struct CMapSong {
  int m_nPPQ = 120;  // ticks per quarter note, as stored (the maps apply their own floor)
  CMeterMap* m_pMeterMap = nullptr;
  CTempoMap* m_pTempoMap = nullptr;
};

// The song's answers to its time maps, defined in model/seq.cpp.
namespace map_song {

// The song as its maps see it; null for a null song.
const CMapSong* Song(const CSeq* seq);
// The song's tempo changed at time: its audio-event sink hears of it. The song is not null.
void TempoChanged(const CSeq* seq, long time);

}  // namespace map_song
