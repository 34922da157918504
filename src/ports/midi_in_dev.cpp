#include "ports/midi_in_dev.h"

#include <cstring>

#include "engine/registries.h"
#include "platform/system/clock.h"

CMidiInDev::CMidiInDev(WORD id) : m_uId(id) {
  sysmidi::MidiInCaps caps{};
  m_szName[0] = 0;
  if (sysmidi::GetInCaps(id, &caps) == sysmidi::kMidiOk) {
    std::strncpy(m_szName, caps.szName, sizeof m_szName - 1);
    m_szName[sizeof m_szName - 1] = 0;
  }
  if (g_pTheMidiInDevices) g_pTheMidiInDevices->Add(this);
}

CMidiInDev::~CMidiInDev() {
  Close();
  if (g_pTheMidiInDevices) g_pTheMidiInDevices->Remove(this);
}

int CMidiInDev::Open() {
  if (sysmidi::OpenIn(m_uId, &CMidiInDev::Callback, this, &m_hMidiIn) != sysmidi::kMidiOk) {
    m_hMidiIn = nullptr;
    return 0;
  }
  Start();
  return 1;
}

void CMidiInDev::Close() {
  if (!m_hMidiIn) return;
  sysmidi::StopIn(m_hMidiIn);
  sysmidi::CloseIn(m_hMidiIn);
  m_hMidiIn = nullptr;
}

int CMidiInDev::Start() {
  m_dwStartTime = SysTimeMs();
  return sysmidi::StartIn(m_hMidiIn);
}

void CMidiInDev::Callback(sysmidi::HMidiIn, sysmidi::MidiInMsg kind, void* user, DWORD, sysmidi::LongHeader*,
                          DWORD) {
  // Queuing input for the timer comes with the input queues; for now only errors are counted.
  auto* dev = static_cast<CMidiInDev*>(user);
  if (kind == sysmidi::MidiInMsg::kError) ++dev->m_nErrors;
}

void CreateAllMidiInDevices() {
  for (unsigned id = 0, n = sysmidi::InCount(); id < n; ++id) SysNew<CMidiInDev>(static_cast<WORD>(id));
}

void DestroyAllMidiInDevices() {
  while (g_pTheMidiInDevices && !g_pTheMidiInDevices->IsEmpty()) delete g_pTheMidiInDevices->GetAt(0);
}
