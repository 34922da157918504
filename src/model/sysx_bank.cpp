/*
 * Builds, fills and frees the numbered blocks of system-exclusive bytes that a song keeps in its
 * dictionary, and converts them to and from hexadecimal text. Create enters a bank in its song and
 * Destroy takes it out again. Bytes come in by appending, which goes through Grow, or by
 * replacement from a text. Either way m_dwLength changes only once the new bytes are in place, so
 * a failure leaves the old data readable.
 */
#include "model/sysx_bank.h"

#include <new>

#include "model/seq.h"
#include "platform/system/memory.h"
#include "platform/zavirev/file.h"
#include "platform/zavirev/util.h"

namespace {
constexpr BYTE kSysxStart = 0xF0;
constexpr BYTE kSysxEnd = 0xF7;
constexpr DWORD kMaxLength = 0xFFFFFFFFu;

int LinesOf(int bytesPerLine) { return bytesPerLine < 4 ? 4 : bytesPerLine; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Checks only the two ends; a lone F0 fails because the same byte would also have to be F7.
bool IsCompleteSysx(const BYTE* p, unsigned long n) {
  return n > 0 && p[0] == kSysxStart && p[n - 1] == kSysxEnd;
}
}  // namespace

// Lifetime ---------------------------------------------------------------------------------------

CSysxBank* CSysxBank::Create(CSeq* seq, int number) {
  if (!seq || sysmem::ShouldFail()) return nullptr;
  CSysxBank* b = new (std::nothrow) CSysxBank;
  if (!b) return nullptr;
  b->m_pSeq = seq;
  b->m_nNumber = static_cast<SHORT>(number);
  if (!seq->m_sysxBanks.Add(number, b)) {
    delete b;
    return nullptr;
  }
  return b;
}

void CSysxBank::Destroy(CSysxBank* bank) {
  if (!bank) return;
  if (bank->m_pSeq) {
    // The number alone is no proof: the entry is removed only when it holds this very bank.
    CSysxBank* found = nullptr;
    if (bank->m_pSeq->m_sysxBanks.Lookup(bank->m_nNumber, &found) && found == bank)
      bank->m_pSeq->m_sysxBanks.Remove(bank->m_nNumber);
  }
  delete bank;
}

CSysxBank::~CSysxBank() { sysmem::Free(m_pData); }

CSysxBank* CSysxBank::CreateClone(CSeq* seq) const {
  // Create refuses a number already taken, so cloning into the bank's own song gives null.
  CSysxBank* c = Create(seq, m_nNumber);
  if (!c) return nullptr;
  if (!c->m_strName.SetText(m_strName.m_pchData) || !c->AppendData(m_pData, m_dwLength)) {
    Destroy(c);
    return nullptr;
  }
  c->m_nPort = m_nPort;
  c->m_bAutoSend = m_bAutoSend;
  return c;
}

// Data -------------------------------------------------------------------------------------------

void CSysxBank::RemoveAll() {
  sysmem::Free(m_pData);
  m_pData = nullptr;
  m_dwLength = 0;
}

// Makes room only: m_dwLength stays as it was, and the caller raises it after filling the new
// tail.
int CSysxBank::Grow(unsigned long extra) {
  // Subtracting from the limit keeps the test itself from wrapping, which a sum of the two lengths
  // could do where unsigned long has 32 bits.
  if (extra > kMaxLength - m_dwLength) return 0;
  std::size_t newSize = static_cast<std::size_t>(m_dwLength) + extra;
  BYTE* p = m_pData ? static_cast<BYTE*>(sysmem::Realloc(m_pData, m_dwLength, newSize))
                    : static_cast<BYTE*>(sysmem::Alloc(newSize));
  if (!p) return 0;
  m_pData = p;
  return 1;
}

int CSysxBank::AppendData(const unsigned char* data, unsigned long count) {
  if (count == 0) return 1;
  if (!data || !Grow(count)) return 0;
  HMemMove(m_pData + m_dwLength, data, static_cast<DWORD>(count));
  m_dwLength += static_cast<DWORD>(count);
  return 1;
}

CSysxBank::ADFFRESULT CSysxBank::AppendDataFromFile(CFile& file, unsigned long count) {
  if (!Grow(count)) return AdffNoMemory;
  // The read goes straight into the tail past m_dwLength, so what arrives there is not yet part of
  // the bank.
  BYTE* added = m_pData + m_dwLength;
  ADFFRESULT result = AdffOk;
  if (file.Read(added, static_cast<DWORD>(count)) != count)
    result = AdffShortRead;
  else if (!IsCompleteSysx(added, count))
    result = AdffNotSysx;
  if (result == AdffOk) {
    m_dwLength += static_cast<DWORD>(count);
    return AdffOk;
  }
  // Back to the old size; when the block cannot shrink it stays larger than the data.
  if (m_dwLength == 0) {
    sysmem::Free(m_pData);
    m_pData = nullptr;
  } else if (count > 0) {
    if (BYTE* p = static_cast<BYTE*>(sysmem::Realloc(m_pData, m_dwLength + count, m_dwLength)))
      m_pData = p;
  }
  return result;
}

// Text form --------------------------------------------------------------------------------------

unsigned long CSysxBank::GetTextLength(int bytesPerLine) const {
  unsigned long n = m_dwLength;
  // With 10 bytes, 4 to a line: 30 characters for the bytes, 2 line breaks of 2 and the zero make
  // 35. The unfinished third line gets no break.
  return 3 * n + 2 * (n / static_cast<unsigned long>(LinesOf(bytesPerLine))) + 1;
}

void CSysxBank::ConvertDataToText(char* text, int bytesPerLine) const {
  static const char kDigits[] = "0123456789ABCDEF";
  const DWORD perLine = static_cast<DWORD>(LinesOf(bytesPerLine));
  char* out = text;
  for (DWORD i = 0; i < m_dwLength; ++i) {
    BYTE b = m_pData[i];
    *out++ = kDigits[b >> 4];
    *out++ = kDigits[b & 0x0F];
    *out++ = ' ';
    if ((i + 1) % perLine == 0) {
      *out++ = '\r';
      *out++ = '\n';
    }
  }
  *out = 0;
}

CSysxBank::TEXTRESULT CSysxBank::SetDataFromText(const char* text, unsigned long* offset) {
  if (!text) text = "";
  // First pass: check every character and count the bytes, so that the buffer is exact.
  unsigned long bytes = 0;
  for (const char* p = text; *p;) {
    if (IsBlank(*p)) {
      ++p;
      continue;
    }
    if (HexValue(*p) < 0) {
      if (offset) *offset = static_cast<unsigned long>(p - text);
      return TextBadChar;
    }
    // A digit followed by a blank or the end counts as a whole byte. "F07E 1 F7" therefore steps
    // 2, 2, 1 and 2 characters over its digits and gives 4 bytes.
    p += HexValue(p[1]) >= 0 ? 2 : 1;
    ++bytes;
  }
  if (bytes == 0) return TextNoF0;
  if (bytes > kMaxLength) return TextNoMemory;
  BYTE* data = static_cast<BYTE*>(sysmem::Alloc(bytes));
  if (!data) return TextNoMemory;
  unsigned long n = 0;
  for (const char* p = text; *p;) {
    if (IsBlank(*p)) {
      ++p;
      continue;
    }
    // Must split the text just as the first pass did, since data has exactly the counted size. For
    // "F0", v goes from 15 to 15 * 16 + 0 = 240.
    int v = HexValue(*p++);
    if (HexValue(*p) >= 0) v = v * 16 + HexValue(*p++);
    data[n++] = static_cast<BYTE>(v);
  }
  if (data[0] != kSysxStart || data[n - 1] != kSysxEnd) {
    TEXTRESULT result = data[0] != kSysxStart ? TextNoF0 : TextNoF7;
    sysmem::Free(data);
    return result;
  }
  // The old block goes only now that the new bytes have passed, and no later step can fail.
  sysmem::Free(m_pData);
  m_pData = data;
  m_dwLength = static_cast<DWORD>(n);
  return TextOk;
}

// Send and Receive go through the ports: ports/sysx_send.cpp.
