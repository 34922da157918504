/*
 * Stores named blocks of bytes and writes them out as chunks. A bag owns a private copy of its
 * data, and a set owns the bags added to it and keeps their names distinct, which lets Find and
 * Remove go by name alone. New bags enter at the front of the set, and CopyFrom relies on that to
 * undo a partial copy.
 */
#include "model/seq_bag.h"

#include <cstring>
#include <new>

#include "platform/system/memory.h"
#include "platform/zavirev/file.h"
#include "platform/zavirev/util.h"

namespace {
constexpr BYTE kNamedPropertyChunk = 26;
constexpr BYTE kFaderBagChunk = 25;
constexpr char kFaderBagName[] = "FADERS";

// Writing nothing counts as success without touching the file, so a bag with no data can pass its
// null pointer.
int WriteAll(CFile& file, const void* data, DWORD n) { return n == 0 || file.Write(data, n) == n; }

int WriteChunkHeader(CFile& file, BYTE id, DWORD length) {
  // The length goes out low byte first, whatever the machine's byte order: 300 becomes 44, 1, 0,
  // 0.
  BYTE h[5] = {id, static_cast<BYTE>(length), static_cast<BYTE>(length >> 8),
               static_cast<BYTE>(length >> 16), static_cast<BYTE>(length >> 24)};
  return WriteAll(file, h, sizeof h);
}
}  // namespace

// CSeqBag ----------------------------------------------------------------------------------------

CSeqBag* CSeqBag::Create() {
  if (sysmem::ShouldFail()) return nullptr;
  return new (std::nothrow) CSeqBag;
}

void CSeqBag::Destroy(CSeqBag* bag) { delete bag; }

CSeqBag::~CSeqBag() { FreeData(); }

void CSeqBag::FreeData() {
  sysmem::Free(m_pData);
  m_pData = nullptr;
  m_lLength = 0;
}

CSeqBag* CSeqBag::CreateClone() const {
  CSeqBag* c = Create();
  if (!c) return nullptr;
  std::memcpy(c->m_szName, m_szName, sizeof m_szName);
  if (!c->SetData(m_pData, m_lLength)) {
    Destroy(c);
    return nullptr;
  }
  return c;
}

void CSeqBag::SetName(const char* name) {
  // The whole array is cleared because WriteToFile writes all 32 bytes, and no remains of a longer
  // earlier name may follow the new one. The last byte stays zero and ends the text.
  std::memset(m_szName, 0, sizeof m_szName);
  if (!name) return;
  std::size_t n = std::strlen(name);
  if (n > kNameSize - 1) n = kNameSize - 1;
  std::memcpy(m_szName, name, n);
}

int CSeqBag::SetData(const unsigned char* data, long length) {
  // The old data is freed before the copy, so data must not point into this same bag.
  FreeData();
  if (length <= 0 || !data) return 0;
  unsigned char* p = static_cast<unsigned char*>(sysmem::Alloc(static_cast<std::size_t>(length)));
  if (!p) return 0;
  HMemMove(p, data, static_cast<DWORD>(length));
  m_pData = p;
  m_lLength = static_cast<LONG>(length);
  return 1;
}

int CSeqBag::ReadFromFile(CFile& file, long length) {
  FreeData();
  if (length <= 0) return 0;
  unsigned char* p = static_cast<unsigned char*>(sysmem::Alloc(static_cast<std::size_t>(length)));
  if (!p) return 0;
  // A short read keeps nothing, but the file position may have moved.
  if (file.Read(p, static_cast<DWORD>(length)) != static_cast<DWORD>(length)) {
    sysmem::Free(p);
    return 0;
  }
  m_pData = p;
  m_lLength = static_cast<LONG>(length);
  return 1;
}

int CSeqBag::WriteToFile(CFile& file) const {
  // The chunk length counts the name too: 100 bytes of data give 132. A failed write can leave
  // part of a chunk in the file.
  DWORD length = static_cast<DWORD>(m_lLength);
  return WriteChunkHeader(file, kNamedPropertyChunk, length + kNameSize) &&
         WriteAll(file, m_szName, kNameSize) && WriteAll(file, m_pData, length);
}

// CSeqBagSet -------------------------------------------------------------------------------------

int CSeqBagSet::Add(CSeqBag* bag) {
  // On 0 the caller still owns the bag.
  if (!bag || Find(bag->GetName(), nullptr)) return 0;
  return m_bags.InsertAt(0, bag);
}

int CSeqBagSet::Find(const char* name, CSeqBag** bag) const {
  if (!name) name = "";
  for (long i = 0; i < m_bags.GetCount(); ++i) {
    CSeqBag* b = m_bags.GetAt(i);
    if (std::strcmp(b->GetName(), name) == 0) {
      // When no name matches, the output is left unchanged.
      if (bag) *bag = b;
      return 1;
    }
  }
  return 0;
}

int CSeqBagSet::Remove(CSeqBag* bag, int bDestroy) {
  if (!bag) return 0;
  for (long i = 0; i < m_bags.GetCount(); ++i) {
    CSeqBag* b = m_bags.GetAt(i);
    // The match is by name, so the bag removed and destroyed is the one in the set, which need not
    // be the object passed in.
    if (std::strcmp(b->GetName(), bag->GetName()) == 0) {
      m_bags.RemoveAt(i);
      if (bDestroy) CSeqBag::Destroy(b);
      return 1;
    }
  }
  return 0;
}

void CSeqBagSet::RemoveAll(int bDestroy) {
  while (m_bags.GetCount() > 0) {
    CSeqBag* b = m_bags.GetAt(0);
    // Taken out before it is destroyed, so the array never holds a dead bag.
    m_bags.RemoveAt(0);
    if (bDestroy) CSeqBag::Destroy(b);
  }
}

int CSeqBagSet::CopyFrom(const CSeqBagSet& other) {
  if (&other == this) return 1;
  // Each clone goes in at the front, so the copies list in the reverse of other's order.
  long n = other.GetCount();
  long added = 0;
  for (long i = 0; i < n; ++i) {
    CSeqBag* c = other.GetAt(i)->CreateClone();
    if (!c || !Add(c)) {
      // This clone never entered the set, so it is freed on its own; added counts only those that
      // did.
      CSeqBag::Destroy(c);
      // Take back the clones added so far: the set is as it was.
      while (added-- > 0) {
        CSeqBag* b = m_bags.GetAt(0);
        m_bags.RemoveAt(0);
        CSeqBag::Destroy(b);
      }
      return 0;
    }
    ++added;
  }
  return 1;
}

int CSeqBagSet::WriteAllToFile(CFile& file) const {
  for (long i = 0; i < m_bags.GetCount(); ++i) {
    const CSeqBag* b = m_bags.GetAt(i);
    // The fader bag has a chunk id of its own and goes out without a name. When empty it is
    // skipped, whereas another empty bag still writes its name.
    if (std::strcmp(b->GetName(), kFaderBagName) == 0) {
      if (b->GetLength() <= 0) continue;
      DWORD length = static_cast<DWORD>(b->GetLength());
      if (!WriteChunkHeader(file, kFaderBagChunk, length) || !WriteAll(file, b->GetData(), length))
        return 0;
    } else if (!b->WriteToFile(file)) {
      return 0;
    }
  }
  return 1;
}
