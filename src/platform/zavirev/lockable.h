// Lockable objects: an object whose memory interrupt-time code reads is locked first.
// Memory of a process never moves or pages out under us here, so locking is bookkeeping:
// a count per object, checked by tests and by Unlock.
#pragma once

class CLockableObject {
 public:
  CLockableObject() = default;
  virtual ~CLockableObject() = default;
  CLockableObject(const CLockableObject&) : m_nLockCount(0) {}
  CLockableObject& operator=(const CLockableObject&) { return *this; }

  // Nonzero once the object's memory is fixed and page-locked; one Unlock per successful Lock.
  virtual int Lock();
  virtual void Unlock();

  int GetLockCount() const { return m_nLockCount; }

  // Page-lock the block holding p; nonzero on success (a null pointer cannot be locked).
  static int PageLock(const void* p);
  static void PageUnlock(const void* p);

 private:
  int m_nLockCount = 0;
};
