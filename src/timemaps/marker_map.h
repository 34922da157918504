// The marker map: a song's named markers in time order. A marker sits at a tick or, when locked
// to SMPTE time, at an SMPTE frame (as CTempoMap::Tick2Frame counts them, offset included), so
// that it keeps its place in real time when tempos change. The song's tempo map converts.
//
// The markers live in one block; each name is a CString constructed, assigned and destroyed in
// place, and markers move within the block bytewise (a CString is a single pointer).
//
// Choices made here:
// - SetTickTime of a locked marker takes the tick's frame rounded down, the inverse of
//   GetTickTime's rounding up, not the nearest frame: the song files keep a locked marker as
//   its tick time, and the nearest frame of a frame's tick rounded up lies one frame later
//   wherever a tick lasts more than half a frame, so every save and load moved the marker on.
//   Rounded down, a frame comes back as itself wherever a tick lasts at most a frame; where a
//   tick spans several frames it comes back as the last frame of its tick, and stays there.
// - CutTo copies the markers whose tick times lie in from..to (both ends) to the clip as CopyTo
//   does, removes them, and with shift moves every later unlocked marker earlier by to - from;
//   locked markers keep their SMPTE frame, which is what locking them is for. The map is
//   sorted afterwards.
// - PasteFrom works like the tempo map's: with insert, every unlocked marker at or after `at`
//   moves later by times x span (locked ones keep their frame); without insert, the markers in
//   at..at + times x span (both ends) are removed. Then each clip marker is added `times` times
//   at at + k x span + its tick time in the clip, locked ones as frames of this song.
// - OffsetLockedMarkerTimes(delta) adds delta frames to every locked marker (for a changed
//   frame offset), sorts the map and returns 1 when a marker was locked, else 0.
// - Add also fails (0, map unchanged) when the marker's name cannot be copied, so a marker never
//   loses its name silently; CopyTo, CutTo and PasteFrom return 0 when an Add failed. A failed
//   CutTo leaves this map unchanged (the clip keeps what was already copied).
// - A clipboard operation with this map as its own clip is refused (0), except PasteFrom,
//   which pastes from a copy.
#pragma once
#include "platform/system/memory.h"
#include "platform/types.h"
#include "platform/zavirev/zstring.h"
#include "timemaps/map_song.h"

class CSeq;

// One marker.
struct CMarker {
  CMarker() = default;
  CMarker(LONG time, int locked, const char* name)
      : m_lTime(time), m_bSmpteLocked(static_cast<SHORT>(locked)), m_strName(name) {}

  LONG m_lTime = 0;          // tick, or SMPTE frame number when locked
  SHORT m_bSmpteLocked = 0;  // nonzero: locked to SMPTE time, m_lTime is a frame number
  CString m_strName;
};

class CMarkerMap {
 public:
  // An empty map for the song; null when memory runs out.
  static CMarkerMap* Create(CSeq* seq);
  // Destroys every name, the storage and the map; null is ignored.
  static void Destroy(CMarkerMap* map);
  // A new map for seq with a copy of every marker (names copied) in the same order; null on
  // failure.
  CMarkerMap* CreateClone(CSeq* seq) const;
  // Exchanges count and storage, not the parent songs; nothing is re-sorted.
  void SwapWith(CMarkerMap* map);
  void SetParentSeq(CSeq* seq) {
    m_pSeq = seq;
    m_pSong = map_song::Song(seq);
  }
  CSeq* GetParentSeq() const { return m_pSeq; }

  // A marker's tick: a locked marker's frame converted rounding up, else its time.
  LONG GetTickTime(const CMarker& marker) const;
  // Stores the tick's frame in a locked marker and the tick in an unlocked one; the marker need
  // not belong to the map. The frame is rounded down (see above).
  void SetTickTime(CMarker* marker, LONG t) const;

  void Clear();
  // For each locked marker: time = newBase + ((time - oldBase) x multiplier + divisor / 2) /
  // divisor, 32-bit. 1 when a marker was locked, else 0. Nothing is re-sorted.
  int RecalcLockedMarkerTimes(int divisor, int multiplier, LONG oldBase, LONG newBase);
  int OffsetLockedMarkerTimes(LONG delta);

  // The last marker whose tick time is strictly before t, or 0 when there is none.
  int IndexForTime(LONG t) const;
  int GetCount() const { return m_nCount; }
  const CMarker& GetAt(int i) const { return m_pMarkers[i]; }
  // Copies time and lock flag into marker i and assigns its name; with sort nonzero, Sort.
  // 1, or 0 when the name could not be copied (the marker keeps its old name).
  int SetAt(int i, const CMarker& marker, int sort);
  // Adds the marker after every marker at the same tick time; 1, or 0 when memory ran out.
  int Add(const CMarker& marker);
  // Destroys marker i's name and closes the gap; an index outside the map is ignored.
  void RemoveAt(int i);
  // Sorts by tick time, keeping markers of equal tick time in their order of exchange-free
  // passes (equal markers are never exchanged). The argument is not used.
  void Sort(int unused = 0);

  // Clipboard in ticks; see the header comment for CutTo and PasteFrom.
  int CopyTo(CMarkerMap* clip, LONG from, LONG to, int* changed = nullptr) const;
  int CutTo(CMarkerMap& clip, LONG from, LONG to, int shift, int* changed = nullptr);
  int PasteFrom(const CMarkerMap& clip, LONG at, int times, LONG span, int insert);

  // Members, in order.
  CSeq* m_pSeq = nullptr;
  const CMapSong* m_pSong = nullptr;  // m_pSeq as the map reads it
  int m_nCount = 0;
  CMarker* m_pMarkers = nullptr;  // m_nCount markers in m_block, or null when empty

 private:
  explicit CMarkerMap(CSeq* seq) : m_pSeq(seq), m_pSong(map_song::Song(seq)) {}
  ~CMarkerMap();
  CMarkerMap(const CMarkerMap&) = delete;
  CMarkerMap& operator=(const CMarkerMap&) = delete;

  int Resize(int n);
  void SwapMarkers(int a, int b);

  CMemBlock m_block;
};
