/*
 * Converts between ticks and measure, beat and tick positions in a song whose meter changes, and
 * edits the list of changes. An entry stores its starting measure and its meter; Recalc derives
 * the start tick and the beat and measure lengths from those and the song's resolution.
 * Conversions find the entry in effect with IndexForTime or IndexForMeasure and count on from its
 * start, so entries must be in measure order and Recalc must follow a change before the next
 * conversion. Create makes one entry and RemoveAt refuses to delete the last, because lookups read
 * an entry without checking the count.
 */
#include "timemaps/meter_map.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "platform/zavirev/util.h"
#include "timemaps/halving_search.h"
#include "timemaps/map_song.h"
#include "timemaps/time_text.h"

namespace {

// 32-bit signed sum and product with the wrap-around of the 32-bit registers they were made for.
LONG Add32(LONG a, LONG b) {
  return static_cast<LONG>(static_cast<DWORD>(a) + static_cast<DWORD>(b));
}
// Two 16-bit factors give at most 2^30 in size, so this product cannot overflow a LONG.
LONG Mul16(SHORT a, SHORT b) { return static_cast<LONG>(a) * static_cast<LONG>(b); }

constexpr LONG kMaxTicks = 0x7FFF;

// a / d and a mod d, truncating; d == 0 counts every tick in the first unit.
void DivMod(LONG a, SHORT d, LONG& q, LONG& r) {
  if (d == 0) {
    q = 0;
    r = a;
    return;
  }
  // Widened because the most negative LONG divided by -1 does not fit in 32 bits.
  std::int64_t wide = a;
  q = static_cast<LONG>(wide / d);
  r = static_cast<LONG>(wide % d);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Lifecycle

CMeterMap* CMeterMap::Create(CSeq* seq) {
  if (sysmem::ShouldFail()) return nullptr;
  CMeterMap* map = new (std::nothrow) CMeterMap(seq);
  if (!map) return nullptr;
  if (!map->Resize(1)) {
    delete map;
    return nullptr;
  }
  map->m_pMeterKeys[0] = CMeterKey{};
  map->Recalc(0);
  return map;
}

void CMeterMap::Destroy(CMeterMap* map) { delete map; }

CMeterMap* CMeterMap::CreateClone(CSeq* seq) const {
  CMeterMap* map = Create(seq);
  if (!map) return nullptr;
  if (!map->Resize(m_nCount)) {
    Destroy(map);
    return nullptr;
  }
  std::memcpy(map->m_pMeterKeys, m_pMeterKeys,
              sizeof(CMeterKey) * static_cast<std::size_t>(m_nCount));
  // The copied times and lengths follow this map's song; seq may have another resolution, so they
  // are derived again.
  map->Recalc(0);
  return map;
}

// Derived times travel with the entries and are not recalculated, so they still reflect the
// resolution they were computed with. The parent songs stay where they are.
void CMeterMap::SwapWith(CMeterMap* map) {
  std::swap(m_nCount, map->m_nCount);
  std::swap(m_pMeterKeys, map->m_pMeterKeys);
  m_block.Swap(map->m_block);
}

void CMeterMap::SetParentSeq(CSeq* seq) {
  m_pSeq = seq;
  m_pSong = map_song::Song(seq);
  // The resolution comes from the song, so a new parent can change every derived length and time.
  Recalc(0);
}

int CMeterMap::Lock() {
  if (!CLockableObject::Lock()) return 0;
  if (!m_block.PageLock()) {
    // Both locks are held or neither: a failed page lock gives back the object lock.
    CLockableObject::Unlock();
    return 0;
  }
  return 1;
}

void CMeterMap::Unlock() {
  CLockableObject::Unlock();
  m_block.PageUnlock();
}

int CMeterMap::PPQ() const { return m_pSong ? m_pSong->m_nPPQ : 120; }

// ---------------------------------------------------------------------------------------------
// Entries

int CMeterMap::Resize(int n) {
  if (n <= 0) {
    m_block.Release();
    m_pMeterKeys = nullptr;
    m_nCount = 0;
    return 1;
  }
  if (!m_block.Resize(sizeof(CMeterKey) * static_cast<std::size_t>(n))) {
    // A block that cannot shrink keeps its size; only growing can fail.
    if (n > m_nCount) return 0;
  }
  // Resizing may move the block, so the pointer is fetched again. Slots gained by growing are not
  // filled here; the caller writes them.
  m_pMeterKeys = static_cast<CMeterKey*>(m_block.Data());
  m_nCount = n;
  return 1;
}

// Neither sorts nor checks the measure, so the caller must keep the measures increasing. With
// recalc zero the derived fields stay as they came in key until Recalc runs.
void CMeterMap::SetAt(int i, const CMeterKey& key, int recalc) {
  if (i < 0 || i >= m_nCount) return;
  m_pMeterKeys[i] = key;
  if (recalc) Recalc(i);
}

int CMeterMap::Add(const CMeterKey& entry) {
  // Measures count from 1: an entry before the first measure (a damaged file) replaces the
  // first entry instead of landing after it with a negative time.
  CMeterKey key = entry;
  if (key.m_nMeasure < 1) key.m_nMeasure = 1;
  int i = IndexForMeasure(key.m_nMeasure);
  // A measure holds one entry: the same measure is overwritten in place, another one goes in after
  // the entry found. With entries at 1 and 5, adding 3 finds index 0 and moves the 5 up to slot 2.
  if (m_pMeterKeys[i].m_nMeasure != key.m_nMeasure) {
    int old = m_nCount;
    // On failure nothing has been changed yet. The block may move here, but key is a local copy
    // and stays valid.
    if (!Resize(old + 1)) return 0;
    ++i;
    if (i < old)
      HMemMove(&m_pMeterKeys[i + 1], &m_pMeterKeys[i],
               static_cast<DWORD>(sizeof(CMeterKey) * (old - i)));
  }
  m_pMeterKeys[i] = key;
  Recalc(i);
  return 1;
}

void CMeterMap::RemoveAt(int i) {
  if (m_nCount <= 1 || i < 0 || i >= m_nCount) return;
  int later = m_nCount - 1 - i;
  if (later > 0)
    HMemMove(&m_pMeterKeys[i], &m_pMeterKeys[i + 1], static_cast<DWORD>(sizeof(CMeterKey) * later));
  Resize(m_nCount - 1);
  // The entry that slid into slot i now follows a different predecessor. When i is 0, Recalc turns
  // it into the new first entry, at measure 1 and tick 0.
  Recalc(i);
}

int CMeterMap::Clear(const CMeterKey& key) {
  Resize(1);
  CMeterKey entry = key;
  // Measure 1 matches the entry left in slot 0, so Add overwrites it and needs no memory.
  entry.m_nMeasure = 1;
  return Add(entry);
}

// Each start time builds on the entry before it, so a change at one index affects all later
// entries but no earlier one. Entries before `from` must already be right.
void CMeterMap::Recalc(int from) {
  if (m_nCount <= 0) return;
  const LONG w = 4 * static_cast<LONG>(PPQ());
  auto derive = [w](CMeterKey& e) {
    // The tick counts are 16-bit: wrapped, a high resolution or a long measure would put later
    // entries at negative times. A beat keeps at most 32767 ticks, and a measure the whole beats
    // that fit in 16 bits. Powers of two beyond the resolution give 0 ticks per beat.
    const int unit = e.m_nBeatUnit & 0x1F;
    // w is the length of a whole note and the unit a power of two: at 120 ticks per quarter, unit
    // 2 gives 480 >> 2 = 120 ticks and unit 3 gives 60.
    const LONG tpb = std::min<LONG>(w >> unit, kMaxTicks);
    LONG tpm = static_cast<LONG>(e.m_nBeats) * tpb;
    // tpb cannot be 0 here, since the product would be 0 too. Twelve beats of 3840 ticks make
    // 46080, which is cut to 8 beats, 30720 ticks.
    if (tpm > kMaxTicks) tpm = kMaxTicks / tpb * tpb;
    e.m_nTicksPerBeat = static_cast<SHORT>(tpb);
    e.m_nTicksPerMeasure = static_cast<SHORT>(tpm);
  };
  if (from <= 0) {
    CMeterKey& first = m_pMeterKeys[0];
    first.m_nMeasure = 1;
    first.m_lTime = 0;
    derive(first);
    from = 1;
  }
  for (int i = from; i < m_nCount; ++i) {
    CMeterKey& e = m_pMeterKeys[i];
    const CMeterKey& prev = m_pMeterKeys[i - 1];
    derive(e);
    SHORT measures = static_cast<SHORT>(e.m_nMeasure - prev.m_nMeasure);
    // The span up to this entry is counted in the previous entry's measures: from measure 1 to 5
    // at 480 ticks each, the entry starts at tick 1920.
    e.m_lTime = Add32(prev.m_lTime, Mul16(measures, prev.m_nTicksPerMeasure));
  }
}

int CMeterMap::IndexForTime(LONG t) const {
  return timemaps::IndexAtOrBefore(m_nCount, [&](int i) {
    LONG ti = m_pMeterKeys[i].m_lTime;
    return ti < t ? -1 : (ti > t ? 1 : 0);
  });
}

int CMeterMap::IndexForMeasure(int measure) const {
  SHORT m = static_cast<SHORT>(measure);
  return timemaps::IndexAtOrBefore(m_nCount, [&](int i) {
    SHORT mi = m_pMeterKeys[i].m_nMeasure;
    return mi < m ? -1 : (mi > m ? 1 : 0);
  });
}

int CMeterMap::GetTicksPerBeat(LONG t) const {
  return m_pMeterKeys[IndexForTime(t)].m_nTicksPerBeat;
}

int CMeterMap::GetTicksPerMeasure(LONG t) const {
  return m_pMeterKeys[IndexForTime(t)].m_nTicksPerMeasure;
}

// ---------------------------------------------------------------------------------------------
// Conversions

LONG CMeterMap::MBT2Tick(int measure, int beat, int tick) const {
  SHORT m = static_cast<SHORT>(measure);
  const CMeterKey& e = m_pMeterKeys[IndexForMeasure(m)];
  LONG t = Add32(e.m_lTime, Mul16(static_cast<SHORT>(m - e.m_nMeasure), e.m_nTicksPerMeasure));
  t = Add32(t, Mul16(static_cast<SHORT>(beat - 1), e.m_nTicksPerBeat));
  return Add32(t, static_cast<SHORT>(tick));
}

void CMeterMap::Tick2MBT(LONG t, int* measure, int* beat, int* tick) const {
  const CMeterKey& e = m_pMeterKeys[IndexForTime(t)];
  LONG a = static_cast<LONG>(static_cast<DWORD>(t) - static_cast<DWORD>(e.m_lTime));
  LONG measures, r, beats, k;
  // With 480-tick measures and 120-tick beats from tick 0, tick 1000 gives 2 measures and 40 left
  // over, so measure 3, beat 1, tick 40. Division truncates, so tick -10 becomes measure 1, beat
  // 1, tick -10.
  DivMod(a, e.m_nTicksPerMeasure, measures, r);
  DivMod(r, e.m_nTicksPerBeat, beats, k);
  if (measure) *measure = static_cast<SHORT>(measures + e.m_nMeasure);
  if (beat) *beat = static_cast<SHORT>(beats + 1);
  if (tick) *tick = static_cast<SHORT>(k);
}

int CMeterMap::Tick2Meas(LONG t) const {
  const CMeterKey& e = m_pMeterKeys[IndexForTime(t)];
  LONG a = static_cast<LONG>(static_cast<DWORD>(t) - static_cast<DWORD>(e.m_lTime));
  LONG measures, r;
  DivMod(a, e.m_nTicksPerMeasure, measures, r);
  return static_cast<SHORT>(measures + e.m_nMeasure);
}

void CMeterMap::Tick2MBTStr(LONG t, char* buffer, int padBeat, std::size_t size) const {
  if (!buffer || size == 0) return;
  int m, b, k;
  Tick2MBT(t, &m, &b, &k);
  // 16-bit values printed unsigned, as the position fields are 16-bit.
  unsigned um = static_cast<WORD>(m), ub = static_cast<WORD>(b), uk = static_cast<WORD>(k);
  std::snprintf(buffer, size, padBeat ? "%u:%02u:%03u" : "%u:%u:%03u", um, ub, uk);
}

void CMeterMap::MBTStr2MBT(const char* text, int* measure, int* beat, int* tick) {
  long values[3];
  bool set[3];
  timetext::ReadParts(text, 3, values, set);
  const int defaults[3] = {1, 1, 0};
  int result[3];
  for (int i = 0; i < 3; ++i) {
    long v = set[i] ? values[i] : defaults[i];
    // Capped to what the 16-bit position fields hold; MBT2Tick would otherwise wrap the value when
    // it narrows it.
    result[i] = static_cast<int>(v > 32767 ? 32767 : v);
  }
  if (result[0] == 0) result[0] = 1;
  if (result[1] == 0) result[1] = 1;
  if (measure) *measure = result[0];
  if (beat) *beat = result[1];
  if (tick) *tick = result[2];
}

LONG CMeterMap::TickNextMeas(LONG t) const {
  int m, b, k;
  Tick2MBT(t, &m, &b, &k);
  return MBT2Tick(m + 1, 1, 0);
}

LONG CMeterMap::TickPrevMeas(LONG t) const {
  int m, b, k;
  Tick2MBT(t, &m, &b, &k);
  // On a barline the previous measure is meant, inside a measure its own start: with 480-tick
  // measures, 500 gives 480 and 480 gives 0. Measure 1 has nothing before it.
  if (b == 1 && k == 0 && m > 1) --m;
  return MBT2Tick(m, 1, 0);
}

LONG CMeterMap::TickNextBeat(LONG t) const {
  int m, b, k;
  Tick2MBT(t, &m, &b, &k);
  return MBT2Tick(m, b + 1, 0);
}

LONG CMeterMap::TickPrevBeat(LONG t) const {
  int m, b, k;
  Tick2MBT(t, &m, &b, &k);
  if (b == 1) {
    if (k != 0) {
      k = 0;
    } else if (m != 1) {
      // The last beat of the previous measure, whose meter may differ.
      --m;
      // t is on a barline here, so TickPrevMeas gives the start of the previous measure, and the
      // entry in effect there supplies the beat count.
      b = m_pMeterKeys[IndexForTime(TickPrevMeas(t))].m_nBeats;
    }
  } else if (b > 1) {
    if (k != 0)
      k = 0;
    else
      --b;
  }
  return MBT2Tick(m, b, k);
}

// ---------------------------------------------------------------------------------------------
// Clipboard

int CMeterMap::CopyTo(CMeterMap* clip, int from, int to, int* changed) const {
  if (clip == this) return 0;
  int inside = 0, result = 1;
  for (int i = IndexForMeasure(from); i < m_nCount && m_pMeterKeys[i].m_nMeasure <= to; ++i) {
    CMeterKey copy = m_pMeterKeys[i];
    if (copy.m_nMeasure < from) {
      // The meter already running at `from` is carried in as the clip's first measure. It does not
      // count as a change inside the range, so it alone leaves *changed untouched.
      copy.m_nMeasure = 1;
    } else {
      copy.m_nMeasure = static_cast<SHORT>(copy.m_nMeasure - from + 1);
      inside = 1;
    }
    if (!clip->Add(copy)) {
      result = 0;
      break;
    }
  }
  clip->Recalc(0);
  if (inside && result == 1 && changed) *changed = 1;
  return result;
}

// A null clip just deletes the range. The entry in effect before `from` is copied but stays, and
// so does entry 0.
int CMeterMap::CutTo(CMeterMap* clip, int from, int to, int shift, int* changed) {
  if (clip == this) return 0;
  int inside = 0;
  int i = IndexForMeasure(from);
  while (i < m_nCount && m_pMeterKeys[i].m_nMeasure <= to) {
    CMeterKey copy = m_pMeterKeys[i];
    bool before = copy.m_nMeasure < from;
    if (before) {
      copy.m_nMeasure = 1;
    } else {
      copy.m_nMeasure = static_cast<SHORT>(copy.m_nMeasure - from + 1);
      inside = 1;
    }
    if (clip && !clip->Add(copy)) return 0;
    // After RemoveAt the next entry sits at index i, so i advances only past entries that stay.
    if (before || i == 0)
      ++i;
    else
      RemoveAt(i);
  }
  if (shift) {
    // These entries start after `to`, so they land after `from` and the order holds: cutting 5 to
    // 9 moves measure 12 to 8.
    for (int j = i; j < m_nCount; ++j)
      m_pMeterKeys[j].m_nMeasure = static_cast<SHORT>(m_pMeterKeys[j].m_nMeasure - (to - from));
  }
  Recalc(0);
  if (clip) clip->Recalc(0);
  if (inside && changed) *changed = 1;
  return 1;
}

int CMeterMap::PasteFrom(const CMeterMap& clip, int at, int times, int span, int insert) {
  if (&clip == this) {
    // Pasting a map into itself: read from a copy, since adding moves the entries.
    CMeterMap* copy = CreateClone(m_pSeq);
    if (!copy) return 0;
    int result = PasteFrom(*copy, at, times, span, insert);
    Destroy(copy);
    return result;
  }
  int i = IndexForMeasure(at);
  if (m_pMeterKeys[i].m_nMeasure < at) ++i;
  int total = times * span;
  if (insert) {
    for (int j = i; j < m_nCount; ++j)
      m_pMeterKeys[j].m_nMeasure = static_cast<SHORT>(m_pMeterKeys[j].m_nMeasure + total);
  } else {
    // Entry 0 is kept even when it lies in the range, since a map needs a first entry; a pasted
    // entry at its measure overwrites it through Add.
    int j = i < 1 ? 1 : i;
    while (j < m_nCount && m_pMeterKeys[j].m_nMeasure <= at + total) RemoveAt(j);
  }
  for (int k = 0; k < times; ++k) {
    for (int j = 0; j < clip.m_nCount; ++j) {
      CMeterKey entry = clip.m_pMeterKeys[j];
      // Clip measures count from 1, hence the -1: pasting at 9 with span 4, the second copy (k =
      // 1) of clip measure 1 lands at 13.
      entry.m_nMeasure = static_cast<SHORT>(k * span + entry.m_nMeasure + at - 1);
      if (!Add(entry)) {
        // Measures may already have been shifted, so the times are brought back in step with them
        // even on failure.
        Recalc(0);
        return 0;
      }
    }
  }
  Recalc(0);
  return 1;
}
