// The ALSA sequencer driver, used where the kernel offers /dev/snd/seq. Devices are the
// sequencer ports of other clients that take or give MIDI, named "client name:port name" and
// sorted. One client ("virivu") with one port per open device, connected to the device's port.
//
// Sending writes into the device's ring and wakes the driver's I/O thread (a non-blocking write
// to an eventfd), which encodes the bytes and sends them: an untimed message directly, a timed
// one scheduled on the client's real-time queue at its time (the queue's clock is tied to the
// system clock at every pass), so that the sequencer delivers it then. A timed message whose
// time has passed goes directly and is counted late; a message behind one still scheduled is
// scheduled with it, so that a device's messages keep their order. The same thread reads input,
// decodes it and hands it to the engine's callback under the interrupt mask, stamped with its
// arrival on the system clock.
#include <alsa/asoundlib.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/system/clock.h"
#include "platform/system/drivers/midi_driver.h"
#include "platform/system/drivers/spsc_ring.h"
#include "platform/system/interrupt_mask.h"
#include "platform/system/lazy_libs_internal.h"

namespace sysmidi {
namespace {

using detail::SpscRing;

constexpr int kMaxPorts = 64;
constexpr std::size_t kOutRing = 8192;
constexpr std::size_t kSysxChunk = 256;  // bytes per sequencer event of a long message

struct PortRef {
  std::string name;
  int client;
  int port;
};

struct OutEvent {
  DWORD msg;
  LongHeader* hdr;
  QWORD atUs;  // 0: now
};

class AlsaDriver;

struct OutSlot {
  std::atomic<bool> active{false};
  int port = -1;  // our port
  snd_midi_event_t* coder = nullptr;
  SpscRing<OutEvent> ring;
  QWORD lastUs = 0;  // I/O thread: the latest time scheduled on the queue
};

struct InSlot {
  std::atomic<MidiInDevice*> dev{nullptr};  // set and read with the mask held
  int port = -1;
  snd_midi_event_t* coder = nullptr;
  unsigned id = 0;
};

class AlsaOut final : public MidiOutDevice {
 public:
  AlsaOut(AlsaDriver* d, OutSlot* s) : m_pDriver(d), m_pSlot(s) {}
  MidiResult SendShort(DWORD msg) override { return SendShortAt(msg, 0); }
  MidiResult SendShortAt(DWORD msg, QWORD atUs) override;
  MidiResult SendLong(LongHeader* hdr) override;
  void Close() override;

 private:
  AlsaDriver* m_pDriver;
  OutSlot* m_pSlot;
};

class AlsaIn final : public MidiInDevice {
 public:
  AlsaIn(AlsaDriver* d, InSlot* s) : m_pDriver(d), m_pSlot(s) {}
  MidiResult Start() override {
    CCritSection crit;
    m_dwStartMs = SysTimeMs();
    m_bStarted = true;
    return kMidiOk;
  }
  MidiResult Stop() override {
    CCritSection crit;
    m_bStarted = false;
    return kMidiOk;
  }
  void Close() override;
  // I/O thread, mask held.
  void Receive(const BYTE* data, long n);

 private:
  AlsaDriver* m_pDriver;
  InSlot* m_pSlot;
  bool m_bStarted = false;
  DWORD m_dwStartMs = 0;
};

class AlsaDriver final : public MidiDriver {
 public:
  ~AlsaDriver() override;
  bool Start();

  const char* Name() const override { return "alsa"; }
  unsigned OutCount() override { return unsigned(m_outs.size()); }
  bool OutCaps(unsigned id, MidiOutCaps* caps) override {
    if (id >= m_outs.size()) return false;
    std::snprintf(caps->szName, kMidiNameMax, "%s", m_outs[id].name.c_str());
    caps->tech = MidiTech::kPort;
    caps->wChannelMask = 0xFFFF;
    return true;
  }
  unsigned InCount() override { return unsigned(m_ins.size()); }
  bool InCaps(unsigned id, MidiInCaps* caps) override {
    if (id >= m_ins.size()) return false;
    std::snprintf(caps->szName, kMidiNameMax, "%s", m_ins[id].name.c_str());
    return true;
  }
  MidiResult OpenOut(unsigned id, MidiOutDevice** out) override;
  MidiResult OpenIn(unsigned id, MidiInDevice** in) override;
  unsigned long LateSends() override { return m_late.load(std::memory_order_relaxed); }

  void Wake() {
    std::uint64_t one = 1;
    ssize_t rc = ::write(m_wakeFd, &one, sizeof one);
    (void)rc;  // a full counter already means "wake up"
  }
  // Waits until the I/O thread has finished a pass begun after now.
  void WaitForPass();
  snd_seq_t* m_pSeq = nullptr;

 private:
  void Enumerate();
  void IoLoop();
  // False when a long message waits behind scheduled ones.
  bool DrainOutputs();
  void ReadInput();
  // Reads the queue's clock: m_baseUs is the system time at which it stood at zero.
  void SyncQueueClock();
  // Sends ev now or schedules it at atUs (0: now), behind what the slot has scheduled.
  void Place(OutSlot& s, snd_seq_event_t* ev, QWORD atUs, QWORD nowUs);

  std::vector<PortRef> m_outs;
  std::vector<PortRef> m_ins;
  OutSlot m_outSlots[kMaxPorts];
  InSlot m_inSlots[kMaxPorts];
  int m_wakeFd = -1;
  std::atomic<bool> m_bQuit{false};
  std::atomic<unsigned long> m_passes{0};
  std::atomic<unsigned long> m_late{0};
  int m_queue = -1;
  QWORD m_baseUs = 0;
  pthread_t m_io{};
  bool m_bRunning = false;
};

// ---- outputs ----------------------------------------------------------------------------------

MidiResult AlsaOut::SendShortAt(DWORD msg, QWORD atUs) {
  CCritSection crit;
  if (!m_pSlot->ring.Push(OutEvent{msg, nullptr, atUs})) return kMidiErrNotReady;
  m_pDriver->Wake();
  return kMidiOk;
}

MidiResult AlsaOut::SendLong(LongHeader* hdr) {
  CCritSection crit;
  if (!m_pSlot->ring.Push(OutEvent{0, hdr, 0})) return kMidiErrNotReady;
  m_pDriver->Wake();
  return kMidiOk;
}

void AlsaOut::Close() {
  m_pSlot->active.store(false, std::memory_order_release);
  m_pDriver->WaitForPass();
  // What the queue still holds for the port goes out before the port goes (a few ms at most).
  for (int i = 0; i < 1000 && SysTimeUs() < m_pSlot->lastUs; ++i) {
    struct timespec ts {
      0, 1000000
    };
    nanosleep(&ts, nullptr);
  }
  m_pSlot->lastUs = 0;
  while (OutEvent* e = m_pSlot->ring.Front()) {
    if (e->hdr) detail::FinishHeader(e->hdr);
    m_pSlot->ring.Pop();
  }
  snd_seq_delete_simple_port(m_pDriver->m_pSeq, m_pSlot->port);
  snd_midi_event_free(m_pSlot->coder);
  m_pSlot->coder = nullptr;
  m_pSlot->port = -1;
}

void AlsaDriver::SyncQueueClock() {
  if (m_queue < 0) return;
  snd_seq_queue_status_t* st;
  snd_seq_queue_status_alloca(&st);
  const QWORD before = SysTimeUs();
  if (snd_seq_get_queue_status(m_pSeq, m_queue, st) < 0) return;
  const QWORD after = SysTimeUs();
  const snd_seq_real_time_t* rt = snd_seq_queue_status_get_real_time(st);
  const QWORD q = QWORD(rt->tv_sec) * 1000000u + rt->tv_nsec / 1000u;
  const QWORD mid = before + (after - before) / 2;
  m_baseUs = mid > q ? mid - q : 0;
}

void AlsaDriver::Place(OutSlot& s, snd_seq_event_t* ev, QWORD atUs, QWORD nowUs) {
  if (atUs && atUs < nowUs) {
    m_late.fetch_add(1, std::memory_order_relaxed);
    atUs = 0;
  }
  if (s.lastUs > nowUs && atUs < s.lastUs) atUs = s.lastUs;
  if (m_queue >= 0 && atUs > nowUs && atUs > m_baseUs) {
    const QWORD q = atUs - m_baseUs;
    snd_seq_real_time_t rt{unsigned(q / 1000000u), unsigned(q % 1000000u) * 1000u};
    snd_seq_ev_schedule_real(ev, m_queue, 0, &rt);
    if (snd_seq_event_output_direct(m_pSeq, ev) >= 0) {
      s.lastUs = atUs;
      return;
    }
  }
  snd_seq_ev_set_direct(ev);
  snd_seq_event_output_direct(m_pSeq, ev);
}

bool AlsaDriver::DrainOutputs() {
  bool synced = false;
  bool all = true;
  for (OutSlot& s : m_outSlots) {
    if (!s.active.load(std::memory_order_acquire)) continue;
    while (OutEvent* e = s.ring.Front()) {
      if (!synced && (e->atUs || s.lastUs)) {
        SyncQueueClock();
        synced = true;
      }
      const QWORD now = SysTimeUs();
      snd_seq_event_t ev;
      snd_seq_ev_clear(&ev);
      snd_seq_ev_set_source(&ev, s.port);
      snd_seq_ev_set_subs(&ev);
      snd_seq_ev_set_direct(&ev);
      if (!e->hdr) {
        BYTE bytes[3];
        unsigned n = ShortMessageLength(BYTE(e->msg & 0xFF));
        for (unsigned k = 0; k < n; ++k) bytes[k] = BYTE(e->msg >> (8 * k));
        snd_midi_event_reset_encode(s.coder);
        if (snd_midi_event_encode(s.coder, bytes, long(n), &ev) > 0 &&
            ev.type != SND_SEQ_EVENT_NONE)
          Place(s, &ev, e->atUs, now);
      } else {
        LongHeader* h = e->hdr;
        // Behind scheduled messages a long one waits for them (the sequencer keeps the order
        // of events of one time); it goes directly once they are out.
        if (s.lastUs > now) {
          all = false;
          break;
        }
        while (h->dwOffset < h->dwBufferLength) {
          std::size_t n = std::min<std::size_t>(kSysxChunk, h->dwBufferLength - h->dwOffset);
          snd_seq_ev_set_sysex(&ev, unsigned(n), h->pData + h->dwOffset);
          if (snd_seq_event_output_direct(m_pSeq, &ev) < 0) break;
          h->dwOffset += DWORD(n);
        }
        detail::FinishHeader(h);
      }
      s.ring.Pop();
    }
  }
  return all;
}

// ---- inputs -----------------------------------------------------------------------------------

void AlsaIn::Close() {
  CCritSection crit;
  m_pSlot->dev.store(nullptr, std::memory_order_release);
  m_bStarted = false;
  snd_seq_delete_simple_port(m_pDriver->m_pSeq, m_pSlot->port);
  snd_midi_event_free(m_pSlot->coder);
  m_pSlot->coder = nullptr;
  m_pSlot->port = -1;
}

void AlsaIn::Receive(const BYTE* data, long n) {
  if (!m_bStarted || n <= 0) return;
  DWORD t = SysTimeMs() - m_dwStartMs;
  if (data[0] == 0xF0 || data[0] < 0x80) {
    detail::FeedSysx(this, data, unsigned(n), t);
    return;
  }
  unsigned len = ShortMessageLength(data[0]);
  DWORD msg = 0;
  for (long k = 0; k < n && k < 3; ++k) msg |= DWORD(data[k]) << (8 * k);
  detail::DeliverShort(this, msg, t, len == 0 || long(len) != n);
}

void AlsaDriver::ReadInput() {
  snd_seq_event_t* ev = nullptr;
  while (snd_seq_event_input(m_pSeq, &ev) >= 0 && ev) {
    CCritSection crit;  // the slots change only with the mask held
    for (InSlot& s : m_inSlots) {
      if (s.port != ev->dest.port) continue;
      auto* in = static_cast<AlsaIn*>(s.dev.load(std::memory_order_acquire));
      if (!in) break;
      BYTE buf[1024];
      snd_midi_event_reset_decode(s.coder);
      long n = snd_midi_event_decode(s.coder, buf, sizeof buf, ev);
      if (n > 0) in->Receive(buf, n);
      break;
    }
    ev = nullptr;
  }
}

// ---- the driver -------------------------------------------------------------------------------

void AlsaDriver::Enumerate() {
  int self = snd_seq_client_id(m_pSeq);
  snd_seq_client_info_t* ci;
  snd_seq_port_info_t* pi;
  snd_seq_client_info_alloca(&ci);
  snd_seq_port_info_alloca(&pi);
  snd_seq_client_info_set_client(ci, -1);
  while (snd_seq_query_next_client(m_pSeq, ci) >= 0) {
    int client = snd_seq_client_info_get_client(ci);
    if (client == self || client == SND_SEQ_CLIENT_SYSTEM) continue;
    snd_seq_port_info_set_client(pi, client);
    snd_seq_port_info_set_port(pi, -1);
    while (snd_seq_query_next_port(m_pSeq, pi) >= 0) {
      unsigned caps = snd_seq_port_info_get_capability(pi);
      if (caps & SND_SEQ_PORT_CAP_NO_EXPORT) continue;
      std::string name =
          std::string(snd_seq_client_info_get_name(ci)) + ":" + snd_seq_port_info_get_name(pi);
      PortRef ref{name, client, snd_seq_port_info_get_port(pi)};
      if ((caps & SND_SEQ_PORT_CAP_WRITE) && (caps & SND_SEQ_PORT_CAP_SUBS_WRITE))
        m_outs.push_back(ref);
      if ((caps & SND_SEQ_PORT_CAP_READ) && (caps & SND_SEQ_PORT_CAP_SUBS_READ))
        m_ins.push_back(ref);
    }
  }
  auto byName = [](const PortRef& a, const PortRef& b) { return a.name < b.name; };
  std::sort(m_outs.begin(), m_outs.end(), byName);
  std::sort(m_ins.begin(), m_ins.end(), byName);
}

bool AlsaDriver::Start() {
  if (::access("/dev/snd/seq", R_OK | W_OK) != 0) return false;
  if (!lazylib::Load(lazylib::kAlsa)) return false;
  if (snd_seq_open(&m_pSeq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0) {
    m_pSeq = nullptr;
    return false;
  }
  snd_seq_set_client_name(m_pSeq, "virivu");
  // The queue for timed messages; without one every message goes directly.
  m_queue = snd_seq_alloc_named_queue(m_pSeq, "virivu");
  if (m_queue >= 0) {
    snd_seq_start_queue(m_pSeq, m_queue, nullptr);
    snd_seq_drain_output(m_pSeq);
  }
  m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m_wakeFd < 0) return false;
  Enumerate();
  auto run = [](void* self) -> void* {
    static_cast<AlsaDriver*>(self)->IoLoop();
    return nullptr;
  };
  if (pthread_create(&m_io, nullptr, run, this) != 0) return false;
  m_bRunning = true;
  return true;
}

AlsaDriver::~AlsaDriver() {
  if (m_bRunning) {
    m_bQuit = true;
    Wake();
    pthread_join(m_io, nullptr);
  }
  if (m_pSeq) {
    if (m_queue >= 0) snd_seq_free_queue(m_pSeq, m_queue);
    snd_seq_close(m_pSeq);
  }
  if (m_wakeFd >= 0) ::close(m_wakeFd);
}

void AlsaDriver::IoLoop() {
  int nSeq = snd_seq_poll_descriptors_count(m_pSeq, POLLIN);
  std::vector<pollfd> fds(std::size_t(nSeq) + 1);
  fds[0] = pollfd{m_wakeFd, POLLIN, 0};
  snd_seq_poll_descriptors(m_pSeq, fds.data() + 1, unsigned(nSeq), POLLIN);
  bool drained = true;
  while (!m_bQuit.load()) {
    ::poll(fds.data(), fds.size(), drained ? 50 : 1);
    std::uint64_t count;
    ssize_t rc = ::read(m_wakeFd, &count, sizeof count);
    (void)rc;
    drained = DrainOutputs();
    ReadInput();
    m_passes.fetch_add(1, std::memory_order_release);
  }
}

void AlsaDriver::WaitForPass() {
  unsigned long start = m_passes.load(std::memory_order_acquire);
  Wake();
  for (int i = 0; i < 2000 && m_passes.load(std::memory_order_acquire) < start + 2; ++i) {
    Wake();
    struct timespec ts {
      0, 1000000
    };
    nanosleep(&ts, nullptr);
  }
}

MidiResult AlsaDriver::OpenOut(unsigned id, MidiOutDevice** out) {
  if (id >= m_outs.size()) return kMidiErrBadDevice;
  OutSlot* slot = nullptr;
  for (OutSlot& s : m_outSlots)
    if (!s.active.load() && s.port < 0) {
      slot = &s;
      break;
    }
  if (!slot) return kMidiErrNoMem;
  if (!slot->ring.Ready() && !slot->ring.Init(kOutRing)) return kMidiErrNoMem;
  slot->ring.Clear();
  if (snd_midi_event_new(16, &slot->coder) < 0) return kMidiErrNoMem;
  char name[32];
  std::snprintf(name, sizeof name, "out %u", id);
  int port =
      snd_seq_create_simple_port(m_pSeq, name, SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                 SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  if (port < 0 || snd_seq_connect_to(m_pSeq, port, m_outs[id].client, m_outs[id].port) < 0) {
    if (port >= 0) snd_seq_delete_simple_port(m_pSeq, port);
    snd_midi_event_free(slot->coder);
    slot->coder = nullptr;
    return kMidiErrFailed;
  }
  auto* dev = new (std::nothrow) AlsaOut(this, slot);
  if (!dev) {
    snd_seq_delete_simple_port(m_pSeq, port);
    snd_midi_event_free(slot->coder);
    slot->coder = nullptr;
    return kMidiErrNoMem;
  }
  slot->port = port;
  slot->active.store(true, std::memory_order_release);
  *out = dev;
  return kMidiOk;
}

MidiResult AlsaDriver::OpenIn(unsigned id, MidiInDevice** in) {
  if (id >= m_ins.size()) return kMidiErrBadDevice;
  InSlot* slot = nullptr;
  CCritSection crit;
  for (InSlot& s : m_inSlots) {
    if (s.port >= 0 && s.id == id) return kMidiErrAllocated;
    if (!slot && s.port < 0) slot = &s;
  }
  if (!slot) return kMidiErrNoMem;
  snd_midi_event_t* coder;
  if (snd_midi_event_new(1024, &coder) < 0) return kMidiErrNoMem;
  char name[32];
  std::snprintf(name, sizeof name, "in %u", id);
  int port =
      snd_seq_create_simple_port(m_pSeq, name, SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                 SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  if (port < 0 || snd_seq_connect_from(m_pSeq, port, m_ins[id].client, m_ins[id].port) < 0) {
    if (port >= 0) snd_seq_delete_simple_port(m_pSeq, port);
    snd_midi_event_free(coder);
    return kMidiErrFailed;
  }
  auto* dev = new (std::nothrow) AlsaIn(this, slot);
  if (!dev) {
    snd_seq_delete_simple_port(m_pSeq, port);
    snd_midi_event_free(coder);
    return kMidiErrNoMem;
  }
  slot->coder = coder;
  slot->id = id;
  slot->port = port;
  slot->dev.store(dev, std::memory_order_release);
  *in = dev;
  return kMidiOk;
}

}  // namespace

MidiDriver* CreateAlsaDriver() {
  auto* d = new (std::nothrow) AlsaDriver;
  if (!d) return nullptr;
  if (!d->Start()) {
    delete d;
    return nullptr;
  }
  return d;
}

}  // namespace sysmidi
