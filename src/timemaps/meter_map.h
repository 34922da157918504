// The meter and key map: a song's time signature and key signature changes, each starting at a
// measure, and the conversions between ticks and measure:beat:tick positions.
//
// Entries are stored by measure; their tick times, ticks per beat and ticks per measure follow
// from the song's PPQ and are recomputed by Recalc. Measures, beats and ticks of a position are
// 16-bit values (returned in ints); ticks per beat and per measure are kept to 16 bits.
//
// Invariants after every operation: entry 0 is measure 1 at tick 0; measures strictly increase;
// each entry starts a whole number of the previous entry's measures after it.
//
// Choices made here:
// - RemoveAt of the only entry (or an index outside the map) is refused.
// - A measure below 1 given to Add or SetAt is stored as it is; Recalc makes entry 0 measure 1.
// - A beat unit whose power of two does not fit 16 bits (unit 15 and up) gives 0 ticks per
//   beat. With 0 ticks per measure the conversions count every tick after the entry's start as
//   part of its first measure; with 0 ticks per beat every tick of a measure as part of beat 1.
// - MBTStr2MBT reads a const text and leaves it as it was; a number above 32767 is taken as
//   32767 so that a typed measure never turns negative.
// - SetAt of an index outside the map does nothing. A clipboard operation with this map as its
//   own clip is refused (0), except PasteFrom, which pastes from a copy.
#pragma once
#include <cstddef>

#include "platform/system/memory.h"
#include "platform/types.h"
#include "platform/zavirev/lockable.h"
#include "timemaps/map_song.h"

class CSeq;

// One meter and key change.
struct CMeterKey {
  SHORT m_nMeasure = 1;          // measure (from 1) at which the entry starts; entry 0 is measure 1
  SHORT m_nBeats = 4;            // beats per measure
  SHORT m_nBeatUnit = 2;         // beat unit as a power of two (2 quarter, 3 eighth); low 5 bits
  SHORT m_nKey = 0;              // sharps (positive) or flats (negative); stored, not interpreted
  LONG m_lTime = 0;              // tick at which the entry starts (Recalc)
  SHORT m_nTicksPerBeat = 0;     // (4 x PPQ) / 2^unit (Recalc)
  SHORT m_nTicksPerMeasure = 0;  // beats x ticks per beat, 16 bits (Recalc)
  SHORT m_bMinor = 0;            // the key is minor; stored, not interpreted
};

class CMeterMap : public CLockableObject {
 public:
  // Buffer size that always holds the text of Tick2MBTStr (with the terminating zero).
  static constexpr std::size_t kMBTStrSize = 20;

  // A map with one entry, measure 1 in 4/4, key 0; null when memory runs out.
  static CMeterMap* Create(CSeq* seq);
  static void Destroy(CMeterMap* map);
  // A new map for seq with a copy of every entry, recalculated at seq's PPQ; null on failure.
  CMeterMap* CreateClone(CSeq* seq) const;
  // Exchanges entries, count and lock state, not the parent songs; no recalculation.
  void SwapWith(CMeterMap* map);
  // Stores the song, then Recalc(0).
  void SetParentSeq(CSeq* seq);
  CSeq* GetParentSeq() const { return m_pSeq; }

  int Lock() override;
  void Unlock() override;

  // Entries.
  int GetCount() const { return m_nCount; }
  const CMeterKey& GetAt(int i) const { return m_pMeterKeys[i]; }
  // Copies the whole record into entry i; with recalc nonzero, Recalc(i).
  void SetAt(int i, const CMeterKey& key, int recalc);
  // Adds or overwrites the entry at key's measure; 1, or 0 when the storage cannot grow (map
  // unchanged).
  int Add(const CMeterKey& key);
  // Removes entry i; removing entry 0 makes the next entry measure 1 at tick 0. Refused for the
  // only entry or an index outside the map.
  void RemoveAt(int i);
  // One entry left: a copy of key at measure 1. 1, or 0 when memory ran out.
  int Clear(const CMeterKey& key);
  // Recomputes times and tick counts from entry `from` on (entry 0 included when from is 0).
  void Recalc(int from);

  // The entry in effect: the last entry starting at or before the tick or measure, or 0.
  int IndexForTime(LONG t) const;
  int IndexForMeasure(int measure) const;
  int GetTicksPerBeat(LONG t) const;
  int GetTicksPerMeasure(LONG t) const;

  // Conversions. Beats past the end of the measure run on at the same entry's rate.
  LONG MBT2Tick(int measure, int beat, int tick) const;
  void Tick2MBT(LONG t, int* measure, int* beat, int* tick) const;
  void Tick2Mbt(LONG t, int* measure, int* beat, int* tick) const {
    Tick2MBT(t, measure, beat, tick);
  }
  int Tick2Meas(LONG t) const;
  // "m:bb:ttt" (padBeat nonzero) or "m:b:ttt".
  void Tick2MBTStr(LONG t, char* buffer, int padBeat, std::size_t size = kMBTStrSize) const;
  // Parts separated by ':', ' ', '|' or '.' as measure, beat and tick; missing parts give
  // 1, 1, 0; an overlong part (6 or more characters) leaves its default; a measure or beat of 0
  // becomes 1. Null reads as "".
  static void MBTStr2MBT(const char* text, int* measure, int* beat, int* tick);

  // Start of the next measure, of this measure (or the previous one when t is on its first
  // tick), of the next beat, and of this beat (or the previous one when t is on its first tick).
  LONG TickNextMeas(LONG t) const;
  LONG TickPrevMeas(LONG t) const;
  LONG TickNextBeat(LONG t) const;
  LONG TickPrevBeat(LONG t) const;

  // Clipboard, in measures. CopyTo copies the meters in effect over measures from..to into
  // clip, renumbered from measure 1; CutTo also removes the copied entries (clip may be null)
  // and, with shift, closes the gap; PasteFrom adds clip's entries `times` times, `span`
  // measures apart, from measure `at`, inserting measures (insert nonzero) or replacing the
  // entries in that range. `changed` (may be null) becomes 1 when an entry starting inside the
  // range was copied; it is never cleared. Each returns 1, or 0 when an Add failed (what was
  // done before stays).
  int CopyTo(CMeterMap* clip, int from, int to, int* changed = nullptr) const;
  int CutTo(CMeterMap* clip, int from, int to, int shift, int* changed = nullptr);
  int PasteFrom(const CMeterMap& clip, int at, int times, int span, int insert);

  // Members, in order.
  CSeq* m_pSeq = nullptr;
  const CMapSong* m_pSong = nullptr;  // m_pSeq as the map reads it
  int m_nCount = 0;
  CMeterKey* m_pMeterKeys = nullptr;  // m_nCount entries in m_block, strictly increasing measures

 private:
  explicit CMeterMap(CSeq* seq) : m_pSeq(seq), m_pSong(map_song::Song(seq)) {}
  ~CMeterMap() override = default;
  CMeterMap(const CMeterMap&) = delete;
  CMeterMap& operator=(const CMeterMap&) = delete;

  int Resize(int n);
  int PPQ() const;

  CMemBlock m_block;
};
