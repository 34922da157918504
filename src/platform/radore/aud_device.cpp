// The audio device on JACK.
#include "platform/radore/aud_device.h"

#include <jack/jack.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "platform/radore/aud_channels.h"
#include "platform/radore/aud_transport.h"
#include "platform/radore/internal.h"
#include "platform/system/drivers/jack/jack_client.h"
#include "platform/system/interrupt_mask.h"

namespace {

constexpr DWORD kChunk = 1024;    // frames mixed at a time
constexpr LONG kFeedSeconds = 8;  // what an input's live feed holds
constexpr int kMaxPorts = 2 * 2 * AUD_MAX_CHANNELS;
// The outputs' ring: the mixer thread keeps it kAhead frames ahead of the callback.
constexpr LONG kRing = 16384;
constexpr LONG kAhead = 8192;
constexpr int kMixerNapUs = 2000;

struct Port {
  jack_port_t* port = nullptr;
  char name[AUD_MAX_DESCRIPTION + 64] = "";
  int output = 0;
  int channel = 0;
  int side = 0;  // 0 left or only, 1 right
};

// Everything the process callback touches; taken once by Start, given back by Close.
struct Device {
  jack_client_t* client = nullptr;  // the engine's shared client
  int user = -1;                    // the device's callbacks on it
  Port ports[kMaxPorts];
  int nPorts = 0;
  int nOutputs = 0;
  float* mix = nullptr;  // nOutputs pairs of kChunk interleaved frames
  float* pairs[AUD_MAX_CHANNELS] = {};
  radore::LiveFeed feeds[AUD_MAX_CHANNELS];
  SHORT* feedData = nullptr;
  // Ports of each channel by side, -1 none.
  int inPort[AUD_MAX_CHANNELS][2];
  int outPort[AUD_MAX_CHANNELS][2];
  // The mixed frames ahead: each output's pair at song position p in slot p % kRing, valid for
  // [ringBegin, ringEnd) and within kRing of ringEnd. The mixer thread writes the frames, then
  // ringBegin when it starts again elsewhere, then ringEnd.
  float* ring = nullptr;
  float* ahead = nullptr;  // the mixer's scratch pairs
  float* aheadPairs[AUD_MAX_CHANNELS] = {};
  std::atomic<LONG> ringBegin{0};
  std::atomic<LONG> ringEnd{-1};
  std::thread mixer;
  std::atomic<bool> stopMixer{false};
  std::atomic<unsigned long> ringChunks{0};    // chunks played from the ring
  std::atomic<unsigned long> directChunks{0};  // chunks the callback mixed itself
  std::atomic<int> active{0};
  std::atomic<unsigned long> cycles{0};
  // The callback's time in the cycles in which the transport ran.
  std::atomic<unsigned long> runCycles{0};
  std::atomic<QWORD> runNs{0};
  std::atomic<QWORD> maxRunNs{0};
  std::atomic<QWORD> lastRun{0};  // frame << 32 | sample
  std::atomic<int> hasRun{0};
};

Device g_dev;

LONG PowerOfTwoAtLeast(LONG n) {
  LONG p = 1;
  while (p < n && p < (1L << 30)) p <<= 1;
  return p;
}

int OnProcess(jack_nframes_t nframes, void*) {
  Device& d = g_dev;
  // The whole run under the mask: the transport's tracks and the channels change under it.
  CCritSection mask;
  d.cycles.fetch_add(1, std::memory_order_relaxed);
  float* bufs[kMaxPorts];
  for (int i = 0; i < d.nPorts; ++i) {
    bufs[i] = static_cast<float*>(jack_port_get_buffer(d.ports[i].port, nframes));
    if (d.ports[i].output) std::memset(bufs[i], 0, sizeof(float) * nframes);
  }
  if (!d.active.load(std::memory_order_acquire)) return 0;
  timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  const bool ran = CAudTransport::IsRunning();
  const jack_nframes_t start = jack_last_frame_time(d.client);
  for (jack_nframes_t done = 0; done < nframes;) {
    const DWORD n = nframes - done < kChunk ? nframes - done : kChunk;
    if (!CAudTransport::IsRunning()) break;
    // The clock moves on; the frames come from the ring when the mixer has them, else (at a
    // start or after a relocation) are mixed here from the tracks' cursors.
    CAudTransport::AdvanceFrames(n, nullptr, 0);
    const LONG first = CAudTransport::GetMixPosition() - static_cast<LONG>(n);
    if (done == 0) {
      d.lastRun.store(static_cast<QWORD>(start) << 32 | static_cast<DWORD>(first),
                      std::memory_order_relaxed);
      d.hasRun.store(1, std::memory_order_release);
    }
    const LONG end = d.ringEnd.load(std::memory_order_acquire);
    const LONG begin = d.ringBegin.load(std::memory_order_acquire);
    const bool fromRing =
        first >= begin && static_cast<long long>(first) + n <= end && end - first <= kRing;
    if (!fromRing && d.nOutputs > 0) {
      std::memset(d.mix, 0, sizeof(float) * 2 * kChunk * d.nOutputs);
      CAudTransport::MixAt(first, n, d.pairs, d.nOutputs, 1);
    }
    (fromRing ? d.ringChunks : d.directChunks).fetch_add(1, std::memory_order_relaxed);
    for (int c = 0; c < d.nOutputs; ++c) {
      const float* pair = d.pairs[c];
      const float* ring = d.ring + static_cast<std::size_t>(2 * kRing) * c;
      for (int side = 0; side < 2; ++side) {
        int p = d.outPort[c][side];
        if (p < 0) continue;
        // A left or right output is its side of the pair; a mono one has both sides alike.
        int from = CAudChannels::GetOutputBus(c) == CAudChannels::BUS_RIGHT ? 1 : side;
        float* out = bufs[p] + done;
        if (fromRing) {
          for (DWORD f = 0; f < n; ++f)
            out[f] = ring[2 * ((first + static_cast<LONG>(f)) & (kRing - 1)) + from];
        } else {
          for (DWORD f = 0; f < n; ++f) out[f] = pair[2 * f + from];
        }
      }
    }
    for (int c = 0; c < CAudChannels::GetInputCount() && c < AUD_MAX_CHANNELS; ++c) {
      int l = d.inPort[c][0], r = d.inPort[c][1];
      if (l < 0) continue;
      d.feeds[c].Write(first, bufs[l] + done, r >= 0 ? bufs[r] + done : nullptr, n);
    }
    done += n;
  }
  if (ran) {
    timespec t1;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    const QWORD ns =
        static_cast<QWORD>((t1.tv_sec - t0.tv_sec) * 1000000000LL + (t1.tv_nsec - t0.tv_nsec));
    d.runCycles.fetch_add(1, std::memory_order_relaxed);
    d.runNs.fetch_add(ns, std::memory_order_relaxed);
    if (ns > d.maxRunNs.load(std::memory_order_relaxed))
      d.maxRunNs.store(ns, std::memory_order_relaxed);
  }
  return 0;
}

// The server went away: the callback runs no more and the client is only closed.
void OnShutdown(void*) { g_dev.active.store(0); }

// The callback comes once a period, late by up to about a period more on a busy machine.
int OnBufferSize(jack_nframes_t frames, void*) {
  CAudTransport::SetDeviceLag(2 * frames);
  return 0;
}

// The mixer thread: keeps the ring kAhead frames ahead of the position the callback plays next,
// starting again there when the callback's position left what the ring holds.
void MixerLoop() {
  Device& d = g_dev;
  LONG next = -1;  // the next position to mix
  while (!d.stopMixer.load(std::memory_order_acquire)) {
    if (CAudTransport::IsRunning() && d.nOutputs > 0) {
      const LONG playing = CAudTransport::GetMixPosition();
      if (next < 0 || next < playing || next > playing + kAhead) {
        next = playing;
        d.ringEnd.store(next, std::memory_order_release);
        d.ringBegin.store(next, std::memory_order_release);
      }
      while (next < playing + kAhead && !d.stopMixer.load(std::memory_order_relaxed)) {
        std::memset(d.ahead, 0, sizeof(float) * 2 * kChunk * d.nOutputs);
        CAudTransport::MixAt(next, kChunk, d.aheadPairs, d.nOutputs);
        for (int c = 0; c < d.nOutputs; ++c) {
          float* ring = d.ring + static_cast<std::size_t>(2 * kRing) * c;
          const float* pair = d.aheadPairs[c];
          for (DWORD f = 0; f < kChunk; ++f) {
            const LONG slot = (next + static_cast<LONG>(f)) & (kRing - 1);
            ring[2 * slot] = pair[2 * f];
            ring[2 * slot + 1] = pair[2 * f + 1];
          }
        }
        next += static_cast<LONG>(kChunk);
        d.ringEnd.store(next, std::memory_order_release);
      }
    } else if (next >= 0) {
      next = -1;
      d.ringEnd.store(-1, std::memory_order_release);
    }
    timespec nap{0, kMixerNapUs * 1000L};
    nanosleep(&nap, nullptr);
  }
}

int AddPort(const char* description, const char* suffix, int output, int channel, int side) {
  Device& d = g_dev;
  if (d.nPorts >= kMaxPorts) return -1;
  char shortName[AUD_MAX_DESCRIPTION + 8];
  std::snprintf(shortName, sizeof shortName, "%s%s",
                *description ? description : (output ? "Output" : "Input"), suffix);
  jack_port_t* p = jack_port_register(d.client, shortName, JACK_DEFAULT_AUDIO_TYPE,
                                      output ? JackPortIsOutput : JackPortIsInput, 0);
  if (!p) return -1;
  Port& port = d.ports[d.nPorts];
  port.port = p;
  std::snprintf(port.name, sizeof port.name, "%s", jack_port_name(p));
  port.output = output;
  port.channel = channel;
  port.side = side;
  return d.nPorts++;
}

// Registers the ports of one channel; false when the server refuses one.
bool AddChannel(int output, int channel) {
  Device& d = g_dev;
  const char* description = output ? CAudChannels::GetOutputDescription(channel)
                                   : CAudChannels::GetInputDescription(channel);
  bool stereo = (output ? CAudChannels::GetOutputBus(channel)
                        : CAudChannels::GetInputBus(channel)) == CAudChannels::BUS_STEREO;
  int* slots = output ? d.outPort[channel] : d.inPort[channel];
  slots[0] = AddPort(description, stereo ? " L" : "", output, channel, 0);
  slots[1] = stereo ? AddPort(description, " R", output, channel, 1) : -1;
  return slots[0] >= 0 && (!stereo || slots[1] >= 0);
}

}  // namespace

int CAudDevice::Open(DWORD* rate) {
  if (g_dev.client) {
    if (rate) *rate = jack_get_sample_rate(g_dev.client);
    return 1;
  }
  jack_client_t* c = sysjack::Acquire();  // none: no JACK here, or no server
  if (!c) return 0;
  g_dev.client = c;
  if (rate) *rate = jack_get_sample_rate(c);
  return 1;
}

int CAudDevice::Start() {
  Device& d = g_dev;
  if (!d.client) return 0;
  for (auto& row : d.inPort) row[0] = row[1] = -1;
  for (auto& row : d.outPort) row[0] = row[1] = -1;
  const int nIn = CAudChannels::GetInputCount(), nOut = CAudChannels::GetOutputCount();
  d.nOutputs = nOut;
  bool ok = true;
  for (int i = 0; ok && i < nIn; ++i) ok = AddChannel(0, i);
  for (int i = 0; ok && i < nOut; ++i) ok = AddChannel(1, i);
  const LONG capacity = PowerOfTwoAtLeast(static_cast<LONG>(radore::EngineRate()) * kFeedSeconds);
  if (ok && nOut > 0) {
    d.mix = static_cast<float*>(sysmem::Alloc(sizeof(float) * 2 * kChunk * nOut));
    d.ahead = static_cast<float*>(sysmem::Alloc(sizeof(float) * 2 * kChunk * nOut));
    d.ring = static_cast<float*>(sysmem::Alloc(sizeof(float) * 2 * kRing * nOut));
    ok = d.mix && d.ahead && d.ring;
    for (int c = 0; ok && c < nOut; ++c) {
      d.pairs[c] = d.mix + 2 * kChunk * c;
      d.aheadPairs[c] = d.ahead + 2 * kChunk * c;
    }
  }
  d.ringBegin.store(0);
  d.ringEnd.store(-1);
  long feedChannels = 0;
  for (int i = 0; i < nIn; ++i) feedChannels += d.inPort[i][1] >= 0 ? 2 : 1;
  if (ok && feedChannels > 0) {
    d.feedData = static_cast<SHORT*>(sysmem::Alloc(sizeof(SHORT) * capacity * feedChannels));
    ok = d.feedData != nullptr;
  }
  SHORT* next = d.feedData;
  for (int i = 0; ok && i < nIn; ++i) {
    radore::LiveFeed& f = d.feeds[i];
    f.capacity = capacity;
    f.begin.store(0);
    f.end.store(-1);
    f.data[0] = next;
    next += capacity;
    f.data[1] = nullptr;
    if (d.inPort[i][1] >= 0) {
      f.data[1] = next;
      next += capacity;
    }
    radore::SetLiveFeed(i, &f);
  }
  if (ok) {
    d.stopMixer.store(false);
    try {
      d.mixer = std::thread(MixerLoop);
    } catch (...) {
      ok = false;
    }
  }
  if (ok) {
    OnBufferSize(jack_get_buffer_size(d.client), nullptr);
    sysjack::Hooks hooks;
    hooks.process = OnProcess;
    hooks.bufferSize = OnBufferSize;
    hooks.shutdown = OnShutdown;
    d.user = sysjack::AddUser(hooks);
    ok = d.user >= 0;
  }
  if (!ok) {
    Close();
    return 0;
  }
  d.active.store(1, std::memory_order_release);
  return 1;
}

void CAudDevice::Close() {
  Device& d = g_dev;
  if (!d.client) return;
  // Off the callback first; then nothing of the device is touched by the server. The ports go
  // themselves, since the client may stay open for the MIDI driver.
  d.active.store(0);
  sysjack::RemoveUser(d.user);
  d.user = -1;
  for (int i = 0; i < d.nPorts; ++i)
    if (!sysjack::Dead()) jack_port_unregister(d.client, d.ports[i].port);
  for (Port& p : d.ports) p.port = nullptr;
  sysjack::Release();
  CAudTransport::SetDeviceLag(0);
  if (d.mixer.joinable()) {
    d.stopMixer.store(true);
    d.mixer.join();
  }
  for (int i = 0; i < AUD_MAX_CHANNELS; ++i) radore::SetLiveFeed(i, nullptr);
  sysmem::Free(d.mix);
  sysmem::Free(d.ahead);
  sysmem::Free(d.ring);
  sysmem::Free(d.feedData);
  d.mix = d.ahead = d.ring = nullptr;
  for (float*& p : d.aheadPairs) p = nullptr;
  d.ringChunks.store(0);
  d.runCycles.store(0);
  d.runNs.store(0);
  d.maxRunNs.store(0);
  d.directChunks.store(0);
  d.feedData = nullptr;
  for (radore::LiveFeed& f : d.feeds) f.data[0] = f.data[1] = nullptr, f.capacity = 0;
  for (float*& p : d.pairs) p = nullptr;
  d.client = nullptr;
  d.nPorts = d.nOutputs = 0;
  d.cycles.store(0);
  d.hasRun.store(0);
}

int CAudDevice::IsOpen() { return g_dev.client != nullptr; }

const char* CAudDevice::GetClientName() {
  return g_dev.client ? jack_get_client_name(g_dev.client) : "";
}

int CAudDevice::GetPortCount() { return g_dev.nPorts; }

const char* CAudDevice::GetPortName(int i) {
  return i >= 0 && i < g_dev.nPorts ? g_dev.ports[i].name : nullptr;
}

int CAudDevice::IsOutputPort(int i) { return i >= 0 && i < g_dev.nPorts && g_dev.ports[i].output; }

const char* CAudDevice::GetChannelPortName(int output, int channel, int side) {
  if (channel < 0 || channel >= AUD_MAX_CHANNELS || side < 0 || side > 1 || !g_dev.client)
    return nullptr;
  int p = output ? g_dev.outPort[channel][side] : g_dev.inPort[channel][side];
  return GetPortName(p);
}

int CAudDevice::ConnectInput(int channel, const char* source) {
  if (!g_dev.client || !source) return 0;
  int any = 0;
  for (int side = 0; side < 2; ++side) {
    const char* mine = GetChannelPortName(0, channel, side);
    if (!mine) continue;
    int rc = jack_connect(g_dev.client, source, mine);
    if (rc != 0 && rc != EEXIST) return 0;
    any = 1;
  }
  return any;
}

int CAudDevice::ListSources(void (*fn)(const char*, void*), void* context) {
  if (!g_dev.client) return 0;
  const char** ports =
      jack_get_ports(g_dev.client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
  if (!ports) return 0;
  int n = 0;
  for (const char** p = ports; *p; ++p) {
    if (jack_port_is_mine(g_dev.client, jack_port_by_name(g_dev.client, *p))) continue;
    if (fn) fn(*p, context);
    ++n;
  }
  jack_free(ports);
  return n;
}

int CAudDevice::ConnectOutputsToPlayback() {
  if (!g_dev.client) return 0;
  const char** physical = jack_get_ports(g_dev.client, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                                         JackPortIsPhysical | JackPortIsInput);
  if (!physical) return 0;
  int n = 0;
  while (physical[n]) ++n;
  int ok = n > 0;
  for (int c = 0; n > 0 && c < g_dev.nOutputs; ++c) {
    for (int side = 0; side < 2; ++side) {
      const char* mine = GetChannelPortName(1, c, side);
      if (!mine) continue;
      // Left sides to the first playback port, right sides to the second; one side alone to
      // both.
      bool stereo = GetChannelPortName(1, c, 1) != nullptr;
      for (int k = 0; k < (n > 1 ? 2 : 1); ++k) {
        if (stereo && k != side) continue;
        int rc = jack_connect(g_dev.client, mine, physical[k]);
        if (rc != 0 && rc != EEXIST) ok = 0;
      }
    }
  }
  jack_free(physical);
  return ok;
}

unsigned long CAudDevice::GetCycles() { return g_dev.cycles.load(); }

int CAudDevice::GetLastRunFrame(DWORD* frame, LONG* sample) {
  if (!g_dev.hasRun.load(std::memory_order_acquire)) return 0;
  QWORD v = g_dev.lastRun.load(std::memory_order_relaxed);
  if (frame) *frame = static_cast<DWORD>(v >> 32);
  if (sample) *sample = static_cast<LONG>(static_cast<DWORD>(v));
  return 1;
}

void CAudDevice::GetProcessTimes(unsigned long* cycles, QWORD* totalNs, QWORD* maxNs) {
  if (cycles) *cycles = g_dev.runCycles.load();
  if (totalNs) *totalNs = g_dev.runNs.load();
  if (maxNs) *maxNs = g_dev.maxRunNs.load();
}

void CAudDevice::GetMixCounts(unsigned long* fromRing, unsigned long* direct) {
  if (fromRing) *fromRing = g_dev.ringChunks.load();
  if (direct) *direct = g_dev.directChunks.load();
}

DWORD CAudDevice::GetPeriod() { return g_dev.client ? jack_get_buffer_size(g_dev.client) : 0; }
