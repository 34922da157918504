#include "ports/midi_out_dev.h"

#include <cstring>

#include "engine/registries.h"

CMidiOutDev::CMidiOutDev(WORD id) : m_uId(id) {
  sysmidi::MidiOutCaps caps{};
  m_szName[0] = 0;
  if (sysmidi::GetOutCaps(id, &caps) == sysmidi::kMidiOk) {
    std::strncpy(m_szName, caps.szName, sizeof m_szName - 1);
    m_szName[sizeof m_szName - 1] = 0;
    m_bCanCache = id != sysmidi::kMidiMapper && (caps.dwSupport & sysmidi::kMidiCapsCache) != 0;
  }
  if (g_pTheMidiOutDevices) g_pTheMidiOutDevices->Add(this);
}

CMidiOutDev::~CMidiOutDev() {
  Close();
  if (g_pTheMidiOutDevices) g_pTheMidiOutDevices->Remove(this);
}

int CMidiOutDev::Open() { return sysmidi::OpenOut(m_uId, &m_hMidiOut) == sysmidi::kMidiOk; }

void CMidiOutDev::Close() {
  if (!m_hMidiOut) return;
  sysmidi::CloseOut(m_hMidiOut);
  m_hMidiOut = nullptr;
}

int CMidiOutDev::SendShort(DWORD msg) const {
  return m_hMidiOut && sysmidi::SendShort(m_hMidiOut, msg) == sysmidi::kMidiOk;
}

void CreateAllMidiOutDevices() {
  // Each object appends itself to the list; one that cannot be allocated is skipped.
  SysNew<CMidiOutDev>(static_cast<WORD>(sysmidi::kMidiMapper));
  for (unsigned id = 0, n = sysmidi::OutCount(); id < n; ++id) SysNew<CMidiOutDev>(static_cast<WORD>(id));
}

void DestroyAllMidiOutDevices() {
  while (g_pTheMidiOutDevices && !g_pTheMidiOutDevices->IsEmpty()) delete g_pTheMidiOutDevices->GetAt(0);
}
