// The audio engine's two collections: track number to audio track, and an array of strings.
// Like every collection of the engine they point to objects they do not own.
#pragma once
#include <cstdint>

#include "platform/zavirev/collections.h"

class CAudTrack;
class CString;

// Track number to CAudTrack*, kept in ascending order of track numbers. Track numbers are
// 16-bit quantities: a key is sign-extended on the way in and cut to its low 16 bits on the way
// out, as in the engine's other int-keyed dictionaries.
class CIntToAudTrackPtrDict : public CCollection {
 public:
  CIntToAudTrackPtrDict(int a = 16, int b = 0) : m_dict(a, b) {}

  // Locks this object, then its store; a failed second lock releases the first.
  int Lock() override;
  void Unlock() override;

  long GetCount() const { return m_dict.GetCount(); }
  int IsEmpty() const { return m_dict.IsEmpty(); }
  // Zero when the key is present already or memory is short.
  int Add(int key, CAudTrack* track) { return m_dict.Add(In(key), reinterpret_cast<SLOT>(track)); }
  int Set(int key, CAudTrack* track) { return m_dict.Set(In(key), reinterpret_cast<SLOT>(track)); }
  int Remove(int key) { return m_dict.Remove(In(key)); }
  void RemoveAt(long i) { m_dict.RemoveAt(i); }
  void RemoveAll() { m_dict.RemoveAll(); }
  // 1 when present, storing the track unless `track` is null.
  int Lookup(int key, CAudTrack** track) const;
  CAudTrack* GetAt(long i) const { return reinterpret_cast<CAudTrack*>(m_dict.GetAt(i)); }
  void GetAt(long i, int* key, CAudTrack** track) const;
  CAudTrack*& ElementAt(long i) { return reinterpret_cast<CAudTrack*&>(m_dict.ElementAt(i)); }

 private:
  static SLOT In(int key) { return static_cast<SLOT>(static_cast<std::int32_t>(key)); }
  static int Out(SLOT key) { return static_cast<std::int16_t>(key); }
  CPtrToPtrDict m_dict;
};

// An array of CString*. Whoever fills it owns the strings (see CAudArchive::GetFileRefs).
class CStringPtrArray : public CCollection {
 public:
  CStringPtrArray(int a = 16, int b = 0) : m_array(a, b) {}

  int Lock() override;
  void Unlock() override;

  long GetCount() const { return m_array.GetCount(); }
  int IsEmpty() const { return m_array.GetCount() == 0; }
  // Nonzero on success; elements from i on move up by one.
  int InsertAt(long i, CString* s) { return m_array.InsertAt(i, reinterpret_cast<SLOT>(s)); }
  int Add(CString* s) { return InsertAt(GetCount(), s); }
  // Slot i; the index is not checked.
  CString*& operator[](long i) { return reinterpret_cast<CString*&>(m_array.ElementAt(i)); }
  CString* operator[](long i) const { return reinterpret_cast<CString*>(m_array.GetAt(i)); }
  CString* GetAt(long i) const { return reinterpret_cast<CString*>(m_array.GetAt(i)); }
  void RemoveAt(long i) { m_array.RemoveAt(i, 1); }
  void RemoveAll() {
    if (m_array.GetCount()) m_array.RemoveAt(0, m_array.GetCount());
  }

 private:
  CPtrArray m_array;
};
