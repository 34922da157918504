#include "timemaps/marker_map.h"

#include <cstdint>
#include <new>
#include <utility>

#include "platform/zavirev/util.h"
#include "timemaps/map_song.h"
#include "timemaps/tempo_map.h"

namespace {

LONG Wrap32(std::int64_t v) { return static_cast<LONG>(static_cast<DWORD>(v)); }

}  // namespace

CMarkerMap* CMarkerMap::Create(CSeq* seq) {
  if (sysmem::ShouldFail()) return nullptr;
  return new (std::nothrow) CMarkerMap(seq);
}

void CMarkerMap::Destroy(CMarkerMap* map) { delete map; }

CMarkerMap::~CMarkerMap() { Clear(); }

CMarkerMap* CMarkerMap::CreateClone(CSeq* seq) const {
  CMarkerMap* map = Create(seq);
  if (!map) return nullptr;
  if (m_nCount > 0) {
    if (!map->Resize(m_nCount)) {
      Destroy(map);
      return nullptr;
    }
    // Every slot gets an empty name first, so that a failed copy leaves a map Destroy can free.
    for (int i = 0; i < m_nCount; ++i) new (&map->m_pMarkers[i]) CMarker();
    for (int i = 0; i < m_nCount; ++i) {
      CMarker& dst = map->m_pMarkers[i];
      const CMarker& src = m_pMarkers[i];
      dst.m_lTime = src.m_lTime;
      dst.m_bSmpteLocked = src.m_bSmpteLocked;
      if (!dst.m_strName.SetText(src.m_strName.m_pchData)) {
        Destroy(map);
        return nullptr;
      }
    }
  }
  return map;
}

void CMarkerMap::SwapWith(CMarkerMap* map) {
  std::swap(m_nCount, map->m_nCount);
  std::swap(m_pMarkers, map->m_pMarkers);
  m_block.Swap(map->m_block);
}

LONG CMarkerMap::GetTickTime(const CMarker& marker) const {
  if (marker.m_bSmpteLocked && m_pSong && m_pSong->m_pTempoMap)
    return m_pSong->m_pTempoMap->Frame2Tick(marker.m_lTime, CTempoMap::ROUND_UP);
  return marker.m_lTime;
}

// Rounded down, the inverse of GetTickTime: a locked marker saved as its tick and loaded comes
// back at its frame.
void CMarkerMap::SetTickTime(CMarker* marker, LONG t) const {
  if (marker->m_bSmpteLocked && m_pSong && m_pSong->m_pTempoMap)
    marker->m_lTime = m_pSong->m_pTempoMap->Tick2Frame(t, CTempoMap::ROUND_DOWN);
  else
    marker->m_lTime = t;
}

int CMarkerMap::Resize(int n) {
  if (n <= 0) {
    m_block.Release();
    m_pMarkers = nullptr;
    m_nCount = 0;
    return 1;
  }
  if (!m_block.Resize(sizeof(CMarker) * static_cast<std::size_t>(n))) {
    // A block that cannot shrink keeps its size; only growing can fail.
    if (n > m_nCount) return 0;
  }
  m_pMarkers = static_cast<CMarker*>(m_block.Data());
  m_nCount = n;
  return 1;
}

void CMarkerMap::Clear() {
  for (int i = 0; i < m_nCount; ++i) m_pMarkers[i].~CMarker();
  Resize(0);
}

int CMarkerMap::RecalcLockedMarkerTimes(int divisor, int multiplier, LONG oldBase, LONG newBase) {
  if (divisor == 0) return 0;
  int locked = 0;
  LONG half = divisor >> 1;
  for (int i = m_nCount - 1; i >= 0; --i) {
    CMarker& m = m_pMarkers[i];
    if (!m.m_bSmpteLocked) continue;
    locked = 1;
    LONG n = Wrap32(
        static_cast<std::int64_t>(Wrap32(std::int64_t{m.m_lTime} - oldBase)) * multiplier + half);
    m.m_lTime = Wrap32(std::int64_t{newBase} + std::int64_t{n} / divisor);
  }
  return locked;
}

int CMarkerMap::OffsetLockedMarkerTimes(LONG delta) {
  int locked = 0;
  for (int i = 0; i < m_nCount; ++i) {
    CMarker& m = m_pMarkers[i];
    if (!m.m_bSmpteLocked) continue;
    locked = 1;
    m.m_lTime = Wrap32(std::int64_t{m.m_lTime} + delta);
  }
  if (locked) Sort(0);
  return locked;
}

int CMarkerMap::IndexForTime(LONG t) const {
  // The last marker strictly before t, or 0: one less than the first marker at or after t,
  // found by halving (a marker at t counts as later, so equal tick times need no walk).
  int low = 0, high = m_nCount;  // the first marker at or after t lies in [low, high]
  while (low < high) {
    int probe = (low + high) / 2;
    if (GetTickTime(m_pMarkers[probe]) < t)
      low = probe + 1;
    else
      high = probe;
  }
  return low > 0 ? low - 1 : 0;
}

int CMarkerMap::SetAt(int i, const CMarker& marker, int sort) {
  if (i < 0 || i >= m_nCount) return 0;
  CMarker& m = m_pMarkers[i];
  if (!m.m_strName.SetText(marker.m_strName.m_pchData)) return 0;
  m.m_lTime = marker.m_lTime;
  m.m_bSmpteLocked = marker.m_bSmpteLocked;
  if (sort) Sort(0);
  return 1;
}

int CMarkerMap::Add(const CMarker& marker) {
  CString name;
  if (!name.SetText(marker.m_strName.m_pchData)) return 0;
  // After every marker at or before its tick, found by halving: a walk over the markers of
  // the same tick made many markers at one tick quadratic.
  int i = 0;
  if (m_nCount > 0) {
    const LONG t = GetTickTime(marker);
    int high = m_nCount;
    while (i < high) {
      int probe = (i + high) / 2;
      if (GetTickTime(m_pMarkers[probe]) <= t)
        i = probe + 1;
      else
        high = probe;
    }
  }
  int old = m_nCount;
  if (!Resize(old + 1)) return 0;
  if (i < old)
    HMemMove(&m_pMarkers[i + 1], &m_pMarkers[i], static_cast<DWORD>(sizeof(CMarker) * (old - i)));
  // The slot's bytes moved up one place; a new marker is built over them.
  CMarker* slot = new (&m_pMarkers[i]) CMarker();
  slot->m_lTime = marker.m_lTime;
  slot->m_bSmpteLocked = marker.m_bSmpteLocked;
  slot->m_strName = std::move(name);
  return 1;
}

void CMarkerMap::RemoveAt(int i) {
  if (i < 0 || i >= m_nCount) return;
  m_pMarkers[i].~CMarker();
  int later = m_nCount - 1 - i;
  if (later > 0)
    HMemMove(&m_pMarkers[i], &m_pMarkers[i + 1], static_cast<DWORD>(sizeof(CMarker) * later));
  Resize(m_nCount - 1);
}

void CMarkerMap::SwapMarkers(int a, int b) {
  CMarker& x = m_pMarkers[a];
  CMarker& y = m_pMarkers[b];
  std::swap(x.m_lTime, y.m_lTime);
  std::swap(x.m_bSmpteLocked, y.m_bSmpteLocked);
  std::swap(x.m_strName.m_pchData, y.m_strName.m_pchData);
}

void CMarkerMap::Sort(int) {
  if (m_nCount < 2) return;
  for (int gap = m_nCount / 2; gap > 0; gap /= 2) {
    for (int i = gap; i < m_nCount; ++i) {
      for (int j = i - gap; j >= 0; j -= gap) {
        if (GetTickTime(m_pMarkers[j]) <= GetTickTime(m_pMarkers[j + gap])) break;
        SwapMarkers(j, j + gap);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Clipboard

int CMarkerMap::CopyTo(CMarkerMap* clip, LONG from, LONG to, int* changed) const {
  if (m_nCount == 0) return 1;
  if (clip == this) return 0;
  int i = 0;
  while (i < m_nCount && GetTickTime(m_pMarkers[i]) < from) ++i;
  int copied = 0, result = 1;
  for (; i < m_nCount; ++i) {
    const CMarker& src = m_pMarkers[i];
    LONG t = GetTickTime(src);
    if (t > to) break;
    CMarker copy;
    copy.m_bSmpteLocked = src.m_bSmpteLocked;
    if (!copy.m_strName.SetText(src.m_strName.m_pchData)) {
      result = 0;
      break;
    }
    clip->SetTickTime(&copy, t - from);
    if (!clip->Add(copy)) {
      result = 0;
      break;
    }
    copied = 1;
  }
  if (copied && result == 1 && changed) *changed = 1;
  return result;
}

int CMarkerMap::CutTo(CMarkerMap& clip, LONG from, LONG to, int shift, int* changed) {
  if (&clip == this) return 0;
  // The markers CopyTo takes: from the first at or after `from`, while at or before `to`.
  int first = 0;
  while (first < m_nCount && GetTickTime(m_pMarkers[first]) < from) ++first;
  int end = first;
  while (end < m_nCount && GetTickTime(m_pMarkers[end]) <= to) ++end;
  if (!CopyTo(&clip, from, to, changed)) return 0;
  for (int i = end - 1; i >= first; --i) RemoveAt(i);
  if (shift) {
    LONG gap = to - from;
    for (int i = 0; i < m_nCount; ++i) {
      CMarker& m = m_pMarkers[i];
      if (!m.m_bSmpteLocked && m.m_lTime > to) m.m_lTime -= gap;
    }
    Sort(0);
  }
  return 1;
}

int CMarkerMap::PasteFrom(const CMarkerMap& clip, LONG at, int times, LONG span, int insert) {
  if (&clip == this) {
    // Pasting a map into itself: read from a copy, since adding moves the markers.
    CMarkerMap* copy = CreateClone(m_pSeq);
    if (!copy) return 0;
    int result = PasteFrom(*copy, at, times, span, insert);
    Destroy(copy);
    return result;
  }
  LONG total = Wrap32(std::int64_t{times} * span);
  if (insert) {
    for (int i = 0; i < m_nCount; ++i) {
      CMarker& m = m_pMarkers[i];
      if (!m.m_bSmpteLocked && m.m_lTime >= at) m.m_lTime += total;
    }
    Sort(0);
  } else {
    for (int i = m_nCount - 1; i >= 0; --i) {
      LONG t = GetTickTime(m_pMarkers[i]);
      if (t >= at && t <= at + total) RemoveAt(i);
    }
  }
  for (int k = 0; k < times; ++k) {
    for (int j = 0; j < clip.m_nCount; ++j) {
      const CMarker& src = clip.m_pMarkers[j];
      CMarker copy;
      copy.m_bSmpteLocked = src.m_bSmpteLocked;
      if (!copy.m_strName.SetText(src.m_strName.m_pchData)) return 0;
      SetTickTime(&copy, Wrap32(std::int64_t{at} + std::int64_t{k} * span + clip.GetTickTime(src)));
      if (!Add(copy)) return 0;
    }
  }
  return 1;
}
