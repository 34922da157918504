// Pointer collections. Each slot holds one pointer-sized value (a pointer, or an integer
// widened to pointer size), so the same stores serve pointer and integer elements on a 64-bit
// machine. Every growth goes through the fault-injectable allocator and reports failure by its
// result, leaving the collection unchanged.
//
// Sizing hints (a, b): a is the number of slots reserved on the first growth, b the number
// added on each later growth (0: the store doubles).
#pragma once
#include <cstdint>

#include "platform/system/memory.h"
#include "platform/zavirev/lockable.h"

using SLOT = std::intptr_t;

class CCollection : public CLockableObject {
 public:
  ~CCollection() override = default;
};

// A growable store of fixed-size elements in one block that may exceed 64 KB; indexing is
// constant time from the block's start and the element size.
class CHugeGrowBuf : public CCollection {
 public:
  CHugeGrowBuf(int elemSize, int initialHint, int growHint);
  ~CHugeGrowBuf() override = default;
  CHugeGrowBuf(const CHugeGrowBuf&) = delete;
  CHugeGrowBuf& operator=(const CHugeGrowBuf&) = delete;

  int Lock() override;
  void Unlock() override;

  long GetCount() const { return m_nCount; }
  int GetElemSize() const { return m_nElemSize; }
  void* GetData() const { return m_block.Data(); }
  void* ElementPtr(long i) const { return static_cast<char*>(m_block.Data()) + i * m_nElemSize; }

  // Opens count zeroed elements at index i (0 <= i <= count); nonzero on success.
  int InsertSpace(long i, long count);
  // Removes count elements from index i (clipped to the store).
  void RemoveAt(long i, long count);
  // Keeps the reserved space at least this many elements; nonzero on success.
  int Reserve(long count);

 private:
  CMemBlock m_block;
  long m_nCount = 0;
  int m_nElemSize;
  int m_nInitial;
  int m_nGrowBy;
};

class CPtrArray : public CHugeGrowBuf {
 public:
  CPtrArray(int a = 16, int b = 0) : CHugeGrowBuf(sizeof(SLOT), a, b) {}
  SLOT* Slots() const { return static_cast<SLOT*>(GetData()); }
  SLOT GetAt(long i) const { return Slots()[i]; }
  SLOT& ElementAt(long i) { return Slots()[i]; }
  int Find(SLOT p, long* index) const;
  int InsertAt(long i, SLOT p);
  int Add(SLOT p) { return InsertAt(GetCount(), p); }
  int Remove(SLOT p);
};

// An ordered list with index access.
class CPtrList : public CCollection {
 public:
  CPtrList() : m_store(16, 0) {}
  int Lock() override;
  void Unlock() override;
  long GetCount() const { return m_store.GetCount(); }
  int IsEmpty() const { return GetCount() == 0; }
  SLOT GetAt(long i) const { return m_store.GetAt(i); }
  SLOT& ElementAt(long i) { return m_store.ElementAt(i); }
  int Find(SLOT p, long* index) const { return m_store.Find(p, index); }
  int InsertAt(long i, SLOT p) { return m_store.InsertAt(i, p); }
  int Remove(SLOT p) { return m_store.Remove(p); }
  void RemoveAt(long i) { m_store.RemoveAt(i, 1); }
  void RemoveAll() { m_store.RemoveAt(0, m_store.GetCount()); }

 private:
  CPtrArray m_store;
};

// A set of distinct values in the order they were added.
class CPtrSet : public CCollection {
 public:
  CPtrSet(int a = 16, int b = 0) : m_store(a, b) {}
  int Lock() override;
  void Unlock() override;
  // Nonzero when p is in the set afterwards (already there, or added).
  int Add(SLOT p);
  int Contains(SLOT p) const {
    long i;
    return m_store.Find(p, &i);
  }
  int Remove(SLOT p) { return m_store.Remove(p); }
  void RemoveAt(long i) { m_store.RemoveAt(i, 1); }
  void RemoveAll() { m_store.RemoveAt(0, m_store.GetCount()); }
  long GetCount() const { return m_store.GetCount(); }
  int IsEmpty() const { return GetCount() == 0; }
  SLOT GetAt(long i) const { return m_store.GetAt(i); }
  SLOT& ElementAt(long i) { return m_store.ElementAt(i); }
  SLOT operator[](long i) const { return m_store.GetAt(i); }

 private:
  CPtrArray m_store;
};

// Key to value, kept sorted by key so that Lookup is a binary search. Index i walks the pairs
// in ascending key order.
class CPtrToPtrDict : public CCollection {
 public:
  CPtrToPtrDict(int a = 16, int b = 0) : m_store(sizeof(Pair), a, b) {}
  int Lock() override;
  void Unlock() override;
  // Zero when the key is present already (nothing changes) or on allocation failure.
  int Add(SLOT key, SLOT value);
  // Adds or replaces; zero only on allocation failure.
  int Set(SLOT key, SLOT value);
  int Lookup(SLOT key, SLOT* value) const;
  int Remove(SLOT key);
  void RemoveAt(long i) { m_store.RemoveAt(i, 1); }
  void RemoveAll() { m_store.RemoveAt(0, m_store.GetCount()); }
  long GetCount() const { return m_store.GetCount(); }
  int IsEmpty() const { return GetCount() == 0; }
  SLOT GetAt(long i) const { return PairAt(i).value; }
  void GetAt(long i, SLOT* key, SLOT* value) const {
    *key = PairAt(i).key;
    *value = PairAt(i).value;
  }
  SLOT& ElementAt(long i) { return PairAt(i).value; }

 private:
  struct Pair {
    SLOT key;
    SLOT value;
  };
  Pair& PairAt(long i) const { return static_cast<Pair*>(m_store.GetData())[i]; }
  // Index of the first pair whose key is not below key.
  long LowerBound(SLOT key) const;
  CHugeGrowBuf m_store;
};
