// MIDI input devices: one object for every input the system reports, kept in
// g_pTheMidiInDevices. This is the object with its list membership, Open, Close and Start; the
// input callback and its queues come with the ports subsystem.
#pragma once
#include "platform/system/midi.h"
#include "platform/types.h"

class CMidiInDev {
 public:
  explicit CMidiInDev(WORD id);
  ~CMidiInDev();
  CMidiInDev(const CMidiInDev&) = delete;
  CMidiInDev& operator=(const CMidiInDev&) = delete;

  // Opens and starts the device; nonzero on success.
  int Open();
  void Close();
  // The system's result code (0 = success).
  int Start();
  bool IsOpen() const { return m_hMidiIn != nullptr; }

  WORD m_uId;
  char m_szName[32];
  sysmidi::HMidiIn m_hMidiIn = nullptr;
  DWORD m_dwStartTime = 0;
  int m_nErrors = 0;

 private:
  static void Callback(sysmidi::HMidiIn in, sysmidi::MidiInMsg kind, void* user, DWORD msg,
                       sysmidi::LongHeader* hdr, DWORD timeMs);
};

void CreateAllMidiInDevices();
void DestroyAllMidiInDevices();
