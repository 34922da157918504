// CTrack: one numbered track of a song. Its name, the playback properties that apply to all its
// events, and its streams. The song keeps tracks in a dictionary keyed by track number (no two
// tracks of a song share a number); a track owns its streams. Property changes the audio side
// cares about go to the song's audio sink; bank, patch, volume and pan changes on the song
// being played are also sent to the output at once.
#pragma once
#include "engine/collections.h"
#include "platform/types.h"
#include "platform/zavirev/lockable.h"
#include "platform/zavirev/zstring.h"

class CSeq;
class CStream;
class CEvent;
class CAudTrack;
class CAudioEventSink;

class CTrack : public CLockableObject {
 public:
  // Null when the number is in use in seq or memory is short.
  static CTrack* Create(CSeq* seq, int number);
  static void Destroy(CTrack* track);
  // Same number in seq (so cloning into the same song fails); null on failure, nothing left
  // behind.
  CTrack* CreateClone(CSeq* seq, int cloneStreams, int cloneProps) const;
  void CopyPropsTo(CTrack* track) const;
  void SwapPropsWith(CTrack* track);
  // Moves the track into seq under its number (the caller makes sure the number is free);
  // 0, with the track left where it was, when seq's dictionary refuses it.
  int SetParentSeq(CSeq* seq);
  CSeq* GetParentSeq() const { return m_pSeq; }

  const char* GetName() const { return m_strName.GetText(); }
  void SetName(const char* text) { m_strName = text; }
  int GetTrackNumber() const { return m_nTrackNumber; }
  void SetTrackNumber(int n);
  int GetPort() const { return m_nPort; }
  void SetPort(int p);
  int GetChan() const { return m_nChan; }
  void SetChan(int c) { m_nChan = c; }
  long GetTimePlus() const { return m_lTimePlus; }
  void SetTimePlus(long t);
  int GetIsMute() const { return m_bMute; }
  void SetIsMute(int f);
  int GetIsArchived() const { return m_bArchived; }
  void SetIsArchived(int f);
  int GetKeyPlus() const { return m_nKeyPlus; }
  void SetKeyPlus(int k) { m_nKeyPlus = k; }
  int GetVelPlus() const { return m_nVelPlus; }
  void SetVelPlus(int v);
  int GetBank() const { return m_nBank; }
  void SetBank(int b);
  int GetPatch() const { return m_nPatch; }
  void SetPatch(int p);
  int GetVolume() const { return m_nVolume; }
  void SetVolume(int v);
  int GetPan() const { return m_nPan; }
  void SetPan(int p);
  int GetSettingLow() const { return m_nSettingLow; }
  int GetSettingHigh() const { return m_nSettingHigh; }
  void SetSetting(int low, int high) {
    m_nSettingLow = low;
    m_nSettingHigh = high;
  }

  // Streams.
  CStreamPtrArray& GetStreams() { return m_streams; }
  const CStreamPtrArray& GetStreams() const { return m_streams; }
  int GetStreamCount() const { return static_cast<int>(m_streams.GetCount()); }
  CStream* GetStream(int i) const { return m_streams.GetAt(i); }

  CAudTrack* GetAudTrack() const;
  long GetLastEventStartTime() const;
  long GetEndTime() const;
  // The spanning stream with the latest start (first in array order among equal starts).
  int FindStreamAtTime(long t, CStream** stream) const;
  // As FindStreamAtTime, else the stream whose start or end is nearest t; null without streams.
  CStream* FindStreamNearTime(long t) const;
  void SortStreamsByTime();

  // The track, its stream array, then each stream; on failure releases in reverse order.
  int Lock() override;
  void Unlock() override;

  // Members, in order.
  CSeq* m_pSeq = nullptr;
  CStreamPtrArray m_streams{128, 0};
  CString m_strName;
  int m_nTrackNumber = 0;
  int m_nPort = 0;
  int m_nChan = -1;
  long m_lTimePlus = 0;
  int m_nVolume = -1;
  int m_nPan = -1;
  int m_bMute = 0;
  int m_bArchived = 0;
  int m_nKeyPlus = 0;
  int m_nVelPlus = 0;
  int m_nBank = -1;
  int m_nPatch = -1;
  int m_nSettingLow = -127;
  int m_nSettingHigh = 0;
  BYTE m_abTable1[16] = {};
  BYTE m_abTable2[16] = {};

 private:
  CTrack() = default;
  ~CTrack() override = default;
  CTrack(const CTrack&) = delete;
  CTrack& operator=(const CTrack&) = delete;

  CAudioEventSink* GetAudioSink() const;
  // Sends an event to the track's output at once when its song is being played. Lives with the
  // ports (ports/track_send.cpp).
  void SendNow(const CEvent& event) const;
  bool SongIsPlaying() const;
};
