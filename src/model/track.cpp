/*
 * Creates, copies, moves and destroys the tracks of a song and answers questions about their
 * streams. A track is reached through the song's dictionary under its number, so Create,
 * SetParentSeq, SetTrackNumber and Destroy keep that entry and the track's own fields in step. A
 * setter stores its value first; port, time, mute, archive and velocity changes then go to the
 * song's audio sink, while bank, patch, volume and pan are sent to the output if the song is
 * playing. The time queries scan all streams and do not rely on them being sorted.
 */
#include "model/track.h"

#include <cstring>
#include <new>

#include "model/audio_event_sink.h"
#include "model/event.h"
#include "model/seq.h"
#include "model/stream.h"
#include "platform/system/memory.h"

// Creation, copying and destruction --------------------------------------------------------------

CTrack* CTrack::Create(CSeq* seq, int number) {
  if (!seq) return nullptr;
  if (sysmem::ShouldFail()) return nullptr;
  CTrack* t = new (std::nothrow) CTrack;
  if (!t) return nullptr;
  t->m_pSeq = seq;
  t->m_nTrackNumber = number;
  if (!seq->m_tracks.Add(number, t)) {
    delete t;
    return nullptr;
  }
  if (CAudioEventSink* sink = t->GetAudioSink()) sink->OnTrackCreated(*t);
  return t;
}

void CTrack::Destroy(CTrack* track) {
  if (!track) return;
  // Told first, while the track still has its song, number and streams.
  if (CAudioEventSink* sink = track->GetAudioSink()) sink->OnTrackDestroyed(*track);
  if (track->m_pSeq) {
    CTrack* found = nullptr;
    if (track->m_pSeq->m_tracks.Lookup(track->m_nTrackNumber, &found) && found == track)
      track->m_pSeq->m_tracks.Remove(track->m_nTrackNumber);
  }
  while (track->m_streams.GetCount() > 0) {
    CStream* s = track->m_streams.GetAt(0);
    CStream::Destroy(s);
    // A stream that did not take itself out (it was flagged a take) must not stop the loop.
    if (track->m_streams.GetCount() > 0 && track->m_streams.GetAt(0) == s)
      track->m_streams.RemoveAt(0);
  }
  track->m_streams.RemoveAll();
  delete track;
}

// Both switches take effect only at exactly 1. A clone that fails half way goes through Destroy,
// which also frees the streams copied so far and gives the number back.
CTrack* CTrack::CreateClone(CSeq* seq, int cloneStreams, int cloneProps) const {
  CTrack* clone = Create(seq, m_nTrackNumber);
  if (!clone) return nullptr;
  if (cloneProps == 1) {
    CopyPropsTo(clone);
    // The name is the one property whose copy can run out of memory.
    if (std::strcmp(clone->GetName(), GetName()) != 0) {
      Destroy(clone);
      return nullptr;
    }
  }
  if (cloneStreams == 1) {
    for (int i = 0; i < GetStreamCount(); ++i) {
      if (!GetStream(i)->CreateClone(clone, CStream::WithEvents, CStream::WithProps)) {
        Destroy(clone);
        return nullptr;
      }
    }
  }
  if (CAudioEventSink* sink = clone->GetAudioSink()) sink->OnTrackCreated(*clone);
  return clone;
}

// Copies into the fields directly instead of calling the setters, so no bank, patch, volume or pan
// event is sent even while the target's song plays. Number, song and streams stay the target's
// own.
void CTrack::CopyPropsTo(CTrack* track) const {
  if (!track || track == this) return;
  track->m_strName = m_strName;
  track->m_nPort = m_nPort;
  track->m_nChan = m_nChan;
  track->m_lTimePlus = m_lTimePlus;
  track->m_nVolume = m_nVolume;
  track->m_nPan = m_nPan;
  track->m_bMute = m_bMute;
  track->m_bArchived = m_bArchived;
  track->m_nKeyPlus = m_nKeyPlus;
  track->m_nVelPlus = m_nVelPlus;
  track->m_nBank = m_nBank;
  track->m_nPatch = m_nPatch;
  track->m_nSettingLow = m_nSettingLow;
  track->m_nSettingHigh = m_nSettingHigh;
  if (CAudioEventSink* sink = track->GetAudioSink()) {
    sink->OnTrackMutedChanged(*track);
    sink->OnTrackPortChanged(*track);
    sink->OnTrackVelPlusChanged(*track);
  }
}

void CTrack::SwapPropsWith(CTrack* track) {
  if (!track || track == this) return;
  // The names change hands whole, so that no copy of them can run out of memory.
  char* mine = m_strName.m_pchData;
  char* theirs = track->m_strName.m_pchData;
  m_strName.m_pchData = nullptr;
  track->m_strName.m_pchData = nullptr;
  // The temporary belongs to no song, so it tells no bridge.
  CTrack temp;
  // With both names set aside, the three copies exchange only the remaining properties. The sinks
  // of both tracks are told on the way, at a moment when neither track has its name back.
  CopyPropsTo(&temp);
  track->CopyPropsTo(this);
  temp.CopyPropsTo(track);
  m_strName.m_pchData = theirs;
  track->m_strName.m_pchData = mine;
}

// A null seq detaches the track: it leaves the old dictionary and stays without a song.
int CTrack::SetParentSeq(CSeq* seq) {
  CSeq* old = m_pSeq;
  if (old == seq) return 1;
  // Join the new dictionary first, so that a failure leaves the track where it was.
  if (seq && !seq->m_tracks.Add(m_nTrackNumber, this)) return 0;
  if (old) {
    CTrack* found = nullptr;
    if (old->m_tracks.Lookup(m_nTrackNumber, &found) && found == this)
      old->m_tracks.Remove(m_nTrackNumber);
  }
  m_pSeq = seq;
  // Only the old song's sink is told, and it receives the new song's sink or null; a track that
  // had no song moves silently.
  if (old && old->m_pAudioSink)
    old->m_pAudioSink->OnTracksSwapped(m_nTrackNumber, seq ? seq->m_pAudioSink : nullptr);
  return 1;
}

// Properties -------------------------------------------------------------------------------------

CAudioEventSink* CTrack::GetAudioSink() const { return m_pSeq ? m_pSeq->m_pAudioSink : nullptr; }

bool CTrack::SongIsPlaying() const { return m_pSeq && m_pSeq->IsPlaying(); }

void CTrack::SetTrackNumber(int n) {
  // Each refusal here is silent, so a caller learns the outcome from GetTrackNumber. Going from 3
  // to 5 adds key 5, stores 5, removes key 3 and reports (3, 5).
  if (n == m_nTrackNumber || !m_pSeq) return;
  CTrack* found = nullptr;
  if (!m_pSeq->m_tracks.Lookup(m_nTrackNumber, &found) || found != this) return;
  if (m_pSeq->m_tracks.Lookup(n, nullptr)) return;
  // Add the new key before dropping the old one, so that a failed growth keeps the track.
  if (!m_pSeq->m_tracks.Add(n, this)) return;
  int old = m_nTrackNumber;
  m_nTrackNumber = n;
  m_pSeq->m_tracks.Remove(old);
  if (CAudioEventSink* sink = GetAudioSink()) sink->OnTrackNumberChanged(old, n);
}

void CTrack::SetPort(int p) {
  m_nPort = p;
  if (CAudioEventSink* sink = GetAudioSink()) sink->OnTrackPortChanged(*this);
  // A negative port clears the time offset, through the setter so that the sink hears of that as
  // well.
  if (p < 0) SetTimePlus(0);
}

void CTrack::SetTimePlus(long t) {
  m_lTimePlus = t;
  if (CAudioEventSink* sink = GetAudioSink()) sink->OnTrackTimePlusChanged(*this);
}

void CTrack::SetIsMute(int f) {
  m_bMute = f ? 1 : 0;
  if (CAudioEventSink* sink = GetAudioSink()) sink->OnTrackMutedChanged(*this);
}

void CTrack::SetIsArchived(int f) {
  m_bArchived = f ? 1 : 0;
  if (CAudioEventSink* sink = GetAudioSink()) sink->OnTrackMutedChanged(*this);
}

void CTrack::SetVelPlus(int v) {
  m_nVelPlus = v;
  if (CAudioEventSink* sink = GetAudioSink()) sink->OnTrackVelPlusChanged(*this);
}

void CTrack::SetBank(int b) {
  m_nBank = b;
  // The event carries bank and patch together. With the patch still at -1, SetBank(2) only stores
  // the 2; SetPatch(5) then sends both.
  if (SongIsPlaying() && m_nPatch != -1) SendNow(CEvent(CEvent::Patch, m_nBank, m_nPatch));
}

void CTrack::SetPatch(int p) {
  m_nPatch = p;
  if (SongIsPlaying() && m_nPatch != -1) SendNow(CEvent(CEvent::Patch, m_nBank, m_nPatch));
}

void CTrack::SetVolume(int v) {
  m_nVolume = v;
  // A volume of -1 means none is set: it is stored, but nothing goes out. Controller 7 is channel
  // volume in MIDI.
  if (SongIsPlaying() && v != -1) {
    SendNow(CEvent(CEvent::Control, 7, v));
    if (CAudioEventSink* sink = GetAudioSink()) sink->OnTrackVolumeChanged(*this);
  }
}

void CTrack::SetPan(int p) {
  m_nPan = p;
  if (SongIsPlaying() && p != -1) {
    SendNow(CEvent(CEvent::Control, 10, p));
    if (CAudioEventSink* sink = GetAudioSink()) sink->OnTrackPanChanged(*this);
  }
}

// Queries ----------------------------------------------------------------------------------------

CAudTrack* CTrack::GetAudTrack() const {
  CAudioEventSink* sink = GetAudioSink();
  return sink ? sink->GetAudTrack(m_nTrackNumber) : nullptr;
}

long CTrack::GetLastEventStartTime() const {
  // Starting from 0 makes the result 0 for a track without streams, and never negative.
  long best = 0;
  for (int i = 0; i < GetStreamCount(); ++i) {
    long t = GetStream(i)->GetLastEventStartTime();
    if (t > best) best = t;
  }
  return best;
}

long CTrack::GetEndTime() const {
  long best = 0;
  for (int i = 0; i < GetStreamCount(); ++i) {
    long t = GetStream(i)->GetEndTime();
    if (t > best) best = t;
  }
  return best;
}

int CTrack::FindStreamAtTime(long t, CStream** stream) const {
  CStream* best = nullptr;
  for (int i = 0; i < GetStreamCount(); ++i) {
    CStream* s = GetStream(i);
    // Both ends count as inside. With streams at 0-100 and 40-80, time 50 finds the second and
    // time 100 the first.
    if (s->GetStartTime() <= t && t <= s->GetEndTime()) {
      if (!best || s->GetStartTime() > best->GetStartTime()) best = s;
    }
  }
  if (!best) return 0;
  if (stream) *stream = best;
  return 1;
}

CStream* CTrack::FindStreamNearTime(long t) const {
  CStream* s = nullptr;
  if (FindStreamAtTime(t, &s)) return s;
  CStream* best = nullptr;
  long bestDist = 0;
  for (int i = 0; i < GetStreamCount(); ++i) {
    CStream* c = GetStream(i);
    long a = c->GetStartTime() - t, b = c->GetEndTime() - t;
    if (a < 0) a = -a;
    if (b < 0) b = -b;
    // Time 50 between streams at 0-40 and 70-90 gives distances 10 and 20, so the first wins; on a
    // tie the earlier in the array stays.
    long d = a < b ? a : b;
    if (!best || d < bestDist) {
      best = c;
      bestDist = d;
    }
  }
  return best;
}

// Shell sort in place: 5 streams are sorted with gap 2, then gap 1. Streams with equal starts may
// trade places, which can change the one FindStreamAtTime picks among them.
void CTrack::SortStreamsByTime() {
  int n = GetStreamCount();
  for (int gap = n / 2; gap > 0; gap /= 2) {
    for (int i = gap; i < n; ++i) {
      for (int j = i - gap;
           j >= 0 && m_streams[j]->GetStartTime() > m_streams[j + gap]->GetStartTime(); j -= gap) {
        CStream* tmp = m_streams[j];
        m_streams[j] = m_streams[j + gap];
        m_streams[j + gap] = tmp;
      }
    }
  }
}

// Locking ----------------------------------------------------------------------------------------

int CTrack::Lock() {
  if (!CLockableObject::Lock()) return 0;
  if (!m_streams.Lock()) {
    CLockableObject::Unlock();
    return 0;
  }
  for (int i = 0; i < GetStreamCount(); ++i) {
    if (!GetStream(i)->Lock()) {
      while (--i >= 0) GetStream(i)->Unlock();
      m_streams.Unlock();
      CLockableObject::Unlock();
      return 0;
    }
  }
  return 1;
}

// Walks the streams the array holds now, so the same streams must be there as when Lock succeeded.
void CTrack::Unlock() {
  CLockableObject::Unlock();
  m_streams.Unlock();
  for (int i = 0; i < GetStreamCount(); ++i) GetStream(i)->Unlock();
}
