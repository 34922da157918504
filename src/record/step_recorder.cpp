#include "record/step_recorder.h"

#include "instr/instrument.h"
#include "model/event.h"
#include "model/stream.h"

void CStepRecorder::OnData(int status, int data1, int data2, int notesDown) {
  if (!m_pStream || status < 0x80 || status >= 0xF0) return;
  const int chan = status & 0x0F;
  const int kind = status & 0xF0;
  const long t = m_lTime < 0 ? 0 : (m_lTime > CEvent::kMaxTime ? CEvent::kMaxTime : m_lTime);
  auto place = [&](CEvent& e) {
    e.SetTime(t);
    e.SetChan(chan);
  };
  if (kind == 0x90 && data2 > 0) {
    CEvent e(CEvent::Note);
    place(e);
    e.SetKey(data1 & 0x7F);
    e.SetVel(m_nVelocity ? m_nVelocity : (data2 & 0x7F));
    e.SetDuration(m_wDuration);
    m_pStream->Append(e);
    return;
  }
  if (kind == 0x80 || kind == 0x90) {
    if (m_hwnd && notesDown == 0) PostAppMessage(m_hwnd, kStepMessage, 0, 0);
    return;
  }
  switch (kind) {
    case 0xA0: {
      CEvent e(CEvent::KeyAft, data1 & 0x7F, data2 & 0x7F);
      place(e);
      m_pStream->Append(e);
      break;
    }
    case 0xB0: {
      if (data1 == 123) break;
      CEvent e(CEvent::Control, data1, data2);
      place(e);
      m_pStream->Append(e);
      break;
    }
    case 0xC0: {
      CEvent e(CEvent::Patch, -1, data1);
      place(e);
      CInstrument::CombineBankAndPatch(e, m_pStream, m_pStream->GetCount());
      break;
    }
    case 0xD0: {
      CEvent e(CEvent::ChanAft, data1);
      place(e);
      m_pStream->Append(e);
      break;
    }
    case 0xE0: {
      CEvent e(CEvent::Wheel);
      place(e);
      e.SetData1(data1);
      e.SetData2(data2);
      m_pStream->Append(e);
      break;
    }
    default:
      break;
  }
}
