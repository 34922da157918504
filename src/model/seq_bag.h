// Named data bags that the application keeps with a song (window layouts, fader settings). The
// engine never looks inside them; it keeps them through cloning and writes them with the song.
#pragma once
#include "engine/collections.h"
#include "platform/types.h"

class CFile;

class CSeqBag {
 public:
  enum { kNameSize = 32 };

  static CSeqBag* Create();
  static void Destroy(CSeqBag* bag);
  // Same name, copy of the data; null when memory is short or the bag has no data.
  CSeqBag* CreateClone() const;

  // Copies at most 31 characters; a longer name is cut there.
  void SetName(const char* name);
  const char* GetName() const { return m_szName; }

  // Replaces the data with a copy of length bytes; 0 (and no data) on failure or for length 0.
  int SetData(const unsigned char* data, long length);
  // For a new bag: reads length bytes; 0 (and no data) when they cannot all be read.
  int ReadFromFile(CFile& file, long length);
  // One named property chunk: id 26, uint32 length + 32, the 32-byte name, the data.
  int WriteToFile(CFile& file) const;

  long GetLength() const { return m_lLength; }
  const unsigned char* GetData() const { return m_pData; }

 private:
  CSeqBag() = default;
  ~CSeqBag();
  CSeqBag(const CSeqBag&) = delete;
  CSeqBag& operator=(const CSeqBag&) = delete;
  void FreeData();

  char m_szName[kNameSize] = {};
  LONG m_lLength = 0;
  unsigned char* m_pData = nullptr;
};

class CSeqBagSet {
 public:
  CSeqBagSet() = default;
  ~CSeqBagSet() { RemoveAll(1); }
  CSeqBagSet(const CSeqBagSet&) = delete;
  CSeqBagSet& operator=(const CSeqBagSet&) = delete;

  // Takes ownership when it returns nonzero; refuses a name already present.
  int Add(CSeqBag* bag);
  int Find(const char* name, CSeqBag** bag) const;
  int Remove(CSeqBag* bag, int bDestroy);
  void RemoveAll(int bDestroy);
  // Adds a clone of each bag of other; 0 at the first clone that fails or is refused.
  int CopyFrom(const CSeqBagSet& other);
  int WriteAllToFile(CFile& file) const;

  long GetCount() const { return m_bags.GetCount(); }
  CSeqBag* GetAt(long i) const { return m_bags.GetAt(i); }

 private:
  CSeqBagPtrArray m_bags;
};
