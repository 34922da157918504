#include "record/step_recorder.h"

#include "instr/instrument.h"
#include "model/event.h"
#include "model/stream.h"

namespace {

// The capacity a stream keeps for n events (the next multiple of its grain above n).
int CapacityFor(int n) { return (n / CStream::kGrain + 1) * CStream::kGrain; }

// A fold of a patch into the stream's last events (count - 2 to count + 1 events on the way)
// keeps the stream's storage where it is.
bool FoldFitsInPlace(const CStream& s) {
  const int count = s.GetCount();
  const int alloc = s.GetAlloc();
  if (s.GetIsScratch()) return false;
  if (CapacityFor(count + 1) > alloc) return false;
  if (s.GetAutoShrink() == CStream::AutoShrink) {
    const int least = count >= 2 ? count - 2 : 0;
    if (CapacityFor(least) != alloc || CapacityFor(count + 1) != alloc) return false;
  }
  return true;
}

}  // namespace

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
      // The fold removes up to two bank selects and inserts the patch; where that would move
      // the stream's storage (interrupt time allocates nothing) the patch is appended as it is,
      // after the bank selects.
      if (FoldFitsInPlace(*m_pStream))
        CInstrument::CombineBankAndPatch(e, m_pStream, m_pStream->GetCount());
      else
        m_pStream->Append(e);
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
    default: break;
  }
}
