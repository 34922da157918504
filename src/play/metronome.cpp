#include "model/metronome.h"

#include "platform/zavirev/util.h"
#include "play/timer.h"
#include "ports/out_ports.h"

// Metronome --------------------------------------------------------------------------------------

void CMetronome::TurnOff() {
  m_bOn = 0;
  Silence();
}

void CMetronome::Silence() {
  if (m_bUseSpeaker) Beep(0);
  if (m_bUseMidiNote) EndClickNotes();
}

void CMetronome::EndClickNotes(QWORD atUs) {
  const DWORD status = 0x90u | DWORD(m_nChan & 0x0F);
  if (m_bAccentSounding) {
    CTheOutPorts::SendAt(m_nPort, status | (DWORD(m_nAccentKey & 0x7F) << 8), atUs);
    m_bAccentSounding = 0;
  }
  if (m_bNormalSounding) {
    CTheOutPorts::SendAt(m_nPort, status | (DWORD(m_nNormalKey & 0x7F) << 8), atUs);
    m_bNormalSounding = 0;
  }
}

void CMetronome::OnNextF8() {
  if (!m_bOn) return;
  // Clicks go with the clock: at the time of the tick that runs it (0 outside a tick).
  const QWORD at = CTimer::TickTimeUs();
  const int c = ++m_nClockCount;
  // Clocks per beat below 1 would divide by zero; the transport always sets it from the meter.
  const int b = m_nClocksPerBeat > 0 ? m_nClocksPerBeat : 1;
  const bool accent = m_bAccent && c == 1;
  // (c - 1) mod b: 0 on the first clock of a beat (every clock when b is 1), 1 on the second.
  const int inBeat = (c - 1) % b;
  if (inBeat == 0) {
    if (m_bUseSpeaker) Beep(accent ? kAccentHz : kNormalHz);
    if (m_bUseMidiNote) {
      const DWORD status = 0x90u | DWORD(m_nChan & 0x0F);
      const DWORD accentOn = DWORD(m_nAccentKey & 0x7F) << 8 | DWORD(m_nAccentVel & 0x7F) << 16;
      const DWORD normalOn = DWORD(m_nNormalKey & 0x7F) << 8 | DWORD(m_nNormalVel & 0x7F) << 16;
      if (accent) {
        CTheOutPorts::SendAt(m_nPort, status | accentOn, at);
        m_bAccentSounding = 1;
      } else {
        CTheOutPorts::SendAt(m_nPort, status | normalOn, at);
        m_bNormalSounding = 1;
      }
    }
  } else if (inBeat == 1) {
    if (m_bUseSpeaker) Beep(0);
  } else if (c == b * m_nBeatsPerMeasure) {
    m_nClockCount = 0;
    if (m_bUseMidiNote) EndClickNotes(at);
  }
  if (m_bUseMidiNote && m_nClockCount % b == m_nNoteLength) EndClickNotes(at);
}

// Echo -------------------------------------------------------------------------------------------

void CMidiEcho::OnData(DWORD msg) const {
  if (m_eMode == Off) return;
  int status = static_cast<int>(msg & 0xFF);
  const int chan = status & 0x0F;
  const int kind = status & 0xF0;
  if (m_nPort == m_nLocalOnPort && (m_nChan == -1 || m_nChan == chan)) return;
  int d1 = static_cast<int>((msg >> 8) & 0xFF);
  int d2 = static_cast<int>((msg >> 16) & 0xFF);
  if ((kind == 0x80 || kind == 0x90 || kind == 0xA0) && m_nKeyPlus)
    d1 = CTheOutPorts::TransposeKey(d1, m_nKeyPlus);
  if (kind == 0x90) d2 = CTheOutPorts::OffsetVelocity(d2, m_nVelPlus);
  if (m_nChan != -1) status = kind | (m_nChan & 0x0F);
  CTheOutPorts::Send(m_nPort, static_cast<BYTE>(status), static_cast<BYTE>(d1),
                     static_cast<BYTE>(d2));
}
