// CSeqAudBridge: a song's link between its tracks and the audio engine. Each song owns one.
//
// The bridge keeps one CAudTrack per song track that holds Wave events, listing the audio
// events of those events (it owns the audio tracks, not the audio events, which belong to the
// Wave events of the streams). It places each audio event at its start sample through the song's
// tempo map, and again after every tempo change; copies the track's mixing properties to its
// audio track; hands its audio tracks to the audio transport when the song becomes the play
// song; and, at the end of every recording run, turns the audio recorded from each input into a
// new stream of the input's destination track.
//
// Audio tracks appear with the first Wave event of a track and go with its last. The first Wave
// event that enters an empty stream of a track on a MIDI port moves the track to an audio port:
// the one of the first audio input that records into the track (or of the channel numbered like
// the track when none does), panned hard left or right for an input on the left or right bus.
//
// Notifications run on the application's thread. While the song plays, the audio transport
// reads the dictionary and the audio tracks from the device's context under the interrupt mask,
// so the bridge changes them under the mask.
//
// Choices made here:
// - When the engine has no audio outputs, a track is not moved to port 0 (the port number the
//   conversion gives then): it keeps its MIDI port. A negative track number used as the channel
//   counts from the end of the outputs (-1 is the last), so that it gives an existing port.
// - A track that moves to another song has its audio re-placed by the new song's tempo map.
// - An aborted run (the transport stopped without waiting) keeps no recorded audio at all, and
//   the audio of an input without a destination track is kept nowhere: their takes are taken
//   from the audio engine and discarded, so that they cannot turn up in a later run.
// - Recorded audio keeps its exact start sample: its event time is the tick at or nearest the
//   start, and the audio event's offset holds the difference.
// - A bridge whose dictionary the audio transport holds withdraws it when it is destroyed.
// - A Wave event that could not be listed (out of memory; the stream goes on regardless) is
//   listed at the next OnSetPlaySeq or tempo change, so that it is not silent for good.
//
// The bridge is the song's audio-event sink (model/audio_event_sink.h): the model tells it of
// its changes through that interface. The notifications are virtual so that a song's bridge can
// be observed.
#pragma once
#include "model/audio_event_sink.h"
#include "platform/radore/aud_collections.h"

class CSeq;
class CStream;
class CEvent;
class CTrack;
class CAudTrack;

class CSeqAudBridge : public CAudioEventSink {
 public:
  // The bridge of a song (its audio-event sink), or null when it has none.
  static CSeqAudBridge* Of(const CSeq* seq);

  CSeq* GetSeq() const { return m_pSeq; }
  CAudTrack* GetAudTrack(int trackNumber) const override;
  const CIntToAudTrackPtrDict& GetAudTracks() const { return m_audTracks; }
  // How many times a Wave event could not be listed (out of memory) in the bridge's life: an
  // operation that compares it before and after can tell that its audio is not all heard yet.
  long GetListingFailures() const { return m_nListingFailures; }

  // The song became the play song: the audio transport plays this bridge's audio tracks.
  void OnSetPlaySeq();
  // No play song, or the transport closed: the audio transport plays nothing.
  static void OnSetPlaySeqToNull();
  static void OnClose();
  // A recording run of seq ended; bAbort is nonzero when it was aborted.
  static void OnStop(CSeq* seq, int bAbort);

  // The song's changes (CAudioEventSink). A tempo change places every audio event again.
  int OnAudioEventAdded(const CStream& stream, const CEvent& event) override;
  void OnAudioEventRemoved(const CStream& stream, const CEvent& event) override;
  void OnTracksSwapped(int trackNumber, CAudioEventSink* other) override;
  void OnTrackNumberChanged(int oldNumber, int newNumber) override;
  void OnTrackMutedChanged(const CTrack& track) override;
  void OnTrackPortChanged(const CTrack& track) override;
  void OnTrackVelPlusChanged(const CTrack& track) override;
  void OnTrackVolumeChanged(const CTrack& track) override;
  void OnTrackPanChanged(const CTrack& track) override;
  void OnTrackTimePlusChanged(const CTrack& track) override;
  void OnTrackCreated(const CTrack& track) override;
  void OnTrackDestroyed(const CTrack& track) override;
  void OnTempoChanged(long time) override;

 protected:
  explicit CSeqAudBridge(CSeq* seq) : m_pSeq(seq) {}
  // Deletes every audio track.
  ~CSeqAudBridge() override;

  CSeq* m_pSeq;
  CIntToAudTrackPtrDict m_audTracks{16, 0};
  // Set when a Wave event could not be listed (out of memory); the next OnSetPlaySeq or tempo
  // change lists what is missing.
  int m_bUnlisted = 0;
  long m_nListingFailures = 0;

 private:
  // The audio track kept for a song track, or null (what GetAudTrack gives, for the bridge's
  // own use).
  CAudTrack* Find(int trackNumber) const;
  // The audio track of the track, made (with every property copied) when absent; null when it
  // cannot be made. *created tells whether it was made now.
  CAudTrack* FindOrCreate(const CTrack& track, bool* created);
  // Lists the Wave event's audio event, placed, in the audio track of the track; 0 when that
  // cannot be done (out of memory).
  int List(const CTrack& track, const CEvent& event);
  // Takes the audio track of the number out of the dictionary and deletes it.
  void DeleteAudTrack(int trackNumber);
  // Takes the audio track of the number out of the dictionary; null when there is none.
  CAudTrack* TakeAudTrack(int trackNumber);
  // Places every audio event of the track again; 1 when it has any.
  int PlaceEvents(CTrack& track);
  // Moves a track that has just got its first Wave event to its audio port.
  void MoveToAudioPort(CTrack& track);
  // Lists every Wave event of the song that its audio track lacks.
  void Relist();
};
