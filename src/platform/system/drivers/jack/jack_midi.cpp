// The JACK MIDI driver. The engine's client ("virivu", shared with the audio engine's device:
// jack_client.h) registers one port per open device and
// connects it to the server port the device stands for; the devices are the server's MIDI ports
// of other clients (outputs: the ports that take MIDI in; inputs: the ports that give MIDI
// out), named by their full port names and sorted, so the numbering and names are stable for a
// given set of clients.
//
// Sending writes {frame, message} into the device's ring, the frame being where the message is
// to go: for an untimed send the frame time of the send plus one period (a message sent during
// a cycle lands at the same place in the next one), for a timed send the frame of its time plus
// one period (OutputLatencyUs), so that every timed message keeps its exact place as long as it
// reaches the ring before the cycle of that frame begins. JACK's process callback places each
// message at its frame; one whose frame has passed goes at the start of the cycle, and a timed
// one is counted late. Messages keep the order of the ring (a frame before the previous one's
// is moved up to it). Long messages are read from the caller's buffer in the process callback,
// cut to the space the port buffer has, and the header is finished when its last byte is out.
// Input goes the other way: the process callback copies each event with its time into the
// device's ring and wakes our dispatch thread, which hands it to the engine's callback under the
// interrupt mask.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/system/clock.h"
#include "platform/system/drivers/jack/jack_client.h"
#include "platform/system/drivers/midi_driver.h"
#include "platform/system/drivers/spsc_ring.h"
#include "platform/system/interrupt_mask.h"

namespace sysmidi {
namespace {

using detail::SpscRecordRing;
using detail::SpscRing;

constexpr int kMaxPorts = 64;           // open devices per direction
constexpr std::size_t kOutRing = 8192;  // queued sends per output
constexpr std::size_t kInRingBytes = 1 << 17;
constexpr std::uint32_t kMaxInEvent = 4096;  // longer input events are cut
// What an output still has queued when it closes goes out first, for at most this long: a
// message sent during a cycle leaves in the next one, and a port buffer that is full holds the
// rest back for a cycle or two more.
constexpr unsigned long kDrainCycles = 8;
constexpr int kDrainMs = 1000;

struct OutEvent {
  jack_nframes_t frame;  // where it goes
  DWORD msg;
  LongHeader* hdr;  // non-null: a long message
  bool timed;
};

// A timed send further than this from now is taken as untimed (a time on another clock).
constexpr long long kMaxTimedAheadUs = 1000000;

struct InHead {
  jack_time_t usecs;
};

// What the process callback touches of an open device. Slots belong to the driver and live as
// long as it does, so a device that closes while the server is stuck leaves nothing dangling.
struct OutSlot {
  std::atomic<bool> active{false};
  // Closing: the process callback empties the port's buffer each cycle, so that what it held
  // last is not sent again (a MIDI output buffer left alone in a cycle keeps its events).
  std::atomic<bool> silent{false};
  bool stuck = false;  // the process callback may still hold it: never reused
  jack_port_t* port = nullptr;
  SpscRing<OutEvent> ring;

  // Process thread: writes what is due into the port buffer; counts timed messages that came
  // too late for their frame.
  void Process(jack_nframes_t nframes, jack_nframes_t cycleStart, std::atomic<unsigned long>* late);
  // With the process thread off the slot: finishes what is still queued.
  void FinishQueued();
};

struct InSlot {
  std::atomic<bool> active{false};
  bool stuck = false;
  jack_port_t* port = nullptr;
  SpscRecordRing ring;
  std::atomic<unsigned> overflows{0};
  std::atomic<MidiInDevice*> dev{nullptr};  // set and read with the interrupt mask held

  void Process(jack_client_t* client, jack_nframes_t nframes, jack_nframes_t cycleStart, bool* any);
};

class JackDriver;

class JackOut final : public MidiOutDevice {
 public:
  JackOut(JackDriver* d, OutSlot* slot) : m_pDriver(d), m_pSlot(slot) {}
  MidiResult SendShort(DWORD msg) override;
  MidiResult SendShortAt(DWORD msg, QWORD atUs) override;
  MidiResult SendLong(LongHeader* hdr) override;
  MidiResult SendLongAt(LongHeader* hdr, QWORD atUs) override;
  void Close() override;

 private:
  MidiResult Push(const OutEvent& e);
  // With the mask held: a short message (hdr null) or a long one at the frame of atUs.
  MidiResult PushAt(DWORD msg, LongHeader* hdr, QWORD atUs);
  // The frame an untimed send goes to.
  jack_nframes_t NowFrame() const;
  JackDriver* m_pDriver;
  OutSlot* m_pSlot;
};

class JackIn final : public MidiInDevice {
 public:
  JackIn(JackDriver* d, InSlot* slot) : m_pDriver(d), m_pSlot(slot) {}
  MidiResult Start() override;
  MidiResult Stop() override;
  void Close() override;

  // Dispatch thread, mask held.
  void Dispatch();

 private:
  JackDriver* m_pDriver;
  InSlot* m_pSlot;
  // Guarded by the mask.
  bool m_bStarted = false;
  bool m_bInSysx = false;
  DWORD m_dwStartMs = 0;
};

class JackDriver final : public MidiDriver {
 public:
  ~JackDriver() override;
  bool Start();

  const char* Name() const override { return "jack"; }
  unsigned OutCount() override { return unsigned(m_outNames.size()); }
  bool OutCaps(unsigned id, MidiOutCaps* caps) override {
    if (id >= m_outNames.size()) return false;
    std::snprintf(caps->szName, kMidiNameMax, "%s", m_outNames[id].c_str());
    caps->tech = MidiTech::kPort;
    caps->wChannelMask = 0xFFFF;
    return true;
  }
  unsigned InCount() override { return unsigned(m_inNames.size()); }
  bool InCaps(unsigned id, MidiInCaps* caps) override {
    if (id >= m_inNames.size()) return false;
    std::snprintf(caps->szName, kMidiNameMax, "%s", m_inNames[id].c_str());
    return true;
  }
  MidiResult OpenOut(unsigned id, MidiOutDevice** out) override;
  MidiResult OpenIn(unsigned id, MidiInDevice** in) override;
  DWORD OutputLatencyUs() override {
    jack_nframes_t rate = m_rate.load(std::memory_order_relaxed);
    if (rate == 0) return 0;
    return DWORD((QWORD(Period()) * 1000000u + rate / 2) / rate);
  }
  unsigned long LateSends() override { return m_late.load(std::memory_order_relaxed); }
  jack_nframes_t Period() const { return m_period.load(std::memory_order_relaxed); }

  // Waits until the process callback has run a whole cycle after now (or the server is gone),
  // so that a slot made inactive is no longer touched. False on time-out.
  bool WaitForCycle();
  // Lets the process callback send what an output still has queued: waits until its ring is
  // empty, at most kDrainCycles cycles and kDrainMs (a server that stopped running).
  void WaitForDrain(const OutSlot& slot);
  void Wake() { sem_post(&m_wake); }
  bool Dead() const { return m_bDead.load(std::memory_order_acquire) || sysjack::Dead(); }
  void Unregister(jack_port_t* port) {
    if (port && !Dead()) jack_port_unregister(m_pClient, port);
  }

  jack_client_t* m_pClient = nullptr;

 private:
  int m_user = -1;  // the driver's callbacks on the shared client
  static int OnProcess(jack_nframes_t nframes, void* arg);
  static int OnBufferSize(jack_nframes_t nframes, void* arg);
  static int OnSampleRate(jack_nframes_t rate, void* arg);
  static void OnShutdown(void* arg);
  void DispatchLoop();
  MidiResult RegisterAndConnect(bool output, const std::string& target, jack_port_t** port);

  OutSlot m_outSlots[kMaxPorts];
  InSlot m_inSlots[kMaxPorts];
  unsigned m_inIds[kMaxPorts] = {};  // which input each active in-slot stands for
  std::atomic<unsigned long> m_cycles{0};
  std::atomic<unsigned long> m_late{0};
  std::atomic<jack_nframes_t> m_period{0};
  std::atomic<jack_nframes_t> m_rate{0};
  std::atomic<bool> m_bDead{false};
  std::vector<std::string> m_outNames;
  std::vector<std::string> m_inNames;
  sem_t m_wake{};
  bool m_bSemInit = false;
  std::atomic<bool> m_bQuit{false};
  pthread_t m_dispatch{};
  bool m_bDispatching = false;
  unsigned m_nextPortNo = 0;
};

// ---- outputs ----------------------------------------------------------------------------------

MidiResult JackOut::Push(const OutEvent& e) {
  if (m_pDriver->Dead()) return kMidiErrFailed;
  return m_pSlot->ring.Push(e) ? kMidiOk : kMidiErrNotReady;
}

jack_nframes_t JackOut::NowFrame() const {
  return jack_frame_time(m_pDriver->m_pClient) + m_pDriver->Period();
}

MidiResult JackOut::SendShort(DWORD msg) {
  CCritSection crit;  // one producer at a time: the timer thread or the application
  return Push(OutEvent{NowFrame(), msg, nullptr, false});
}

MidiResult JackOut::PushAt(DWORD msg, LongHeader* hdr, QWORD atUs) {
  // JACK's time and ours may run on different clocks: go through the distance from now.
  const long long ahead = static_cast<long long>(atUs) - static_cast<long long>(SysTimeUs());
  if (ahead > kMaxTimedAheadUs || ahead < -kMaxTimedAheadUs)
    return Push(OutEvent{NowFrame(), msg, hdr, false});
  jack_client_t* c = m_pDriver->m_pClient;
  const jack_time_t at = static_cast<jack_time_t>(static_cast<long long>(jack_get_time()) + ahead);
  return Push(OutEvent{jack_time_to_frames(c, at) + m_pDriver->Period(), msg, hdr, true});
}

MidiResult JackOut::SendShortAt(DWORD msg, QWORD atUs) {
  CCritSection crit;
  return PushAt(msg, nullptr, atUs);
}

MidiResult JackOut::SendLong(LongHeader* hdr) {
  CCritSection crit;
  return Push(OutEvent{NowFrame(), 0, hdr, false});
}

MidiResult JackOut::SendLongAt(LongHeader* hdr, QWORD atUs) {
  CCritSection crit;
  return PushAt(0, hdr, atUs);
}

void OutSlot::Process(jack_nframes_t nframes, jack_nframes_t cycleStart,
                      std::atomic<unsigned long>* late) {
  void* buf = jack_port_get_buffer(port, nframes);
  jack_midi_clear_buffer(buf);
  jack_nframes_t last = 0;
  while (OutEvent* e = ring.Front()) {
    auto off = static_cast<std::int32_t>(e->frame - cycleStart);
    if (off >= static_cast<std::int32_t>(nframes)) break;  // a later cycle's
    if (off < 0) {
      // Its cycle has passed: now, and counted when it had a time of its own. A message that
      // was already counted (a long one, a full buffer) is not counted again.
      if (e->timed) late->fetch_add(1, std::memory_order_relaxed);
      e->timed = false;
      off = 0;
    }
    jack_nframes_t at = off < static_cast<std::int32_t>(last) ? last : jack_nframes_t(off);
    if (!e->hdr) {
      unsigned n = ShortMessageLength(BYTE(e->msg & 0xFF));
      jack_midi_data_t* d = jack_midi_event_reserve(buf, at, n);
      if (!d) break;  // buffer full: the rest waits for the next cycle
      for (unsigned k = 0; k < n; ++k) d[k] = jack_midi_data_t(e->msg >> (8 * k));
      ring.Pop();
    } else {
      LongHeader* h = e->hdr;
      std::size_t room = jack_midi_max_event_size(buf);
      std::size_t left = h->dwBufferLength - h->dwOffset;
      std::size_t n = std::min(room, left);
      if (n == 0) break;
      jack_midi_data_t* d = jack_midi_event_reserve(buf, at, n);
      if (!d) break;
      std::memcpy(d, h->pData + h->dwOffset, n);
      h->dwOffset += DWORD(n);
      e->timed = false;  // begun at its frame: the rest follows as soon as it can
      if (h->dwOffset < h->dwBufferLength) break;  // the rest goes in the next cycle
      ring.Pop();
      detail::FinishHeader(h);
    }
    last = at;
  }
}

void OutSlot::FinishQueued() {
  while (OutEvent* e = ring.Front()) {
    if (e->hdr) detail::FinishHeader(e->hdr);
    ring.Pop();
  }
}

void JackOut::Close() {
  m_pDriver->WaitForDrain(*m_pSlot);
  m_pSlot->silent.store(true, std::memory_order_release);
  m_pSlot->active.store(false, std::memory_order_release);
  // A cycle with the buffer emptied, then one in which the process callback leaves the port
  // alone (its buffer stays empty) before it goes.
  bool quiet = m_pDriver->WaitForCycle();
  m_pSlot->silent.store(false, std::memory_order_release);
  if (!quiet || !m_pDriver->WaitForCycle()) {
    // The server neither runs nor has gone: the process callback may still read the queued
    // headers, so they stay unfinished and the slot is never used again.
    m_pSlot->stuck = true;
    return;
  }
  m_pSlot->FinishQueued();
  m_pDriver->Unregister(m_pSlot->port);
  m_pSlot->port = nullptr;
}

// ---- inputs -----------------------------------------------------------------------------------

void InSlot::Process(jack_client_t* client, jack_nframes_t nframes, jack_nframes_t cycleStart,
                     bool* any) {
  void* buf = jack_port_get_buffer(port, nframes);
  jack_nframes_t count = jack_midi_get_event_count(buf);
  for (jack_nframes_t i = 0; i < count; ++i) {
    jack_midi_event_t ev;
    if (jack_midi_event_get(&ev, buf, i) != 0) continue;
    InHead head{jack_frames_to_time(client, cycleStart + ev.time)};
    auto n = std::uint32_t(std::min<std::size_t>(ev.size, kMaxInEvent));
    if (ring.Write(head, ev.buffer, n))
      *any = true;
    else
      overflows.fetch_add(1, std::memory_order_relaxed);
  }
}

void JackIn::Dispatch() {
  InHead head;
  BYTE data[kMaxInEvent];
  std::uint32_t n;
  while (m_pSlot->ring.Read(&head, data, sizeof data, &n)) {
    if (!m_bStarted || n == 0) continue;
    // The event's arrival on the system clock: now, less how long ago JACK saw it.
    jack_time_t nowJack = jack_get_time();
    QWORD ageUs = nowJack > head.usecs ? nowJack - head.usecs : 0;
    QWORD nowUs = SysTimeUs();
    const QWORD arrivalUs = nowUs > ageUs ? nowUs - ageUs : 0;
    auto arrival = DWORD(arrivalUs / 1000u);
    auto rel = static_cast<LONG>(arrival - m_dwStartMs);
    if (rel < 0) continue;  // came in before the start
    auto t = DWORD(rel);
    BYTE status = data[0];
    if (status == 0xF0 || (m_bInSysx && status < 0x80)) {
      m_bInSysx = data[n - 1] != 0xF7;
      detail::FeedSysx(this, data, n, t);
      continue;
    }
    if (status >= 0xF8 && n == 1) {  // real-time bytes may come in the middle of a dump
      detail::DeliverShort(this, status, t, false, arrivalUs);
      continue;
    }
    m_bInSysx = false;
    unsigned len = ShortMessageLength(status);
    DWORD msg = 0;
    for (std::uint32_t k = 0; k < n && k < 3; ++k) msg |= DWORD(data[k]) << (8 * k);
    detail::DeliverShort(this, msg, t, len == 0 || len != n, arrivalUs);
  }
}

MidiResult JackIn::Start() {
  CCritSection crit;
  m_dwStartMs = SysTimeMs();
  m_bStarted = true;
  m_bInSysx = false;
  return kMidiOk;
}

MidiResult JackIn::Stop() {
  CCritSection crit;
  m_bStarted = false;
  return kMidiOk;
}

void JackIn::Close() {
  {
    CCritSection crit;  // the dispatch thread works on a device only with the mask held
    m_pSlot->dev.store(nullptr, std::memory_order_release);
    m_bStarted = false;
  }
  m_pSlot->active.store(false, std::memory_order_release);
  if (!m_pDriver->WaitForCycle()) {
    m_pSlot->stuck = true;
    return;
  }
  m_pDriver->Unregister(m_pSlot->port);
  m_pSlot->port = nullptr;
}

// ---- the driver -------------------------------------------------------------------------------

std::vector<std::string> ListPorts(jack_client_t* c, unsigned long flags) {
  std::vector<std::string> names;
  const char** ports = jack_get_ports(c, nullptr, JACK_DEFAULT_MIDI_TYPE, flags);
  if (!ports) return names;
  for (const char** p = ports; *p; ++p) {
    jack_port_t* port = jack_port_by_name(c, *p);
    if (port && jack_port_is_mine(c, port)) continue;
    names.emplace_back(*p);
  }
  jack_free(ports);
  std::sort(names.begin(), names.end());
  return names;
}

bool JackDriver::Start() {
  m_pClient = sysjack::Acquire();  // none: no JACK here, or no server
  if (!m_pClient) return false;
  if (sem_init(&m_wake, 0, 0) != 0) return false;
  m_bSemInit = true;
  m_period.store(jack_get_buffer_size(m_pClient));
  m_rate.store(jack_get_sample_rate(m_pClient));
  sysjack::Hooks hooks;
  hooks.process = OnProcess;
  hooks.bufferSize = OnBufferSize;
  hooks.sampleRate = OnSampleRate;
  hooks.shutdown = OnShutdown;
  hooks.arg = this;
  m_user = sysjack::AddUser(hooks);
  if (m_user < 0) return false;
  m_outNames = ListPorts(m_pClient, JackPortIsInput);
  m_inNames = ListPorts(m_pClient, JackPortIsOutput);
  auto run = [](void* self) -> void* {
    static_cast<JackDriver*>(self)->DispatchLoop();
    return nullptr;
  };
  if (pthread_create(&m_dispatch, nullptr, run, this) != 0) return false;
  m_bDispatching = true;
  return true;
}

JackDriver::~JackDriver() {
  if (m_bDispatching) {
    m_bQuit = true;
    Wake();
    pthread_join(m_dispatch, nullptr);
  }
  // Off the client's callback first; then the ports go, since the client may stay open for the
  // audio device.
  sysjack::RemoveUser(m_user);
  if (m_pClient) {
    for (int i = 0; i < kMaxPorts; ++i) {
      Unregister(m_outSlots[i].port);
      Unregister(m_inSlots[i].port);
      m_outSlots[i].port = nullptr;
      m_inSlots[i].port = nullptr;
    }
    sysjack::Release();
  }
  if (m_bSemInit) sem_destroy(&m_wake);
}

int JackDriver::OnProcess(jack_nframes_t nframes, void* arg) {
  auto* d = static_cast<JackDriver*>(arg);
  jack_nframes_t start = jack_last_frame_time(d->m_pClient);
  bool any = false;
  for (int i = 0; i < kMaxPorts; ++i) {
    OutSlot& out = d->m_outSlots[i];
    if (out.active.load(std::memory_order_acquire))
      out.Process(nframes, start, &d->m_late);
    else if (out.silent.load(std::memory_order_acquire))
      jack_midi_clear_buffer(jack_port_get_buffer(out.port, nframes));
    if (d->m_inSlots[i].active.load(std::memory_order_acquire))
      d->m_inSlots[i].Process(d->m_pClient, nframes, start, &any);
  }
  d->m_cycles.fetch_add(1, std::memory_order_release);
  if (any) d->Wake();
  return 0;
}

int JackDriver::OnBufferSize(jack_nframes_t nframes, void* arg) {
  static_cast<JackDriver*>(arg)->m_period.store(nframes, std::memory_order_relaxed);
  return 0;
}

int JackDriver::OnSampleRate(jack_nframes_t rate, void* arg) {
  static_cast<JackDriver*>(arg)->m_rate.store(rate, std::memory_order_relaxed);
  return 0;
}

void JackDriver::OnShutdown(void* arg) {
  auto* d = static_cast<JackDriver*>(arg);
  d->m_bDead.store(true, std::memory_order_release);
  d->Wake();
}

bool JackDriver::WaitForCycle() {
  unsigned long start = m_cycles.load(std::memory_order_acquire);
  for (int i = 0; i < 2000; ++i) {
    if (Dead() || m_cycles.load(std::memory_order_acquire) >= start + 2) return true;
    struct timespec ts {
      0, 1000000
    };
    nanosleep(&ts, nullptr);
  }
  return false;
}

void JackDriver::WaitForDrain(const OutSlot& slot) {
  unsigned long start = m_cycles.load(std::memory_order_acquire);
  for (int ms = 0; ms < kDrainMs; ++ms) {
    if (slot.ring.Empty() || Dead() ||
        m_cycles.load(std::memory_order_acquire) >= start + kDrainCycles)
      return;
    struct timespec ts {
      0, 1000000
    };
    nanosleep(&ts, nullptr);
  }
}

void JackDriver::DispatchLoop() {
  while (!m_bQuit.load()) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_nsec += 50 * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
      ts.tv_sec += 1;
      ts.tv_nsec -= 1000000000L;
    }
    sem_timedwait(&m_wake, &ts);
    for (auto& slot : m_inSlots) {
      CCritSection crit;
      if (auto* in = static_cast<JackIn*>(slot.dev.load(std::memory_order_acquire))) in->Dispatch();
    }
  }
}

MidiResult JackDriver::RegisterAndConnect(bool output, const std::string& target,
                                          jack_port_t** port) {
  char name[64];
  std::snprintf(name, sizeof name, "%s_%u", output ? "midi_out" : "midi_in", m_nextPortNo++);
  jack_port_t* p = jack_port_register(m_pClient, name, JACK_DEFAULT_MIDI_TYPE,
                                      output ? JackPortIsOutput : JackPortIsInput, 0);
  if (!p) return kMidiErrFailed;
  const char* mine = jack_port_name(p);
  int rc = output ? jack_connect(m_pClient, mine, target.c_str())
                  : jack_connect(m_pClient, target.c_str(), mine);
  if (rc != 0 && rc != EEXIST) {
    jack_port_unregister(m_pClient, p);
    return kMidiErrFailed;
  }
  *port = p;
  return kMidiOk;
}

MidiResult JackDriver::OpenOut(unsigned id, MidiOutDevice** out) {
  if (id >= m_outNames.size()) return kMidiErrBadDevice;
  if (Dead()) return kMidiErrFailed;
  OutSlot* slot = nullptr;
  for (auto& s : m_outSlots)
    if (!s.active.load() && !s.stuck && !s.port) {
      slot = &s;
      break;
    }
  if (!slot) return kMidiErrNoMem;
  if (!slot->ring.Ready() && !slot->ring.Init(kOutRing)) return kMidiErrNoMem;
  slot->ring.Clear();
  auto* dev = new (std::nothrow) JackOut(this, slot);
  if (!dev) return kMidiErrNoMem;
  if (MidiResult r = RegisterAndConnect(true, m_outNames[id], &slot->port); r != kMidiOk) {
    delete dev;
    return r;
  }
  slot->active.store(true, std::memory_order_release);
  *out = dev;
  return kMidiOk;
}

MidiResult JackDriver::OpenIn(unsigned id, MidiInDevice** in) {
  if (id >= m_inNames.size()) return kMidiErrBadDevice;
  if (Dead()) return kMidiErrFailed;
  InSlot* slot = nullptr;
  for (int i = 0; i < kMaxPorts; ++i) {
    InSlot& s = m_inSlots[i];
    if (s.active.load() && m_inIds[i] == id) return kMidiErrAllocated;
    if (!slot && !s.active.load() && !s.stuck && !s.port) {
      slot = &s;
      m_inIds[i] = id;
    }
  }
  if (!slot) return kMidiErrNoMem;
  if (!slot->ring.Ready() && !slot->ring.Init(kInRingBytes)) return kMidiErrNoMem;
  slot->ring.Clear();
  auto* dev = new (std::nothrow) JackIn(this, slot);
  if (!dev) return kMidiErrNoMem;
  if (MidiResult r = RegisterAndConnect(false, m_inNames[id], &slot->port); r != kMidiOk) {
    delete dev;
    return r;
  }
  slot->active.store(true, std::memory_order_release);
  {
    CCritSection crit;
    slot->dev.store(dev, std::memory_order_release);
  }
  *in = dev;
  return kMidiOk;
}

}  // namespace

MidiDriver* CreateJackDriver() {
  auto* d = new (std::nothrow) JackDriver;
  if (!d) return nullptr;
  if (!d->Start()) {
    delete d;
    return nullptr;
  }
  return d;
}

}  // namespace sysmidi
