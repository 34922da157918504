#include "play/transport.h"

#include "platform/system/memory.h"

CSeq* CTransport::m_pSeqPlay = nullptr;
CSeq* CTransport::m_pSeqNext = nullptr;
std::atomic<int> CTransport::m_bPlay{0};
std::atomic<int> CTransport::m_bRec{0};
std::atomic<int> CTransport::m_bStepRec{0};
std::atomic<long> CTransport::m_tRec{0};
int CTransport::m_bRecordTimeFilter = 0;
long CTransport::m_tRecordTimeFilterFrom = 0;
long CTransport::m_tRecordTimeFilterThru = 0;
std::atomic<int> CTransport::m_bGotDataEnd{0};
std::atomic<int> CTransport::m_nCtrCountIn{0};
int CTransport::m_ixTempoMap = 0;
int CTransport::m_ixMeterMap = 0;
CTimerManager* CTransport::m_pTimerManager = nullptr;
CStreamPtrArray* CTransport::m_pPlayingList = nullptr;
CStepRecorder* CTransport::m_pStepRecorder = nullptr;
bool CTransport::s_bFailNextOpen = false;

int CTransport::OnSeqOpen() {
  if (s_bFailNextOpen) {
    s_bFailNextOpen = false;
    return 0;
  }
  delete m_pPlayingList;
  m_pPlayingList = SysNew<CStreamPtrArray>(1024, 1024);
  return m_pPlayingList != nullptr;
}

void CTransport::OnSeqClose() {
  delete m_pPlayingList;
  m_pPlayingList = nullptr;
  // Closing the current timer manager and telling the audio bridge come with playback.
  m_pTimerManager = nullptr;
}
