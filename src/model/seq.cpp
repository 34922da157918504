/*
 * Builds, clones, frees and locks a song, and carries its times over when the resolution changes.
 * Create attaches the audio bridge first and then the three maps; CreateClone starts from such an
 * empty song and fills it, and both give a whole song or null. Teardown runs the other way, with
 * the bridge last, because streams and the tempo map report to it. Whether the song plays is asked
 * through play_state: Destroy, Rewind, SetClockSource, SetPPQ and Unlock return without acting
 * while it does. Replacing the tempo map is reported to the bridge from time 0.
 */
#include "model/seq.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "model/audio_event_sink.h"
#include "model/event.h"
#include "model/play_state.h"
#include "model/stream.h"
#include "model/sysx_bank.h"
#include "model/track.h"
#include "platform/system/memory.h"
#include "platform/zavirev/util.h"
#include "timemaps/map_song.h"
#include "timemaps/marker_map.h"
#include "timemaps/meter_map.h"
#include "timemaps/tempo_map.h"

// The song's answers to its time maps.
namespace map_song {
// The conversion needs the full type of CSeq: CMapSong is its second base, so the pointer may
// change its address on the way. Null stays null.
const CMapSong* Song(const CSeq* seq) { return seq; }
void TempoChanged(const CSeq* seq, long time) {
  // A song has no bridge once DestroyContents is through with it, and the temporary song in
  // SwapPropsWith never gets one.
  if (seq->m_pAudioSink) seq->m_pAudioSink->OnTempoChanged(time);
}
}  // namespace map_song

bool CSeq::IsPlaying() const { return play_state::IsPlaying(this); }

// Lifecycle --------------------------------------------------------------------------------------

CSeq* CSeq::Create() {
  if (sysmem::ShouldFail()) return nullptr;
  CSeq* s = new (std::nothrow) CSeq;
  if (!s) return nullptr;
  // The default title is the one text a new song allocates.
  if (!s->m_strTitle.m_pchData) {
    delete s;
    return nullptr;
  }
  // Each object is made only when the one before it succeeded. A failure falls out of the nested
  // ifs, and the Destroy calls on the way down undo exactly what was made, newest first; a failed
  // marker map frees the meter map, the tempo map and then the bridge.
  s->m_pAudioSink = CAudioEventSink::Create(s);
  if (s->m_pAudioSink) {
    s->m_pTempoMap = CTempoMap::Create(s);
    if (s->m_pTempoMap) {
      s->m_pMeterMap = CMeterMap::Create(s);
      if (s->m_pMeterMap) {
        s->m_pMarkerMap = CMarkerMap::Create(s);
        if (s->m_pMarkerMap) return s;
        CMeterMap::Destroy(s->m_pMeterMap);
      }
      CTempoMap::Destroy(s->m_pTempoMap);
    }
    CAudioEventSink::Destroy(s->m_pAudioSink);
  }
  delete s;
  return nullptr;
}

// Tracks go while the bridge is still there, since a stream being destroyed reports its audio
// events as removed through m_pAudioSink.
void CSeq::DestroyContents() {
  while (m_tracks.GetCount() > 0) {
    CTrack* t = m_tracks.GetAt(0);
    CTrack::Destroy(t);
    // Works whether or not Destroy already took the track out of the dictionary. The old pointer
    // is only compared, not read: if it is still first it is removed here, otherwise the entry now
    // at 0 is the next track and must stay.
    if (m_tracks.GetCount() > 0 && m_tracks.GetAt(0) == t) m_tracks.RemoveAt(0);
  }
  while (m_sysxBanks.GetCount() > 0) {
    CSysxBank* b = m_sysxBanks.GetAt(0);
    CSysxBank::Destroy(b);
    if (m_sysxBanks.GetCount() > 0 && m_sysxBanks.GetAt(0) == b) m_sysxBanks.RemoveAt(0);
  }
  // A lent map belongs to another song, so only the pointer is dropped.
  if (!m_bSharedTempoMap) CTempoMap::Destroy(m_pTempoMap);
  m_pTempoMap = nullptr;
  CMeterMap::Destroy(m_pMeterMap);
  m_pMeterMap = nullptr;
  CMarkerMap::Destroy(m_pMarkerMap);
  m_pMarkerMap = nullptr;
  CAudioEventSink::Destroy(m_pAudioSink);
  m_pAudioSink = nullptr;
}

void CSeq::Destroy(CSeq* seq) {
  // When refused, the song stays whole and the caller still owns it.
  if (!seq || seq->IsPlaying()) return;
  // The timer keeps reading the play song between runs: let go of it first.
  play_state::ForgetSeq(seq);
  seq->DestroyContents();
  delete seq;
}

namespace {
bool SameText(const CString& a, const CString& b) {
  return std::strcmp(a.GetText(), b.GetText()) == 0;
}
}  // namespace

CSeq* CSeq::CreateClone() const {
  CSeq* c = Create();
  if (!c) return nullptr;
  // The properties go first: the map clones are recalculated at the clone's resolution.
  CopyPropsTo(c);
  // Assigning a text reports no failure, so each copy is compared with its source; a difference
  // means that the text did not get across, and the clone is given up.
  bool ok = SameText(m_strTitle, c->m_strTitle) && SameText(m_strSubtitle, c->m_strSubtitle) &&
            SameText(m_strInstructions, c->m_strInstructions) &&
            SameText(m_strAuthor, c->m_strAuthor) && SameText(m_strCopyright, c->m_strCopyright) &&
            SameText(m_strKeywords, c->m_strKeywords) && SameText(m_strNotes, c->m_strNotes);
  for (long i = 0; ok && i < m_tracks.GetCount(); ++i)
    ok = m_tracks.GetAt(i)->CreateClone(c, 1, 1) != nullptr;
  for (long i = 0; ok && i < m_sysxBanks.GetCount(); ++i)
    ok = m_sysxBanks.GetAt(i)->CreateClone(c) != nullptr;
  if (ok) {
    // All three clones are made before any map of c is destroyed, so a failure leaves c with the
    // maps Create gave it and Destroy can free it as usual. The sharing flag is not copied: even
    // when this song borrows its tempo map, the clone owns its own.
    CTempoMap* tempo = m_pTempoMap ? m_pTempoMap->CreateClone(c) : nullptr;
    CMeterMap* meter = m_pMeterMap ? m_pMeterMap->CreateClone(c) : nullptr;
    CMarkerMap* markers = m_pMarkerMap ? m_pMarkerMap->CreateClone(c) : nullptr;
    if (tempo && meter && markers) {
      CTempoMap::Destroy(c->m_pTempoMap);
      CMeterMap::Destroy(c->m_pMeterMap);
      CMarkerMap::Destroy(c->m_pMarkerMap);
      c->m_pTempoMap = tempo;
      c->m_pMeterMap = meter;
      c->m_pMarkerMap = markers;
      // The audio was placed by the map that Create made.
      if (c->m_pAudioSink) c->m_pAudioSink->OnTempoChanged(0);
    } else {
      CTempoMap::Destroy(tempo);
      CMeterMap::Destroy(meter);
      CMarkerMap::Destroy(markers);
      ok = false;
    }
  }
  if (ok) ok = c->m_bags.CopyFrom(m_bags) != 0;
  if (!ok) {
    Destroy(c);
    return nullptr;
  }
  return c;
}

// Copies settings and texts only; tracks, banks, maps and bags stay where they are. The resolution
// is copied as a plain number with nothing rescaled, so the receiver's times must already be in,
// or be replaced by, times of that resolution.
void CSeq::CopyPropsTo(CSeq* seq) const {
  if (!seq || seq == this) return;
  seq->m_bRange = m_bRange;
  seq->m_bLoop = m_bLoop;
  seq->m_bLoop2 = m_bLoop2;
  seq->m_lLoopStart = m_lLoopStart;
  seq->m_lLoopEnd = m_lLoopEnd;
  seq->m_nRecKindMask = m_nRecKindMask;
  seq->m_nRecChanMask = m_nRecChanMask;
  seq->m_bChase = m_bChase;
  seq->m_bZeroCtrls = m_bZeroCtrls;
  seq->m_bSongPosOut = m_bSongPosOut;
  seq->m_bSyncOut = m_bSyncOut;
  seq->m_bSendContinue = m_bSendContinue;
  seq->m_nSyncOutPort = m_nSyncOutPort;
  seq->m_nSongPosDelay = m_nSongPosDelay;
  seq->m_bMachineControl = m_bMachineControl;
  seq->m_nMmcDeviceId = m_nMmcDeviceId;
  seq->m_metronome = m_metronome;
  seq->m_echo = m_echo;
  seq->m_lNow = m_lNow;
  seq->m_bNowChanged = m_bNowChanged;
  seq->m_eClock = m_eClock;
  seq->m_nPPQ = m_nPPQ;
  seq->m_nTicksPerClock = m_nTicksPerClock;
  seq->m_nFileType = m_nFileType;
  seq->m_nMarkMidi = m_nMarkMidi;
  seq->m_lEndMark = m_lEndMark;
  for (int i = 0; i < 4; ++i) seq->m_anAppValues[i] = m_anAppValues[i];
  seq->m_strTitle = m_strTitle;
  seq->m_strSubtitle = m_strSubtitle;
  seq->m_strInstructions = m_strInstructions;
  seq->m_strAuthor = m_strAuthor;
  seq->m_strCopyright = m_strCopyright;
  seq->m_strKeywords = m_strKeywords;
  seq->m_strNotes = m_strNotes;
  seq->m_bNotesFlag = m_bNotesFlag;
}

void CSeq::SwapPropsWith(CSeq* seq) {
  if (!seq || seq == this) return;
  // The texts change hands whole (no copy that could run out of memory); the temporary song
  // carries the rest.
  CString CSeq::*texts[] = {&CSeq::m_strTitle,  &CSeq::m_strSubtitle,  &CSeq::m_strInstructions,
                            &CSeq::m_strAuthor, &CSeq::m_strCopyright, &CSeq::m_strKeywords,
                            &CSeq::m_strNotes};
  char* mine[7];
  char* theirs[7];
  // Taking the pointers out leaves both songs without texts, so the three copies below have no
  // text to duplicate. The last loop then hands each song the other's pointers, and each text
  // keeps a single owner.
  for (int i = 0; i < 7; ++i) {
    mine[i] = std::exchange((this->*texts[i]).m_pchData, nullptr);
    theirs[i] = std::exchange((seq->*texts[i]).m_pchData, nullptr);
  }
  CSeq temp;
  temp.m_strTitle.Empty();
  CopyPropsTo(&temp);
  seq->CopyPropsTo(this);
  temp.CopyPropsTo(seq);
  for (int i = 0; i < 7; ++i) {
    (this->*texts[i]).m_pchData = theirs[i];
    (seq->*texts[i]).m_pchData = mine[i];
  }
}

void CSeq::ShareTempoMap(CTempoMap* map) {
  // The song's own map cannot be lent to itself, and a song always has a map.
  if (!map || map == m_pTempoMap) return;
  // An own map is freed here because nothing else would free it later; a map borrowed earlier is
  // simply let go.
  if (!m_bSharedTempoMap) CTempoMap::Destroy(m_pTempoMap);
  m_pTempoMap = map;
  m_bSharedTempoMap = 1;
  if (m_pAudioSink) m_pAudioSink->OnTempoChanged(0);
}

int CSeq::UnshareTempoMap() {
  if (!m_bSharedTempoMap) return 1;
  // The song gets a new map, not a copy of the lent one, which stays with its owner. On failure
  // the song goes on sharing, so it is never without a map.
  CTempoMap* map = CTempoMap::Create(this);
  if (!map) return 0;
  m_pTempoMap = map;
  m_bSharedTempoMap = 0;
  if (m_pAudioSink) m_pAudioSink->OnTempoChanged(0);
  return 1;
}

// Now, clock, resolution -------------------------------------------------------------------------

void CSeq::SetNow(long t) {
  m_lNow = t;
  // Raised even when t equals the old time.
  m_bNowChanged = 1;
}

void CSeq::Rewind() {
  if (IsPlaying()) return;
  m_bNowChanged = 1;
  // Calling it twice gets past the loop: with the loop starting at 480, the first call goes to 480
  // and the next, finding the song already there, to 0.
  if (m_bLoop && m_lNow != m_lLoopStart)
    m_lNow = m_lLoopStart;
  else
    m_lNow = 0;
}

void CSeq::SetClockSource(CLOCK clock) {
  if (IsPlaying()) return;
  m_eClock = clock;
}

void CSeq::SetPPQ(int ppq) {
  // A resolution below 1 would divide by zero in every later conversion.
  if (IsPlaying() || ppq == m_nPPQ || ppq < 1 || m_nPPQ < 1) return;
  // The old value is kept because each conversion is v * ppq / old. From 120 to 480, tick 60
  // becomes 240.
  const int old = m_nPPQ;
  auto scale = [&](long v) { return static_cast<long>(MulDiv32(static_cast<LONG>(v), ppq, old)); };
  for (long ti = 0; ti < m_tracks.GetCount(); ++ti) {
    CTrack* track = m_tracks.GetAt(ti);
    for (int si = 0; si < track->GetStreamCount(); ++si) {
      CStream* s = track->GetStream(si);
      // Read before the loop, because retiming event 0 also sets the stream's start time to that
      // event's time.
      long start = s->GetStartTime();
      for (int i = 0; i < s->GetCount(); ++i) {
        const CEvent& e = s->GetAt(i);
        // A negative duration leaves the event's stored value alone; only notes and hairpins get
        // theirs rescaled.
        long duration = -1;
        if (e.GetType() == CEvent::Note || e.GetType() == CEvent::Hairpin) {
          // Durations are unsigned 16-bit: a longer result keeps the longest duration.
          duration = MulDiv32(e.GetDuration(), ppq, old);
          // From 120 to 480, a duration of 16383 becomes 65532 and fits, while 16384 would become
          // 65536 and is held at 65535.
          if (duration < 0 || duration > 0xFFFF) duration = 0xFFFF;
        }
        s->RetimeAt(i, scale(e.GetTime()), duration);
      }
      // Puts back the stream's own start, scaled. The 0 keeps the events still; they have been
      // rescaled already and must not be shifted again.
      s->SetStartTime(scale(start), 0);
    }
    track->SetTimePlus(scale(track->GetTimePlus()));
  }
  SetEndMark(scale(m_lEndMark));
  // Map times are 32-bit, not 24: one whose scaled value does not fit keeps the latest tick
  // there is (MulDiv32 would give -1 and put it before the song start).
  auto scaleMapTime = [&](LONG v) {
    // The product is formed in 64 bits and rounded to the nearest tick, halves away from zero:
    // tick 1 from 120 to 180 gives (2 * 180 + 120) / 240 = 2. Negative results are raised to 0.
    const std::int64_t wide = static_cast<std::int64_t>(v) * ppq;
    const std::int64_t q =
        (2 * (wide < 0 ? -wide : wide) + old) / (2 * static_cast<std::int64_t>(old));
    return static_cast<LONG>(std::clamp<std::int64_t>(wide < 0 ? -q : q, 0, 0x7FFFFFFF));
  };
  // A lent map's entries are left as they are, since they are the owner's to rescale.
  if (m_pTempoMap && !m_bSharedTempoMap) {
    for (int i = 0; i < m_pTempoMap->GetCount(); ++i) {
      CTempo t = m_pTempoMap->GetAt(i);
      t.m_lTime = scaleMapTime(t.m_lTime);
      m_pTempoMap->SetAt(i, t, 0);
    }
    // Entries that met at the latest tick would break the order: the first one stays.
    for (int i = m_pTempoMap->GetCount() - 1; i >= 1; --i)
      if (m_pTempoMap->GetAt(i).m_lTime <= m_pTempoMap->GetAt(i - 1).m_lTime)
        m_pTempoMap->RemoveAt(i);
    m_pTempoMap->Recalc(0);
  }
  if (m_pMarkerMap) {
    // Only the tick time changes; the name stays in place (no copy that could fail).
    for (int i = 0; i < m_pMarkerMap->GetCount(); ++i) {
      CMarker& m = m_pMarkerMap->m_pMarkers[i];
      // Markers locked to SMPTE keep their tick here, so others can pass them: from 120 to 480 a
      // marker at 60 moves to 240, beyond a locked one at 100. The sort at the end puts them in
      // order again.
      if (!m.m_bSmpteLocked) m.m_lTime = scaleMapTime(m.m_lTime);
    }
  }
  // Set only after the scaling; the recalculations below must see the new resolution.
  m_nPPQ = ppq;
  m_nTicksPerClock = ppq / 24;
  if (m_pTempoMap) m_pTempoMap->Recalc(0);
  if (m_pMeterMap) m_pMeterMap->Recalc(0);
  if (m_pMarkerMap) m_pMarkerMap->Sort(0);
}

// Measures ---------------------------------------------------------------------------------------

long CSeq::GetLastEventStartTime() const {
  // A song without events gives 0.
  long best = 0;
  for (long i = 0; i < m_tracks.GetCount(); ++i) {
    long t = m_tracks.GetAt(i)->GetLastEventStartTime();
    if (t > best) best = t;
  }
  return best;
}

long CSeq::GetEndTime() const {
  long best = m_lEndMark;
  for (long i = 0; i < m_tracks.GetCount(); ++i) {
    long t = m_tracks.GetAt(i)->GetEndTime();
    if (t > best) best = t;
  }
  return best;
}

void CSeq::SendAllSysxAutoBanks() {
  for (long i = 0; i < m_sysxBanks.GetCount(); ++i) {
    CSysxBank* b = m_sysxBanks.GetAt(i);
    if (b->GetAutoSend()) b->Send(nullptr);
  }
}

// Locking ----------------------------------------------------------------------------------------

int CSeq::Lock() {
  if (!CLockableObject::Lock()) return 0;
  if (!m_pMeterMap || m_pMeterMap->Lock()) {
    if (!m_pTempoMap || m_pTempoMap->Lock()) {
      if (m_tracks.Lock()) {
        // After the loop i is the number of tracks locked. If the track at index 2 refuses, only 1
        // and 0 are unlocked, and control then falls through the unlocks of the outer levels.
        long n = m_tracks.GetCount(), i = 0;
        while (i < n && m_tracks.GetAt(i)->Lock()) ++i;
        if (i == n) return 1;
        while (--i >= 0) m_tracks.GetAt(i)->Unlock();
        m_tracks.Unlock();
      }
      if (m_pTempoMap) m_pTempoMap->Unlock();
    }
    if (m_pMeterMap) m_pMeterMap->Unlock();
  }
  CLockableObject::Unlock();
  return 0;
}

void CSeq::Unlock() {
  // The locks stay held while the song plays, so a caller that wants them released must unlock
  // again after the stop.
  if (IsPlaying()) return;
  CLockableObject::Unlock();
  if (m_pMeterMap) m_pMeterMap->Unlock();
  if (m_pTempoMap) m_pTempoMap->Unlock();
  m_tracks.Unlock();
  for (long i = 0; i < m_tracks.GetCount(); ++i) m_tracks.GetAt(i)->Unlock();
}
