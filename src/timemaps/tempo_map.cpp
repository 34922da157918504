/*
 * Keeps a song's tempo changes in an array sorted by tick and converts positions between ticks,
 * SMPTE frames, time text and audio samples. A conversion finds the entry in effect, runs on from
 * its clock count at that entry's tempo, and ends in one signed, rounded division. PPQ enters only
 * at that point, not in the stored clocks. Adding, removing, cutting and pasting end in Recalc,
 * which rebuilds the clocks and notifies the song; SetAt without recalc leaves that to the caller.
 * Entry 0 at tick 0 must exist, because the conversions index the array without checking for an
 * empty map.
 */
#include "timemaps/tempo_map.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/zavirev/qword.h"
#include "platform/zavirev/util.h"
#include "timemaps/halving_search.h"
#include "timemaps/map_song.h"
#include "timemaps/meter_map.h"
#include "timemaps/time_text.h"
#include "timemaps/timemap_hooks.h"

namespace {

constexpr QWORD kUsecsPerSec100 = 100000000;  // microseconds in 100 seconds (fps100 counts)
constexpr QWORD kUsecsPerSec = 1000000;

// Divides a signed quantity, given as magnitude and sign, by a positive divisor: mode 0 rounds
// down (towards minus infinity), 2 up, any other to nearest with halves up. For a non-negative
// quantity these are exactly truncation, (a + d - 1) / d and DivRQQ.
std::int64_t DivRound(QWORD magnitude, bool negative, QWORD divisor, int mode) {
  if (divisor == 0) return 0;
  QWORD q = magnitude / divisor, r = magnitude % divisor;
  if (!negative) {
    if (mode == CTempoMap::ROUND_DOWN) return static_cast<std::int64_t>(q);
    if (mode == CTempoMap::ROUND_UP) return static_cast<std::int64_t>(q + (r != 0));
    // Comparing r with divisor - r tests for a half without doubling r, which could overflow.
    return static_cast<std::int64_t>(r >= divisor - r ? q + 1 : q);
  }
  // Worked case, -7 / 2: q is 3 and r is 1, so rounding down gives -4, up gives -3, and nearest
  // gives -3 because exactly a half goes upwards.
  std::int64_t nq = -static_cast<std::int64_t>(q);
  if (mode == CTempoMap::ROUND_DOWN) return r != 0 ? nq - 1 : nq;
  if (mode == CTempoMap::ROUND_UP) return nq;
  // -(q + r/d) rounded half up: one lower only when the fraction is more than a half.
  return r > divisor - r ? nq - 1 : nq;
}

// a - b for two non-negative 64-bit values, as magnitude and sign.
void Difference(QWORD a, QWORD b, QWORD& magnitude, bool& negative) {
  // The operands are unsigned, so the smaller is taken from the larger and the sign kept apart;
  // equal values give 0, not negative.
  negative = a < b;
  magnitude = negative ? b - a : a - b;
}

}  // namespace

DWORD TempoToUsecsPerQN(WORD tempo) { return UsecsToFromTempo100(tempo); }

DWORD UsecsToFromTempo100(DWORD v) {
  // 6,000,000,000 / v rounded half up, without a 64-bit dividend. A value of 0 (outside the
  // domain) gives the largest value instead of dividing by zero.
  if (v == 0) return 0xFFFFFFFFu;
  // Half the dividend fits in 32 bits, so the result is 2q plus 2r/v rounded. That fraction adds 1
  // from 4r >= v and another 1 from 4r >= 3v. For v = 7000, q is 428571 and r is 3000; 12000
  // passes the first test only, giving 857143.
  DWORD q = 3000000000u / v, r = 3000000000u % v;
  QWORD r4 = QWORD{r} * 4;
  DWORD result = 2 * q;
  if (r4 >= v) ++result;
  if (r4 >= QWORD{v} * 3) ++result;
  return result;
}

// Ten minutes hold 17982 real frames but span 18000 numbers. The table lists, latest first, the
// real frame at which each minute after the first begins, so the first match tells how many pairs
// of numbers were skipped. Frame 1800 matches the last entry, gains 18 - 16 = 2 and becomes 1802,
// shown as 00:01:00:02.
LONG NonToDrop(LONG n) {
  static const LONG kAt[] = {16184, 14386, 12588, 10790, 8992, 7194, 5396, 3598, 1800};
  LONG q = n / 17982, r = n % 17982;
  for (int i = 0; i < 9; ++i) {
    if (r >= kAt[i]) {
      r += 18 - 2 * i;
      break;
    }
  }
  // Frame counts near the 32-bit limit (very slow tempos late in a song) wrap rather than
  // overflow.
  return static_cast<LONG>(static_cast<DWORD>(q) * 18000u + static_cast<DWORD>(r));
}

// The thresholds here are the first number used in each minute, so 1802 goes back to 1800. A
// skipped number such as 1800 lies below its threshold and is left as it is, giving the same real
// frame as 1802.
LONG DropToNon(LONG n) {
  static const LONG kAt[] = {16202, 14402, 12602, 10802, 9002, 7202, 5402, 3602, 1802};
  LONG q = n / 18000, r = n % 18000;
  for (int i = 0; i < 9; ++i) {
    if (r >= kAt[i]) {
      r -= 18 - 2 * i;
      break;
    }
  }
  return q * 17982 + r;
}

// ---------------------------------------------------------------------------------------------
// Lifecycle and properties

CTempoMap* CTempoMap::Create(CSeq* seq) {
  if (sysmem::ShouldFail()) return nullptr;
  CTempoMap* map = new (std::nothrow) CTempoMap(seq);
  if (!map) return nullptr;
  if (!map->Resize(1)) {
    delete map;
    return nullptr;
  }
  map->m_pTempos[0].m_lTime = 0;
  map->m_pTempos[0].m_wTempo = 10000;
  map->m_pTempos[0].m_qwClock = 0;
  map->Recalc(0);
  return map;
}

void CTempoMap::Destroy(CTempoMap* map) { delete map; }

CTempoMap* CTempoMap::CreateClone(CSeq* seq) const {
  CTempoMap* map = Create(seq);
  if (!map) return nullptr;
  CopyPropsTo(map);
  // The storage must be sized before the copy, since Create made room for one entry only.
  if (!map->Resize(m_nCount)) {
    Destroy(map);
    return nullptr;
  }
  std::memcpy(map->m_pTempos, m_pTempos, sizeof(CTempo) * static_cast<std::size_t>(m_nCount));
  map->Recalc(0);
  return map;
}

void CTempoMap::CopyPropsTo(CTempoMap* map) const {
  map->m_eSmpteFormat = m_eSmpteFormat;
  map->m_lFrameOffset = m_lFrameOffset;
  map->m_eRatioInEffect = m_eRatioInEffect;
  for (int i = 0; i < 3; ++i) map->m_anRatio[i] = m_anRatio[i];
}

void CTempoMap::SwapWith(CTempoMap* map) {
  std::swap(m_eSmpteFormat, map->m_eSmpteFormat);
  std::swap(m_lFrameOffset, map->m_lFrameOffset);
  std::swap(m_eRatioInEffect, map->m_eRatioInEffect);
  for (int i = 0; i < 3; ++i) std::swap(m_anRatio[i], map->m_anRatio[i]);
  std::swap(m_nCount, map->m_nCount);
  // The entry pointer points into m_block, so both must be exchanged together. The clocks stay
  // valid without Recalc because they do not depend on either song's PPQ.
  std::swap(m_pTempos, map->m_pTempos);
  m_block.Swap(map->m_block);
  map->NotifyTempoChanged(0);
}

int CTempoMap::GetFps100() const {
  switch (m_eSmpteFormat) {
    case SMPTE_24: return 2400;
    case SMPTE_25: return 2500;
    case SMPTE_30DROP: return 2997;
    default: return 3000;
  }
}

int CTempoMap::GetMtcFormatBitMask() const {
  switch (m_eSmpteFormat) {
    case SMPTE_24: return 0x00;
    case SMPTE_25: return 0x20;
    case SMPTE_30DROP: return 0x40;
    default: return 0x60;
  }
}

int CTempoMap::GetFpsForNumbering() const {
  // Drop frame needs its own case because 2997 / 100 would truncate to 29.
  return m_eSmpteFormat == SMPTE_30DROP ? 30 : GetFps100() / 100;
}

void CTempoMap::SetTempoRatioValue(int which, int value) {
  if (which < 0 || which > 2) return;
  m_anRatio[which] = value;
  NotifyTempoRatio();
}

void CTempoMap::SetWhichTempoRatioInEffect(int which) {
  if (which < 0 || which > 2) return;
  m_eRatioInEffect = static_cast<TEMPORATIO>(which);
  NotifyTempoRatio();
}

int CTempoMap::GetTempoRatioValue(int which) const {
  if (which < 0 || which > 2) return 64;
  return m_anRatio[which];
}

void CTempoMap::MakeTempoRatioString(int ratio, char* buffer, std::size_t size) {
  if (!buffer || size == 0) return;
  // Hundredths of the speed factor, rounded half away from zero.
  long long magnitude = ratio < 0 ? -static_cast<long long>(ratio) : ratio;
  // Adding 32, half the divisor, rounds to nearest: 33 gives 3332 / 64 = 52, shown as "0.52". The
  // sign is printed separately, since a value such as -32 has a whole part of 0 that would lose
  // it.
  long long hundredths = (magnitude * 100 + 32) / 64;
  std::snprintf(buffer, size, "%s%lld.%02lld", ratio < 0 ? "-" : "", hundredths / 100,
                hundredths % 100);
}

int CTempoMap::Lock() {
  if (!CLockableObject::Lock()) return 0;
  if (!m_block.PageLock()) {
    // Undoes the base lock so that a failed Lock leaves nothing for the caller to unlock.
    CLockableObject::Unlock();
    return 0;
  }
  return 1;
}

void CTempoMap::Unlock() {
  CLockableObject::Unlock();
  m_block.PageUnlock();
}

int CTempoMap::PPQ() const {
  if (!m_pSong) return 120;
  const int ppq = m_pSong->m_nPPQ;
  return ppq > 0 ? ppq : 1;
}

void CTempoMap::NotifyTempoChanged(LONG t) const {
  if (m_pSeq) map_song::TempoChanged(m_pSeq, t);
}

void CTempoMap::NotifyTempoRatio() const {
  timemap_hooks::TempoRatioChanged(m_pSeq, GetTempoRatioInEffect());
}

// ---------------------------------------------------------------------------------------------
// Entries

int CTempoMap::Resize(int n) {
  if (n <= 0) {
    m_block.Release();
    m_pTempos = nullptr;
    m_nCount = 0;
    return 1;
  }
  std::size_t bytes = sizeof(CTempo) * static_cast<std::size_t>(n);
  if (!m_block.Resize(bytes)) {
    // A block that cannot shrink keeps its size; only growing can fail.
    if (n > m_nCount) return 0;
  }
  // The pointer is fetched again after each resize, so a CTempo pointer or reference taken earlier
  // must not be used afterwards. Added slots are not filled in here; the caller does that.
  m_pTempos = static_cast<CTempo*>(m_block.Data());
  m_nCount = n;
  return 1;
}

// The time is not checked against the neighbours: the caller must keep times strictly increasing.
// With recalc set, the clock passed in is replaced by the computed one.
void CTempoMap::SetAt(int i, const CTempo& tempo, int recalc) {
  if (i < 0 || i >= m_nCount) return;
  m_pTempos[i].m_lTime = tempo.m_lTime;
  m_pTempos[i].m_wTempo = tempo.m_wTempo;
  m_pTempos[i].m_qwClock = tempo.m_qwClock;
  if (recalc) Recalc(i);
}

int CTempoMap::Add(const CTempo& tempo) {
  // Working on a copy also allows tempo to refer to an entry of this map, whose storage Resize may
  // move.
  CTempo entry = tempo;
  // A tempo before the song start takes effect from tick 0.
  if (entry.m_lTime < 0) entry.m_lTime = 0;
  int i = IndexForTime(entry.m_lTime);
  // An entry at the same tick is overwritten in place. Otherwise the new one goes just after the
  // entry found: with changes at 0, 480 and 960, adding 600 finds index 1, moves the entry at 960
  // up and fills index 2.
  if (m_pTempos[i].m_lTime != entry.m_lTime) {
    int old = m_nCount;
    if (!Resize(old + 1)) return 0;
    ++i;
    if (i < old)
      HMemMove(&m_pTempos[i + 1], &m_pTempos[i], static_cast<DWORD>(sizeof(CTempo) * (old - i)));
  }
  m_pTempos[i] = entry;
  Recalc(i);
  return 1;
}

void CTempoMap::RemoveAt(int i) {
  if (m_nCount <= 1 || i < 0 || i >= m_nCount) return;
  int later = m_nCount - 1 - i;
  if (later > 0)
    HMemMove(&m_pTempos[i], &m_pTempos[i + 1], static_cast<DWORD>(sizeof(CTempo) * later));
  // The later entries must be moved down first, because shrinking cuts off the end of the array.
  Resize(m_nCount - 1);
  Recalc(i);
}

int CTempoMap::Clear(const CTempo& tempo) {
  // Entry 0 is kept at tick 0, so the Add below overwrites it instead of growing the array.
  Resize(1);
  CTempo entry = tempo;
  entry.m_lTime = 0;
  return Add(entry);
}

void CTempoMap::Recalc(int from) {
  if (m_nCount <= 0) return;
  if (from <= 0) {
    m_pTempos[0].m_lTime = 0;
    m_pTempos[0].m_qwClock = 0;
    from = 1;
  }
  for (int i = from; i < m_nCount; ++i) {
    const CTempo& prev = m_pTempos[i - 1];
    // Times must increase, since a negative difference would become a huge unsigned count.
    QWORD ticks =
        static_cast<QWORD>(static_cast<std::int64_t>(m_pTempos[i].m_lTime) - prev.m_lTime);
    QWORD clock = ticks;
    MulQD(clock, TempoToUsecsPerQN(prev.m_wTempo));
    AddQQ(clock, prev.m_qwClock);
    m_pTempos[i].m_qwClock = clock;
  }
  NotifyTempoChanged(0);
}

int CTempoMap::IndexForTime(LONG t) const {
  return timemaps::IndexAtOrBefore(m_nCount, [&](int i) {
    LONG ti = m_pTempos[i].m_lTime;
    return ti < t ? -1 : (ti > t ? 1 : 0);
  });
}

int CTempoMap::IndexForClockCount(QWORD clock) const {
  return timemaps::IndexAtOrBefore(m_nCount,
                                   [&](int i) { return CmpQQ(m_pTempos[i].m_qwClock, clock); });
}

int CTempoMap::IndexForFrame(LONG frame) const {
  std::int64_t frames = static_cast<std::int64_t>(frame) - m_lFrameOffset;
  if (frames <= 0) return 0;
  // Turns frames into clock units: at 30 fps and PPQ 120, 30 frames past the offset give 30 x
  // 100,000,000 x 120 / 3000 = 120,000,000, one second.
  QWORD c = static_cast<QWORD>(frames);
  MulQD(c, static_cast<DWORD>(kUsecsPerSec100));
  MulQD(c, static_cast<DWORD>(PPQ()));
  DivRQW(c, static_cast<WORD>(GetFps100()));
  return IndexForClockCount(c);
}

int CTempoMap::IndexForSample(LONG sample, LONG rate) const {
  if (sample <= 0 || rate <= 0) return 0;
  QWORD c = static_cast<QWORD>(sample);
  MulQD(c, static_cast<DWORD>(kUsecsPerSec));
  MulQD(c, static_cast<DWORD>(PPQ()));
  DivRQD(c, static_cast<DWORD>(rate));
  return IndexForClockCount(c);
}

// ---------------------------------------------------------------------------------------------
// Conversions

LONG CTempoMap::Tick2Frame(LONG t, int mode) const {
  // With PPQ 120, 30 fps, offset 90 and 100.00 BPM from the start, tick 120 gives 72,000,000 x
  // 3000 / 12,000,000,000 = 18 frames, so frame 108.
  const CTempo& e = m_pTempos[IndexForTime(t)];
  QWORD u = TempoToUsecsPerQN(e.m_wTempo);
  // N = (t - time) x u + clock; negative only for ticks before the song start.
  std::int64_t dt = static_cast<std::int64_t>(t) - e.m_lTime;
  QWORD mag;
  bool neg;
  if (dt >= 0) {
    mag = static_cast<QWORD>(dt) * u + e.m_qwClock;
    neg = false;
  } else {
    Difference(e.m_qwClock, static_cast<QWORD>(-dt) * u, mag, neg);
  }
  MulQW(mag, static_cast<WORD>(GetFps100()));
  std::int64_t frames = DivRound(mag, neg, kUsecsPerSec100 * static_cast<QWORD>(PPQ()), mode);
  return static_cast<LONG>(m_lFrameOffset + frames);
}

LONG CTempoMap::Frame2Tick(LONG frame, int mode) const {
  // Solves the Tick2Frame formula for the tick. With the same settings, frame 108 is 18 past the
  // offset: 18 x 12,000,000,000 / (600,000 x 3000) = tick 120.
  const CTempo& e = m_pTempos[IndexForFrame(frame)];
  QWORD fps100 = static_cast<QWORD>(GetFps100());
  QWORD a = TempoToUsecsPerQN(e.m_wTempo) * fps100;
  // B = (frame - offset) x 100,000,000 x PPQ - clock x fps100, which may fall below zero just
  // after a tempo change (the index search rounds) and before the frame offset.
  std::int64_t frames = static_cast<std::int64_t>(frame) - m_lFrameOffset;
  QWORD scale = kUsecsPerSec100 * static_cast<QWORD>(PPQ());
  QWORD clockPart = e.m_qwClock * fps100;
  QWORD mag;
  bool neg;
  if (frames >= 0) {
    Difference(static_cast<QWORD>(frames) * scale, clockPart, mag, neg);
  } else {
    mag = static_cast<QWORD>(-frames) * scale + clockPart;
    neg = true;
  }
  return static_cast<LONG>(e.m_lTime + DivRound(mag, neg, a, mode));
}

void CTempoMap::Frame2HMSF(LONG frame, int* h, int* m, int* s, int* f) const {
  // Renumbering must come before the split, so that dividing by 30 shows the skipped numbers as
  // gaps.
  if (m_eSmpteFormat == SMPTE_30DROP) frame = NonToDrop(frame);
  DWORD n = static_cast<DWORD>(frame);
  DWORD fps = static_cast<DWORD>(GetFpsForNumbering());
  if (f) *f = static_cast<int>(n % fps);
  if (s) *s = static_cast<int>((n / fps) % 60);
  if (m) *m = static_cast<int>((n / fps / 60) % 60);
  if (h) *h = static_cast<int>(n / fps / 3600);
}

LONG CTempoMap::HMSF2Frame(int h, int m, int s, int f, int clamp) const {
  // Parts are not limited to their usual ranges: 90 seconds simply carry into the next minute.
  LONG frame = ((static_cast<LONG>(h) * 60 + m) * 60 + s) * GetFpsForNumbering() + f;
  if (m_eSmpteFormat == SMPTE_30DROP) frame = DropToNon(frame);
  // The clamp compares real frames, so it has to follow the drop-frame conversion.
  if (clamp && frame < m_lFrameOffset) frame = m_lFrameOffset;
  return frame;
}

void CTempoMap::Tick2HMSFStr(LONG t, char* buffer, std::size_t size) const {
  if (!buffer || size == 0) return;
  int h, m, s, f;
  Frame2HMSF(Tick2Frame(t), &h, &m, &s, &f);
  // Keeps the hours to two digits; the other parts are already below 60, so the text takes 11
  // characters.
  if (h > 23) h = 23;
  std::snprintf(buffer, size, "%02u:%02u:%02u:%02u", static_cast<unsigned>(h),
                static_cast<unsigned>(m), static_cast<unsigned>(s), static_cast<unsigned>(f));
}

void CTempoMap::HMSFStr2HMSF(const char* text, int* h, int* m, int* s, int* f) {
  long values[4];
  bool set[4];
  timetext::ReadParts(text, 4, values, set);
  int* out[4] = {h, m, s, f};
  for (int i = 0; i < 4; ++i) {
    if (out[i]) *out[i] = set[i] ? static_cast<int>(values[i]) : 0;
  }
  if (h && *h > 23) *h = 23;
}

void CTempoMap::HMSFStr2MBT(const char* text, int* measure, int* beat, int* tick) const {
  int h, m, s, f;
  HMSFStr2HMSF(text, &h, &m, &s, &f);
  // The clamp turns a time before the frame offset into the offset itself, which is tick 0.
  LONG t = Frame2Tick(HMSF2Frame(h, m, s, f, 1), ROUND_NEAREST);
  const CMeterMap* meter = m_pSong ? m_pSong->m_pMeterMap : nullptr;
  if (meter) {
    meter->Tick2MBT(t, measure, beat, tick);
    return;
  }
  if (measure) *measure = 1;
  if (beat) *beat = 1;
  if (tick) *tick = 0;
}

LONG CTempoMap::Tick2Sample(LONG t, LONG rate) const {
  if (rate <= 0) return 0;
  const CTempo& e = m_pTempos[IndexForTime(t)];
  QWORD u = TempoToUsecsPerQN(e.m_wTempo);
  std::int64_t dt = static_cast<std::int64_t>(t) - e.m_lTime;
  QWORD mag;
  bool neg;
  if (dt >= 0) {
    mag = static_cast<QWORD>(dt) * u + e.m_qwClock;
    neg = false;
  } else {
    Difference(e.m_qwClock, static_cast<QWORD>(-dt) * u, mag, neg);
  }
  // Sample 0 lies at tick 0, with no frame offset applied. Tick 120 at PPQ 120, 100.00 BPM and
  // 44100 samples per second gives 72,000,000 x 44100 / 120,000,000 = 26460.
  MulQD(mag, static_cast<DWORD>(rate));
  std::int64_t samples =
      DivRound(mag, neg, kUsecsPerSec * static_cast<QWORD>(PPQ()), ROUND_NEAREST);
  return static_cast<LONG>(static_cast<DWORD>(samples));
}

LONG CTempoMap::Sample2Tick(LONG sample, LONG rate) const {
  if (rate <= 0) return 0;
  const CTempo& e = m_pTempos[IndexForSample(sample, rate)];
  QWORD r = static_cast<QWORD>(rate);
  QWORD scale = kUsecsPerSec * static_cast<QWORD>(PPQ());
  QWORD clockPart = e.m_qwClock * r;
  QWORD mag;
  bool neg;
  if (sample >= 0) {
    Difference(static_cast<QWORD>(sample) * scale, clockPart, mag, neg);
  } else {
    // Widening before negating matters because the lowest 32-bit value has no positive 32-bit
    // counterpart.
    mag = static_cast<QWORD>(-static_cast<std::int64_t>(sample)) * scale + clockPart;
    neg = true;
  }
  QWORD den = TempoToUsecsPerQN(e.m_wTempo) * r;
  return static_cast<LONG>(e.m_lTime + DivRound(mag, neg, den, ROUND_NEAREST));
}

// ---------------------------------------------------------------------------------------------
// Clipboard

int CTempoMap::CopyTo(CTempoMap* clip, LONG from, LONG to, int* changed) const {
  if (clip == this) return 0;
  CopyPropsTo(clip);
  int inside = 0, result = 1;
  // Starts with the tempo already in effect at `from`, which lands on tick 0 of the clip; `to` is
  // included. With changes at 0, 480 and 960, copying 600 to 1000 gives clip times 0 and 360. The
  // clip is not emptied first, so its other entries stay.
  for (int i = IndexForTime(from); i < m_nCount && m_pTempos[i].m_lTime <= to; ++i) {
    CTempo copy = m_pTempos[i];
    if (copy.m_lTime < from) {
      copy.m_lTime = 0;
    } else {
      copy.m_lTime -= from;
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

int CTempoMap::CutTo(CTempoMap* clip, LONG from, LONG to, int shift, int* changed) {
  if (clip == this) return 0;
  int inside = 0;
  int i = IndexForTime(from);
  while (i < m_nCount && m_pTempos[i].m_lTime <= to) {
    CTempo copy = m_pTempos[i];
    bool before = copy.m_lTime < from;
    if (before) {
      copy.m_lTime = 0;
    } else {
      copy.m_lTime -= from;
      inside = 1;
    }
    if (clip && !clip->Add(copy)) return 0;
    // The tempo in effect before the range and entry 0 stay in the map, so the index steps past
    // them. After a removal the next entry has moved into slot i, so the index must not advance.
    if (before || i == 0)
      ++i;
    else
      RemoveAt(i);
  }
  if (shift) {
    // Every remaining entry lies beyond `to`, so after the move it is still later than `from` and
    // the order holds.
    for (int j = i; j < m_nCount; ++j) m_pTempos[j].m_lTime -= (to - from);
  }
  Recalc(0);
  if (clip) clip->Recalc(0);
  if (inside && changed) *changed = 1;
  return 1;
}

int CTempoMap::PasteFrom(const CTempoMap& clip, LONG at, int times, LONG span, int insert) {
  if (&clip == this) {
    // Pasting a map into itself: read from a copy, since adding moves the entries.
    CTempoMap* copy = CreateClone(m_pSeq);
    if (!copy) return 0;
    int result = PasteFrom(*copy, at, times, span, insert);
    Destroy(copy);
    return result;
  }
  int i = IndexForTime(at);
  if (m_pTempos[i].m_lTime < at) ++i;
  LONG total = static_cast<LONG>(static_cast<std::int64_t>(times) * span);
  if (insert) {
    // Only times are moved here; the clocks are brought up to date later. Pasting twice with span
    // 480 at tick 960 moves a change at 960 to 1920 and starts the copies at 960 and 1440.
    for (int j = i; j < m_nCount; ++j) m_pTempos[j].m_lTime += total;
  } else {
    // Entry 0 is never removed, and the end of the range is included. j stays put because each
    // removal brings the next entry into its slot.
    int j = i < 1 ? 1 : i;
    while (j < m_nCount && m_pTempos[j].m_lTime <= at + total) RemoveAt(j);
  }
  for (int k = 0; k < times; ++k) {
    for (int j = 0; j < clip.m_nCount; ++j) {
      CTempo entry = clip.m_pTempos[j];
      // A clip entry exactly `span` ticks in lands on the start of the next repeat and is
      // overwritten by that repeat's first entry.
      entry.m_lTime = static_cast<LONG>(at + static_cast<std::int64_t>(k) * span + entry.m_lTime);
      if (!Add(entry)) {
        // Entries may already have been moved, so the clocks are rebuilt even when the paste stops
        // early.
        Recalc(0);
        return 0;
      }
    }
  }
  Recalc(0);
  return 1;
}
