/*
 * Keeps a string as one owned block from sysmem, or null when there is no text. Copies and
 * assignments from text all go through SetText, while a move takes over the other string's pointer
 * and leaves it null.
 */
#include "platform/zavirev/zstring.h"

#include <cstring>

#include "platform/system/memory.h"

CString::~CString() { sysmem::Free(m_pchData); }

int CString::SetText(const char* text) { return SetText(text, text ? std::strlen(text) : 0); }

int CString::SetText(const char* text, std::size_t length) {
  if (!text || length == 0) {
    Empty();
    return 1;
  }
  // The new block is filled before the old one is freed, so text may point into this string and a
  // failed allocation changes nothing.
  char* p = static_cast<char*>(sysmem::Alloc(length + 1));
  if (!p) return 0;
  std::memcpy(p, text, length);
  sysmem::Free(m_pchData);
  m_pchData = p;
  return 1;
}

void CString::Empty() {
  sysmem::Free(m_pchData);
  m_pchData = nullptr;
}

CString& CString::operator=(const CString& other) {
  if (this != &other) SetText(other.m_pchData);
  return *this;
}

CString& CString::operator=(const char* text) {
  if (text != m_pchData) SetText(text);
  return *this;
}

CString& CString::operator=(CString&& other) noexcept {
  if (this != &other) {
    sysmem::Free(m_pchData);
    m_pchData = other.m_pchData;
    other.m_pchData = nullptr;
  }
  return *this;
}

int CString::GetLength() const { return m_pchData ? static_cast<int>(std::strlen(m_pchData)) : 0; }

void CString::RemoveAt(int index, int count) {
  int len = GetLength();
  if (index < 0 || index >= len || count <= 0) return;
  // Clipping against len - index avoids adding index and count, which could overflow.
  if (count > len - index) count = len - index;
  // The extra byte carries the terminator: removing 2 at index 1 from "abcde" moves 3 bytes and
  // leaves "ade".
  std::memmove(m_pchData + index, m_pchData + index + count,
               static_cast<std::size_t>(len - index - count) + 1);
  // IsEmpty tests only the pointer, so a string with nothing left must become null.
  if (m_pchData[0] == 0) Empty();
}

bool CString::operator==(const CString& o) const {
  return std::strcmp(GetText(), o.GetText()) == 0;
}
bool CString::operator==(const char* o) const { return std::strcmp(GetText(), o ? o : "") == 0; }

void* CString::operator new(std::size_t size) {
  void* p = sysmem::Alloc(size);
  if (!p) throw std::bad_alloc();
  return p;
}

void* CString::operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return sysmem::Alloc(size);
}

void CString::operator delete(void* p) noexcept { sysmem::Free(p); }
