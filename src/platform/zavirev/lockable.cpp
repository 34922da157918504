/*
 * Counts locks per object, never letting the count drop below zero, and page-locks nothing.
 */
#include "platform/zavirev/lockable.h"

int CLockableObject::Lock() {
  ++m_nLockCount;
  return 1;
}

void CLockableObject::Unlock() {
  if (m_nLockCount > 0) --m_nLockCount;
}

int CLockableObject::PageLock(const void* p) { return p != nullptr; }

void CLockableObject::PageUnlock(const void*) {}
