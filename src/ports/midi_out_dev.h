// MIDI output devices: one object for the mapper and one for every output the system reports,
// all kept in g_pTheMidiOutDevices, open or not. A device is open while it holds a handle.
//
// This is the device object with its list membership, Open and Close; system-exclusive sending,
// patch caching and paced bank transmission come with the ports subsystem.
#pragma once
#include "platform/system/midi.h"
#include "platform/types.h"

class CMidiOutDev {
 public:
  explicit CMidiOutDev(WORD id);
  ~CMidiOutDev();
  CMidiOutDev(const CMidiOutDev&) = delete;
  CMidiOutDev& operator=(const CMidiOutDev&) = delete;

  // Nonzero when the system opened the device.
  int Open();
  void Close();
  // Sends one packed short message (status in the low byte); nonzero on success.
  int SendShort(DWORD msg) const;

  WORD m_uId;
  char m_szName[32];
  sysmidi::HMidiOut m_hMidiOut = nullptr;
  int m_bCanCache = 0;
};

void CreateAllMidiOutDevices();
void DestroyAllMidiOutDevices();
