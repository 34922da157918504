/*
 * Keeps a load's warnings and its failure reason in the report's own fixed arrays, with both kinds
 * of entry formatted through one shared helper.
 */
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "files/seq_file.h"

namespace {
void Fill(CSeqLoadReport::CItem& item, CSeqLoadReport::KIND kind, long offset, int chunk,
          const char* format, va_list args) {
  item.m_eKind = kind;
  item.m_lOffset = offset;
  item.m_nChunk = chunk;
  // Text longer than 119 characters is cut to leave room for the terminator.
  std::vsnprintf(item.m_szText, sizeof item.m_szText, format, args);
}
}  // namespace

void CSeqLoadReport::Clear() {
  // Warn fills slots from the front, so those from m_nCount on still hold their defaults.
  for (int i = 0; i < m_nCount; ++i) m_aItems[i] = CItem();
  m_nCount = 0;
  m_lDropped = 0;
  m_failure = CItem();
  m_szKind[0] = 0;
}

void CSeqLoadReport::Warn(KIND kind, long offset, int chunk, const char* format, ...) {
  if (m_nCount == kMaxItems) {
    ++m_lDropped;
    return;
  }
  va_list args;
  va_start(args, format);
  Fill(m_aItems[m_nCount++], kind, offset, chunk, format, args);
  va_end(args);
}

void CSeqLoadReport::Fail(KIND kind, long offset, int chunk, const char* format, ...) {
  // The kind doubles as the "reason set" flag, so a reason given with None could still be
  // replaced.
  if (m_failure.m_eKind != None) return;
  va_list args;
  va_start(args, format);
  Fill(m_failure, kind, offset, chunk, format, args);
  va_end(args);
}

void CSeqLoadReport::SetFileKind(const char* kind) {
  std::snprintf(m_szKind, sizeof m_szKind, "%s", kind ? kind : "");
}
