/*
 * Opens MIDI inputs and passes what their drivers deliver on to the two input queues. A device
 * adds itself to g_pTheMidiInDevices when constructed and removes itself when destroyed, and the
 * loops over all devices work from that list. Open gets the handle and calls Start, whose recorded
 * time Callback adds to the driver's timestamps. A system-exclusive buffer goes out through
 * AddSysxReceiveBuffer and comes back through Callback to CSysxInQueue, whose Remove frees the
 * header.
 */
#include "ports/midi_in_dev.h"

#include <cassert>
#include <cstring>

#include "engine/registries.h"
#include "platform/system/clock.h"
#include "platform/system/interrupt_mask.h"
#include "platform/system/memory.h"
#include "ports/midi_in_queue.h"

namespace {
// Constant-initialised, so that the timer may set it while the library loads.
CMidiInDev::SyncInputHandler g_onSyncInput = nullptr;
}  // namespace

CMidiInDev::CMidiInDev(WORD id) : m_uId(id) {
  sysmidi::MidiInCaps caps{};
  m_szName[0] = 0;
  // When the capabilities cannot be read, the name stays empty and the device is still listed.
  if (sysmidi::GetInCaps(id, &caps) == sysmidi::kMidiOk) {
    // A longer name is cut to fit.
    std::size_t n = strnlen(caps.szName, sizeof m_szName - 1);
    std::memcpy(m_szName, caps.szName, n);
    m_szName[n] = 0;
  }
  if (g_pTheMidiInDevices) g_pTheMidiInDevices->Add(this);
}

CMidiInDev::~CMidiInDev() {
  Close();
  if (g_pTheMidiInDevices) g_pTheMidiInDevices->Remove(this);
}

int CMidiInDev::Open() {
  if (m_hMidiIn) return 1;
  sysmidi::HMidiIn handle = nullptr;
  if (sysmidi::OpenIn(m_uId, &CMidiInDev::Callback, this, &handle) != sysmidi::kMidiOk || !handle)
    return 0;
  // Stored before Start, which passes m_hMidiIn to the driver.
  m_hMidiIn = handle;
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
  // The callback reads the start time with the mask held.
  {
    CCritSection mask;
    // Set before input starts, because a message may arrive at once and its time is built from
    // this value.
    m_dwStartTime = SysTimeMs();
  }
  return sysmidi::StartIn(m_hMidiIn);
}

int CMidiInDev::AddSysxReceiveBuffer(BYTE* buffer, DWORD size) {
  if (!m_hMidiIn || !buffer || size == 0) return 0;
  auto* hdr = static_cast<sysmidi::LongHeader*>(sysmem::Alloc(sizeof(sysmidi::LongHeader)));
  if (!hdr) return 0;
  hdr->pData = buffer;
  hdr->dwBufferLength = size;
  hdr->dwBytesRecorded = 0;
  hdr->dwFlags = 0;
  hdr->pUser = this;
  if (sysmidi::PrepareIn(m_hMidiIn, hdr) != sysmidi::kMidiOk) {
    sysmem::Free(hdr);
    return 0;
  }
  if (sysmidi::AddInBuffer(m_hMidiIn, hdr) != sysmidi::kMidiOk) {
    sysmidi::UnprepareIn(m_hMidiIn, hdr);
    sysmem::Free(hdr);
    return 0;
  }
  // From here the header belongs to the driver until Callback queues it; CSysxInQueue::Remove
  // unprepares and frees it.
  return 1;
}

int CMidiInDev::StartAll() {
  int all = 1;
  for (long i = 0; g_pTheMidiInDevices && i < g_pTheMidiInDevices->GetCount(); ++i) {
    CMidiInDev* dev = g_pTheMidiInDevices->GetAt(i);
    // A device that fails to start does not keep the later ones from being started.
    if (dev->IsOpen() && dev->Start() != sysmidi::kMidiOk) all = 0;
  }
  return all;
}

void CMidiInDev::StopAll() {
  for (long i = 0; g_pTheMidiInDevices && i < g_pTheMidiInDevices->GetCount(); ++i) {
    CMidiInDev* dev = g_pTheMidiInDevices->GetAt(i);
    if (dev->IsOpen()) sysmidi::StopIn(dev->m_hMidiIn);
  }
}

void CMidiInDev::ResetAll() {
  for (long i = 0; g_pTheMidiInDevices && i < g_pTheMidiInDevices->GetCount(); ++i) {
    CMidiInDev* dev = g_pTheMidiInDevices->GetAt(i);
    if (dev->IsOpen()) sysmidi::ResetIn(dev->m_hMidiIn);
  }
}

void CMidiInDev::SetSyncInputHandler(SyncInputHandler handler) { g_onSyncInput = handler; }

void CMidiInDev::Callback(sysmidi::HMidiIn, sysmidi::MidiInMsg kind, void* user, DWORD msg,
                          sysmidi::LongHeader* hdr, DWORD timeMs) {
  assert(InCrit());
  auto* dev = static_cast<CMidiInDev*>(user);
  switch (kind) {
    case sysmidi::MidiInMsg::kData:
      // With a start time of 50000 and a driver timestamp of 250 the entry gets 50250. It is
      // queued before the sync handler below runs, so the handler can already find it.
      CMidiInQueue::Add(timeMs + dev->m_dwStartTime, msg, sysmidi::InputArrivalUs());
      // An outside clock's messages run at once, not at the timer's next pass.
      switch (msg & 0xFF) {
        case 0xF2:
        case 0xF8:
        case 0xFA:
        case 0xFB:
        case 0xFC:
          if (g_onSyncInput) g_onSyncInput();
          break;
        default: break;
      }
      break;
    case sysmidi::MidiInMsg::kLongData:
      if (!hdr) break;
      // A buffer handed back by a reset holds nothing worth keeping; universal system
      // exclusive (identity, time code, machine control, ...) is never part of a dump.
      if (timeMs == 0) hdr->dwBytesRecorded = 0;
      // F0 7E or F0 7F at the front sets the length to 0, but the header is still queued, so the
      // reader gets the buffer back and the header is freed.
      if (hdr->dwBytesRecorded >= 2 && hdr->pData[0] == 0xF0 &&
          (hdr->pData[1] == 0x7E || hdr->pData[1] == 0x7F))
        hdr->dwBytesRecorded = 0;
      CSysxInQueue::Add(hdr);
      break;
    case sysmidi::MidiInMsg::kError: ++dev->m_nErrors; break;
    case sysmidi::MidiInMsg::kLongError:
      if (!hdr) break;
      hdr->dwBytesRecorded = 0;
      CSysxInQueue::Add(hdr);
      break;
    case sysmidi::MidiInMsg::kOpen:
    case sysmidi::MidiInMsg::kClose: break;
  }
}

void CreateAllMidiInDevices() {
  // The pointer is not kept here: the constructor puts the device on the list.
  for (unsigned id = 0, n = sysmidi::InCount(); id < n; ++id)
    SysNew<CMidiInDev>(static_cast<WORD>(id));
}

void DestroyAllMidiInDevices() {
  // The destructor takes the device off the list, so index 0 is the next one each time and the
  // loop ends.
  while (g_pTheMidiInDevices && !g_pTheMidiInDevices->IsEmpty())
    delete g_pTheMidiInDevices->GetAt(0);
}
