// The tempo map: a song's tempo changes, each with the exact elapsed time at which it starts,
// and every conversion between ticks, SMPTE frames, H:M:S:F text, real time and audio samples.
//
// Each entry keeps its clock count: the sum over all earlier entries of (ticks the entry lasts)
// x (its microseconds per quarter note), a 64-bit QWORD. Elapsed microseconds = clock / PPQ.
// With the clock counts every conversion is one halving search plus a few 64-bit products and
// one division; Recalc keeps them up to date after every change.
//
// Choices made here:
// - Frames before the frame offset, negative ticks and negative sample positions are converted
//   by extending the first tempo backwards from tick 0: Frame2Tick of such a frame gives a
//   negative tick (rounded down, nearest or up as asked), Tick2Frame of a negative tick a frame
//   before the offset, and the Index... searches give entry 0. The conversions therefore stay
//   inverse to each other on both sides of the song start.
// - Right after a tempo change the searched index may be one whose clock count lies a fraction
//   of a unit past the exact position (the search rounds); the conversions then compute with
//   signed arithmetic so that such a position still gives the tick just before the change.
// - RemoveAt of the only entry is refused (the map keeps at least one entry).
// - MakeTempoRatioString shows the ratio as a speed factor with two decimals: 64 (normal speed)
//   gives "1.00", 32 gives "0.50", 128 gives "2.00", 48 gives "0.75".
// - SetTempoRatioValue and SetWhichTempoRatioInEffect ignore an index outside 0..2.
// - The text parsers read a const text and leave it as it was (no splitting in place); the
//   results are those of splitting at the separators.
// - Inputs outside the domain never divide by zero or touch memory outside the map: tempo 0
//   counts as the longest quarter note (0xFFFFFFFF us), a song PPQ below 1 as 1, a map without
//   a song as PPQ 120, a sample rate of 0 or less converts to 0, Add of a time before tick 0
//   sets the tempo at tick 0, and SetAt of an index outside the map does nothing.
// - A clipboard operation with this map as its own clip is refused (0), except PasteFrom,
//   which pastes from a copy.
#pragma once
#include <cstddef>

#include "platform/system/memory.h"
#include "platform/types.h"
#include "platform/zavirev/lockable.h"
#include "timemaps/map_song.h"

class CSeq;

// One tempo change.
struct CTempo {
  LONG m_lTime = 0;     // tick at which this tempo starts; entry 0 is always at tick 0
  WORD m_wTempo = 0;    // hundredths of a beat (quarter note) per minute: 10000 = 100.00 BPM
  QWORD m_qwClock = 0;  // clock count at m_lTime (microseconds x PPQ); maintained by Recalc
};

// Microseconds per quarter note of a tempo in hundredths of BPM: 6,000,000,000 / tempo rounded
// half up (10000 -> 600,000). UsecsToFromTempo100 is the same formula on a 32-bit value, so it
// converts microseconds per quarter note to a tempo and back (500,000 <-> 12,000).
DWORD TempoToUsecsPerQN(WORD tempo);
DWORD UsecsToFromTempo100(DWORD value);

// Drop-frame numbering at 29.97: a real frame count to the drop-frame frame number (two frame
// numbers skipped each minute except every tenth) and back.
LONG NonToDrop(LONG frames);
LONG DropToNon(LONG frames);

class CTempoMap : public CLockableObject {
 public:
  enum SMPTEFORMAT : int { SMPTE_24 = 0, SMPTE_25 = 1, SMPTE_30DROP = 2, SMPTE_30 = 3 };
  enum TEMPORATIO : int { RATIO_SLOW = 0, RATIO_NORMAL = 1, RATIO_FAST = 2 };
  enum ROUNDMODE : int { ROUND_DOWN = 0, ROUND_NEAREST = 1, ROUND_UP = 2 };

  // Buffer sizes that always hold the texts written below (with the terminating zero).
  static constexpr std::size_t kHMSFStrSize = 16;
  static constexpr std::size_t kRatioStrSize = 16;

  // A map with one entry (tick 0, 100.00 BPM), 30 fps, frame offset 90, ratios 32/64/128 with
  // 64 in effect; null when memory runs out.
  static CTempoMap* Create(CSeq* seq);
  static void Destroy(CTempoMap* map);
  // A new map for seq with this map's properties and entries, recalculated; null on failure.
  CTempoMap* CreateClone(CSeq* seq) const;
  // Copies SMPTE format, frame offset, ratio in effect and the three ratio values.
  void CopyPropsTo(CTempoMap* map) const;
  // Exchanges everything but the parent songs, then tells the other map's song's audio bridge.
  void SwapWith(CTempoMap* map);

  void SetParentSeq(CSeq* seq) {
    m_pSeq = seq;
    m_pSong = map_song::Song(seq);
  }
  CSeq* GetParentSeq() const { return m_pSeq; }
  void SetSmpteFormat(SMPTEFORMAT format) { m_eSmpteFormat = format; }
  void SetSmpteFormat(int format) { m_eSmpteFormat = static_cast<SMPTEFORMAT>(format); }
  SMPTEFORMAT GetSmpteFormat() const { return m_eSmpteFormat; }
  void SetFrameOffset(LONG frame) { m_lFrameOffset = frame; }
  LONG GetFrameOffset() const { return m_lFrameOffset; }
  // Frame rate in hundredths of frames per second (2400, 2500, 2997, 3000; any other format
  // behaves as 30) and the MIDI time code rate bits of the hours byte (0x00, 0x20, 0x40, 0x60).
  int GetFps100() const;
  int GetMtcFormatBitMask() const;
  int GetMtcFormatBitmask() const { return GetMtcFormatBitMask(); }
  // Frames per second used for H:M:S:F numbering: 30 for drop frame, else fps100 / 100.
  int GetFpsForNumbering() const;

  // Speed ratios in 64ths (64 normal, 32 half, 128 double). Each setter then tells the
  // transport the ratio now in effect (CTransport::OnSetTempoRatio).
  void SetTempoRatioValue(int which, int value);
  void SetWhichTempoRatioInEffect(int which);
  int GetTempoRatioValue(int which) const;
  TEMPORATIO GetWhichTempoRatioInEffect() const { return m_eRatioInEffect; }
  int GetTempoRatioInEffect() const { return GetTempoRatioValue(m_eRatioInEffect); }
  // The ratio (64ths) as a speed factor with two decimals, "1.00" for 64.
  static void MakeTempoRatioString(int ratio, char* buffer, std::size_t size = kRatioStrSize);

  int Lock() override;
  void Unlock() override;

  // Entries.
  int GetCount() const { return m_nCount; }
  const CTempo& GetAt(int i) const { return m_pTempos[i]; }
  // Copies time, tempo and clock into entry i; with recalc nonzero, Recalc(i).
  void SetAt(int i, const CTempo& tempo, int recalc);
  // Adds or overwrites the entry at tempo's time; 1, or 0 when the storage cannot grow (map
  // unchanged).
  int Add(const CTempo& tempo);
  // Removes entry i (the next entry becomes entry 0 at tick 0 when i is 0); refused for the
  // only entry or an index outside the map.
  void RemoveAt(int i);
  // One entry left: the given tempo at tick 0. 1, or 0 when memory ran out.
  int Clear(const CTempo& tempo);
  // Brings the clock counts up to date from entry `from` on, then tells the audio bridge.
  void Recalc(int from);

  // The entry in effect: the last entry starting at or before the given position.
  int IndexForTime(LONG t) const;
  int IndexForFrame(LONG frame) const;
  int IndexForSample(LONG sample, LONG rate) const;

  // Conversions.
  // The tick's frame rounded to the nearest.
  LONG Tick2Frame(LONG t) const { return Tick2Frame(t, ROUND_NEAREST); }
  // The tick's frame rounded as asked (ROUNDMODE). Rounding down is the inverse of
  // Frame2Tick(frame, ROUND_UP): the last frame whose tick, rounded up, is at or before t. A
  // frame taken to a tick that way comes back as itself wherever a tick lasts at most a frame.
  LONG Tick2Frame(LONG t, int mode) const;
  LONG Frame2Tick(LONG frame, int mode) const;
  void Frame2HMSF(LONG frame, int* h, int* m, int* s, int* f) const;
  void Frame2Hmsf(LONG frame, int* h, int* m, int* s, int* f) const {
    Frame2HMSF(frame, h, m, s, f);
  }
  LONG HMSF2Frame(int h, int m, int s, int f, int clamp) const;
  // "hh:mm:ss:ff" of the tick's frame, hours limited to 23.
  void Tick2HMSFStr(LONG t, char* buffer, std::size_t size = kHMSFStrSize) const;
  // Parts separated by ':', ' ', '|' or '.' as hours, minutes, seconds and frames; missing or
  // overlong (6 or more characters) parts give 0; hours limited to 23. Null reads as "".
  static void HMSFStr2HMSF(const char* text, int* h, int* m, int* s, int* f);
  // Text as above to a measure:beat:tick position through the song's meter map.
  void HMSFStr2MBT(const char* text, int* measure, int* beat, int* tick) const;
  // Audio sample positions at `rate` samples per second (low 32 bits).
  LONG Tick2Sample(LONG t, LONG rate) const;
  LONG Sample2Tick(LONG sample, LONG rate) const;

  // Clipboard. CopyTo copies the tempo in effect over ticks from..to into clip, at times
  // relative to from; CutTo also removes the copied changes (clip may be null) and, with shift,
  // closes the gap; PasteFrom adds clip's changes `times` times, `span` ticks apart, from `at`,
  // inserting time (insert nonzero) or replacing the changes in that range. `changed` (may be
  // null) becomes 1 when a change starting inside the range was copied; it is never cleared.
  // Each returns 1, or 0 when an Add failed (what was done before stays).
  int CopyTo(CTempoMap* clip, LONG from, LONG to, int* changed = nullptr) const;
  int CutTo(CTempoMap* clip, LONG from, LONG to, int shift, int* changed = nullptr);
  int PasteFrom(const CTempoMap& clip, LONG at, int times, LONG span, int insert);

  // Members, in order.
  CSeq* m_pSeq = nullptr;
  const CMapSong* m_pSong = nullptr;  // m_pSeq as the map reads it
  SMPTEFORMAT m_eSmpteFormat = SMPTE_30;
  LONG m_lFrameOffset = 90;
  TEMPORATIO m_eRatioInEffect = RATIO_NORMAL;
  int m_anRatio[3] = {32, 64, 128};
  int m_nCount = 0;
  CTempo* m_pTempos = nullptr;  // m_nCount entries in m_block, strictly increasing times

 private:
  explicit CTempoMap(CSeq* seq) : m_pSeq(seq), m_pSong(map_song::Song(seq)) {}
  ~CTempoMap() override = default;
  CTempoMap(const CTempoMap&) = delete;
  CTempoMap& operator=(const CTempoMap&) = delete;

  int Resize(int n);
  int IndexForClockCount(QWORD clock) const;
  int PPQ() const;
  void NotifyTempoChanged(LONG t) const;
  void NotifyTempoRatio() const;

  CMemBlock m_block;
};
