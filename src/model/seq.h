// A song: numbered tracks, system-exclusive banks, tempo, meter and marker maps, the settings
// that playback, sync and recording read, its metronome and echo, texts, data bags and its link
// to the audio bridge. Songs are made only by Create (empty) or CreateClone and freed by Destroy.
// While the transport plays a song, the operations that would change its timing refuse to act.
#pragma once
#include "engine/collections.h"
#include "model/metronome.h"
#include "model/seq_bag.h"
#include "platform/types.h"
#include "platform/zavirev/lockable.h"
#include "platform/zavirev/zstring.h"
#include "timemaps/map_song.h"

namespace seqfile {
enum FILERESULT : SHORT;
}
class CFile;
class CSeqLoadReport;
class CStringPtrArray;
class CTempoMap;
class CMeterMap;
class CMarkerMap;
class CAudioEventSink;
class CTrack;
class CSysxBank;

class CSeq : public CLockableObject, public CMapSong {
 public:
  enum CLOCK : int { ClockInternal = 0, ClockMidi = 1, ClockSmpte = 2, ClockAudio = 3 };

  // Lifecycle. Create gives an empty song with its bridge and maps, or null.
  static CSeq* Create();
  // Refused while the transport plays the song.
  static void Destroy(CSeq* seq);
  // Deep copy (tracks, banks, maps, bags, properties) with a bridge of its own, or null.
  CSeq* CreateClone() const;
  void CopyPropsTo(CSeq* seq) const;
  void SwapPropsWith(CSeq* seq);

  // Song files (native or Standard MIDI File): CSeqFile's Load, Save and
  // GetAudioFileReferences (files/seq_file.h, with the result codes). These live with the
  // readers and writers (files/native_file.cpp).
  using FILERESULT = seqfile::FILERESULT;
  FILERESULT Load(CFile& file, const char* pathName, CSeqLoadReport* report = nullptr);
  FILERESULT Save(CFile& file);
  static FILERESULT GetAudioFileReferences(CFile& file, CStringPtrArray& refs, int bBoth);

  // The tempo map may be lent by another song; a shared map is not destroyed with this song.
  void ShareTempoMap(CTempoMap* map);
  int UnshareTempoMap();
  int IsTempoMapShared() const { return m_bSharedTempoMap; }

  // Now and moving it.
  long GetNow() const { return m_lNow; }
  void SetNow(long t);
  void Rewind();

  CLOCK GetClockSource() const { return m_eClock; }
  void SetClockSource(CLOCK clock);

  int GetPPQ() const { return m_nPPQ; }
  int GetTicksPerClock() const { return m_nTicksPerClock; }
  // Rescales every time of the song to the new resolution; refused while playing.
  void SetPPQ(int ppq);

  int GetMarkMidi() const { return m_nMarkMidi; }
  void SetMarkMidi(int v) { m_nMarkMidi = v; }

  long GetLastEventStartTime() const;
  // The latest end of the tracks' events, or the song's end mark when that is later.
  long GetEndTime() const;
  // The song's end as its file gave it (a Standard MIDI File's latest end of track), kept so
  // that trailing silence stays part of the song; 0 when none.
  long GetEndMark() const { return m_lEndMark; }
  void SetEndMark(long t) { m_lEndMark = t < 0 ? 0 : t; }

  void SendAllSysxAutoBanks();
  // Patch caching asks the output devices: these three live with the ports
  // (ports/seq_patch_cache.cpp).
  // 1 when the device of any MIDI output port can cache patches.
  int RequiresPatchCaching() const;
  // Asks every caching device to cache what the song uses on its port; 0 when one refused.
  int CachePatches();
  // What port needs cached: per patch and per drum key the channel mask of its users (bit n
  // for channel n, 0xFFFF for a track that plays on every channel), and the drum patch number.
  void GetPatchCacheTables(int port, WORD patches[128], WORD drumKeys[128], int* drumPatch) const;

  // Locks the song, the meter map, the tempo map, the track dictionary and each track; on a
  // failure releases what it took in reverse order and returns 0.
  int Lock() override;
  // Refused while the transport plays the song.
  void Unlock() override;

  // True while the transport is playing this song.
  bool IsPlaying() const;

  CAudioEventSink* GetAudioSink() const { return m_pAudioSink; }
  CTempoMap* GetTempoMap() const { return m_pTempoMap; }
  CMeterMap* GetMeterMap() const { return m_pMeterMap; }
  CMarkerMap* GetMarkerMap() const { return m_pMarkerMap; }
  CIntToTrackPtrDict& GetTracks() { return m_tracks; }
  const CIntToTrackPtrDict& GetTracks() const { return m_tracks; }
  CIntToSysxBankPtrDict& GetSysxBanks() { return m_sysxBanks; }
  CSeqBagSet& GetBags() { return m_bags; }
  const CSeqBagSet& GetBags() const { return m_bags; }

  // Members, in order.
  CAudioEventSink* m_pAudioSink = nullptr;
  CIntToTrackPtrDict m_tracks{16, 0};
  CIntToSysxBankPtrDict m_sysxBanks{16, 0};
  // m_nPPQ, m_pMeterMap and m_pTempoMap come from CMapSong.
  CMarkerMap* m_pMarkerMap = nullptr;
  int m_bSharedTempoMap = 0;
  int m_bRange = 0;  // playback ends at the loop end
  int m_bLoop = 0;   // loop playback; Rewind goes to the loop start
  int m_bLoop2 = 0;  // second loop switch
  long m_lLoopStart = 0;
  long m_lLoopEnd = 0x7FFFFFFF;
  int m_nRecKindMask = 0x005B;
  int m_nRecChanMask = 0xFFFF;
  // Output properties (re-applied together after the application changes them).
  int m_bChase = 0;
  int m_bZeroCtrls = 0;
  int m_bSongPosOut = 0;
  int m_bSyncOut = 0;
  int m_bSendContinue = 0;
  int m_nSyncOutPort = 0;
  int m_nSongPosDelay = 0;  // units of 54 ms
  int m_bMachineControl = 0;
  int m_nMmcDeviceId = 0;
  int m_nAppValue = 0;         // stored by the song file, not interpreted
  BYTE m_abAppTable[16] = {};  // likewise
  CMetronome m_metronome;
  CMidiEcho m_echo;
  long m_lNow = 0;
  int m_bNowChanged = 0;
  CLOCK m_eClock = ClockInternal;
  int m_nTicksPerClock = 5;  // always m_nPPQ / 24
  int m_nFileType = 0;
  int m_nMarkMidi = 0;
  int m_anAppValues[4] = {1, 32, 64, 128};  // stored and copied, not interpreted
  CString m_strTitle{"untitled"};
  CString m_strSubtitle;
  CString m_strInstructions;
  CString m_strAuthor;
  CString m_strCopyright;
  CString m_strKeywords;
  CString m_strNotes;
  int m_bNotesFlag = 0;
  CSeqBagSet m_bags;
  long m_lEndMark = 0;

 private:
  CSeq() = default;
  ~CSeq() override = default;
  CSeq(const CSeq&) = delete;
  CSeq& operator=(const CSeq&) = delete;
  // Destroys tracks, banks and the objects Create made; shared by Destroy and failed creation.
  void DestroyContents();
};
