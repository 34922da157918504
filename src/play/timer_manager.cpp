/*
 * Turns timer ticks and MIDI input into song playback and recording, for four sources of time. On
 * a tick the base class sends sync clocks, drives the metronome, counts ticks for timing recorded
 * input and calls the transport's pump when its countdown runs out. The internal manager lets
 * CTimer run freely, the MIDI one runs ticks out of incoming clocks, the time code one flywheels
 * between quarter frames and corrects itself from them, and the audio one retunes the timer to the
 * sample position. Tick and input handlers run with the interrupt mask held; application calls
 * take the same mask for changes that must be seen together.
 */
#include "play/timer_manager.h"

#include <algorithm>
#include <cassert>
#include <climits>

#include "engine/settings.h"
#include "model/seq.h"
#include "platform/radore/radore.h"
#include "platform/system/clock.h"
#include "platform/system/interrupt_mask.h"
#include "platform/system/notify.h"
#include "platform/zavirev/qword.h"
#include "play/mmc.h"
#include "play/timer.h"
#include "play/transport.h"
#include "ports/note_off_queue.h"
#include "ports/out_ports.h"
#include "timemaps/tempo_map.h"

std::atomic<AppWindow> CTimerManager::m_hwndMacro{0};
// Values up to 127 name a note as the shift key, and 128 plus a number names a controller. -1
// matches neither, so the macros are off.
std::atomic<int> CTimerManager::m_nMacroShiftKey{-1};
std::atomic<int> CTimerManager::m_bMacroShiftState{0};
// -1 means that no key was pressed since the last read.
std::atomic<int> CTimerManager::m_nLastKeyPressed{-1};
// Tenths of a second: at 30 frames a second the default 20 gives (30 * 20 + 5) / 10 = 60 frames
// between the time code read and the start point.
int CTimerManager::m_nChaseDelay = 20;
// Also tenths of a second, but turned into quarter frames: at 30 frames a second the default 5
// gives (151 * 2) / 5 = 60 of them, half a second without time code.
int CTimerManager::m_nFlywheelAmount = 5;
bool CTimerManager::s_bSettingsRead = false;

namespace {

// One static instance per clock type. GetTimerManager hands out pointers to these, so callers must
// not delete them.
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
  // Read at the first open of whichever manager comes first; the values are static and so shared
  // by the four.
  if (!s_bSettingsRead) {
    m_nChaseDelay = Clamp(ReadConfigInt("ChaseDelay", 20), 5, 50);
    m_nFlywheelAmount = Clamp(ReadConfigInt("FlywheelAmount", 5), 1, 50);
    s_bSettingsRead = true;
  }
  CCritSection mask;
  m_bRunning = 0;
  m_bTakeInput = 0;
  m_bGotStartTime = 0;
  m_bPrerolled = 0;
  m_bAudio = 0;
  m_tStart = 0;
  m_nNotesDown = 0;
  m_dwStartClkCnt = 0;
}

// The timer keeps ticking from here on even with the song stopped; the pump is then called with
// the running flag at 0. Clock and due count both begin at 0, so the first period already brings a
// tick.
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

// Countdowns of 1 make the very next tick both a sync clock and a pump call. The delta countdown
// starts higher by the granularity: with 1 it is 241, the start tick brings it to 240, and
// GetDelta then measures 0 ticks, so the start tick counts as position zero.
void CTimerManager::ResetCounters() {
  CCritSection mask;
  m_nClockCountdown = 1;
  m_nMoreTicksCountdown = 1;
  m_nMoreTicksLast = 0;
  m_nDeltaCountdown = GetTickGranularity() + 240;
  m_dwDeltaTicks = 0;
}

// Hands a start time out once: the flag is cleared on reading, even when t is null. Flag and time
// are read under one hold of the mask so that they belong together.
int CTimerManager::GotStartTime(long* t) {
  CCritSection mask;
  int got = m_bGotStartTime;
  if (got) {
    m_bGotStartTime = 0;
    if (t) *t = m_tStart;
  }
  return got ? 1 : 0;
}

// Sets m_bAudio but leaves it alone when there is no audio. OnOpen and CommonStopCode clear it, so
// the audio manager has to set it again after both.
void CTimerManager::DetermineAudio() {
  int audio = AudioTakesPart();
  CCritSection mask;
  if (audio) m_bAudio = 1;
}

// Places the audio engine at the sample of tick t before prerolling it; a sample before zero
// becomes 0. The flag set at the end keeps Start from prerolling a second time.
void CTimerManager::Preroll(long t) {
  DetermineAudio();
  int audio = m_bAudio;
  if (audio) {
    CSeq* seq = PlaySeq();
    if (seq && seq->GetTempoMap()) {
      LONG sample =
          seq->GetTempoMap()->Tick2Sample(t, static_cast<LONG>(CAudTransport::GetSampleRate()));
      CAudTransport::SetPosition(sample < 0 ? 0 : sample);
    }
    CAudTransport::Preroll();
  }
  CCritSection mask;
  m_bPrerolled = 1;
}

// Without audio there is nothing to start or stop, and 1 reports that as success.
int CTimerManager::StartRecord(int) { return m_bAudio ? CAudTransport::StartRecord() : 1; }
int CTimerManager::StopRecord(int) { return m_bAudio ? CAudTransport::StopRecord() : 1; }

// Shared end of a run. The audio stops first because m_bAudio is cleared further down, and
// OnDataEnd comes last, when the flags already say stopped.
void CTimerManager::CommonStopCode() {
  if (m_bAudio) CAudTransport::Stop();
  CCritSection mask;
  // Gives the pump the ticks run since its last call: if it asked for 10 and the countdown stands
  // at 4, 6 have passed. Without this the song position would fall short by that part.
  CTransport::OnMoreTicks(m_nMoreTicksLast - m_nMoreTicksCountdown, 0);
  if (CSeq* seq = PlaySeq()) seq->m_metronome.Silence();
  m_bRunning = 0;
  m_bPrerolled = 0;
  m_bGotStartTime = 0;
  m_bAudio = 0;
  CTransport::OnDataEnd();
}

void CTimerManager::StopSyncOutput() {
  CSeq* seq = PlaySeq();
  // A Start or Continue still waiting for its first clock is dropped here, whether or not sync is
  // sent, so that it can't go out after the stop.
  m_nSyncStartPending = 0;
  if (!seq || !SendsMidiSync()) return;
  // The notes still sounding end first, at the same time, so that no note-off follows the Stop.
  const QWORD at = CTimer::NowOutUs();
  CNoteOffQueue::SendAndRemoveAll(at);
  CTheOutPorts::SendAt(seq->m_nSyncOutPort, 0xFC, at);
}

int CTimerManager::SendsMidiSync() const {
  CSeq* seq = PlaySeq();
  return seq && seq->m_bSyncOut && const_cast<CTimerManager*>(this)->ShouldSendMidiSync();
}

// Runs one song tick through three independent countdowns. SkipIdleTicks has to leave the same
// counters behind for ticks it skips, so a change here needs its counterpart there.
void CTimerManager::OnTimerTick() {
  assert(InCrit());
  CSeq* seq = PlaySeq();
  if (--m_nClockCountdown <= 0) {
    if (seq) {
      if (SendsMidiSync()) {
        const QWORD at = CTimer::TickTimeUs();
        // The pending Start or Continue goes out directly before a clock and with the same time,
        // since a MIDI receiver begins playing on the first clock after it.
        if (m_nSyncStartPending)
          CTheOutPorts::SendAt(seq->m_nSyncOutPort, DWORD(m_nSyncStartPending), at);
        CTheOutPorts::SendAt(seq->m_nSyncOutPort, 0xF8, at);
      }
      // Cleared even when sync is off, so that switching sync on in mid-song doesn't send a late
      // Start.
      m_nSyncStartPending = 0;
      seq->m_metronome.OnNextF8();
    }
    int perClock = seq ? seq->GetTicksPerClock() : 5;
    // At least 1 is added, so a sequence that reports no ticks per clock still gets a countdown
    // that moves.
    m_nClockCountdown += perClock > 0 ? perClock : 1;
  }
  // Ticks are gathered for recording in blocks of 240; GetDelta adds the unfinished block when an
  // event needs it.
  if (--m_nDeltaCountdown <= 0) {
    m_dwDeltaTicks += 240;
    m_nDeltaCountdown += 240;
  }
  if (--m_nMoreTicksCountdown <= 0) {
    // The pump is told how many ticks passed since its last call and answers after how many it
    // wants the next. An answer of 0 or less makes it due again on the very next tick.
    int next =
        CTransport::OnMoreTicks(m_nMoreTicksLast, m_bRunning.load(std::memory_order_relaxed));
    m_nMoreTicksLast = next;
    m_nMoreTicksCountdown = next;
  }
}

// True while ticks have to be run one by one. IdleTicks then answers 0, which keeps the timer from
// dozing.
bool CTimerManager::EveryTickCounts() {
  assert(InCrit());
  // Input taken while the song runs is placed on its ticks; taken while stopped (step
  // recording), it needs none, and its arrival wakes the timer.
  if ((m_bRunning.load(std::memory_order_relaxed) &&
       m_bTakeInput.load(std::memory_order_relaxed)) ||
      CTransport::m_nCtrCountIn.load(std::memory_order_relaxed) > 0)
    return true;
  CSeq* seq = PlaySeq();
  return seq && (SendsMidiSync() || seq->m_metronome.m_bOn);
}

QWORD CTimerManager::IdleTicks() {
  assert(InCrit());
  if (EveryTickCounts()) return 0;
  CSeq* seq = PlaySeq();
  const bool running = m_bRunning.load(std::memory_order_relaxed);
  // Not running but with the transport's play flag set, playback is being started or stopped, so
  // its ticks are not given up.
  if (!running) return CTransport::m_bPlay.load(std::memory_order_relaxed) ? 0 : kAllTicks;
  const long due = CTransport::NextDueTick();
  if (!seq || due == LONG_MIN) return 0;
  if (due == LONG_MAX) return kAllTicks;
  // The song position the ticks run so far have reached: the pump's, plus the ticks since.
  const long long reached =
      static_cast<long long>(seq->GetNow()) + (m_nMoreTicksLast - m_nMoreTicksCountdown);
  // The due tick itself is not idle, hence the 1. With the pump at 960, a last answer of 10 and a
  // countdown of 4, tick 966 is reached; if tick 1000 is due next, 967 to 999 are idle, which is
  // 33.
  const long long idle = static_cast<long long>(due) - reached - 1;
  return idle > 0 ? QWORD(idle) : 0;
}

namespace {

// A countdown after n steps of "decrement; when it is 0 or less, add period" (period >= 1),
// and how many times the period was added.
int CountDown(int c, QWORD n, int period, QWORD* added) {
  QWORD wraps = 0;
  // A countdown at 0 or below (never after a tick) climbs back one step at a time.
  while (c <= 0 && n > 0 && period > 1) {
    if (--c <= 0) {
      c += period;
      ++wraps;
    }
    --n;
  }
  if (c <= 0) {  // a period of 1 leaves it where it is
    wraps += n;
  } else if (QWORD(c) > n) {
    // The cast can't overflow, since n is below c here.
    c -= static_cast<int>(n);
  } else {
    // The first wrap on step c, then one every period steps.
    const QWORD after = n - QWORD(c);
    // Example: c = 3, n = 10 and period 5 wrap on steps 3 and 8. After the first wrap 7 steps
    // remain, so 7 / 5 + 1 = 2 wraps, and the countdown ends at 5 - 2 = 3.
    wraps += after / QWORD(period) + 1;
    c = period - static_cast<int>(after % QWORD(period));
  }
  if (added) *added = wraps;
  return c;
}

}  // namespace

// Leaves the counters as n calls of OnTimerTick would, but sends no clock and no metronome beat.
// That holds because IdleTicks reports no idle ticks while either is on.
void CTimerManager::SkipIdleTicks(QWORD n) {
  assert(InCrit());
  if (n == 0) return;
  CSeq* seq = PlaySeq();
  int perClock = seq ? seq->GetTicksPerClock() : 5;
  m_nClockCountdown = CountDown(m_nClockCountdown, n, perClock > 0 ? perClock : 1, nullptr);
  QWORD wraps = 0;
  m_nDeltaCountdown = CountDown(m_nDeltaCountdown, n, 240, &wraps);
  m_dwDeltaTicks += static_cast<DWORD>(wraps * 240u);
  // The pump is not due within these ticks, so shortening its countdown is enough.
  if (m_nMoreTicksCountdown > 1 && QWORD(m_nMoreTicksCountdown) > n) {
    m_nMoreTicksCountdown -= static_cast<int>(n);
    return;
  }
  if (CTransport::m_nCtrCountIn.load(std::memory_order_relaxed) > 0) return;
  // The pump is called on the tick its countdown runs out, then every `answer` ticks. Over idle
  // ticks those calls do nothing but move the song position on (a stopped transport's not even
  // that) and answer the same, so one call where the countdown runs out and one for all the
  // calls after it leave what they all would.
  const int running = m_bRunning.load(std::memory_order_relaxed);
  // Example: a countdown of 4 and n = 30 leave 26 ticks after the first call. With an answer of
  // 10, two more calls are folded into one of 20 ticks, 6 are left over, and the countdown becomes
  // 10 - 6 = 4.
  QWORD rest =
      n - (m_nMoreTicksCountdown > 1 ? QWORD(m_nMoreTicksCountdown) : 1);  // after the first call
  int answer = CTransport::OnMoreTicks(m_nMoreTicksLast, running);
  while (answer > 0 && rest >= QWORD(answer)) {
    // The cap keeps calls times answer within an int; a longer stretch takes another turn of the
    // loop, which also picks up a changed answer.
    const QWORD calls = std::min<QWORD>(rest / QWORD(answer), QWORD(INT_MAX / answer));
    rest -= calls * QWORD(answer);
    answer = CTransport::OnMoreTicks(static_cast<int>(calls * QWORD(answer)), running);
  }
  m_nMoreTicksLast = answer;
  // The loop ends with rest below answer, so the new countdown is at least 1, unless the answer
  // itself was 0 or less and the pump is due on the next tick.
  m_nMoreTicksCountdown = answer > 0 ? answer - static_cast<int>(rest) : answer;
}

// The low four bits of the status are the channel, which picks one of 16 bits in the mask. Without
// a sequence nothing is allowed.
int CTimerManager::IsAllowedChannel(int status) const {
  CSeq* seq = PlaySeq();
  return seq && ((seq->m_nRecChanMask >> (status & 0x0F)) & 1);
}

int CTimerManager::IsAllowed(int status) const {
  CSeq* seq = PlaySeq();
  // Maps the message kind to a bit: 0x8n gives 0, 0x9n gives 1, up to 0xEn with 6. A status below
  // 0x80 goes negative and is refused before the shift.
  int kind = ((status >> 4) & 0x0F) - 8;
  return IsAllowedChannel(status) && kind >= 0 && ((seq->m_nRecKindMask >> kind) & 1);
}

// Returns the ticks between the last recorded event and this one and keeps the ticks since this
// one for the next call. With 240 gathered, a countdown of 200 and an event 3 ticks old, the total
// is 240 + 40 = 280, the answer 277, and 3 remain.
DWORD CTimerManager::GetDelta(DWORD timeMs) {
  assert(InCrit());
  if (!m_bRunning.load(std::memory_order_relaxed)) return 0;
  int add = 240 - m_nDeltaCountdown;
  if (add < 0) add = 0;
  m_dwDeltaTicks += static_cast<DWORD>(add);
  // Raising the countdown to 240 marks the open block as counted; otherwise the same ticks would
  // be added again at its end.
  m_nDeltaCountdown += add;
  DWORD ago = CTimer::TicksOld(timeMs);
  // An event stamped earlier than the previous one would make the unsigned subtraction wrap. It
  // gets a delta of 0 instead.
  if (ago > m_dwDeltaTicks) ago = m_dwDeltaTicks;
  DWORD delta = m_dwDeltaTicks - ago;
  m_dwDeltaTicks = ago;
  return delta;
}

// Sorts one message, packed with the status in the low byte and the data bytes above it. System
// messages drive the outside clocks; channel messages pass the macro keys first, then the echo,
// then recording.
void CTimerManager::OnData(DWORD msg, DWORD timeMs) {
  assert(InCrit());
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
      // The position comes low seven bits first: d1 = 16 and d2 = 1 make 128 + 16 = 144.
      case 0xF2: OnMidiSpp((d2 << 7) | d1); break;
      default: break;
    }
    return;
  }
  const int kind = status & 0xF0;
  const bool shift = m_bMacroShiftState.load(std::memory_order_relaxed) != 0;
  const int shiftKey = m_nMacroShiftKey.load(std::memory_order_relaxed);
  const bool taking =
      m_bRunning.load(std::memory_order_relaxed) || m_bTakeInput.load(std::memory_order_relaxed);

  // These two kinds carry one data byte, so the second is masked off. While the shift key is held,
  // pressure is swallowed but program changes still pass.
  if (kind == 0xC0 || kind == 0xD0) {
    if (kind == 0xD0 && shift) return;
    if (IsAllowedChannel(status)) seq->m_echo.OnData(msg & 0xFFFF);
    if (taking && IsAllowed(status)) CTransport::OnData(GetDelta(timeMs), status, d1, 0);
    return;
  }
  // By the MIDI standard a note-on with velocity 0 is a note-off. Apart from the shift key's own,
  // note-offs pass even while shift is held, so notes begun before it can end.
  const bool noteOff = kind == 0x80 || (kind == 0x90 && d2 == 0);
  if (noteOff) {
    // The shift key's own messages return early: they are neither echoed nor recorded, nor taken
    // as the last key pressed.
    if (d1 == shiftKey) {
      m_bMacroShiftState = 0;
      return;
    }
  } else if (kind == 0x90) {
    if (d1 == shiftKey) {
      m_bMacroShiftState = 1;
      return;
    }
    // With shift held a note becomes a macro number posted to the window. It is swallowed even
    // when no window is set.
    if (shift) {
      AppWindow hwnd = m_hwndMacro.load(std::memory_order_relaxed);
      if (hwnd) PostAppMessage(hwnd, kMacroMessage, static_cast<std::uintptr_t>(d1), 0);
      return;
    }
    m_nLastKeyPressed = d1;
  } else if (kind == 0xB0) {
    // A controller as shift key is stored as 128 plus its number, so controller 64 is 192. A value
    // of 1 or more counts as held.
    if (shiftKey == 128 + d1) {
      m_bMacroShiftState = d2 >= 1 ? 1 : 0;
      return;
    }
  } else if (kind == 0xA0) {
    if (shift) return;
  }
  // The echo asks only for the channel, whether or not input is being taken; recording also tests
  // the kind of message.
  if (IsAllowedChannel(status)) seq->m_echo.OnData(msg & 0xFFFFFF);
  if (taking && IsAllowed(status)) {
    // Keys held before input was taken are let go without having been counted.
    if (noteOff) {
      if (m_nNotesDown > 0) --m_nNotesDown;
    } else if (kind == 0x90)
      ++m_nNotesDown;
    // GetDelta uses up the gathered ticks, so it is called just for events that are passed on. A
    // filtered event leaves its ticks for the next one, and the timing stays right.
    CTransport::OnData(GetDelta(timeMs), status, d1, d2);
  }
}

void CTimerManager::EnableMidiMacro(AppWindow hwnd, int shiftKey) {
  m_hwndMacro = hwnd;
  m_nMacroShiftKey = shiftKey;
  // Forgets a held shift key, whose release might not match the new key and would then leave the
  // state stuck.
  m_bMacroShiftState = 0;
}

void CTimerManager::DisableMidiMacro() {
  m_hwndMacro = 0;
  m_nMacroShiftKey = -1;
  m_bMacroShiftState = 0;
}

int CTimerManager::GetLastMidiKeyPressed(int* key) {
  // Reading and clearing in one atomic step keeps a key pressed in between from being lost.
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

// Sets the clock up while it is stopped, then prerolls outside the mask, and starts audio and
// clock last. m_bRunning may be 1 early because no tick comes before CTimer::Start.
void CInternalTimerManager::Start(long t) {
  CSeq* seq = PlaySeq();
  int prerolled;
  {
    CCritSection mask;
    CTimer::Stop();
    ResetCounters();
    m_bRunning = 1;
    m_bGotStartTime = 1;
    m_tStart = t;
    // A Continue is sent only for a start away from zero and when the sequence asks for it.
    m_nSyncStartPending = (t != 0 && seq && seq->m_bSendContinue) ? 0xFB : 0xFA;
    // The ratio comes before the clock count: setting it recomputes m_dwTimerInc, which the clock
    // count below is offset by.
    if (seq && seq->GetTempoMap())
      CTimer::SetClockRatio(seq->GetTempoMap()->GetTempoRatioInEffect());
    // The start tick falls at the end of the first period, as every later tick falls within
    // its own, so that it too is sent a whole look-ahead before its time.
    CTimer::SetClockCount(m_dwStartClkCnt - CTimer::m_dwTimerInc);
    CTimer::SetDueCount(m_dwStartClkCnt);
    prerolled = m_bPrerolled;
  }
  if (!prerolled) Preroll(t);
  if (m_bAudio) CAudTransport::Start();
  CTimer::Start();
}

int CInternalTimerManager::PumpData() { return m_bAudio ? CAudTransport::PumpData() : 1; }

void CInternalTimerManager::Stop() {
  {
    // Stopping the clock and sending the Stop under one hold of the mask keeps a tick from
    // slipping a sync clock in behind it.
    CCritSection mask;
    CTimer::Stop();
    StopSyncOutput();
  }
  CommonStopCode();
  // The clock restarts from zero for the stopped state, in which ticks go on with m_bRunning at 0.
  CTimer::SetDueCount(0);
  CTimer::SetClockCount(0);
  CTimer::Start();
}

void CInternalTimerManager::OnSetTempoRatio(int ratio) { CTimer::SetClockRatio(ratio); }

// MIDI clock ------------------------------------------------------------------------------------

int CMidiTimerManager::Open() {
  OnOpen();
  {
    CCritSection mask;
    m_nState = StIdle;
    m_nClocksCounted = 0;
    m_bStartReceived = 0;
    m_bStopReceived = 0;
  }
  // The timer is never started: no ticks come from it, only the input it delivers.
  return CTimer::Open(this);
}

void CMidiTimerManager::Close() { CTimer::Close(); }

// Arms the manager for the master. From StWaiting a Start or Continue leads to StStartedNotReady,
// SetReadyToPlay to StReady, and the next clock to StRunning. Prerolling comes first, so a
// master's start is not accepted before it is done.
void CMidiTimerManager::Start(long t) {
  if (!m_bPrerolled) Preroll(t);
  CCritSection mask;
  ResetCounters();
  m_bRunning = 1;
  m_nState = StWaiting;
  m_nClocksCounted = 0;
  m_bGotStartTime = 0;
  m_tStart = t;
  m_bStartReceived = 0;
  m_bStopReceived = 0;
}

void CMidiTimerManager::SetReadyToPlay() {
  CCritSection mask;
  // A master that stopped in the meantime leaves the manager idle.
  if (m_nState != StIdle) m_nState = StReady;
}

int CMidiTimerManager::PumpData() { return m_bAudio ? CAudTransport::PumpData() : 1; }

void CMidiTimerManager::Stop() {
  {
    // Going idle first keeps clocks that still arrive from running ticks while the common stop
    // code works.
    CCritSection mask;
    m_nState = StIdle;
  }
  CommonStopCode();
}

void CMidiTimerManager::OnMidiSpp(int position) {
  // Also while ready and not yet started: a master relocated twice before it starts plays from
  // its last position.
  const int state = m_nState;
  if (state != StWaiting && !(state == StReady && !m_bStartReceived)) return;
  m_tStart = CTransport::TranslateSppToTime(static_cast<WORD>(position));
  // Raised again for each accepted position, so the transport collects the latest one.
  m_bGotStartTime = 1;
  WakeApp();  // the transport waits for it
}

void CMidiTimerManager::OnMasterStart(bool bFromZero) {
  const int state = m_nState;
  // The range test depends on the order of the states in their enum; keep it when adding one.
  if (state < StWaiting || state > StReady) return;
  m_bStartReceived = 1;
  // Counting begins anew with the latest start, so clocks from an earlier one don't push the song
  // ahead.
  m_nClocksCounted = 0;
  WakeApp();  // the transport waits for it
  // Only a waiting manager takes its start time from here. Once ready, the position is already
  // prepared and the start merely lets the clocks through. A Continue keeps m_tStart, from a song
  // position message or from Start.
  if (state == StWaiting) {
    m_nState = StStartedNotReady;
    m_bGotStartTime = 1;
    if (bFromZero) m_tStart = 0;
  }
}

void CMidiTimerManager::OnMidiStart() { OnMasterStart(true); }
void CMidiTimerManager::OnMidiContinue() { OnMasterStart(false); }

void CMidiTimerManager::OnMidiClock() {
  switch (m_nState) {
    case StStartedNotReady:
      if (m_bStartReceived) ++m_nClocksCounted;
      break;
    case StReady: {
      // Without a start or continue from the master, clocks mean nothing.
      if (!m_bStartReceived) break;
      // The clocks that came while the transport prepared, and the start position itself.
      const int n = GetTickGranularity() * m_nClocksCounted + 1;
      for (int i = 0; i < n; ++i) CTimerManager::OnTimerTick();
      if (m_bAudio) CAudTransport::PostedStart();
      m_nClocksCounted = 0;
      m_nState = StRunning;
      break;
    }
    case StRunning: {
      const int n = GetTickGranularity();
      for (int i = 0; i < n; ++i) CTimerManager::OnTimerTick();
      break;
    }
    default: break;
  }
}

void CMidiTimerManager::OnMidiStop() {
  // Ends tick generation at once, whatever the state was; the rest of the stop is left to the
  // transport, which sees m_bStopReceived.
  m_nState = StIdle;
  m_bStopReceived = 1;
  WakeApp();  // the transport waits for it
}

int CMidiTimerManager::GetTickGranularity() {
  CSeq* seq = PlaySeq();
  // At least 1, so that a clock still moves the song when the sequence gives no ticks per clock.
  return seq && seq->GetTicksPerClock() > 0 ? seq->GetTicksPerClock() : 1;
}

// MIDI time code --------------------------------------------------------------------------------

int CSmpteTimerManager::Open() {
  OnOpen();
  {
    CCritSection mask;
    m_nState = StWaiting;
    m_bCueing = 0;
    m_bLocked = 0;
    m_bPlaying = 0;
    m_bStarted = 0;
    m_bStopReceived = 0;
  }
  // The internal timer serves as the flywheel, moving the position on between quarter frames.
  return OpenInternalTimer();
}

void CSmpteTimerManager::Close() {
  CTimer::Stop();
  CTimer::Close();
}

// Makes the next time code prove itself anew: OnQuarterFrame decodes one only after two whole runs
// of eight pieces in order.
void CSmpteTimerManager::RestartAssembly() {
  m_nPieceCounter = 0;
  m_nGlitchCounter = 0;
}

void CSmpteTimerManager::Start(long t) {
  CSeq* seq = PlaySeq();
  CMMC::Seek(seq, t);
  CTimer::Stop();
  ResetCounters();
  {
    CCritSection mask;
    m_bRunning = 1;
    m_bCueing = 1;
    m_bGotStartTime = 0;
    m_bLocked = 0;
    m_bPlaying = 0;
    m_bStarted = 0;
    m_bStopReceived = 0;
    m_nState = StWaiting;
    RestartAssembly();
    const CTempoMap* tempo = seq ? seq->GetTempoMap() : nullptr;
    if (tempo && tempo->GetSmpteFormat() == CTempoMap::SMPTE_30DROP) {
      m_nFps = 30;
      m_bDropFrame = 1;
    } else {
      m_nFps = tempo ? tempo->GetFps100() / 100 : 30;
      m_bDropFrame = 0;
    }
    if (m_nFps <= 0) m_nFps = 30;
    // Compared with the two rate bits in the hours byte when cueing, so that code of another rate
    // is not chased.
    m_nRateBits = tempo ? tempo->GetMtcFormatBitmask() : 0x60;
    m_lFlywheelLimit = ((m_nFps * m_nFlywheelAmount + 1) * 2) / 5;
    m_lChaseDelay = (m_nFps * m_nChaseDelay + 5) / 10;
    const int ppq = seq && seq->GetPPQ() > 0 ? seq->GetPPQ() : 120;
    // A quarter frame lasts 250000 / fps microseconds and the clock gains ppq counts in each, so
    // 120 * 250000 / 30 = 1000000 counts.
    QWORD perQf = QWORD(ppq) * 250000u / QWORD(m_nFps);
    m_dwCntsPerQfRem = 0;
    // Drop frame runs at 999/1000 of 30 frames a second, so a quarter frame is longer by 1000/999:
    // 1001001 counts and a remainder of 1. The remainder is carried in 999ths so that no drift
    // builds up.
    if (m_bDropFrame) {
      perQf *= 1000u;
      m_dwCntsPerQfRem = static_cast<DWORD>(perQf % 999u);
      perQf /= 999u;
    }
    // At least 1, or the loop in CountFlywheelQfs would not end.
    m_dwCntsPerQf = perQf ? static_cast<DWORD>(perQf) : 1;
    m_lFraction = 0;
    m_lQfsWithoutInput = 0;
  }
  if (!m_bPrerolled) Preroll(t);
  CTimer::Start();
  CMMC::Start(seq);
}

void CSmpteTimerManager::SetReadyToPlay() {
  CCritSection mask;
  // Each cue sets the state back to StWaiting, so the transport has to report ready again for the
  // new start time.
  if (m_nState == StWaiting) m_nState = StReady;
}

int CSmpteTimerManager::PumpData() { return m_bAudio ? CAudTransport::PumpData() : 1; }

LONG CSmpteTimerManager::GetQuarterFrame() { return m_lQfPosition.load(); }

void CSmpteTimerManager::Stop() {
  CSeq* seq = PlaySeq();
  {
    CCritSection mask;
    StopSyncOutput();
    // The song stops sounding before machine control waits out its message delays.
    CTimer::Stop();
    // With these cleared, quarter frames that still arrive are ignored and ticks do nothing.
    m_bCueing = 0;
    m_bLocked = 0;
    m_bPlaying = 0;
  }
  CMMC::Stop(seq);
  CommonStopCode();
  {
    CCritSection mask;
    m_nState = StWaiting;
  }
  CTimer::SetDueCount(0);
  CTimer::SetClockCount(0);
  CTimer::Start();
}

LONG CSmpteTimerManager::Hmsf2Frame(int h, int m, int s, int f) const {
  const LONG fps = m_nFps;
  // Times in the last minute of the day count as just before zero, so a tape can roll in from
  // there. At 30 frames a second 23:59:59:29 is 2591999 - 2592000 = -1.
  const bool beforeZero = h == 23 && m == 59;
  LONG frame = ((LONG(h) * 3600 + LONG(m) * 60 + s) * fps) + f;
  if (m_bDropFrame) frame = DropToNon(frame);
  if (beforeZero) {
    LONG day = LONG(24) * 3600 * fps;
    if (m_bDropFrame) day = DropToNon(day);
    frame -= day;
  }
  return frame;
}

// Moves the position on by the quarter frames the clock has passed. Those count as run without
// input until Correct clears the number, and that is how a drop-out is noticed.
void CSmpteTimerManager::CountFlywheelQfs() {
  const DWORD clk = CTimer::GetClockCount();
  while (static_cast<LONG>(clk - m_dwNextQfCnt) >= 0) {
    m_dwNextQfCnt += m_dwCntsPerQf;
    if (m_bDropFrame) {
      m_lFraction += static_cast<LONG>(m_dwCntsPerQfRem);
      // Rounds the carried 999ths: past half a count the quarter frame gets one count more and the
      // fraction goes below zero to make up for it.
      if (m_lFraction > 499) {
        m_lFraction -= 999;
        m_dwNextQfCnt += 1;
      }
    }
    m_lQfPosition.store(m_lQfPosition.load(std::memory_order_relaxed) + 1,
                        std::memory_order_relaxed);
    ++m_lQfsWithoutInput;
  }
}

// Time code is gone or has jumped. Before the song starts the manager goes back to cueing on
// whatever comes next; while playing it tells the transport to stop.
void CSmpteTimerManager::DoSmpteEot() {
  if (m_bLocked) {
    m_bLocked = 0;
    m_bCueing = 1;
    m_lQfsWithoutInput = 0;
    RestartAssembly();
  } else if (m_bPlaying) {
    m_bStopReceived = 1;
    WakeApp();  // the transport waits for it
  }
}

void CSmpteTimerManager::DoSmpteCue(LONG frame) {
  CSeq* seq = PlaySeq();
  if (!seq || (m_bHoursRate & 0x60) != m_nRateBits) {
    // Time code at another rate than the song's is never chased: wait for the next.
    RestartAssembly();
    return;
  }
  const CTempoMap* tempo = seq->GetTempoMap();
  const LONG offset = tempo->GetFrameOffset();
  // The start lies a chase delay ahead to give the transport time to prepare: code at frame 900
  // with a delay of 60 starts at 960, but not before the song's own frame offset.
  LONG startFrame = frame + m_lChaseDelay;
  if (startFrame < offset) startFrame = offset;
  const long startTick = CTransport::TranslateFrameToTime(startFrame);
  const DWORD perTick =
      TempoToUsecsPerQN(tempo->GetAt(tempo->IndexForTime(static_cast<LONG>(startTick))).m_wTempo);
  // The target lies one song tick before the start, rounded up to whole quarter frames, because
  // the tick that notices it must still come ahead of the first song tick. A tick of 500000 counts
  // at 1000000 per quarter frame takes off 1.
  m_lChaseTarget = 4 * tempo->Tick2Frame(static_cast<LONG>(startTick)) -
                   static_cast<LONG>((perTick + m_dwCntsPerQf - 1) / m_dwCntsPerQf);
  m_lQfPosition = 4 * frame;
  // Clock count 0 stands for the song's frame offset. A frame before it gives a wrapped count,
  // which the signed comparisons handle.
  const DWORD count = m_dwCntsPerQf * static_cast<DWORD>(4 * (frame - offset));
  m_dwNextQfCnt = count;
  m_lFraction = 0;
  m_lQfsWithoutInput = 0;
  m_dwLastArrival = SysTimeMs();
  CTimer::Stop();
  CTimer::SetDueCount(count);
  CTimer::SetClockCount(count);
  CTimer::Start();
  m_tStart = startTick;
  m_bGotStartTime = 1;
  m_nState = StWaiting;
  m_bLocked = 1;
  m_bCueing = 0;
  WakeApp();  // the transport waits for the start time
}

void CSmpteTimerManager::Correct(LONG f, DWORD timeMs) {
  const WORD gap = static_cast<WORD>(timeMs - m_dwLastArrival);
  m_dwLastArrival = timeMs;
  // Time codes two frames apart can't truly arrive within 2 ms; such a burst says nothing about
  // the rate, so it is passed over.
  if (gap <= 2) return;
  const LONG late = CTimer::QfsOld(timeMs, m_nFps);
  // Takes the position back to where it was when the message arrived, so that a late callback
  // isn't mistaken for an error.
  const LONG p = m_lQfPosition.load(std::memory_order_relaxed) - late;
  const LONG o = (f % 2) != 0 ? 4 : 0;
  // Time codes come every 8 quarter frames, so their phase follows from the parity of f alone.
  // This is the nearest shift that fits it, from -3 to 4. With f = 100 and p = 398 both phase and
  // full are 2.
  const LONG phase = (((o - p + 3) % 8) + 8) % 8 - 3;
  const LONG full = 4 * f - p;
  LONG d;
  const LONG apart = full - phase;
  // Being off by more than four frames beyond the phase is taken as a misread code once, and just
  // the phase is corrected. The second in a row is a real jump and ends the run.
  if (phase != full && (apart > 16 || apart < -16)) {
    if (++m_nGlitchCounter > 1) {
      m_nGlitchCounter = 0;
      DoSmpteEot();
      return;
    }
    d = phase;
  } else {
    m_nGlitchCounter = 0;
    d = full;
  }
  ++m_nCorrections;
  m_lLastCorrection = d;
  // A negative d wraps, and adding it modulo 32 bits moves the counts back as wanted.
  const DWORD shift = static_cast<DWORD>(d) * m_dwCntsPerQf;
  m_lQfPosition.store(m_lQfPosition.load(std::memory_order_relaxed) + d, std::memory_order_relaxed);
  m_dwNextQfCnt += shift;
  DWORD target = CTimer::GetClockCount() + shift;
  if (m_bDropFrame) {
    // The same carry as in the flywheel, but rounded both ways since d may be negative. The next
    // quarter frame's count and the target move together, or they would part by a count.
    m_lFraction += d * static_cast<LONG>(m_dwCntsPerQfRem);
    while (m_lFraction > 499) {
      m_lFraction -= 999;
      ++m_dwNextQfCnt;
      ++target;
    }
    while (m_lFraction < -499) {
      m_lFraction += 999;
      --m_dwNextQfCnt;
      --target;
    }
  }
  // After 50 quarter frames without a correction the gap is no fair measure of the master's rate,
  // so the clock jumps. Otherwise the target may also retune the rate.
  if (m_lQfsWithoutInput >= 50)
    CTimer::SetClockCount(target);
  else
    CTimer::SetTweakRate(target);
  m_lQfsWithoutInput = 0;
}

void CSmpteTimerManager::OnQuarterFrame(int data, DWORD timeMs) {
  const bool following = m_bLocked || m_bPlaying;
  if (!m_bCueing && !following) return;
  // Brings the position up to this moment before Correct compares it with the time code.
  if (following) CountFlywheelQfs();
  const int piece = (data >> 4) & 7;
  const BYTE nibble = static_cast<BYTE>(data & 0x0F);
  // A missing or repeated piece throws the run away, so a time code is not put together from two
  // different ones.
  if (piece != m_nExpectedPiece) m_nPieceCounter = 0;
  m_nExpectedPiece = (piece + 1) & 7;
  if (piece == 0) {
    if (m_nPieceCounter >= 2) {
      // The pieces of the last two frames; this piece 0 starts the next time code, two frames on.
      const LONG frame =
          Hmsf2Frame(m_bHoursRate & 0x1F, m_bMinutes & 0x3F, m_bSeconds & 0x3F, m_bFrames & 0x1F) +
          2;
      if (m_bCueing)
        DoSmpteCue(frame);
      else
        Correct(frame, timeMs);
    } else {
      ++m_nPieceCounter;
    }
  }
  // The nibble is stored after the decoding above: piece 0 already belongs to the next time code
  // and would spoil the frame number of the finished one.
  switch (piece) {
    case 0: m_bFrames = static_cast<BYTE>((m_bFrames & 0xF0) | nibble); break;
    case 1: m_bFrames = static_cast<BYTE>((m_bFrames & 0x0F) | (nibble << 4)); break;
    case 2: m_bSeconds = static_cast<BYTE>((m_bSeconds & 0xF0) | nibble); break;
    case 3: m_bSeconds = static_cast<BYTE>((m_bSeconds & 0x0F) | (nibble << 4)); break;
    case 4: m_bMinutes = static_cast<BYTE>((m_bMinutes & 0xF0) | nibble); break;
    case 5: m_bMinutes = static_cast<BYTE>((m_bMinutes & 0x0F) | (nibble << 4)); break;
    case 6: m_bHoursRate = static_cast<BYTE>((m_bHoursRate & 0xF0) | nibble); break;
    default: m_bHoursRate = static_cast<BYTE>((m_bHoursRate & 0x0F) | (nibble << 4)); break;
  }
}

QWORD CSmpteTimerManager::IdleTicks() {
  // Locked or playing, every tick counts the flywheel and watches for a drop-out. Neither, its
  // ticks do nothing (also while it cues: the time code's arrival wakes the timer).
  if (m_bLocked.load(std::memory_order_relaxed) || m_bPlaying.load(std::memory_order_relaxed) ||
      EveryTickCounts())
    return 0;
  return kAllTicks;
}

void CSmpteTimerManager::OnTimerTick() {
  assert(InCrit());
  if (!m_bLocked && !m_bPlaying) return;
  CountFlywheelQfs();
  // While locked this drops back to cueing and the test below then returns; while playing, ticks
  // go on until the transport stops the manager.
  if (m_lQfsWithoutInput > m_lFlywheelLimit) DoSmpteEot();
  if (m_bPlaying) {
    CTimerManager::OnTimerTick();
    return;
  }
  // The song starts once the transport is ready and the position has reached the target. If
  // readiness comes late, the first tick after it starts the song.
  if (!m_bLocked || m_nState != StReady ||
      static_cast<LONG>(m_lQfPosition.load(std::memory_order_relaxed) - m_lChaseTarget) < 0)
    return;
  // The start point: the first song tick falls due at the start's clock count (the timer adds
  // one tick to the due count after this call).
  CSeq* seq = PlaySeq();
  CTimer::Stop();
  ResetCounters();
  m_bPlaying = 1;
  m_bLocked = 0;
  m_nState = StPlaying;
  m_bStarted = 1;
  m_nSyncStartPending = (m_tStart != 0 && seq && seq->m_bSendContinue) ? 0xFB : 0xFA;
  CTimer::SetDueCount(m_dwStartClkCnt - CTimer::m_dwClkCntsPerTick);
  if (m_bAudio) CAudTransport::PostedStart();
  CTimer::Start();
  WakeApp();  // the transport waits for the start
}

// Audio clock -----------------------------------------------------------------------------------

int CAudioTimerManager::GotStop() { return !CAudTransport::IsMoreAudioRemaining(); }

int CAudioTimerManager::Open() {
  OnOpen();
  if (!OpenInternalTimer()) return 0;
  CCritSection mask;
  // OnOpen has just cleared this; here the audio engine is the clock, so it takes part even
  // without audio tracks.
  m_bAudio = 1;
  return 1;
}

void CAudioTimerManager::Close() {
  CTimer::Stop();
  CTimer::Close();
}

// Converts a sample to clock counts: 44100 samples at 44100 a second and 120 ticks per quarter
// give 120000000. An unset rate or a sample at or before zero gives 0, which also avoids a
// division by zero.
DWORD CAudioTimerManager::SampleToClockCount(LONG sample) const {
  const DWORD rate = m_dwSampleRate.load();
  if (!rate || sample <= 0) return 0;
  QWORD q = static_cast<QWORD>(sample);
  MulQD(q, 1000000u);
  MulQW(q, static_cast<WORD>(m_nPPQ.load()));
  DivRQD(q, rate);
  return static_cast<DWORD>(q);
}

void CAudioTimerManager::Start(long t) {
  CSeq* seq = PlaySeq();
  CTimer::Stop();
  ResetCounters();
  {
    CCritSection mask;
    m_bRunning = 1;
    m_bGotStartTime = 1;
    m_tStart = t;
  }
  if (!m_bPrerolled) Preroll(t);
  CAudTransport::SetTimeAdvise(this);
  const DWORD rate = CAudTransport::GetSampleRate();
  // Rate and resolution are stored before the start count is worked out, since SampleToClockCount
  // reads them.
  m_dwSampleRate = rate;
  m_nPPQ = seq && seq->GetPPQ() > 0 ? seq->GetPPQ() : 120;
  LONG sample = 0;
  if (seq && seq->GetTempoMap())
    sample = seq->GetTempoMap()->Tick2Sample(static_cast<LONG>(t), static_cast<LONG>(rate));
  // The clock starts from the start sample's own count, so the positions OnNewTime reports later
  // fall on the same line.
  const DWORD count = SampleToClockCount(sample);
  CTimer::SetClockCount(count);
  CTimer::SetDueCount(count);
  // Set before the audio starts, so that its first reported position is not ignored.
  m_bAudioRunning = 1;
  CAudTransport::Start();
  CTimer::Start();
}

int CAudioTimerManager::PumpData() { return CAudTransport::PumpData(); }

void CAudioTimerManager::Stop() {
  // Cleared first, so that a position still reported by the audio engine doesn't retune the clock
  // while it is being stopped.
  m_bAudioRunning = 0;
  CTimer::Stop();
  CommonStopCode();
  CTimer::SetDueCount(0);
  CTimer::SetClockCount(0);
  CTimer::Start();
  CCritSection mask;
  // CommonStopCode cleared it; without it OnTimerTick would pass no ticks on while stopped.
  m_bAudio = 1;
}

int CAudioTimerManager::StartRecord(int) { return CAudTransport::StartRecord(); }
int CAudioTimerManager::StopRecord(int) { return CAudTransport::StopRecord(); }

void CAudioTimerManager::OnTimerTick() {
  assert(InCrit());
  if (m_bAudio || m_bPrerolled) CTimerManager::OnTimerTick();
}

QWORD CAudioTimerManager::IdleTicks() {
  // While audio runs its position reports keep changing the clock, so no stretch of ticks is
  // offered as idle.
  return m_bAudioRunning.load(std::memory_order_relaxed) ? 0 : CTimerManager::IdleTicks();
}

void CAudioTimerManager::SkipIdleTicks(QWORD n) {
  assert(InCrit());
  if (m_bAudio || m_bPrerolled) CTimerManager::SkipIdleTicks(n);
}

// The audio engine's position acts as an outside clock: the timer jumps to the matching count and
// may retune its rate.
void CAudioTimerManager::OnNewTime(LONG sample, DWORD) {
  if (!m_bAudioRunning) return;
  CTimer::SetTweakRate(SampleToClockCount(sample));
}

// Time master -----------------------------------------------------------------------------------

DWORD CTimeMaster::GetClockCount() { return CTimer::GetClockCount(); }

DWORD CTimeMaster::GetClockPeriod() {
  // The mask keeps the value from being read while a rate change is under way.
  CCritSection mask;
  return CTimer::m_dwTimerInc;
}

DWORD CTimeMaster::GetClocksPerSec() {
  CCritSection mask;
  return static_cast<DWORD>(CTimer::m_uClkCntsPerUsec) * 1000000u;
}

LONG CTimeMaster::GetSampleTime() {
  CSeq* seq;
  long now;
  {
    // Sequence and position are read together under the mask, and the conversion runs after it is
    // released.
    CCritSection mask;
    seq = PlaySeq();
    now = seq ? seq->GetNow() : 0;
  }
  if (!seq || !seq->GetTempoMap()) return 0;
  return seq->GetTempoMap()->Tick2Sample(now, static_cast<LONG>(CAudTransport::GetSampleRate()));
}
