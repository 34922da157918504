/*
 * Implements a growable store of fixed-size elements in one memory block, and the array, list, set
 * and sorted dictionary built on it. Insertions go through InsertSpace, which reserves room,
 * shifts the tail up and zeroes the gap for the caller to fill; removal shifts the tail down and
 * leaves the block's size alone. Lock takes the container's own lock first and its storage's
 * second, giving the first back if the second fails; Unlock releases them in reverse order.
 */
#include "platform/zavirev/collections.h"

#include <cstring>

#include "platform/zavirev/util.h"

// elemSize must not be 0, as Reserve divides by it.
CHugeGrowBuf::CHugeGrowBuf(int elemSize, int initialHint, int growHint)
    : m_nElemSize(elemSize), m_nInitial(initialHint > 0 ? initialHint : 16),
      m_nGrowBy(growHint > 0 ? growHint : 0) {}

int CHugeGrowBuf::Lock() {
  if (!CCollection::Lock()) return 0;
  if (!m_block.PageLock()) {
    CCollection::Unlock();
    return 0;
  }
  return 1;
}

void CHugeGrowBuf::Unlock() {
  m_block.PageUnlock();
  CCollection::Unlock();
}

int CHugeGrowBuf::Reserve(long count) {
  long capacity = static_cast<long>(m_block.Size() / static_cast<std::size_t>(m_nElemSize));
  if (count <= capacity) return 1;
  // A request beyond the normal step wins: at capacity 16 with no growth hint, a count of 40 gives
  // 32, which is then raised to 40.
  long want = capacity == 0 ? m_nInitial : (m_nGrowBy ? capacity + m_nGrowBy : capacity * 2);
  if (want < count) want = count;
  return m_block.Resize(static_cast<std::size_t>(want) * static_cast<std::size_t>(m_nElemSize));
}

int CHugeGrowBuf::InsertSpace(long i, long count) {
  if (i < 0 || i > m_nCount || count < 0) return 0;
  if (!Reserve(m_nCount + count)) return 0;
  // Fetched only after Reserve, since growing may change the block's address.
  char* base = static_cast<char*>(m_block.Data());
  HMemMove(base + (i + count) * m_nElemSize, base + i * m_nElemSize,
           static_cast<DWORD>((m_nCount - i) * m_nElemSize));
  std::memset(base + i * m_nElemSize, 0, static_cast<std::size_t>(count * m_nElemSize));
  m_nCount += count;
  return 1;
}

void CHugeGrowBuf::RemoveAt(long i, long count) {
  if (i < 0 || i >= m_nCount || count <= 0) return;
  // Clips to the tail: with 10 elements, i 8 and count 5 remove 2.
  if (count > m_nCount - i) count = m_nCount - i;
  char* base = static_cast<char*>(m_block.Data());
  HMemMove(base + i * m_nElemSize, base + (i + count) * m_nElemSize,
           static_cast<DWORD>((m_nCount - i - count) * m_nElemSize));
  m_nCount -= count;
}

// A linear scan that stops at the first match, so Remove takes out one of several equal values.
int CPtrArray::Find(SLOT p, long* index) const {
  const SLOT* s = Slots();
  for (long i = 0, n = GetCount(); i < n; ++i) {
    if (s[i] == p) {
      if (index) *index = i;
      return 1;
    }
  }
  return 0;
}

int CPtrArray::InsertAt(long i, SLOT p) {
  if (!InsertSpace(i, 1)) return 0;
  Slots()[i] = p;
  return 1;
}

int CPtrArray::Remove(SLOT p) {
  long i;
  if (!Find(p, &i)) return 0;
  RemoveAt(i, 1);
  return 1;
}

int CPtrList::Lock() {
  if (!CCollection::Lock()) return 0;
  if (!m_store.Lock()) {
    CCollection::Unlock();
    return 0;
  }
  return 1;
}

void CPtrList::Unlock() {
  m_store.Unlock();
  CCollection::Unlock();
}

int CPtrSet::Lock() {
  if (!CCollection::Lock()) return 0;
  if (!m_store.Lock()) {
    CCollection::Unlock();
    return 0;
  }
  return 1;
}

void CPtrSet::Unlock() {
  m_store.Unlock();
  CCollection::Unlock();
}

int CPtrSet::Add(SLOT p) {
  if (Contains(p)) return 1;
  return m_store.Add(p);
}

int CPtrToPtrDict::Lock() {
  if (!CCollection::Lock()) return 0;
  if (!m_store.Lock()) {
    CCollection::Unlock();
    return 0;
  }
  return 1;
}

void CPtrToPtrDict::Unlock() {
  m_store.Unlock();
  CCollection::Unlock();
}

// Pairs before lo have smaller keys, and pairs from hi on have keys not below key. For keys 10,
// 20, 30 and key 25: mid 1 moves lo to 2, mid 2 moves hi to 2, and 2 is returned. The result
// equals GetCount() when all keys are smaller, so callers check it before they touch PairAt.
long CPtrToPtrDict::LowerBound(SLOT key) const {
  long lo = 0, hi = GetCount();
  while (lo < hi) {
    long mid = lo + (hi - lo) / 2;
    if (PairAt(mid).key < key)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

int CPtrToPtrDict::Add(SLOT key, SLOT value) {
  long i = LowerBound(key);
  if (i < GetCount() && PairAt(i).key == key) return 0;
  if (!m_store.InsertSpace(i, 1)) return 0;
  PairAt(i) = {key, value};
  return 1;
}

int CPtrToPtrDict::Set(SLOT key, SLOT value) {
  long i = LowerBound(key);
  if (i < GetCount() && PairAt(i).key == key) {
    PairAt(i).value = value;
    return 1;
  }
  // Only a new key needs space, so replacing a value cannot fail.
  if (!m_store.InsertSpace(i, 1)) return 0;
  PairAt(i) = {key, value};
  return 1;
}

int CPtrToPtrDict::Lookup(SLOT key, SLOT* value) const {
  long i = LowerBound(key);
  if (i >= GetCount() || PairAt(i).key != key) return 0;
  if (value) *value = PairAt(i).value;
  return 1;
}

int CPtrToPtrDict::Remove(SLOT key) {
  long i = LowerBound(key);
  if (i >= GetCount() || PairAt(i).key != key) return 0;
  m_store.RemoveAt(i, 1);
  return 1;
}
