#include "ports/out_ports.h"

#include <cstdio>
#include <cstring>

#include "engine/registries.h"
#include "engine/settings.h"
#include "platform/radore/radore.h"
#include "platform/system/settings.h"
#include "ports/midi_in_dev.h"
#include "ports/midi_out_dev.h"

CMidiOutDevPtrArray* CTheOutPorts::m_pMidiPorts = nullptr;
int CTheOutPorts::m_nAudioPorts = 0;

static const char kOutSection[] = "MIDI Output Devices";
static const char kInSection[] = "MIDI Input Devices";

int CTheOutPorts::OnSeqOpen() {
  delete m_pMidiPorts;
  m_pMidiPorts = SysNew<CMidiOutDevPtrArray>(16, 0);
  if (!m_pMidiPorts) return 0;
  LoadConfig();
  m_nAudioPorts = CAudChannels::GetOutputCount();
  if (ReadConfigInt("SendLocalOff", 1)) SendLocalControl(0);
  return 1;
}

void CTheOutPorts::OnSeqClose() {
  if (ReadConfigInt("SendLocalOn", 0)) SendLocalControl(127);
  delete m_pMidiPorts;
  m_pMidiPorts = nullptr;
}

void CTheOutPorts::SendLocalControl(BYTE value) {
  if (!g_pTheMidiOutDevices) return;
  for (long i = 0; i < g_pTheMidiOutDevices->GetCount(); ++i) {
    CMidiOutDev* dev = g_pTheMidiOutDevices->GetAt(i);
    if (!dev->m_hMidiOut) continue;
    for (BYTE ch = 0; ch < 16; ++ch) dev->SendShort(DWORD(0xB0 | ch) | (122u << 8) | (DWORD(value) << 16));
  }
}

void CTheOutPorts::Zap() {
  RemoveAllMidiOutPorts();
  for (long i = 0; g_pTheMidiInDevices && i < g_pTheMidiInDevices->GetCount(); ++i)
    g_pTheMidiInDevices->GetAt(i)->Close();
}

void CTheOutPorts::RemoveAllMidiOutPorts() {
  if (m_pMidiPorts) m_pMidiPorts->RemoveAll();
  for (long i = 0; g_pTheMidiOutDevices && i < g_pTheMidiOutDevices->GetCount(); ++i)
    g_pTheMidiOutDevices->GetAt(i)->Close();
}

static CMidiOutDev* FindOutDevice(const char* name) {
  for (long i = 0; g_pTheMidiOutDevices && i < g_pTheMidiOutDevices->GetCount(); ++i) {
    CMidiOutDev* dev = g_pTheMidiOutDevices->GetAt(i);
    if (std::strcmp(dev->m_szName, name) == 0) return dev;
  }
  return nullptr;
}

int CTheOutPorts::AddMidiOutPort(const char* name) {
  CMidiOutDev* dev = name ? FindOutDevice(name) : nullptr;
  if (!dev || !m_pMidiPorts || !dev->Open()) return 0;
  if (!m_pMidiPorts->Add(dev)) {
    dev->Close();
    return 0;
  }
  return 1;
}

int CTheOutPorts::LoadConfig() {
  Zap();
  char key[12];
  char name[32];
  int maxOut = ProfileReadInt(g_szConfigPath, kOutSection, "MaxOutPort", 15);
  for (int k = 0; k <= maxOut; ++k) {
    std::snprintf(key, sizeof key, "%d", k);
    if (!ProfileReadString(g_szConfigPath, kOutSection, key, "", name, sizeof name)) continue;
    CMidiOutDev* dev = FindOutDevice(name);
    if (dev && m_pMidiPorts && dev->Open() && !m_pMidiPorts->Add(dev)) dev->Close();
  }
  int maxIn = ProfileReadInt(g_szConfigPath, kInSection, "MaxInPort", 15);
  for (int k = 0; k <= maxIn; ++k) {
    std::snprintf(key, sizeof key, "%d", k);
    if (!ProfileReadString(g_szConfigPath, kInSection, key, "", name, sizeof name)) continue;
    for (long i = 0; g_pTheMidiInDevices && i < g_pTheMidiInDevices->GetCount(); ++i) {
      CMidiInDev* dev = g_pTheMidiInDevices->GetAt(i);
      if (std::strcmp(dev->m_szName, name) == 0) {
        dev->Open();
        break;
      }
    }
  }
  return 1;
}

int CTheOutPorts::SaveConfig() {
  char key[12];
  char value[12];
  ProfileDeleteSection(g_szConfigPath, kOutSection);
  int ports = GetMidiPortCount();
  for (int i = 0; i < ports; ++i) {
    CMidiOutDev* dev = m_pMidiPorts->GetAt(i);
    if (!dev->m_hMidiOut) continue;
    std::snprintf(key, sizeof key, "%d", i);
    ProfileWriteString(g_szConfigPath, kOutSection, key, dev->m_szName);
  }
  std::snprintf(value, sizeof value, "%d", ports - 1);
  ProfileWriteString(g_szConfigPath, kOutSection, "MaxOutPort", value);

  ProfileDeleteSection(g_szConfigPath, kInSection);
  int n = 0;
  for (long i = 0; g_pTheMidiInDevices && i < g_pTheMidiInDevices->GetCount(); ++i) {
    CMidiInDev* dev = g_pTheMidiInDevices->GetAt(i);
    if (!dev->IsOpen()) continue;
    std::snprintf(key, sizeof key, "%d", n++);
    ProfileWriteString(g_szConfigPath, kInSection, key, dev->m_szName);
  }
  std::snprintf(value, sizeof value, "%d", n);
  ProfileWriteString(g_szConfigPath, kInSection, "MaxInPort", value);
  return 1;
}

int CTheOutPorts::GetMidiPortCount() { return m_pMidiPorts ? static_cast<int>(m_pMidiPorts->GetCount()) : 0; }

CMidiOutDev* CTheOutPorts::GetMidiOutDev(int port) {
  int n = GetMidiPortCount();
  if (n == 0 || port < 0) return nullptr;
  return m_pMidiPorts->GetAt(port % n);
}

int CTheOutPorts::GetAudioOutChan(int port) { return m_nAudioPorts ? port + m_nAudioPorts : -1; }

int CTheOutPorts::ConvertAudioChannelToPortNumber(int channel) {
  return m_nAudioPorts ? (channel % m_nAudioPorts) - m_nAudioPorts : 0;
}

const char* CTheOutPorts::GetName(int port) {
  if (port >= 0) {
    CMidiOutDev* dev = GetMidiOutDev(port);
    return dev ? dev->m_szName : nullptr;
  }
  int ch = GetAudioOutChan(port);
  return ch >= 0 ? CAudChannels::GetOutputDescription(ch) : nullptr;
}

void CTheOutPorts::Send(int port, DWORD message) {
  if (port >= 0) {
    if (CMidiOutDev* dev = GetMidiOutDev(port)) dev->SendShort(message);
    return;
  }
  int ch = GetAudioOutChan(port);
  BYTE status = static_cast<BYTE>(message & 0xFF);
  if (ch >= 0 && (status & 0xF0) == 0xB0)
    CAudChannels::OnController(ch, static_cast<int>((message >> 8) & 0x7F), static_cast<int>((message >> 16) & 0x7F));
}
