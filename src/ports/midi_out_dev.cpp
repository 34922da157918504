#include "ports/midi_out_dev.h"

#include <cstring>

#include "engine/registries.h"
#include "platform/system/clock.h"
#include "platform/system/memory.h"

// One SendSysx call's memory: the header, then the bytes.
struct CMidiOutDev::SysxBlock {
  SysxBlock* pNext;
  sysmidi::LongHeader hdr;
  BYTE* Bytes() { return reinterpret_cast<BYTE*>(this + 1); }
};

CMidiOutDev::CMidiOutDev(WORD id) : m_uId(id) {
  sysmidi::MidiOutCaps caps{};
  m_szName[0] = 0;
  if (sysmidi::GetOutCaps(id, &caps) == sysmidi::kMidiOk) {
    // A longer name is cut to fit.
    std::size_t n = strnlen(caps.szName, sizeof m_szName - 1);
    std::memcpy(m_szName, caps.szName, n);
    m_szName[n] = 0;
    m_bCanCache = id != sysmidi::kMidiMapper && (caps.dwSupport & sysmidi::kMidiCapsCache) != 0;
  }
  if (g_pTheMidiOutDevices) g_pTheMidiOutDevices->Add(this);
}

CMidiOutDev::~CMidiOutDev() {
  Close();
  // Blocks the driver never finished stay allocated: it may still read them.
  if (g_pTheMidiOutDevices) g_pTheMidiOutDevices->Remove(this);
}

int CMidiOutDev::Open() {
  if (m_hMidiOut) return 1;
  sysmidi::HMidiOut handle = nullptr;
  if (sysmidi::OpenOut(m_uId, &handle) != sysmidi::kMidiOk || !handle) return 0;
  m_hMidiOut = handle;
  return 1;
}

void CMidiOutDev::Close() {
  if (m_hMidiOut) {
    // Closing finishes every header still queued.
    sysmidi::CloseOut(m_hMidiOut);
    m_hMidiOut = nullptr;
  }
  ReclaimStale();
}

int CMidiOutDev::SendShort(DWORD msg) const {
  return m_hMidiOut && sysmidi::SendShort(m_hMidiOut, msg) == sysmidi::kMidiOk;
}

int CMidiOutDev::SendShortAt(DWORD msg, QWORD atUs) const {
  return m_hMidiOut && sysmidi::SendShortAt(m_hMidiOut, msg, atUs) == sysmidi::kMidiOk;
}

DWORD CMidiOutDev::SysxTimeoutMs(DWORD count) {
  // 320 microseconds a byte on the cable; twice that is 0.64 ms.
  QWORD ms = 2000 + (QWORD(count) * 64 + 99) / 100;
  return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(ms);
}

int CMidiOutDev::GetStaleSysxCount() const {
  int n = 0;
  for (SysxBlock* b = m_pStale; b; b = b->pNext) ++n;
  return n;
}

void CMidiOutDev::ReclaimStale() {
  SysxBlock** link = &m_pStale;
  while (SysxBlock* b = *link) {
    if (!sysmidi::HeaderDone(b->hdr)) {
      link = &b->pNext;
      continue;
    }
    if (m_hMidiOut) sysmidi::UnprepareOut(m_hMidiOut, &b->hdr);
    *link = b->pNext;
    sysmem::Free(b);
  }
}

int CMidiOutDev::SendSysx(const BYTE* data, DWORD count, QWORD atUs) {
  ReclaimStale();
  if (sizeof(SysxBlock) + std::size_t(count) < std::size_t(count)) return 0;
  auto* block = static_cast<SysxBlock*>(sysmem::Alloc(sizeof(SysxBlock) + count));
  if (!block) return 0;
  if (count) std::memcpy(block->Bytes(), data, count);
  sysmidi::LongHeader& hdr = block->hdr;
  hdr.pData = block->Bytes();
  hdr.dwBufferLength = count;
  hdr.dwFlags = 0;

  if (!m_hMidiOut || sysmidi::PrepareOut(m_hMidiOut, &hdr) != sysmidi::kMidiOk) {
    sysmem::Free(block);
    return 0;
  }
  // A refused long message comes back done at once, so the wait below ends.
  const bool sent = sysmidi::SendLongAt(m_hMidiOut, &hdr, atUs) == sysmidi::kMidiOk;
  const DWORD start = SysTimeMs();
  const DWORD limit = SysxTimeoutMs(count);
  while (!sysmidi::HeaderDone(hdr)) {
    if (SysTimeMs() - start >= limit) {
      // The driver still holds the block: keep it until it is done.
      block->pNext = m_pStale;
      m_pStale = block;
      return 0;
    }
    ClockSleepMs(1);
  }
  sysmidi::UnprepareOut(m_hMidiOut, &hdr);
  sysmem::Free(block);
  return sent ? 1 : 0;
}

int CMidiOutDev::CachePatches(int bank, WORD* table, unsigned flags) {
  if (!table) return 0;
  if (flags != sysmidi::kCacheBestFit)
    return sysmidi::CachePatches(m_hMidiOut, static_cast<unsigned>(bank), table, flags) ==
           sysmidi::kMidiOk;
  WORD before[128];
  std::memcpy(before, table, sizeof before);
  // The driver rewrites the table to what it cached; its result code is not what counts.
  sysmidi::CachePatches(m_hMidiOut, static_cast<unsigned>(bank), table, flags);
  constexpr WORD kIgnore = 0x0200;  // channel 10, the percussion channel
  for (int i = 0; i < 128; ++i)
    if ((before[i] & ~kIgnore) != (table[i] & ~kIgnore)) return 0;
  return 1;
}

void CreateAllMidiOutDevices() {
  // Each object appends itself to the list; one that cannot be allocated is skipped.
  SysNew<CMidiOutDev>(static_cast<WORD>(sysmidi::kMidiMapper));
  for (unsigned id = 0, n = sysmidi::OutCount(); id < n; ++id)
    SysNew<CMidiOutDev>(static_cast<WORD>(id));
}

void DestroyAllMidiOutDevices() {
  while (g_pTheMidiOutDevices && !g_pTheMidiOutDevices->IsEmpty())
    delete g_pTheMidiOutDevices->GetAt(0);
}
