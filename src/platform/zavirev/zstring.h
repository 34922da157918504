// CString: one pointer to its characters, null when empty. Callers may read m_pchData
// directly (null meaning ""); GetText() gives "" for them.
#pragma once
#include <cstddef>
#include <new>

class CString {
 public:
  CString() = default;
  CString(const char* text) { SetText(text); }  // NOLINT: built from text as the engine expects
  CString(const CString& other) { SetText(other.m_pchData); }
  CString(CString&& other) noexcept : m_pchData(other.m_pchData) { other.m_pchData = nullptr; }
  ~CString();

  CString& operator=(const CString& other);
  CString& operator=(const char* text);
  CString& operator=(CString&& other) noexcept;

  // Nonzero on success; on allocation failure the string keeps its old text.
  int SetText(const char* text);
  int SetText(const char* text, std::size_t length);
  void Empty();

  int GetLength() const;
  bool IsEmpty() const { return m_pchData == nullptr; }
  const char* GetText() const { return m_pchData ? m_pchData : ""; }
  operator const char*() const { return GetText(); }

  char& operator[](int i) { return m_pchData[i]; }
  char operator[](int i) const { return m_pchData[i]; }

  // Removes count characters from index on (clipped to the string); an emptied string is null.
  void RemoveAt(int index, int count);

  bool operator==(const CString& o) const;
  bool operator==(const char* o) const;

  static void* operator new(std::size_t size);
  static void* operator new(std::size_t size, const std::nothrow_t&) noexcept;
  static void operator delete(void* p) noexcept;

  char* m_pchData = nullptr;
};
