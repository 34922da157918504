// Patch caching: which patches and drum keys each MIDI output port needs for the song. These
// members of CSeq live with the ports, whose devices they ask.
#include <cstring>

#include "model/event.h"
#include "model/seq.h"
#include "model/stream.h"
#include "model/track.h"
#include "ports/midi_out_dev.h"
#include "ports/out_ports.h"

namespace {
constexpr int kDrumChannel = 9;  // the General MIDI percussion channel
constexpr WORD kDrumChannelBit = 0x0200;

WORD ChannelBit(int chan) {
  return chan >= 0 && chan < 16 ? static_cast<WORD>(1u << chan) : 0xFFFF;
}

bool DeviceCanCache(int port) {
  const CMidiOutDev* dev = CTheOutPorts::GetMidiOutDev(port);
  return dev && dev->m_bCanCache;
}
}  // namespace

int CSeq::RequiresPatchCaching() const {
  for (int i = 0; i < CTheOutPorts::GetMidiPortCount(); ++i)
    if (DeviceCanCache(i)) return 1;
  return 0;
}

void CSeq::GetPatchCacheTables(int port, WORD patches[128], WORD drumKeys[128],
                               int* drumPatch) const {
  std::memset(patches, 0, 128 * sizeof(WORD));
  std::memset(drumKeys, 0, 128 * sizeof(WORD));
  *drumPatch = 0;
  const CMetronome& m = m_metronome;
  if (m.m_bUseMidiNote && m.m_nPort == port && m.m_nChan == kDrumChannel) {
    drumKeys[m.m_nAccentKey & 0x7F] |= kDrumChannelBit;
    drumKeys[m.m_nNormalKey & 0x7F] |= kDrumChannelBit;
  }
  for (long ti = 0; ti < m_tracks.GetCount(); ++ti) {
    const CTrack* t = m_tracks.GetAt(ti);
    if (t->m_nPort != port) continue;
    WORD bit = ChannelBit(t->m_nChan);
    if (t->m_nPatch >= 0 && t->m_nPatch < 128 && t->m_nChan != kDrumChannel)
      patches[t->m_nPatch] |= bit;
    for (int si = 0; si < t->GetStreamCount(); ++si) {
      const CStream* s = t->GetStream(si);
      for (int i = 0; i < s->GetCount(); ++i) {
        const CEvent& e = s->GetAt(i);
        if (e.GetType() == CEvent::Patch && e.GetPatch() < 128) {
          patches[e.GetPatch()] |= bit;
        } else if (e.GetType() == CEvent::Note && t->m_nChan == kDrumChannel) {
          drumKeys[e.GetKey()] |= kDrumChannelBit;
          *drumPatch = t->m_nPatch >= 0 ? t->m_nPatch + 1 : 0;
        }
      }
    }
  }
}

// For each caching port: release what the engine had it cache, then cache best-fit what the
// song uses there, patches and drum keys. A refused request makes the result 0; the other ports
// are still handled.
int CSeq::CachePatches() {
  int result = 1;
  for (int i = 0; i < CTheOutPorts::GetMidiPortCount(); ++i) {
    if (!DeviceCanCache(i)) continue;
    CMidiOutDev* dev = CTheOutPorts::GetMidiOutDev(i);
    WORD patches[128] = {}, drumKeys[128] = {};
    dev->CachePatches(0, patches, sysmidi::kUncache);
    sysmidi::CacheDrumPatches(dev->m_hMidiOut, 0, drumKeys, sysmidi::kUncache);
    int drumPatch = 0;
    GetPatchCacheTables(i, patches, drumKeys, &drumPatch);
    if (!dev->CachePatches(0, patches, sysmidi::kCacheBestFit)) result = 0;
    if (sysmidi::CacheDrumPatches(dev->m_hMidiOut, static_cast<unsigned>(drumPatch), drumKeys,
                                  sysmidi::kCacheBestFit) != sysmidi::kMidiOk)
      result = 0;
  }
  return result;
}
