// The song's link between its tracks and the audio engine. The data model tells it of every
// Wave event that enters or leaves a stream and of every track property the audio side uses.
//
// This header holds the notifications the data model calls; what the bridge does with them
// (audio tracks, sample positions, the audio transport) is built on top of it. The
// notifications are virtual so that a song's bridge can be observed.
#pragma once

class CSeq;
class CStream;
class CEvent;
class CTrack;
class CAudTrack;

class CSeqAudBridge {
 public:
  static CSeqAudBridge* Create(CSeq* seq);
  static void Destroy(CSeqAudBridge* bridge);

  CSeq* GetSeq() const { return m_pSeq; }
  // The audio track kept for a song track, or null.
  virtual CAudTrack* GetAudTrack(int trackNumber) const;

  // A Wave event entered or left a stream of the song.
  virtual int OnAudioEventAdded(const CStream& stream, const CEvent& event);
  virtual void OnAudioEventRemoved(const CStream& stream, const CEvent& event);
  // A track moved to the song of other.
  virtual void OnTracksSwapped(int trackNumber, CSeqAudBridge* other);
  virtual void OnTrackNumberChanged(int oldNumber, int newNumber);
  virtual void OnTrackMutedChanged(const CTrack& track);
  virtual void OnTrackPortChanged(const CTrack& track);
  virtual void OnTrackVelPlusChanged(const CTrack& track);
  virtual void OnTrackVolumeChanged(const CTrack& track);
  virtual void OnTrackPanChanged(const CTrack& track);
  virtual void OnTrackTimePlusChanged(const CTrack& track);
  virtual void OnTrackCreated(const CTrack& track);
  virtual void OnTrackDestroyed(const CTrack& track);
  virtual void OnTempoChanged(long time);

 protected:
  explicit CSeqAudBridge(CSeq* seq) : m_pSeq(seq) {}
  virtual ~CSeqAudBridge() = default;
  CSeqAudBridge(const CSeqAudBridge&) = delete;
  CSeqAudBridge& operator=(const CSeqAudBridge&) = delete;

  CSeq* m_pSeq;
};
