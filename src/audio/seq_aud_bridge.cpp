/*
 * Keeps the lists of audio events that the audio engine plays for a song's tracks in step with the
 * song's Wave events. An added event goes through List, which finds or makes the audio track and
 * sets the start sample; a removed one takes an emptied audio track with it. Track notifications
 * copy single mixing values across, and a tempo change runs PlaceEvents, after which the caller
 * sorts. A failed listing sets m_bUnlisted, and Relist makes up for it at the next play or tempo
 * change. OnStop works the other way, from recorded samples to ticks and streams.
 */
#include "audio/seq_aud_bridge.h"

#include "model/event.h"
#include "model/seq.h"
#include "model/stream.h"
#include "model/track.h"
#include "platform/radore/radore.h"
#include "platform/system/interrupt_mask.h"
#include "platform/system/memory.h"
#include "ports/out_ports.h"
#include "record/audio_record_mapper.h"
#include "record/rec_streams.h"
#include "timemaps/tempo_map.h"

namespace {

// The plain bridge that CAudioEventSink::Create makes, through the fault-injectable allocator
// (the constructor is protected so that a song's bridge may be a subclass that observes it).
class CSeqAudBridgeImpl : public CSeqAudBridge {
 public:
  explicit CSeqAudBridgeImpl(CSeq* seq) : CSeqAudBridge(seq) {}
};

LONG SampleRate() { return static_cast<LONG>(CAudTransport::GetSampleRate()); }

// Where an audio event's first frame plays: its event time on the tempo map, less its offset.
LONG StartSample(const CTempoMap* map, long time, const CAudEvent& audio) {
  // Without a map the tick counts as sample 0, so the result is just the negated offset. With a
  // map, an event whose tick falls on sample 44100 and whose offset is 100 starts at 44000.
  LONG at = map ? map->Tick2Sample(time, SampleRate()) : 0;
  return static_cast<LONG>(static_cast<long long>(at) - audio.m_lOffset);
}

// Negative port numbers are the audio ports. A track on port 0 or above gets channel -1.
int OutputChannelOf(const CTrack& track) {
  int port = track.GetPort();
  return port < 0 ? CTheOutPorts::GetAudioOutChan(port) : -1;
}

// The properties of the track that the audio track carries.
void CopyMute(const CTrack& track, CAudTrack& audio) {
  // Archiving silences a track like muting does, so clearing the mute of an archived track still
  // leaves 1 here.
  audio.m_bMute = static_cast<SHORT>(track.GetIsMute() || track.GetIsArchived() ? 1 : 0);
}
void CopyVolume(const CTrack& track, CAudTrack& audio) {
  // A volume of -1 is not copied: a track that goes from 100 to -1 leaves its audio track at 100.
  if (track.GetVolume() != -1) audio.m_nVolume = static_cast<SHORT>(track.GetVolume());
}
void CopyPan(const CTrack& track, CAudTrack& audio) {
  if (track.GetPan() != -1) audio.m_nPan = static_cast<SHORT>(track.GetPan());
}
void CopyAll(const CTrack& track, CAudTrack& audio) {
  CopyMute(track, audio);
  audio.SetOutputChannel(OutputChannelOf(track));
  audio.m_nVelPlus = static_cast<SHORT>(track.GetVelPlus());
  CopyVolume(track, audio);
  CopyPan(track, audio);
}

// Destroys the audio events of a local track from index on (recorded audio that found no place).
void DestroyFrom(CAudTrack& events, long from) {
  // The list does not own its events, so dropping it without this call would leak them.
  for (long i = from; i < events.GetLength(); ++i) CAudEvent::Destroy(events.GetAt(i));
}

}  // namespace

// Lifecycle -------------------------------------------------------------------------------------

CAudioEventSink* CAudioEventSink::Create(CSeq* seq) { return SysNew<CSeqAudBridgeImpl>(seq); }

CSeqAudBridge* CSeqAudBridge::Of(const CSeq* seq) {
  return seq ? dynamic_cast<CSeqAudBridge*>(seq->GetAudioSink()) : nullptr;
}

// The comparison matters because another song may be the one playing: destroying this bridge then
// leaves that song's dictionary in place. The withdrawal has to come before the deletions.
CSeqAudBridge::~CSeqAudBridge() {
  // The audio transport must not keep reading a dictionary that is going.
  if (CAudTransport::m_pTracks == &m_audTracks) CAudTransport::SetTracks(nullptr);
  CCritSection mask;
  for (long i = 0; i < m_audTracks.GetCount(); ++i) delete m_audTracks.GetAt(i);
  m_audTracks.RemoveAll();
}

CAudTrack* CSeqAudBridge::GetAudTrack(int trackNumber) const { return Find(trackNumber); }

CAudTrack* CSeqAudBridge::Find(int trackNumber) const {
  CAudTrack* audio = nullptr;
  return m_audTracks.Lookup(trackNumber, &audio) ? audio : nullptr;
}

// A null result leaves the dictionary as it was. *created lets List undo a track made for an event
// that then fails to go in, without touching one that was there before.
CAudTrack* CSeqAudBridge::FindOrCreate(const CTrack& track, bool* created) {
  *created = false;
  CAudTrack* audio = nullptr;
  if (m_audTracks.Lookup(track.GetTrackNumber(), &audio)) return audio;
  audio = SysNew<CAudTrack>();
  if (!audio) return nullptr;
  // The properties are copied before the track enters the dictionary, so the transport cannot meet
  // it half set up, and no mask is needed yet.
  CopyAll(track, *audio);
  int added;
  {
    CCritSection mask;
    added = m_audTracks.Add(track.GetTrackNumber(), audio);
  }
  if (!added) {
    delete audio;
    return nullptr;
  }
  *created = true;
  return audio;
}

// The caller becomes the owner of the returned track and must delete it or put it in a dictionary.
CAudTrack* CSeqAudBridge::TakeAudTrack(int trackNumber) {
  CAudTrack* audio = nullptr;
  CCritSection mask;
  if (!m_audTracks.Lookup(trackNumber, &audio)) return nullptr;
  m_audTracks.Remove(trackNumber);
  return audio;
}

void CSeqAudBridge::DeleteAudTrack(int trackNumber) {
  // TakeAudTrack takes the mask again inside this one, so CCritSection has to nest. A number
  // without an audio track ends in deleting null, which does nothing.
  CCritSection mask;
  delete TakeAudTrack(trackNumber);
}

// The audio transport ---------------------------------------------------------------------------

void CSeqAudBridge::OnSetPlaySeq() {
  // Missing events are listed before the dictionary is handed over, so that they are there when
  // playback starts to read it.
  if (m_bUnlisted) Relist();
  CAudTransport::SetTracks(&m_audTracks);
}

void CSeqAudBridge::OnSetPlaySeqToNull() { CAudTransport::SetTracks(nullptr); }

void CSeqAudBridge::OnClose() { CAudTransport::SetTracks(nullptr); }

// Wave events -----------------------------------------------------------------------------------

int CSeqAudBridge::OnAudioEventAdded(const CStream& stream, const CEvent& event) {
  CTrack* track = stream.GetParentTrack();
  CAudEvent* audio = event.GetAudEvent();
  if (!track || !audio) return 0;
  // A failure here is remembered for Relist, whereas the 0 returned above for an event without
  // audio or a track leaves no mark.
  if (!List(*track, event)) {
    m_bUnlisted = 1;
    ++m_nListingFailures;
    return 0;
  }
  // The count includes the new event, so the stream must call this after inserting it; 1 means
  // that the stream was empty before. Listing comes first so that MoveToAudioPort finds the audio
  // track and refreshes it.
  if (stream.GetCount() == 1 && track->GetPort() >= 0) MoveToAudioPort(*track);
  return 1;
}

int CSeqAudBridge::List(const CTrack& track, const CEvent& event) {
  CAudEvent* audio = event.GetAudEvent();
  bool created;
  CAudTrack* audTrack = FindOrCreate(track, &created);
  if (!audTrack) return 0;
  {
    CCritSection mask;
    // The start is set before the event is added, so the audio track does not list it with a start
    // left from elsewhere.
    audio->m_lStart =
        StartSample(m_pSeq ? m_pSeq->GetTempoMap() : nullptr, event.GetTime(), *audio);
  }
  if (!audTrack->Add(audio)) {
    // A track stays without an audio track rather than with an empty one.
    if (created) DeleteAudTrack(track.GetTrackNumber());
    return 0;
  }
  return 1;
}

// Compares by pointer, so an event that is already listed is not added twice. Without a song it
// returns early and leaves m_bUnlisted as it is.
void CSeqAudBridge::Relist() {
  if (!m_pSeq) return;
  int missing = 0;
  const CIntToTrackPtrDict& tracks = m_pSeq->GetTracks();
  for (long t = 0; t < tracks.GetCount(); ++t) {
    const CTrack* track = tracks.GetAt(t);
    for (int s = 0; s < track->GetStreamCount(); ++s) {
      const CStream* stream = track->GetStream(s);
      if (stream->GetWaveEventCount() == 0) continue;
      for (int i = 0; i < stream->GetCount(); ++i) {
        const CEvent& event = stream->GetAt(i);
        const CAudEvent* audio = event.GetAudEvent();
        if (!audio) continue;
        // Looked up again for each event, because List may just have made this audio track or
        // deleted it after a failure.
        const CAudTrack* listed = Find(track->GetTrackNumber());
        long k = 0, n = listed ? listed->GetLength() : 0;
        while (k < n && listed->GetAt(k) != audio) ++k;
        if (k < n) continue;
        // One failure does not end the pass; the remaining events still get their try, and the
        // flag stays set for another round.
        if (!List(*track, event)) missing = 1;
      }
    }
  }
  m_bUnlisted = missing;
}

void CSeqAudBridge::MoveToAudioPort(CTrack& track) {
  const int number = track.GetTrackNumber();
  int channel = number;
  for (int i = 0, n = CAudioRecordMapper::GetInputCount(); i < n; ++i) {
    if (CAudioRecordMapper::GetDestinationTrackForInput(i) == number) {
      channel = i;
      break;
    }
  }
  // A negative track number counts from the end like any other channel number (the remainder
  // of a negative number would give a port below the first audio output).
  const int outputs = CTheOutPorts::GetAudioPortCount();
  if (outputs <= 0) return;  // no audio outputs: the track stays on its MIDI port
  // With 4 outputs, channel 6 gives 2, and channel -1 gives -1, then 3 after adding 4, and 3 again
  // after the last remainder.
  const int port =
      CTheOutPorts::ConvertAudioChannelToPortNumber(((channel % outputs) + outputs) % outputs);
  track.SetPort(port);
  // The bus is asked for with the channel as found, not with the remainder used for the port.
  switch (CAudChannels::GetInputBus(channel)) {
    case CAudChannels::BUS_LEFT: track.SetPan(0); break;
    case CAudChannels::BUS_RIGHT: track.SetPan(127); break;
    default: break;
  }
  // The track tells the bridge of a pan change only while its song plays.
  if (CAudTrack* audio = Find(number)) {
    CCritSection mask;
    CopyAll(track, *audio);
  }
}

void CSeqAudBridge::OnAudioEventRemoved(const CStream& stream, const CEvent& event) {
  const CTrack* track = stream.GetParentTrack();
  CAudTrack* audio = track ? Find(track->GetTrackNumber()) : nullptr;
  if (!audio) return;
  audio->Remove(event.GetAudEvent());
  // Keeps the same rule as List: an audio track with no events does not stay in the dictionary.
  if (audio->GetLength() == 0) DeleteAudTrack(track->GetTrackNumber());
}

// Tracks ----------------------------------------------------------------------------------------

void CSeqAudBridge::OnTracksSwapped(int trackNumber, CAudioEventSink* otherSink) {
  CSeqAudBridge* other = dynamic_cast<CSeqAudBridge*>(otherSink);
  if (other == this) return;
  // Both sides are taken out before either is put back, so the number is free in both dictionaries
  // when the tracks change places. From here until a successful Add this function owns them.
  CAudTrack* mine = TakeAudTrack(trackNumber);
  CAudTrack* theirs = other ? other->TakeAudTrack(trackNumber) : nullptr;
  if (mine) {
    int added = 0;
    if (other) {
      CCritSection mask;
      added = other->m_audTracks.Add(trackNumber, mine);
    }
    // Without a place (no song, or no memory) its events are not heard.
    if (!added) delete mine;
  }
  if (theirs) {
    int added;
    {
      CCritSection mask;
      added = m_audTracks.Add(trackNumber, theirs);
    }
    if (!added) delete theirs;
  }
  // Each side's audio now follows its own song's tempo.
  CTrack* track = nullptr;
  // The songs must already have exchanged their own tracks, since the new starts are worked out
  // from the track found under the number now. Moved starts can change the order, hence the sort.
  if (other && other->m_pSeq && other->m_pSeq->GetTracks().Lookup(trackNumber, &track)) {
    if (CAudTrack* audio = other->Find(trackNumber); audio && other->PlaceEvents(*track))
      audio->Sort();
  }
  if (m_pSeq && m_pSeq->GetTracks().Lookup(trackNumber, &track)) {
    if (CAudTrack* audio = Find(trackNumber); audio && PlaceEvents(*track)) audio->Sort();
  }
}

void CSeqAudBridge::OnTrackNumberChanged(int oldNumber, int newNumber) {
  if (oldNumber == newNumber) return;
  // Held over both steps, so the transport does not see the audio track under two numbers.
  CCritSection mask;
  CAudTrack* audio = nullptr;
  if (!m_audTracks.Lookup(oldNumber, &audio)) return;
  // Add the new key first, so that a failed growth keeps the old one.
  if (!m_audTracks.Add(newNumber, audio)) return;
  m_audTracks.Remove(oldNumber);
}

void CSeqAudBridge::OnTrackMutedChanged(const CTrack& track) {
  // A track without an audio track needs nothing now, since FindOrCreate copies every property
  // when one is made. The other property notifications rely on this too.
  if (CAudTrack* audio = Find(track.GetTrackNumber())) {
    CCritSection mask;
    CopyMute(track, *audio);
  }
}

void CSeqAudBridge::OnTrackPortChanged(const CTrack& track) {
  if (CAudTrack* audio = Find(track.GetTrackNumber())) {
    CCritSection mask;
    audio->SetOutputChannel(OutputChannelOf(track));
  }
}

void CSeqAudBridge::OnTrackVelPlusChanged(const CTrack& track) {
  if (CAudTrack* audio = Find(track.GetTrackNumber())) {
    CCritSection mask;
    audio->m_nVelPlus = static_cast<SHORT>(track.GetVelPlus());
  }
}

void CSeqAudBridge::OnTrackVolumeChanged(const CTrack& track) {
  if (CAudTrack* audio = Find(track.GetTrackNumber())) {
    CCritSection mask;
    CopyVolume(track, *audio);
  }
}

void CSeqAudBridge::OnTrackPanChanged(const CTrack& track) {
  if (CAudTrack* audio = Find(track.GetTrackNumber())) {
    CCritSection mask;
    CopyPan(track, *audio);
  }
}

// StartSample uses the event time alone, so this value does not move any audio.
void CSeqAudBridge::OnTrackTimePlusChanged(const CTrack&) {}
void CSeqAudBridge::OnTrackCreated(const CTrack&) {}
void CSeqAudBridge::OnTrackDestroyed(const CTrack&) {}

// Tempo -----------------------------------------------------------------------------------------

int CSeqAudBridge::PlaceEvents(CTrack& track) {
  // A result of 1 tells the caller that starts may have moved and that the audio track needs
  // sorting; this method does not sort it.
  const CTempoMap* map = m_pSeq ? m_pSeq->GetTempoMap() : nullptr;
  if (!map) return 0;
  int any = 0;
  CCritSection mask;
  for (int s = 0; s < track.GetStreamCount(); ++s) {
    CStream* stream = track.GetStream(s);
    if (stream->GetWaveEventCount() == 0) continue;
    for (int i = 0; i < stream->GetCount(); ++i) {
      const CEvent& event = stream->GetAt(i);
      if (CAudEvent* audio = event.GetAudEvent())
        audio->m_lStart = StartSample(map, event.GetTime(), *audio);
    }
    // A Wave event's length in ticks changed with the tempo.
    stream->SetEndTimeStale();
    any = 1;
  }
  return any;
}

void CSeqAudBridge::OnTempoChanged(long) {
  if (!m_pSeq || !m_pSeq->GetTempoMap()) return;
  // Done before the loop, so that audio tracks made by it are visited as well.
  if (m_bUnlisted) Relist();
  for (long i = 0; i < m_audTracks.GetCount(); ++i) {
    int number;
    CAudTrack* audio;
    m_audTracks.GetAt(i, &number, &audio);
    CTrack* track = nullptr;
    if (!m_pSeq->GetTracks().Lookup(number, &track)) continue;
    if (PlaceEvents(*track)) audio->Sort();
  }
}

// Recording -------------------------------------------------------------------------------------

void CSeqAudBridge::OnStop(CSeq* seq, int bAbort) {
  if (!seq) return;
  const CTempoMap* map = seq->GetTempoMap();
  const LONG rate = SampleRate();
  for (int input = 0, n = CAudChannels::GetInputCount(); input < n; ++input) {
    CAudTrack recorded;
    // From here the recorded events belong to this function, and each early exit below has to
    // destroy those not yet handed to a stream.
    if (!CAudChannels::GetRecordEvents(input, recorded) || recorded.GetLength() == 0) continue;
    const int number = CAudioRecordMapper::GetDestinationTrackForInput(input);
    if (bAbort || number == -1) {
      DestroyFrom(recorded, 0);
      continue;
    }
    CTrack* track = nullptr;
    bool created = false;
    if (!seq->GetTracks().Lookup(number, &track)) {
      track = CTrack::Create(seq, number);
      if (!track) {
        DestroyFrom(recorded, 0);
        continue;
      }
      track->SetIsMute(0);
      // Remembered so that a track made just for this take goes away again if no event can be
      // kept, while an existing track stays.
      created = true;
    }
    CStream* stream = CStream::Create(track, 1, CStream::AutoShrink, CStream::TrackStream);
    if (!stream) {
      DestroyFrom(recorded, 0);
      if (created) CTrack::Destroy(track);
      continue;
    }
    for (long k = 0; k < recorded.GetLength(); ++k) {
      CAudEvent* audio = recorded.GetAt(k);
      long time = map ? map->Sample2Tick(audio->m_lStart, rate) : 0;
      if (time < 0) time = 0;
      if (time > CEvent::kMaxTime) time = CEvent::kMaxTime;
      // The offset keeps the recorded start sample exact whatever the tick's rounding.
      LONG at = map ? map->Tick2Sample(time, rate) : 0;
      // If the tick falls on sample 1000 and the recording began at 990, the offset is 10 and
      // StartSample gives 990 back. Without a map the tick and its sample are 0, the offset is the
      // negated start, and the result is again the start.
      audio->m_lOffset = static_cast<LONG>(static_cast<long long>(at) - audio->m_lStart);
      CEvent wave(audio);  // owns the recorded audio event from here on
      wave.SetTime(time);
      // On failure the local wave still owns event k and releases it on leaving the scope, so the
      // cleanup starts at k + 1. Events inserted earlier are kept.
      if (!stream->InsertAt(stream->IndexForTimeGT(time), wave, 1)) {
        DestroyFrom(recorded, k + 1);
        break;
      }
    }
    if (stream->GetCount() == 0) {
      CStream::Destroy(stream);
      if (created) CTrack::Destroy(track);
      continue;
    }
    // A take cut short by a failed insert also arrives here, with the events placed before the
    // failure.
    CRecStreams::GetStreamsLastRecorded().Add(stream);
  }
}
