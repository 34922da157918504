/*
 * Passes event pointers from Post to DoAll through a ring with separate write and read indexes.
 * Post wakes the application even when the ring is full, so the backlog gets drained.
 */
#include "ports/posted_event.h"

#include "model/event.h"
#include "model/play_state.h"
#include "model/seq.h"
#include "model/sysx_bank.h"
#include "platform/system/interrupt_mask.h"
#include "platform/system/mci.h"
#include "platform/system/notify.h"
#include "ports/sysx_send.h"

const CEvent* CPostedEvent::m_apEvent[CPostedEvent::kSize];
std::atomic<int> CPostedEvent::m_qIn{0};
std::atomic<int> CPostedEvent::m_qOut{0};
std::atomic<DWORD> CPostedEvent::m_dwOverflows{0};

void CPostedEvent::Post(const CEvent* event) {
  if (!event) return;
  CCritSection mask;
  int in = m_qIn.load(std::memory_order_relaxed);
  int next = (in + 1) % kSize;
  // One slot stays empty so that equal indexes can only mean an empty ring: with in at 127 and out
  // at 0, next is 0 and the event is refused.
  if (next == m_qOut.load(std::memory_order_acquire)) {
    m_dwOverflows.fetch_add(1, std::memory_order_relaxed);
  } else {
    m_apEvent[in] = event;
    // Publishing the index after the pointer ensures DoAll never reads an unfilled slot.
    m_qIn.store(next, std::memory_order_release);
  }
  WakeApp();  // the application's thread processes it
}

void CPostedEvent::DoAll() {
  for (;;) {
    int out = m_qOut.load(std::memory_order_relaxed);
    if (out == m_qIn.load(std::memory_order_acquire)) break;
    const CEvent* event = m_apEvent[out];
    switch (event->GetType()) {
      case CEvent::MCICmd: SendMciCommand(event->GetText()); break;
      case CEvent::Sysx: {
        CSysxBank* bank = nullptr;
        if (CSeq* seq = play_state::PlaySeq();
            seq && seq->GetSysxBanks().Lookup(event->GetSysxBank(), &bank) && bank)
          SendSysxBank(*bank, nullptr);
        break;
      }
      default: break;
    }
    m_qOut.store((out + 1) % kSize, std::memory_order_release);
  }
}

void CPostedEvent::RemoveAll() {
  CCritSection mask;
  m_qIn.store(0, std::memory_order_relaxed);
  m_qOut.store(0, std::memory_order_relaxed);
}
