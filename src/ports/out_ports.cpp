/*
 * Routes song events and raw messages to MIDI outputs or audio channels by port number, and
 * restores that routing from the settings file. OnSeqOpen creates the port array before LoadConfig
 * fills it, and LoadConfig opens the devices that SendLocalControl then addresses. RenderEvent
 * adjusts key and velocity, sends the note and can leave its end to CNoteOffQueue, while events
 * that must wait for the application's thread go through CPostedEvent. The array points at the
 * same objects as the global device list, so a port can sound only while its device stays open.
 */
#include "ports/out_ports.h"

#include <cstdio>
#include <cstring>

#include "engine/registries.h"
#include "engine/settings.h"
#include "instr/inst_map.h"
#include "instr/instrument.h"
#include "model/event.h"
#include "model/play_state.h"
#include "platform/radore/radore.h"
#include "platform/system/interrupt_mask.h"
#include "platform/system/settings.h"
#include "ports/midi_in_dev.h"
#include "ports/midi_out_dev.h"
#include "ports/note_off_queue.h"
#include "ports/posted_event.h"

CMidiOutDevPtrArray* CTheOutPorts::m_pMidiPorts = nullptr;
int CTheOutPorts::m_nAudioPorts = 0;

static const char kOutSection[] = "MIDI Output Devices";
static const char kInSection[] = "MIDI Input Devices";

int CTheOutPorts::OnSeqOpen() {
  // An open that follows another without a close replaces the old array instead of leaking it;
  // deleting null does nothing.
  delete m_pMidiPorts;
  m_pMidiPorts = SysNew<CMidiOutDevPtrArray>(16, 0);
  if (!m_pMidiPorts) return 0;
  LoadConfig();
  m_nAudioPorts = CAudChannels::GetOutputCount();
  // This has to follow LoadConfig: devices without a handle are skipped, so an earlier call would
  // miss the ones the configuration opens.
  if (ReadConfigInt("SendLocalOff", 1)) SendLocalControl(0);
  return 1;
}

void CTheOutPorts::OnSeqClose() {
  if (ReadConfigInt("SendLocalOn", 0)) SendLocalControl(127);
  delete m_pMidiPorts;
  m_pMidiPorts = nullptr;
}

// Walks the device list rather than the port array and sends controller 122 on all 16 channels of
// each open device. Value 0 on channel index 3 packs to 0x7AB3, value 127 to 0x7F7AB3.
void CTheOutPorts::SendLocalControl(BYTE value) {
  if (!g_pTheMidiOutDevices) return;
  for (long i = 0; i < g_pTheMidiOutDevices->GetCount(); ++i) {
    CMidiOutDev* dev = g_pTheMidiOutDevices->GetAt(i);
    if (!dev->m_hMidiOut) continue;
    for (BYTE ch = 0; ch < 16; ++ch)
      dev->SendShort(DWORD(0xB0 | ch) | (122u << 8) | (DWORD(value) << 16));
  }
}

void CTheOutPorts::Zap() {
  RemoveAllMidiOutPorts();
  for (long i = 0; g_pTheMidiInDevices && i < g_pTheMidiInDevices->GetCount(); ++i)
    g_pTheMidiInDevices->GetAt(i)->Close();
}

void CTheOutPorts::RemoveAllMidiOutPorts() {
  // The array is emptied before the devices close, so a port number can no longer lead to a device
  // that has lost its handle.
  if (m_pMidiPorts) m_pMidiPorts->RemoveAll();
  for (long i = 0; g_pTheMidiOutDevices && i < g_pTheMidiOutDevices->GetCount(); ++i)
    g_pTheMidiOutDevices->GetAt(i)->Close();
}

// Port numbers are kept in a byte.
constexpr int kMaxConfigKey = 255;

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
  // A device that did not get a port number is closed again, since nothing could address it
  // through the map.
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
  // The highest keys are the file's word; the loops end at the highest port number a track can
  // name, and once every device is in use.
  const long outDevices = g_pTheMidiOutDevices ? g_pTheMidiOutDevices->GetCount() : 0;
  const long inDevices = g_pTheMidiInDevices ? g_pTheMidiInDevices->GetCount() : 0;
  int maxOut = ProfileReadInt(g_szConfigPath, kOutSection, "MaxOutPort", 15);
  if (maxOut > kMaxConfigKey) maxOut = kMaxConfigKey;
  // Ports are numbered by the order of successful adds, not by key: if only keys 0 and 2 name
  // present devices, they become ports 0 and 1.
  for (int k = 0; k <= maxOut && m_pMidiPorts && m_pMidiPorts->GetCount() < outDevices; ++k) {
    std::snprintf(key, sizeof key, "%d", k);
    if (!ProfileReadString(g_szConfigPath, kOutSection, key, "", name, sizeof name)) continue;
    CMidiOutDev* dev = FindOutDevice(name);
    if (dev && m_pMidiPorts && dev->Open() && !m_pMidiPorts->Add(dev)) dev->Close();
  }
  int maxIn = ProfileReadInt(g_szConfigPath, kInSection, "MaxInPort", 15);
  if (maxIn > kMaxConfigKey) maxIn = kMaxConfigKey;
  for (int k = 0, open = 0; k <= maxIn && open < inDevices; ++k) {
    std::snprintf(key, sizeof key, "%d", k);
    if (!ProfileReadString(g_szConfigPath, kInSection, key, "", name, sizeof name)) continue;
    for (long i = 0; g_pTheMidiInDevices && i < g_pTheMidiInDevices->GetCount(); ++i) {
      CMidiInDev* dev = g_pTheMidiInDevices->GetAt(i);
      if (std::strcmp(dev->m_szName, name) == 0) {
        // Only a device opened here counts towards the limit, so a name listed twice does not end
        // the loop early.
        if (!dev->IsOpen() && dev->Open()) ++open;
        break;
      }
    }
  }
  return 1;
}

int CTheOutPorts::SaveConfig() {
  char key[12];
  char value[12];
  // Clearing the section first keeps keys from a longer earlier list from coming back at the next
  // load.
  ProfileDeleteSection(g_szConfigPath, kOutSection);
  int ports = GetMidiPortCount();
  for (int i = 0; i < ports; ++i) {
    CMidiOutDev* dev = m_pMidiPorts->GetAt(i);
    if (!dev->m_hMidiOut) continue;
    std::snprintf(key, sizeof key, "%d", i);
    ProfileWriteString(g_szConfigPath, kOutSection, key, dev->m_szName);
  }
  // The highest index, not the count: three ports store 2, and no ports store -1, which makes the
  // loading loop run zero times.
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

int CTheOutPorts::GetMidiPortCount() {
  return m_pMidiPorts ? static_cast<int>(m_pMidiPorts->GetCount()) : 0;
}

CMidiOutDev* CTheOutPorts::GetMidiOutDev(int port) {
  int n = GetMidiPortCount();
  // The zero test also protects the remainder below from dividing by zero. With three ports, port
  // 5 wraps to index 2.
  if (n == 0 || port < 0) return nullptr;
  return m_pMidiPorts->GetAt(port % n);
}

// With four audio outputs, ports -4 to -1 map to channels 0 to 3. Port -5 gives -1, which callers
// treat as no channel.
int CTheOutPorts::GetAudioOutChan(int port) { return m_nAudioPorts ? port + m_nAudioPorts : -1; }

// The inverse of GetAudioOutChan, wrapping channels past the last: with four outputs, channel 1
// and channel 5 both give port -3. Without audio outputs the result is 0, a MIDI port number.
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

void CTheOutPorts::SendAt(int port, DWORD message, QWORD atUs) {
  if (port >= 0) {
    if (CMidiOutDev* dev = GetMidiOutDev(port)) dev->SendShortAt(message, atUs);
    return;
  }
  int ch = GetAudioOutChan(port);
  BYTE status = static_cast<BYTE>(message & 0xFF);
  // The low four bits of the status are ignored, because the port number alone selects the audio
  // channel.
  if (ch >= 0 && (status & 0xF0) == 0xB0)
    CAudChannels::OnController(ch, static_cast<int>((message >> 8) & 0xFF),
                               static_cast<int>((message >> 16) & 0xFF));
}

int CTheOutPorts::TransposeKey(int key, int keyPlus) {
  if (keyPlus == 0) return key;
  int k = key + keyPlus;
  if (k < 0) return ((k % 12) + 12) % 12;  // (k + 132) mod 12, for any k below 0
  // 116 is congruent to 8 modulo 12, hence the 8 taken off first: key 120 moved up 12 is 132, 124
  // % 12 is 4, and the result is 120, the same pitch class.
  if (k > 127) return ((k - 8) % 12) + 116;
  return k;
}

int CTheOutPorts::OffsetVelocity(int vel, int velPlus) {
  // Velocity 0 in a note-on means note-off, so an offset must not turn it into a sounding note;
  // the lower limit of 1 likewise keeps a quiet note from becoming a note-off.
  if (velPlus == 0 || vel == 0) return vel;
  int v = vel + velPlus;
  return v < 1 ? 1 : v > 127 ? 127 : v;
}

namespace {
DWORD Pack(int status, int d1, int d2 = 0) {
  return DWORD(status & 0xFF) | (DWORD(d1 & 0xFF) << 8) | (DWORD(d2 & 0xFF) << 16);
}

// Hands an event to the posted-event ring. It is processed at once when the transport is not
// playing, unless the caller is at interrupt time (holds the mask): a paced bank transmission
// must never run there, so it waits for the transport's idle processing.
void PostEvent(const CEvent& event) {
  // The ring stores the address, not a copy, so the event must stay alive and in place until DoAll
  // has consumed it.
  CPostedEvent::Post(&event);
  if (!play_state::IsPlaying() && !InCrit()) CPostedEvent::DoAll();
}
}  // namespace

void CTheOutPorts::RenderEvent(int port, const CEvent& event, int channel, long now,
                               int bQueueNoteOff, int keyPlus, int velPlus, QWORD atUs) {
  const int kind = event.GetType();
  if (port < 0) {
    const int ch = GetAudioOutChan(port);
    if (ch < 0) return;
    if (kind == CEvent::Control)
      CAudChannels::OnController(ch, event.GetData1(), event.GetData2());
    else if (kind == CEvent::MCICmd)
      PostEvent(event);
    return;
  }

  CMidiOutDev* dev = GetMidiOutDev(port);
  if (!dev) return;
  const int ch = channel == -1 ? event.GetChan() : (channel & 0x0F);
  // The event kind doubles as the high half of the status byte, so combining it with the channel
  // yields the status to send.
  const int status = kind | ch;
  switch (kind) {
    case CEvent::Note: {
      // The transposed key is also the one queued for the note-off; using the stored key there
      // would leave the transposed note sounding.
      const int key = TransposeKey(event.GetData1() & 0x7F, keyPlus);
      const int vel = OffsetVelocity(event.GetData2() & 0x7F, velPlus);
      dev->SendShortAt(Pack(status, key, vel), atUs);
      if (bQueueNoteOff && vel > 0) {
        // A note of zero length gets its end immediately, as a note-on with velocity 0, and never
        // enters the queue. Otherwise a note at 480 lasting 120 ticks is queued for 600.
        if (event.GetDuration() != 0)
          CNoteOffQueue::Insert(dev, now + event.GetDuration(), ch, key);
        else
          dev->SendShortAt(Pack(status, key, 0), atUs);
      }
      break;
    }
    case CEvent::KeyAft:
      dev->SendShortAt(Pack(status, event.GetData1() & 0x7F, event.GetData2() & 0x7F), atUs);
      break;
    case CEvent::Control:
    case CEvent::Wheel:
      dev->SendShortAt(Pack(status, event.GetData1(), event.GetData2()), atUs);
      break;
    case CEvent::Patch:
      // The instrument chooses the bank and patch messages; when the map has none for this port
      // and channel, the patch change is dropped.
      if (CInstrument* instrument = CTheInstrMap::Get(port, ch))
        instrument->SendBankAndPatch(event, ch, dev, atUs);
      break;
    case CEvent::ChanAft: dev->SendShortAt(Pack(status, event.GetData1()), atUs); break;
    case CEvent::Sysx:
    case CEvent::MCICmd: PostEvent(event); break;
    default: break;
  }
}
