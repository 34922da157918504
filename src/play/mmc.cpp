/*
 * Turns transport operations into MMC messages and sends them to one MIDI port or all of them. A
 * CMMC operation first checks IsOn, then builds a message in a fixed buffer, and Send closes it,
 * keeps the minimum spacing and passes it to the devices. Settings and the last send time are
 * shared by all messages. s_bPunchedIn links the calls over time: OnIdle compares the song
 * position with the record range and changes it, and Stop uses it to end a punch that is still
 * open.
 */
#include "play/mmc.h"

#include "engine/settings.h"
#include "model/seq.h"
#include "platform/system/clock.h"
#include "platform/system/interrupt_mask.h"
#include "play/timer.h"
#include "play/transport.h"
#include "ports/midi_out_dev.h"
#include "ports/out_ports.h"
#include "timemaps/tempo_map.h"

namespace {

bool g_bSettingsRead = false;
int g_nDelayMs = 100;
int g_nPreRoll = 20;
int g_nPort = -1;
int g_bUseEvent = 1;

// The previous message's send time, for the delay.
bool g_bSentBefore = false;
DWORD g_dwLastSendMs = 0;

// The tempo map's clock count (microseconds x PPQ) at tick t >= 0.
QWORD ClockAt(const CSeq* seq, long t) {
  // The count stays multiplied by PPQ so that nothing is rounded before TickOutUs divides. At
  // 500000 microseconds per quarter note, 240 ticks past the entry add 120000000, which is 250000
  // microseconds at 480 PPQ.
  const CTempoMap* tempo = seq->GetTempoMap();
  const CTempo& entry = tempo->GetAt(tempo->IndexForTime(t));
  return entry.m_qwClock + QWORD(TempoToUsecsPerQN(entry.m_wTempo)) * QWORD(t - entry.m_lTime);
}

// When tick t sounds in the current run: the run's start plus the tempo map's time from the start
// tick to t, not before the start; now when the run has not begun.
QWORD TickOutUs(const CSeq* seq, long t) {
  long startTick = 0;
  const QWORD startUs = CTransport::RunStartTimeUs(&startTick);
  if (!startUs || !seq->GetTempoMap()) return CTimer::NowOutUs();
  // This also keeps the unsigned subtraction below from running backwards for a tick before the
  // start.
  if (t <= startTick) return startUs;
  const QWORD ppq = seq->GetPPQ() > 0 ? QWORD(seq->GetPPQ()) : 1;
  // Adding half of ppq rounds the quotient to the nearest microsecond.
  const QWORD us = (ClockAt(seq, t) - ClockAt(seq, startTick) + ppq / 2) / ppq;
  return startUs + us;
}

}  // namespace

int CMMC::s_bResetSent = 0;
int CMMC::s_bPunchedIn = 0;

// MMCMessage ------------------------------------------------------------------------------------

void MMCMessage::ReadSettings() {
  if (g_bSettingsRead) return;
  g_nDelayMs = ReadConfigInt("MMCDelayMsecs", 100);
  // ChaseDelay only supplies the default, so an MMCPreRoll entry overrides it.
  const int chaseDelay = ReadConfigInt("ChaseDelay", 20);
  g_nPreRoll = ReadConfigInt("MMCPreRoll", chaseDelay);
  g_nPort = ReadConfigInt("MMCPort", -1);
  if (g_nPort < -1) g_nPort = -1;
  g_bUseEvent = ReadConfigInt("MMCUseEvent", 1);
  g_bSettingsRead = true;
}

int MMCMessage::GetDelayMs() {
  ReadSettings();
  return g_nDelayMs;
}
int MMCMessage::GetPreRoll() {
  ReadSettings();
  return g_nPreRoll;
}
int MMCMessage::GetPort() {
  ReadSettings();
  return g_nPort;
}
int MMCMessage::GetUseEvent() {
  ReadSettings();
  return g_bUseEvent;
}

void MMCMessage::ForgetSettingsForTest() {
  g_bSettingsRead = false;
  g_bSentBefore = false;
}

MMCMessage::MMCMessage(CSeq* seq, int bCommand, int bAllCall) : m_pSeq(seq) {
  // AppendTime and Send use the settings variables directly, so they must be loaded before either
  // can run.
  ReadSettings();
  Recycle(bCommand, bAllCall);
}

void MMCMessage::Recycle(int bCommand, int bAllCall) {
  m_nCount = 0;
  int id = m_pSeq ? m_pSeq->m_nMmcDeviceId : 127;
  if (bAllCall || id < 0 || id > 126) id = 127;
  AppendByte(0xF0);
  AppendByte(0x7F);
  AppendByte(id);
  AppendByte(bCommand ? 0x06 : 0x07);
}

void MMCMessage::AppendByte(int b) {
  // A full buffer stays at 64 bytes, which Send recognizes and refuses, so a message cut short
  // here is not sent.
  if (m_nCount >= kMaxBytes) return;
  m_ab[m_nCount++] = static_cast<BYTE>(b);
}

void MMCMessage::AppendBytes(const BYTE* data, int n) {
  // The 1 is the count byte. With 58 bytes held, 5 data bytes still fit and 6 are rejected whole,
  // leaving the buffer unchanged.
  if (n < 0 || (n > 0 && !data) || m_nCount + 1 + n > kMaxBytes) return;
  AppendByte(n);
  for (int i = 0; i < n; ++i) AppendByte(data[i]);
}

void MMCMessage::AppendTime(long t, int bShort, int bPreroll) {
  int h = 0, m = 0, s = 0, f = 0;
  int rate = 0;
  if (m_pSeq && m_pSeq->GetTempoMap()) {
    const CTempoMap* tempo = m_pSeq->GetTempoMap();
    tempo->Frame2Hmsf(tempo->Tick2Frame(static_cast<LONG>(t)), &h, &m, &s, &f);
    // The rate occupies bits 5 and 6 of the hours byte, above the five bits of the hour: hour 1 at
    // 30 non-drop becomes 0x61.
    switch (tempo->GetSmpteFormat()) {
      case CTempoMap::SMPTE_25: rate = 0x20; break;
      case CTempoMap::SMPTE_30DROP: rate = 0x40; break;
      case CTempoMap::SMPTE_30: rate = 0x60; break;
      default: rate = 0x00; break;
    }
  }
  // A pre-roll of 25 tenths gives (25 + 9) / 10 = 3 seconds, so 00:01:02 becomes 00:00:59.
  if (bPreroll && g_nPreRoll > 0) {
    // The pre-roll in whole seconds, rounded up; the frames stay as they are.
    long secs = static_cast<long>(h) * 3600 + m * 60 + s - (g_nPreRoll + 9) / 10;
    if (secs < 0) secs = 0;
    h = static_cast<int>(secs / 3600);
    m = static_cast<int>(secs / 60 % 60);
    s = static_cast<int>(secs % 60);
  }
  // The full form is 5 bytes and the short form 2; callers write their count bytes to match.
  if (!bShort) {
    AppendByte(rate | (h & 0x1F));
    AppendByte(m & 0x3F);
    AppendByte(s & 0x3F);
  }
  AppendByte(f & 0x1F);
  AppendByte(0);
}

int MMCMessage::Send(QWORD atUs) {
  // The closing F7 stays in the buffer, so sending another message takes a Recycle or a new
  // object.
  if (m_nCount >= kMaxBytes) return 0;
  AppendByte(0xF7);
  if (g_nDelayMs > 0 && g_bSentBefore)
    ClockWaitUntilMs(g_dwLastSendMs + static_cast<DWORD>(g_nDelayMs));
  // Stamped after the wait and before the devices are called, so the delay runs from one send's
  // start to the next.
  g_dwLastSendMs = SysTimeMs();
  // A time of now is taken after the wait.
  if (atUs == kNowOut) atUs = CTimer::NowOutUs();
  g_bSentBefore = true;
  int ok = 1;
  if (g_nPort == -1) {
    const int ports = CTheOutPorts::GetMidiPortCount();
    for (int port = 0; port < ports; ++port) {
      CMidiOutDev* dev = CTheOutPorts::GetMidiOutDev(port);
      // A port that fails makes the result 0, but the remaining ports still get the message.
      if (!dev || !dev->SendSysx(m_ab, static_cast<DWORD>(m_nCount), atUs)) ok = 0;
    }
  } else {
    CMidiOutDev* dev = CTheOutPorts::GetMidiOutDev(g_nPort);
    if (!dev || !dev->SendSysx(m_ab, static_cast<DWORD>(m_nCount), atUs)) ok = 0;
  }
  return ok;
}

// MMCCommand ------------------------------------------------------------------------------------

void MMCCommand::AppendCommand(int cmd, long t, int bShort) {
  AppendByte(cmd);
  AppendByte(bShort ? 2 : 5);
  AppendTime(t, bShort, 0);
}

void MMCCommand::AppendCommand(int cmd, const BYTE* data, int n) {
  AppendByte(cmd);
  if (cmd >= 0x40 && cmd <= 0x77) AppendBytes(data, n);
}

// CMMC ------------------------------------------------------------------------------------------

int CMMC::IsOn(const CSeq* seq) {
  return seq && seq->GetClockSource() == CSeq::ClockSmpte && seq->m_bMachineControl;
}

void CMMC::ForgetStateForTest() {
  s_bResetSent = 0;
  s_bPunchedIn = 0;
}

void CMMC::SendCommand(CSeq* seq, int cmd, QWORD atUs) {
  MMCCommand msg(seq);
  msg.AppendCommand(cmd);
  msg.Send(atUs);
}

void CMMC::Reset(CSeq* seq) {
  // The flag belongs to the process, not the song, so a second song causes no further reset.
  if (!IsOn(seq) || s_bResetSent) return;
  s_bResetSent = 1;
  SendCommand(seq, kReset);
}

void CMMC::SetMaster(CSeq* seq) {
  if (!IsOn(seq)) return;
  const int id = seq->m_nMmcDeviceId;
  {
    // A message of its own, so the delay in Send separates it from the write that follows.
    MMCCommand msg(seq);
    const BYTE target = static_cast<BYTE>(id);
    msg.AppendCommand(kMasterAssign, &target, 1);
    msg.Send();
  }
  if (id == 127) return;
  MMCCommand msg(seq);
  static const BYTE kWriteData[] = {0x5F, 0x02, 0x00, 0x01};
  static const BYTE kMtcChase[] = {0x02};
  // Both codes lie in the range for which AppendCommand adds a count byte before the data.
  msg.AppendCommand(kWrite, kWriteData, 4);
  msg.AppendCommand(kMtcCommand, kMtcChase, 1);
  msg.Send();
}

void CMMC::Seek(CSeq* seq, long t) {
  if (!IsOn(seq)) return;
  MMCCommand msg(seq);
  msg.AppendByte(kLocate);
  // One target byte plus the five bytes of a full time.
  msg.AppendByte(6);
  msg.AppendByte(0x01);  // target
  msg.AppendTime(t, 0, 1);
  msg.Send(MMCMessage::kNowOut);
}

void CMMC::Start(CSeq* seq) {
  if (!IsOn(seq)) return;
  // The events must reach the master before it starts to play. Without a record range they are
  // deleted, so those of an earlier run cannot punch.
  if (MMCMessage::GetUseEvent()) {
    long from = 0, thru = 0;
    if (CTransport::GetRecordTimeFilter(&from, &thru))
      SetAutoPunchInOutTimes(seq, from, thru);
    else
      SetAutoPunchInOutTimes(seq, 0, 0);
  }
  SendCommand(seq, kDeferredPlay, MMCMessage::kNowOut);
}

void CMMC::SetAutoPunchInOutTimes(CSeq* seq, long tIn, long tOut) {
  if (!IsOn(seq)) return;
  MMCCommand msg(seq);
  // Only two zeros mean deletion; a range that starts at tick 0 is still programmed.
  if (tIn || tOut) {
    msg.AppendByte(kWrite);
    // Two name bytes and two full times of 5 bytes make 12.
    msg.AppendByte(12);
    msg.AppendByte(0x09);
    msg.AppendTime(tIn, 0, 0);
    msg.AppendByte(0x0A);
    msg.AppendTime(tOut, 0, 0);
    // Each row holds the event number, the name of the time that triggers it and the command it
    // carries out.
    const BYTE events[2][3] = {{1, 0x09, kRecordStrobe}, {2, 0x0A, kRecordExit}};
    for (const auto& e : events) {
      const BYTE def[] = {0x00, e[0], 0x00, 0x01, e[1], e[2]};
      // Each event takes 8 bytes with its code and count, so the whole message is 4 + 14 + 16 + 1
      // = 35 of the 64 bytes.
      msg.AppendCommand(kEvent, def, 6);
    }
  } else {
    for (BYTE n = 1; n <= 2; ++n) {
      const BYTE del[] = {0x01, n};
      msg.AppendCommand(kEvent, del, 2);
    }
  }
  msg.Send(MMCMessage::kNowOut);
}

void CMMC::PunchInOut(CSeq* seq, int bIn, int bForce) {
  if (!IsOn(seq)) return;
  // In event mode the master punches by itself, and s_bPunchedIn stays unchanged here.
  if (MMCMessage::GetUseEvent() && !bForce) return;
  PunchAt(seq, bIn, MMCMessage::kNowOut);
}

void CMMC::PunchAt(CSeq* seq, int bIn, QWORD atUs) {
  SendCommand(seq, bIn ? kRecordStrobe : kRecordExit, atUs);
  // Remembers the command last issued, whatever Send returned.
  s_bPunchedIn = bIn ? 1 : 0;
}

void CMMC::Pause(CSeq* seq) {
  if (!IsOn(seq)) return;
  SendCommand(seq, kPause);
}

void CMMC::Stop(CSeq* seq) {
  if (!IsOn(seq)) return;
  // Forced, so that event mode cannot suppress it, and sent ahead of the stop command.
  if (s_bPunchedIn) PunchInOut(seq, 0, 1);
  SendCommand(seq, kStop, MMCMessage::kNowOut);
  if (MMCMessage::GetUseEvent()) SetAutoPunchInOutTimes(seq, 0, 0);
}

void CMMC::OnIdle(CSeq* seq) {
  if (!IsOn(seq)) return;
  // When recording has ended, a punch still open is closed even in event mode.
  if (!CTransport::m_bRec) {
    if (s_bPunchedIn) PunchInOut(seq, 0, 1);
    return;
  }
  long from = 0, thru = 0;
  const int filter = CTransport::GetRecordTimeFilter(&from, &thru);
  // Without a range the punch-in happens at once; in event mode the unforced call sends nothing.
  if (MMCMessage::GetUseEvent() || !filter) {
    if (!s_bPunchedIn) PunchInOut(seq, 1, 0);
    return;
  }
  const long now = CTransport::SongNow(*seq);
  // The end is exclusive: for 960 to 1920, tick 1919 is inside and tick 1920 punches out.
  const bool inside = now >= from && now < thru;
  // At the punch tick the song passed (the range's end for a punch out after it).
  if (s_bPunchedIn && !inside)
    PunchAt(seq, 0, now >= thru ? TickOutUs(seq, thru) : CTimer::NowOutUs());
  else if (!s_bPunchedIn && inside)
    PunchAt(seq, 1, TickOutUs(seq, from));
}

// The reset goes first but only once per process, so later changes send just the master
// assignment.
void CSeqOutputProps::OutputPropsChanged(CSeq* seq) {
  CMMC::Reset(seq);
  CMMC::SetMaster(seq);
}
