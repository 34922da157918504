#include "play/timer_manager.h"

#include "engine/settings.h"
#include "model/seq.h"
#include "platform/radore/radore.h"
#include "platform/system/interrupt_mask.h"
#include "play/timer.h"
#include "play/transport.h"
#include "ports/out_ports.h"
#include "timemaps/tempo_map.h"

std::atomic<AppWindow> CTimerManager::m_hwndMacro{0};
std::atomic<int> CTimerManager::m_nMacroShiftKey{-1};
std::atomic<int> CTimerManager::m_bMacroShiftState{0};
std::atomic<int> CTimerManager::m_nLastKeyPressed{-1};
int CTimerManager::m_nChaseDelay = 20;
int CTimerManager::m_nFlywheelAmount = 5;
bool CTimerManager::s_bSettingsRead = false;

namespace {

CInternalTimerManager g_internalManager;
CMidiTimerManager g_midiManager;
CSmpteTimerManager g_smpteManager;
CAudioTimerManager g_audioManager;

int Clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

CSeq* PlaySeq() { return CTransport::m_pSeqPlay; }

// 1 when any audio track of the audio engine has events or any audio input is armed.
int AudioTakesPart() {
  if (CIntToAudTrackPtrDict* tracks = CAudTransport::m_pTracks) {
    for (long i = 0; i < tracks->GetCount(); ++i)
      if (CAudTrack* t = tracks->GetAt(i); t && t->GetLength() > 0) return 1;
  }
  for (int i = 0, n = CAudChannels::GetInputCount(); i < n; ++i)
    if (CAudChannels::IsRecordArmed(i)) return 1;
  return 0;
}

}  // namespace

CTimerManager* CTimerManager::GetTimerManager(int type) {
  switch (type) {
    case TmInternal: return &g_internalManager;
    case TmMidi: return &g_midiManager;
    case TmSmpte: return &g_smpteManager;
    case TmAudio: return &g_audioManager;
    default: return nullptr;
  }
}

// Base ------------------------------------------------------------------------------------------

void CTimerManager::OnOpen() {
  if (!s_bSettingsRead) {
    m_nChaseDelay = Clamp(ReadConfigInt("ChaseDelay", 20), 5, 50);
    m_nFlywheelAmount = Clamp(ReadConfigInt("FlywheelAmount", 5), 1, 50);
    s_bSettingsRead = true;
  }
  unsigned flags = EnterCrit();
  m_bRunning = 0;
  m_bTakeInput = 0;
  m_bGotStartTime = 0;
  m_bPrerolled = 0;
  m_bAudio = 0;
  m_tStart = 0;
  m_nNotesDown = 0;
  m_dwStartClkCnt = 0;
  LeaveCrit(flags);
}

int CTimerManager::OpenInternalTimer() {
  if (!CTimer::Open(this)) return 0;
  CTimer::SetClockRatio(64);
  CTimer::SetDueCount(0);
  CTimer::SetClockCount(0);
  CTimer::SetTicksPerQuarterNote(120);
  CTimer::SetTempoAsUsecsPerQuarterNote(TempoToUsecsPerQN(10000));
  CTimer::Start();
  return 1;
}

void CTimerManager::ResetCounters() {
  unsigned flags = EnterCrit();
  m_nClockCountdown = 1;
  m_nMoreTicksCountdown = 1;
  m_nMoreTicksLast = 0;
  m_nDeltaCountdown = GetTickGranularity() + 240;
  m_dwDeltaTicks = 0;
  LeaveCrit(flags);
}

int CTimerManager::GotStartTime(long* t) {
  unsigned flags = EnterCrit();
  int got = m_bGotStartTime;
  if (got) {
    m_bGotStartTime = 0;
    if (t) *t = m_tStart;
  }
  LeaveCrit(flags);
  return got ? 1 : 0;
}

void CTimerManager::DetermineAudio() {
  int audio = AudioTakesPart();
  unsigned flags = EnterCrit();
  if (audio) m_bAudio = 1;
  LeaveCrit(flags);
}

void CTimerManager::Preroll(long t) {
  DetermineAudio();
  int audio = m_bAudio;
  if (audio) {
    CSeq* seq = PlaySeq();
    if (seq && seq->GetTempoMap()) {
      LONG sample = seq->GetTempoMap()->Tick2Sample(t, static_cast<LONG>(CAudTransport::GetSampleRate()));
      CAudTransport::SetPosition(sample < 0 ? 0 : sample);
    }
    CAudTransport::Preroll();
  }
  unsigned flags = EnterCrit();
  m_bPrerolled = 1;
  LeaveCrit(flags);
}

int CTimerManager::StartRecord(int) { return m_bAudio ? CAudTransport::StartRecord() : 1; }
int CTimerManager::StopRecord(int) { return m_bAudio ? CAudTransport::StopRecord() : 1; }

void CTimerManager::CommonStopCode() {
  if (m_bAudio) CAudTransport::Stop();
  unsigned flags = EnterCrit();
  CTransport::OnMoreTicks(m_nMoreTicksLast - m_nMoreTicksCountdown, 0);
  if (CSeq* seq = PlaySeq()) seq->m_metronome.Silence();
  m_bRunning = 0;
  m_bPrerolled = 0;
  m_bGotStartTime = 0;
  m_bAudio = 0;
  CTransport::OnDataEnd();
  LeaveCrit(flags);
}

int CTimerManager::SendsMidiSync() const {
  CSeq* seq = PlaySeq();
  return seq && seq->m_bSyncOut && const_cast<CTimerManager*>(this)->ShouldSendMidiSync();
}

void CTimerManager::OnTimerTick() {
  CSeq* seq = PlaySeq();
  if (--m_nClockCountdown <= 0) {
    if (seq) {
      if (SendsMidiSync()) CTheOutPorts::Send(seq->m_nSyncOutPort, 0xF8);
      seq->m_metronome.OnNextF8();
    }
    int perClock = seq ? seq->GetTicksPerClock() : 5;
    m_nClockCountdown += perClock > 0 ? perClock : 1;
  }
  if (--m_nDeltaCountdown <= 0) {
    m_dwDeltaTicks += 240;
    m_nDeltaCountdown += 240;
  }
  if (--m_nMoreTicksCountdown <= 0) {
    int next = CTransport::OnMoreTicks(m_nMoreTicksLast, m_bRunning.load(std::memory_order_relaxed));
    m_nMoreTicksLast = next;
    m_nMoreTicksCountdown = next;
  }
}

int CTimerManager::IsAllowedChannel(int status) const {
  CSeq* seq = PlaySeq();
  return seq && ((seq->m_nRecChanMask >> (status & 0x0F)) & 1);
}

int CTimerManager::IsAllowed(int status) const {
  CSeq* seq = PlaySeq();
  int kind = ((status >> 4) & 0x0F) - 8;
  return IsAllowedChannel(status) && kind >= 0 && ((seq->m_nRecKindMask >> kind) & 1);
}

DWORD CTimerManager::GetDelta(DWORD timeMs) {
  if (!m_bRunning.load(std::memory_order_relaxed)) return 0;
  int add = 240 - m_nDeltaCountdown;
  if (add < 0) add = 0;
  m_dwDeltaTicks += static_cast<DWORD>(add);
  m_nDeltaCountdown += add;
  DWORD ago = CTimer::TicksOld(timeMs);
  if (ago > m_dwDeltaTicks) ago = m_dwDeltaTicks;
  DWORD delta = m_dwDeltaTicks - ago;
  m_dwDeltaTicks = ago;
  return delta;
}

void CTimerManager::OnData(DWORD msg, DWORD timeMs) {
  CSeq* seq = PlaySeq();
  if (!seq) return;
  const int status = static_cast<int>(msg & 0xFF);
  const int d1 = static_cast<int>((msg >> 8) & 0xFF);
  const int d2 = static_cast<int>((msg >> 16) & 0xFF);
  if (status < 0x80) return;
  if (status >= 0xF0) {
    switch (status) {
      case 0xF1: OnQuarterFrame(d1, timeMs); break;
      case 0xF8: OnMidiClock(); break;
      case 0xFA: OnMidiStart(); break;
      case 0xFB: OnMidiContinue(); break;
      case 0xFC: OnMidiStop(); break;
      case 0xF2: OnMidiSpp((d2 << 7) | d1); break;
      default: break;
    }
    return;
  }
  const int kind = status & 0xF0;
  const bool shift = m_bMacroShiftState.load(std::memory_order_relaxed) != 0;
  const int shiftKey = m_nMacroShiftKey.load(std::memory_order_relaxed);
  const bool taking = m_bRunning.load(std::memory_order_relaxed) || m_bTakeInput.load(std::memory_order_relaxed);

  if (kind == 0xC0 || kind == 0xD0) {
    if (kind == 0xD0 && shift) return;
    if (IsAllowedChannel(status)) seq->m_echo.OnData(msg & 0xFFFF);
    if (taking && IsAllowed(status)) CTransport::OnData(GetDelta(timeMs), status, d1, 0);
    return;
  }
  const bool noteOff = kind == 0x80 || (kind == 0x90 && d2 == 0);
  if (noteOff) {
    if (d1 == shiftKey) {
      m_bMacroShiftState = 0;
      return;
    }
  } else if (kind == 0x90) {
    if (d1 == shiftKey) {
      m_bMacroShiftState = 1;
      return;
    }
    if (shift) {
      AppWindow hwnd = m_hwndMacro.load(std::memory_order_relaxed);
      if (hwnd) PostAppMessage(hwnd, kMacroMessage, static_cast<std::uintptr_t>(d1), 0);
      return;
    }
    m_nLastKeyPressed = d1;
  } else if (kind == 0xB0) {
    if (shiftKey == 128 + d1) {
      m_bMacroShiftState = d2 >= 1 ? 1 : 0;
      return;
    }
  } else if (kind == 0xA0) {
    if (shift) return;
  }
  if (IsAllowedChannel(status)) seq->m_echo.OnData(msg & 0xFFFFFF);
  if (taking && IsAllowed(status)) {
    if (noteOff)
      --m_nNotesDown;
    else if (kind == 0x90)
      ++m_nNotesDown;
    CTransport::OnData(GetDelta(timeMs), status, d1, d2);
  }
}

void CTimerManager::EnableMidiMacro(AppWindow hwnd, int shiftKey) {
  m_hwndMacro = hwnd;
  m_nMacroShiftKey = shiftKey;
  m_bMacroShiftState = 0;
}

void CTimerManager::DisableMidiMacro() {
  m_hwndMacro = 0;
  m_nMacroShiftKey = -1;
  m_bMacroShiftState = 0;
}

int CTimerManager::GetLastMidiKeyPressed(int* key) {
  int k = m_nLastKeyPressed.exchange(-1);
  if (k == -1) return 0;
  if (key) *key = k;
  return 1;
}

// Internal clock --------------------------------------------------------------------------------

int CInternalTimerManager::Open() {
  OnOpen();
  return OpenInternalTimer();
}

void CInternalTimerManager::Close() {
  CTimer::Stop();
  CTimer::Close();
}

void CInternalTimerManager::Start(long t) {
  CSeq* seq = PlaySeq();
  unsigned flags = EnterCrit();
  CTimer::Stop();
  ResetCounters();
  m_bRunning = 1;
  m_bGotStartTime = 1;
  m_tStart = t;
  if (seq && SendsMidiSync())
    CTheOutPorts::Send(seq->m_nSyncOutPort, (t != 0 && seq->m_bSendContinue) ? 0xFB : 0xFA);
  if (seq && seq->GetTempoMap()) CTimer::SetClockRatio(seq->GetTempoMap()->GetTempoRatioInEffect());
  CTimer::SetClockCount(m_dwStartClkCnt);
  CTimer::SetDueCount(m_dwStartClkCnt);
  int prerolled = m_bPrerolled;
  LeaveCrit(flags);
  if (!prerolled) Preroll(t);
  if (m_bAudio) CAudTransport::Start();
  CTimer::Start();
}

int CInternalTimerManager::PumpData() { return m_bAudio ? CAudTransport::PumpData() : 1; }

void CInternalTimerManager::Stop() {
  CSeq* seq = PlaySeq();
  unsigned flags = EnterCrit();
  CTimer::Stop();
  if (seq && SendsMidiSync()) CTheOutPorts::Send(seq->m_nSyncOutPort, 0xFC);
  LeaveCrit(flags);
  CommonStopCode();
  CTimer::SetDueCount(0);
  CTimer::SetClockCount(0);
  CTimer::Start();
}

void CInternalTimerManager::OnSetTempoRatio(int ratio) { CTimer::SetClockRatio(ratio); }

// External clocks: constant answers, the timer kept open for input ------------------------------
//
// Following the master is not built yet: Start marks the run as started and leaves the clock
// stopped, Stop runs the common stop code.

namespace {

void StartWithoutMaster(CTimerManager& m, long t) {
  if (!m.m_bPrerolled) m.Preroll(t);
  unsigned flags = EnterCrit();
  m.ResetCounters();
  m.m_bRunning = 1;
  m.m_tStart = t;
  LeaveCrit(flags);
}

}  // namespace

int CMidiTimerManager::Open() {
  OnOpen();
  return CTimer::Open(this);
}
void CMidiTimerManager::Close() { CTimer::Close(); }
void CMidiTimerManager::Start(long t) {
  StartWithoutMaster(*this, t);
  m_bStartReceived = 0;
  m_bStopReceived = 0;
}
int CMidiTimerManager::PumpData() { return m_bAudio ? CAudTransport::PumpData() : 1; }
void CMidiTimerManager::Stop() { CommonStopCode(); }
int CMidiTimerManager::GetTickGranularity() {
  CSeq* seq = PlaySeq();
  return seq && seq->GetTicksPerClock() > 0 ? seq->GetTicksPerClock() : 1;
}

int CSmpteTimerManager::Open() {
  OnOpen();
  return OpenInternalTimer();
}
void CSmpteTimerManager::Close() {
  CTimer::Stop();
  CTimer::Close();
}
void CSmpteTimerManager::Start(long t) {
  StartWithoutMaster(*this, t);
  m_bStartReceived = 0;
  m_bStopReceived = 0;
}
int CSmpteTimerManager::PumpData() { return m_bAudio ? CAudTransport::PumpData() : 1; }
void CSmpteTimerManager::Stop() { CommonStopCode(); }

int CAudioTimerManager::GotStop() { return !CAudTransport::IsMoreAudioRemaining(); }
int CAudioTimerManager::Open() {
  OnOpen();
  if (!OpenInternalTimer()) return 0;
  unsigned flags = EnterCrit();
  m_bAudio = 1;
  LeaveCrit(flags);
  return 1;
}
void CAudioTimerManager::Close() {
  CTimer::Stop();
  CTimer::Close();
}
void CAudioTimerManager::Start(long t) {
  StartWithoutMaster(*this, t);
  m_dwSampleRate = CAudTransport::GetSampleRate();
}
int CAudioTimerManager::PumpData() { return CAudTransport::PumpData(); }
void CAudioTimerManager::Stop() {
  m_bAudioRunning = 0;
  CommonStopCode();
  unsigned flags = EnterCrit();
  m_bAudio = 1;
  LeaveCrit(flags);
}
int CAudioTimerManager::StartRecord(int) { return CAudTransport::StartRecord(); }
int CAudioTimerManager::StopRecord(int) { return CAudTransport::StopRecord(); }
void CAudioTimerManager::OnTimerTick() {
  if (m_bAudio || m_bPrerolled) CTimerManager::OnTimerTick();
}

// Time master -----------------------------------------------------------------------------------

DWORD CTimeMaster::GetClockCount() { return CTimer::GetClockCount(); }

DWORD CTimeMaster::GetClockPeriod() {
  unsigned flags = EnterCrit();
  DWORD inc = CTimer::m_dwTimerInc;
  LeaveCrit(flags);
  return inc;
}

DWORD CTimeMaster::GetClocksPerSec() {
  unsigned flags = EnterCrit();
  DWORD perSec = static_cast<DWORD>(CTimer::m_uClkCntsPerUsec) * 1000000u;
  LeaveCrit(flags);
  return perSec;
}

LONG CTimeMaster::GetSampleTime() {
  unsigned flags = EnterCrit();
  CSeq* seq = PlaySeq();
  long now = seq ? seq->GetNow() : 0;
  LeaveCrit(flags);
  if (!seq || !seq->GetTempoMap()) return 0;
  return seq->GetTempoMap()->Tick2Sample(now, static_cast<LONG>(CAudTransport::GetSampleRate()));
}
