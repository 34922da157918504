// The transport: the engine's single player and recorder. Class-wide state only.
//
// This holds what engine open and close and the song model use today (the playing list, the
// play song and the playing flags); starting, the pump, stopping and idling come with playback.
// (Shared file: keep every member below; add what you need.)
#pragma once
#include <atomic>

#include "engine/collections.h"

class CSeq;
class CTimerManager;
class CStepRecorder;

class CTransport {
 public:
  enum IDLERESULT { IDLE_NOTHING = 0, IDLE_STOPPED = 1, IDLE_NEXT_STARTED = 2 };

  // Creates the playing list; 0 when that fails.
  static int OnSeqOpen();
  // Destroys the playing list and lets go of the current timer manager.
  static void OnSeqClose();

  // True while the transport plays this song.
  static bool IsPlaying(const CSeq* seq) { return seq && m_bPlay.load() && m_pSeqPlay == seq; }

  static CSeq* m_pSeqPlay;
  static CSeq* m_pSeqNext;
  static std::atomic<int> m_bPlay;
  static std::atomic<int> m_bRec;
  static std::atomic<int> m_bStepRec;
  static std::atomic<long> m_tRec;
  static int m_bRecordTimeFilter;
  static long m_tRecordTimeFilterFrom;
  static long m_tRecordTimeFilterThru;
  static std::atomic<int> m_bGotDataEnd;
  static std::atomic<int> m_nCtrCountIn;
  static int m_ixTempoMap;
  static int m_ixMeterMap;
  static CTimerManager* m_pTimerManager;
  static CStreamPtrArray* m_pPlayingList;
  static CStepRecorder* m_pStepRecorder;

  // Test hook: makes the next OnSeqOpen fail as if the playing list could not be created.
  static void FailNextOpenForTest() { s_bFailNextOpen = true; }

 private:
  static bool s_bFailNextOpen;
};
