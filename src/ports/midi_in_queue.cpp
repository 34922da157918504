/*
 * Implements the two input rings as arrays with a write index and a read index. Equal indices mean
 * empty, so one slot always stays unused to tell a full ring from an empty one. A writer fills the
 * slot first and then publishes it with a release store of m_ixIn, which the reader's acquire load
 * pairs with; m_ixOut hands slots back the same way. The short-message ring is static, while the
 * system-exclusive ring must be opened before it accepts headers, and opening and closing it
 * happen under the interrupt mask.
 */
#include "ports/midi_in_queue.h"

#include "platform/system/interrupt_mask.h"
#include "platform/system/memory.h"
#include "ports/midi_in_dev.h"

// ---- short messages ---------------------------------------------------------------------------

CMidiInQueue::NODE CMidiInQueue::m_aNodes[CMidiInQueue::kSize];
std::atomic<WORD> CMidiInQueue::m_ixIn{0};
std::atomic<WORD> CMidiInQueue::m_ixOut{0};
std::atomic<DWORD> CMidiInQueue::m_dwOverflows{0};

namespace {
// Wraps at the end of the ring: 1022 gives 1023, and 1023 gives 0.
WORD NextIndex(WORD i) { return static_cast<WORD>((i + 1) % CMidiInQueue::kSize); }
}  // namespace

void CMidiInQueue::Add(DWORD time, DWORD msg, QWORD us) {
  WORD in = m_ixIn.load(std::memory_order_relaxed);
  WORD next = NextIndex(in);
  // Advancing onto the read index would make a full ring look empty, so the new message is counted
  // and dropped instead.
  if (next == m_ixOut.load(std::memory_order_acquire)) {
    m_dwOverflows.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  m_aNodes[in] = NODE{time, msg, us};
  // Moved only after the node is written, or the reader could see a half-filled entry.
  m_ixIn.store(next, std::memory_order_release);
}

// Copies the entry and leaves it queued; the reader calls Remove once it is done with it. Null
// out-pointers are skipped.
bool CMidiInQueue::Peek(DWORD* time, DWORD* msg, QWORD* us) {
  WORD out = m_ixOut.load(std::memory_order_relaxed);
  if (out == m_ixIn.load(std::memory_order_acquire)) return false;
  if (time) *time = m_aNodes[out].m_dwTime;
  if (msg) *msg = m_aNodes[out].m_dwMsg;
  if (us) *us = m_aNodes[out].m_qwUs;
  return true;
}

void CMidiInQueue::Remove() {
  WORD out = m_ixOut.load(std::memory_order_relaxed);
  if (out == m_ixIn.load(std::memory_order_acquire)) return;
  m_ixOut.store(NextIndex(out), std::memory_order_release);
}

void CMidiInQueue::Clear() {
  // Catches the read index up with the write index, leaving m_ixIn to the writer alone.
  m_ixOut.store(m_ixIn.load(std::memory_order_acquire), std::memory_order_release);
}

bool CMidiInQueue::IsEmpty() {
  return m_ixOut.load(std::memory_order_acquire) == m_ixIn.load(std::memory_order_acquire);
}

int CMidiInQueue::GetCount() {
  int in = m_ixIn.load(std::memory_order_acquire);
  int out = m_ixOut.load(std::memory_order_acquire);
  // Adding kSize keeps the difference from going negative after a wrap: in 2 and out 1020 give (2
  // - 1020 + 1024) % 1024 = 6.
  return (in - out + kSize) % kSize;
}

// ---- system-exclusive buffers -----------------------------------------------------------------

sysmidi::LongHeader** CSysxInQueue::m_SysxQueue = nullptr;
int CSysxInQueue::m_nQueueSize = 0;
std::atomic<int> CSysxInQueue::m_ixIn{0};
std::atomic<int> CSysxInQueue::m_ixOut{0};
std::atomic<DWORD> CSysxInQueue::m_dwOverflows{0};

int CSysxInQueue::Open(int n) {
  // The upper bound keeps n + 1 within an int.
  if (m_SysxQueue || n < 0 || n >= 0x7FFFFFFF) return 0;
  auto* slots = static_cast<sysmidi::LongHeader**>(
      sysmem::Alloc(static_cast<std::size_t>(n + 1) * sizeof(sysmidi::LongHeader*)));
  if (!slots) return 0;
  // The callback reads the queue with the mask held: it sees either no queue or a whole one.
  CCritSection mask;
  // One slot more than asked for, as one stays empty: n = 4 makes 5 slots for 4 headers, and n = 0
  // makes a queue that refuses every header.
  m_nQueueSize = n + 1;
  m_ixIn.store(0, std::memory_order_relaxed);
  m_ixOut.store(0, std::memory_order_relaxed);
  m_dwOverflows.store(0, std::memory_order_relaxed);
  m_SysxQueue = slots;
  return 1;
}

void CSysxInQueue::Add(sysmidi::LongHeader* hdr) {
  CCritSection mask;
  if (m_SysxQueue && hdr) {
    int in = m_ixIn.load(std::memory_order_relaxed);
    int next = (in + 1) % m_nQueueSize;
    if (next == m_ixOut.load(std::memory_order_acquire)) {
      m_dwOverflows.fetch_add(1, std::memory_order_relaxed);
    } else {
      m_SysxQueue[in] = hdr;
      m_ixIn.store(next, std::memory_order_release);
    }
  }
}

int CSysxInQueue::Remove(BYTE** data, DWORD* length) {
  if (!m_SysxQueue) return 0;
  int out = m_ixOut.load(std::memory_order_relaxed);
  if (out == m_ixIn.load(std::memory_order_acquire)) return 0;
  sysmidi::LongHeader* hdr = m_SysxQueue[out];
  // The slot may be reused from here on; the header pointer is already in hdr.
  m_ixOut.store((out + 1) % m_nQueueSize, std::memory_order_release);
  if (data) *data = hdr->pData;
  if (length) *length = hdr->dwBytesRecorded;
  // The header's device is read here, so it must still exist when its headers are taken. A closed
  // device has no handle to unprepare with, and the header is then just freed.
  auto* dev = static_cast<CMidiInDev*>(hdr->pUser);
  if (dev && dev->m_hMidiIn) sysmidi::UnprepareIn(dev->m_hMidiIn, hdr);
  sysmem::Free(hdr);
  return 1;
}

void CSysxInQueue::Close() {
  sysmidi::LongHeader** slots;
  {
    CCritSection mask;
    // The queue is detached under the mask and freed after it, so the callback never writes into
    // freed slots. The overflow count stays readable until the next Open.
    slots = m_SysxQueue;
    m_SysxQueue = nullptr;
    m_nQueueSize = 0;
    m_ixIn.store(0, std::memory_order_relaxed);
    m_ixOut.store(0, std::memory_order_relaxed);
  }
  sysmem::Free(slots);
}
