/*
 * Turns timed note ends into short messages on their devices. Insert places an entry by moving
 * later or equal parents down, and both sending operations repeatedly take the root, which
 * SendAndRemoveRoot replaces with the last entry before it transmits. Node m has its children at
 * 2m and 2m + 1, which is why the array counts from 1.
 */
#include "ports/note_off_queue.h"

#include <cassert>

#include "platform/system/interrupt_mask.h"
#include "ports/midi_out_dev.h"

CNoteOffQueue::NODE CNoteOffQueue::m_aNodes[CNoteOffQueue::kNodes];
int CNoteOffQueue::m_nSize = 0;

void CNoteOffQueue::Insert(CMidiOutDev* dev, long time, int chan, int key) {
  CCritSection mask;
  int m = m_nSize + 1;
  if (m >= kNodes || !dev) return;
  NODE entry;
  entry.m_pDev = dev;
  entry.m_lTime = time;
  entry.m_bChan = static_cast<BYTE>(chan & 0x0F);
  entry.m_bKey = static_cast<BYTE>(key & 0x7F);
  m_nSize = m;
  // Sift up: parents not earlier than the new entry move down.
  while (m > 1 && m_aNodes[m / 2].m_lTime >= entry.m_lTime) {
    m_aNodes[m] = m_aNodes[m / 2];
    m /= 2;
  }
  m_aNodes[m] = entry;
}

void CNoteOffQueue::SendAndRemoveRoot(QWORD atUs) {
  assert(InCrit());
  const NODE root = m_aNodes[1];
  // Remove the root: the former last entry sifts down from node 1.
  const NODE last = m_aNodes[m_nSize];
  m_aNodes[m_nSize] = NODE();
  --m_nSize;
  if (m_nSize > 0) {
    int m = 1;
    for (;;) {
      int child = 2 * m;
      if (child > m_nSize) break;
      if (child + 1 <= m_nSize && m_aNodes[child + 1].m_lTime < m_aNodes[child].m_lTime) ++child;
      // The gap stops sinking once neither child is earlier than the moved entry: with last at 40
      // and children at 30 and 35, the 30 moves up and the search goes on below it.
      if (!(m_aNodes[child].m_lTime < last.m_lTime)) break;
      m_aNodes[m] = m_aNodes[child];
      m = child;
    }
    m_aNodes[m] = last;
  }
  // Status 0x80 with release velocity 0: channel 2, key 60 packs to 0x3C82.
  root.m_pDev->SendShortAt(DWORD(0x80 | root.m_bChan) | (DWORD(root.m_bKey) << 8), atUs);
}

int CNoteOffQueue::SendAndRemoveThroughTime(long t, long* next, QWORD atUs) {
  CCritSection mask;
  while (m_nSize > 0 && m_aNodes[1].m_lTime <= t) SendAndRemoveRoot(atUs);
  int pending = m_nSize > 0;
  if (pending && next) *next = m_aNodes[1].m_lTime;
  return pending;
}

void CNoteOffQueue::SendAndRemoveAll(QWORD atUs) {
  CCritSection mask;
  while (m_nSize > 0) SendAndRemoveRoot(atUs);
}

bool CNoteOffQueue::NextTime(long* time) {
  CCritSection mask;
  if (m_nSize == 0) return false;
  *time = m_aNodes[1].m_lTime;
  return true;
}

int CNoteOffQueue::GetCount() {
  CCritSection mask;
  return m_nSize;
}
