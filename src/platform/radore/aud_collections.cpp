/*
 * Thin typed wrappers that forward locking and key access to an untyped inner store, casting its
 * slots back to track pointers.
 */
#include "platform/radore/aud_collections.h"

int CIntToAudTrackPtrDict::Lock() {
  if (!CCollection::Lock()) return 0;
  if (!m_dict.Lock()) {
    CCollection::Unlock();
    return 0;
  }
  return 1;
}

void CIntToAudTrackPtrDict::Unlock() {
  CCollection::Unlock();
  m_dict.Unlock();
}

int CIntToAudTrackPtrDict::Lookup(int key, CAudTrack** track) const {
  SLOT v;
  // A missing key leaves *track as it was.
  if (!m_dict.Lookup(In(key), &v)) return 0;
  if (track) *track = reinterpret_cast<CAudTrack*>(v);
  return 1;
}

void CIntToAudTrackPtrDict::GetAt(long i, int* key, CAudTrack** track) const {
  SLOT k, v;
  m_dict.GetAt(i, &k, &v);
  // Only the low 16 bits survive: a key stored as 40000 comes out as -25536.
  if (key) *key = Out(k);
  if (track) *track = reinterpret_cast<CAudTrack*>(v);
}

int CStringPtrArray::Lock() {
  if (!CCollection::Lock()) return 0;
  if (!m_array.Lock()) {
    CCollection::Unlock();
    return 0;
  }
  return 1;
}

void CStringPtrArray::Unlock() {
  CCollection::Unlock();
  m_array.Unlock();
}
