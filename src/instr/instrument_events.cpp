// Bank and patch changes as events: splitting a patch event into the messages of a bank select
// method, folding recorded bank messages back into the patch event, and finding the bank and
// patch in force at a time.
#include <cstdint>

#include "instr/instrument.h"
#include "model/event.h"
#include "model/stream.h"
#include "model/track.h"

// The bank is resolved before anything is written, so a range failure leaves the caller's array
// untouched. With method 0, bank 130 becomes control 0 with 1 (130 >> 7), control 32 with 2 (130 &
// 127) and the program change, so the array needs room for three events.
unsigned int CInstrument::SeparateBankAndPatch(const CEvent& patch, CEvent* events) const {
  const long time = patch.GetTime();
  const int channel = patch.GetChan();
  unsigned int count = 0;
  const int bank = patch.GetBank();
  if (bank != -1) {
    BYTE status[2], data1[2], data2[2];
    int n = BankMessages(bank, status, data1, data2);
    if (n < 0) return 0;
    for (int i = 0; i < n; ++i) {
      CEvent e = status[i] == 0xC0 ? CEvent(CEvent::Patch, -1, data1[i])
                                   : CEvent(CEvent::Control, data1[i], data2[i]);
      e.SetTime(time);
      e.SetChan(channel);
      events[count++] = e;
    }
  }
  CEvent program(CEvent::Patch, -1, patch.GetPatch());
  program.SetTime(time);
  program.SetChan(channel);
  events[count++] = program;
  return count;
}

int CInstrument::SeparateBankAndPatch(const CEvent& patch, CStream* stream, int index) const {
  CEvent events[3];
  // Built in a local array first: a range failure leaves the stream alone, and patch is no longer
  // needed once insertions start to move the stream's records.
  unsigned int n = SeparateBankAndPatch(patch, events);
  if (n == 0 || !stream) return 0;
  for (unsigned int i = 0; i < n; ++i)
    if (!stream->InsertAt(index + static_cast<int>(i), events[i])) return 0;
  return 1;
}

int CInstrument::CombineBankAndPatch(const CEvent& patchEvent, CStream* stream, int index) {
  if (!stream || index < 0 || index > stream->GetCount()) return 0;
  // The patch event may be one of the stream's own records, which the removals below move.
  const CEvent patch(patchEvent);  // NOLINT(performance-unnecessary-copy-initialization)
  const long time = patch.GetTime();
  const int channel = patch.GetChan();
  auto within = [time](const CEvent& e, long ticks) {
    long gap = time - e.GetTime();
    return gap >= 0 && gap <= ticks;
  };
  auto isControl = [channel](const CEvent& e, int controller) {
    return e.GetType() == CEvent::Control && e.GetChan() == channel &&
           e.GetController() == controller;
  };

  int bank = -1;
  bool done = false;
  if (index > 0) {
    const CEvent& e = stream->GetAt(index - 1);
    if (e.GetType() == CEvent::Patch && e.GetChan() == channel && e.GetPatch() >= 100 &&
        within(e, 15)) {
      // The bank is read before the removal because e refers to the stream's own record. Patch 103
      // gives bank 3.
      bank = e.GetPatch() - 100;
      stream->RemoveAt(--index);
      done = true;
    }
  }
  // The search runs backwards, so control 32, which is sent second, is met first. Control 0 with 1
  // followed by control 32 with 2 gives 2 + 1 * 128 = 130; control 0 alone gives its value as the
  // bank.
  if (!done && index > 0) {
    const CEvent& e = stream->GetAt(index - 1);
    if (isControl(e, 32) && within(e, 120)) {
      bank = e.GetValue();
      stream->RemoveAt(--index);
    }
  }
  if (!done && index > 0) {
    const CEvent& e = stream->GetAt(index - 1);
    if (isControl(e, 0) && within(e, 120)) {
      int value = e.GetValue();
      bank = bank == -1 ? value : bank + value * 128;
      stream->RemoveAt(--index);
    }
  }
  // index has moved back once per removal, so the copy lands where the earliest removed message
  // stood.
  CEvent combined(patch);
  combined.SetBank(bank);
  return stream->InsertAt(index, combined);
}

void CFindBankPatch::OnNewPPQ(int oldPPQ, int newPPQ) {
  if (oldPPQ <= 0) {
    Invalidate();
    return;
  }
  // The product is formed in 64 bits so that it cannot overflow a LONG. Time 960 going from 120 to
  // 480 becomes 3840.
  m_lTime = static_cast<LONG>(static_cast<std::int64_t>(m_lTime) * newPPQ / oldPPQ);
}

void CFindBankPatch::FindBankPatch(const CTrack& track, const CStream& stream, long time) {
  const int count = stream.GetCount();
  if (count == 0) {
    m_nBank = static_cast<SHORT>(track.GetBank());
    m_nPatch = static_cast<SHORT>(track.GetPatch());
    return;
  }
  if (m_bInvalid) {
    m_bFound = 0;
    m_ixScan = 0;
    m_nBank = -1;
    m_nPatch = -1;
    m_bInvalid = 0;
  } else if (time == m_lTime) {
    return;
  } else if (time < m_lTime) {
    m_bFound = 0;
    m_ixScan = 0;
  }
  m_lTime = static_cast<LONG>(time);
  int start = stream.IndexForTimeGT(time);
  if (start >= count) start = count - 1;
  // Events below the last start were searched by an earlier query, whose result is still in the
  // members. The old start itself is searched again, as it may have lain after the earlier time.
  const int floor = m_ixScan;
  m_ixScan = static_cast<SHORT>(start);
  for (int i = start; i >= floor; --i) {
    const CEvent& e = stream.GetAt(i);
    if (e.GetType() == CEvent::Patch && e.GetTime() <= time) {
      m_nBank = static_cast<SHORT>(e.GetBank());
      m_nPatch = static_cast<SHORT>(e.GetPatch());
      m_bFound = 1;
      return;
    }
  }
  // Reached when no new patch event turned up. A patch found by an earlier query stays in force;
  // without one the track's own settings apply.
  if (!m_bFound) {
    m_nBank = static_cast<SHORT>(track.GetBank());
    m_nPatch = static_cast<SHORT>(track.GetPatch());
  }
}
