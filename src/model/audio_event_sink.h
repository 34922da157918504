// CAudioEventSink: what a song tells the audio side about itself. Each song owns one, made with
// the song; its streams, tracks and tempo map tell it when a Wave event enters or leaves a
// stream, when a track comes, goes, moves or changes a property the audio side copies, and when
// the tempo changes.
//
// The song's bridge to the audio engine (CSeqAudBridge, in audio/) implements it, and Create
// makes that bridge: the model does not see the audio room, it calls it through this interface.
// Notifications run on the application's thread.
#pragma once

class CSeq;
class CStream;
class CEvent;
class CTrack;
class CAudTrack;

class CAudioEventSink {
 public:
  // The song's sink (its bridge to the audio engine), or null when out of memory.
  static CAudioEventSink* Create(CSeq* seq);
  static void Destroy(CAudioEventSink* sink) { delete sink; }

  // The audio track kept for a song track, or null.
  virtual CAudTrack* GetAudTrack(int trackNumber) const = 0;

  // A Wave event entered or left a stream of the song. Added returns 0 when the audio event
  // could not be listed (it is then not heard).
  virtual int OnAudioEventAdded(const CStream& stream, const CEvent& event) = 0;
  virtual void OnAudioEventRemoved(const CStream& stream, const CEvent& event) = 0;
  // Track trackNumber moved from this sink's song to the song of other (null: to none).
  virtual void OnTracksSwapped(int trackNumber, CAudioEventSink* other) = 0;
  virtual void OnTrackNumberChanged(int oldNumber, int newNumber) = 0;
  virtual void OnTrackMutedChanged(const CTrack& track) = 0;
  virtual void OnTrackPortChanged(const CTrack& track) = 0;
  virtual void OnTrackVelPlusChanged(const CTrack& track) = 0;
  virtual void OnTrackVolumeChanged(const CTrack& track) = 0;
  virtual void OnTrackPanChanged(const CTrack& track) = 0;
  virtual void OnTrackTimePlusChanged(const CTrack& track) = 0;
  virtual void OnTrackCreated(const CTrack& track) = 0;
  virtual void OnTrackDestroyed(const CTrack& track) = 0;
  // The song's tempo changed (the time is not used).
  virtual void OnTempoChanged(long time) = 0;

 protected:
  CAudioEventSink() = default;
  virtual ~CAudioEventSink() = default;
  CAudioEventSink(const CAudioEventSink&) = delete;
  CAudioEventSink& operator=(const CAudioEventSink&) = delete;
};
