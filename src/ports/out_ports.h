// The output port map: port numbers 0 and up are MIDI ports (open output devices, numbers
// wrapping over the ports there are), negative numbers are audio output channels. It also
// keeps the device choice in the settings file and sends Local Control on engine open and close.
//
// Rendering song events (RenderEvent) comes with the ports subsystem.
#pragma once
#include "engine/collections.h"
#include "platform/types.h"

class CTheOutPorts {
 public:
  // Creates the port array (0 when that fails), loads the configuration, counts the audio
  // channels and sends Local Control Off when "SendLocalOff" asks for it.
  static int OnSeqOpen();
  // Sends Local Control On when "SendLocalOn" asks for it, then destroys the port array.
  static void OnSeqClose();

  // Empties the port array and closes every open output and input device.
  static void Zap();
  static void RemoveAllMidiOutPorts();
  static int AddMidiOutPort(const char* name);
  static int LoadConfig();
  static int SaveConfig();

  static int GetMidiPortCount();
  static int GetAudioPortCount() { return m_nAudioPorts; }
  static CMidiOutDev* GetMidiOutDev(int port);
  static int GetAudioOutChan(int port);
  static int ConvertAudioChannelToPortNumber(int channel);
  static const char* GetName(int port);

  // One packed short message (status in the low byte). Audio ports take controllers only.
  static void Send(int port, DWORD message);
  static void Send(int port, BYTE status, BYTE data1) { Send(port, DWORD(status) | (DWORD(data1) << 8)); }
  static void Send(int port, BYTE status, BYTE data1, BYTE data2) {
    Send(port, DWORD(status) | (DWORD(data1) << 8) | (DWORD(data2) << 16));
  }

  static CMidiOutDevPtrArray* m_pMidiPorts;
  static int m_nAudioPorts;

 private:
  static void SendLocalControl(BYTE value);
};
