// The built-in synthesizer on FluidSynth. Senders (the timer callback, the application) write
// stamped messages into one ring under the interrupt mask; the one consumer (FluidSynth's audio
// callback in real time, the caller of Render offline) is the only code that touches the
// FluidSynth instance after Attach, so FluidSynth runs without its own locking.
#include "platform/system/midi_synth.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fluidsynth.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/system/clock.h"
#include "platform/system/drivers/midi_driver.h"
#include "platform/system/drivers/spsc_ring.h"
#include "platform/system/interrupt_mask.h"
#include "platform/system/lazy_libs_internal.h"

namespace sysmidi::synth {
namespace {

using detail::SpscRecordRing;

// Already a power of two, so Init takes exactly 524288 bytes. Each record costs 4 bytes of length
// and a Head on top of its data.
constexpr std::size_t kRingBytes = 1 << 19;
constexpr std::uint32_t kRecordBytes = 4096;  // long messages are queued in pieces of this
constexpr std::size_t kSysxMax = 1 << 16;     // longest exclusive message applied
constexpr const char* kSf2Folder = "/usr/share/sounds/sf2";

// Copied byte for byte ahead of each record's data. The record's length, not msg, tells a short
// message from a piece: a short one is written with length 0.
struct Head {
  QWORD us;   // system time of the send
  DWORD msg;  // short message; 0 for a piece of a long one
  DWORD pad;
};

void OnFluidLog(int level, const char* message, void*) {
  std::fprintf(stderr, "virivu: FluidSynth%s: %s\n", level <= FLUID_ERR ? " error" : "", message);
}

// FluidSynth loads soundfont samples with OpenMP: on the calling thread alone when asked, and
// always under the thread sanitizer, to which libgomp's threads are invisible (it reports their
// hand-offs as races). OpenMP comes with FluidSynth, so this runs once that is loaded.
void LoadOnOneThread(bool asked) {
#if defined(__SANITIZE_THREAD__)
  asked = true;
#endif
  if (!asked) return;
  using SetThreads = void (*)(int);
  if (auto set = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "omp_set_num_threads"))) set(1);
}

// The log functions belong to the whole process, not to one synthesizer, so they are set once. A
// null function silences its level.
void QuietFluid() {
  static std::once_flag once;
  std::call_once(once, [] {
    fluid_set_log_function(FLUID_PANIC, OnFluidLog, nullptr);
    fluid_set_log_function(FLUID_ERR, OnFluidLog, nullptr);
    fluid_set_log_function(FLUID_WARN, nullptr, nullptr);
    fluid_set_log_function(FLUID_INFO, nullptr, nullptr);
    fluid_set_log_function(FLUID_DBG, nullptr, nullptr);
  });
}

class Engine;

// Only points at the engine and keeps no state of its own, so several may be open at once and
// Close has nothing to undo. The engine must outlive it.
class SynthOut final : public MidiOutDevice {
 public:
  explicit SynthOut(Engine* e) : m_pEngine(e) {}
  MidiResult SendShort(DWORD msg) override;
  MidiResult SendLong(LongHeader* hdr) override;
  void Close() override {}

 private:
  Engine* m_pEngine;
};

// Holds both ends of the ring. The Queue methods are its producer, and the mask their callers hold
// makes many senders count as one; Render or AudioCallback is its consumer, fixed by m_bRealTime
// when the engine starts.
class Engine final : public SynthOutput {
 public:
  ~Engine() override;
  MidiResult Start(const SynthOptions& o, const std::string& soundfont);

  void Caps(MidiOutCaps* caps) override {
    std::snprintf(caps->szName, kMidiNameMax, "%s", kSynthName);
    caps->tech = MidiTech::kSynth;
    caps->wVoices = WORD(m_polyphony);
    caps->wNotes = WORD(m_polyphony);
    caps->wChannelMask = 0xFFFF;
    caps->dwSupport = 0;
  }
  MidiResult Open(MidiOutDevice** out) override {
    auto* d = new (std::nothrow) SynthOut(this);
    if (!d) return kMidiErrNoMem;
    *out = d;
    return kMidiOk;
  }

  // Senders, with the mask held.
  MidiResult QueueShort(DWORD msg) {
    if (!m_ring.Write(Head{SysTimeUs(), msg, 0}, nullptr, 0)) return kMidiErrNotReady;
    m_pending.fetch_add(1, std::memory_order_relaxed);
    return kMidiOk;
  }
  MidiResult QueueLong(const BYTE* data, DWORD n) {
    DWORD pieces = (n + kRecordBytes - 1) / kRecordBytes;
    // The whole message must fit before its first piece is written, so a refused one leaves
    // nothing behind. For n = 10000 there are 3 pieces (4096, 4096 and 1808 bytes), and with a
    // 16-byte Head 3 * 20 + 10000 = 10060 bytes must be free.
    if (std::size_t(pieces) * (4 + sizeof(Head)) + n > m_ring.Free()) return kMidiErrNotReady;
    QWORD us = SysTimeUs();
    for (DWORD at = 0; at < n; at += kRecordBytes) {
      std::uint32_t len = std::min<std::uint32_t>(kRecordBytes, n - at);
      m_ring.Write(Head{us, 0, 0}, data + at, len);  // fits: checked above, one producer
      m_pending.fetch_add(1, std::memory_order_relaxed);
    }
    return kMidiOk;
  }

  // Consumer.
  bool Render(float* out, unsigned frames);
  static int AudioCallback(void* data, int len, int nfx, float* fx[], int nout, float* out[]);

  // Frames are counted from the origin: at 44100 Hz a time 500000 us after it gives 22050. Times
  // at or before it give 0, which also keeps the unsigned difference from wrapping.
  QWORD FrameOfUs(QWORD us) const {
    if (us <= m_originUs.load()) return 0;
    return QWORD(std::llround(double(us - m_originUs.load()) * m_rate / 1e6));
  }

  std::string m_soundfont;
  double m_rate = 44100.0;
  bool m_bRealTime = false;
  std::atomic<QWORD> m_originUs{0};
  std::atomic<QWORD> m_pos{0};
  std::atomic<unsigned> m_pending{0};
  std::atomic<unsigned long> m_callbacks{0};

 private:
  void ApplyOne();
  void ApplyShort(DWORD msg);
  void ApplyBytes(const BYTE* data, std::uint32_t n);

  fluid_settings_t* m_pSettings = nullptr;
  fluid_synth_t* m_pSynth = nullptr;
  fluid_audio_driver_t* m_pAudio = nullptr;
  int m_polyphony = 256;
  SpscRecordRing m_ring;
  BYTE* m_pScratch = nullptr;  // one record as read from the ring
  BYTE* m_pSysx = nullptr;     // the exclusive message being gathered
  std::size_t m_nSysx = 0;
  bool m_bSysxOverflow = false;
};

MidiResult SynthOut::SendShort(DWORD msg) {
  CCritSection crit;
  return m_pEngine->QueueShort(msg);
}

MidiResult SynthOut::SendLong(LongHeader* hdr) {
  CCritSection crit;
  MidiResult r = m_pEngine->QueueLong(hdr->pData, hdr->dwBufferLength);
  if (r == kMidiOk) {
    hdr->dwOffset = hdr->dwBufferLength;
    detail::FinishHeader(hdr);  // the bytes are copied
  }
  return r;
}

// Returns at the first failure and leaves what was made to the destructor, since Attach deletes an
// engine that did not start. The library has to be loaded before the first FluidSynth call.
MidiResult Engine::Start(const SynthOptions& o, const std::string& soundfont) {
  std::string why;
  if (!lazylib::Load(lazylib::kFluidSynth, &why)) {
    std::fprintf(stderr, "virivu: the synthesizer cannot start: %s\n", why.c_str());
    return kMidiErrFailed;
  }
  QuietFluid();
  m_soundfont = soundfont;
  m_rate = o.sampleRate > 0 ? o.sampleRate : 44100.0;
  m_bRealTime = o.realTime;
  m_polyphony = std::clamp(o.polyphony, 1, 65535);
  if (!m_ring.Init(kRingBytes)) return kMidiErrNoMem;
  m_pScratch = static_cast<BYTE*>(sysmem::Alloc(kRecordBytes));
  m_pSysx = static_cast<BYTE*>(sysmem::Alloc(kSysxMax));
  if (!m_pScratch || !m_pSysx) return kMidiErrNoMem;

  m_pSettings = new_fluid_settings();
  if (!m_pSettings) return kMidiErrFailed;
  fluid_settings_setnum(m_pSettings, "synth.sample-rate", m_rate);
  fluid_settings_setnum(m_pSettings, "synth.gain", o.gain);
  fluid_settings_setint(m_pSettings, "synth.polyphony", m_polyphony);
  fluid_settings_setint(m_pSettings, "synth.threadsafe-api", 0);
  fluid_settings_setint(m_pSettings, "synth.cpu-cores",
                        o.cpuCores == kAutoCores ? AutoCores() : std::clamp(o.cpuCores, 1, 256));
  if (o.audioDriver) fluid_settings_setstr(m_pSettings, "audio.driver", o.audioDriver);
  if (o.jackServer) fluid_settings_setstr(m_pSettings, "audio.jack.server", o.jackServer);
  fluid_settings_setstr(m_pSettings, "audio.jack.id", "virivu-synth");
  m_pSynth = new_fluid_synth(m_pSettings);
  if (!m_pSynth) return kMidiErrFailed;
  LoadOnOneThread(o.loadOnOneThread);
  if (fluid_synth_sfload(m_pSynth, m_soundfont.c_str(), 1) == FLUID_FAILED) return kMidiErrFailed;
  // Taken after the soundfont is loaded, so the loading time does not become silence at the head
  // of an offline render.
  m_originUs = SysTimeUs();
  if (m_bRealTime) {
    // Comes last: the callback may run as soon as the driver exists, and it needs the ring, the
    // buffers and the loaded synth.
    m_pAudio = new_fluid_audio_driver2(m_pSettings, AudioCallback, this);
    if (!m_pAudio) return kMidiErrFailed;
  }
  return kMidiOk;
}

// The audio driver goes first because its callback uses the synth, the ring and the buffers; the
// synth goes before its settings. The null checks cover an engine that stopped half way through
// Start.
Engine::~Engine() {
  if (m_pAudio) delete_fluid_audio_driver(m_pAudio);
  if (m_pSynth) delete_fluid_synth(m_pSynth);
  if (m_pSettings) delete_fluid_settings(m_pSettings);
  sysmem::Free(m_pScratch);
  sysmem::Free(m_pSysx);
}

// Reads the message from its low byte up: 0x007F3C90 is a note on, channel 0, key 0x3C, velocity
// 0x7F. The masks keep both data bytes in the 7-bit range.
void Engine::ApplyShort(DWORD msg) {
  BYTE status = BYTE(msg & 0xFF);
  int ch = status & 0x0F;
  int d1 = (msg >> 8) & 0x7F;
  int d2 = (msg >> 16) & 0x7F;
  switch (status & 0xF0) {
    case 0x80: fluid_synth_noteoff(m_pSynth, ch, d1); break;
    case 0x90: fluid_synth_noteon(m_pSynth, ch, d1, d2); break;  // velocity 0 ends the note
    case 0xA0: fluid_synth_key_pressure(m_pSynth, ch, d1, d2); break;
    case 0xB0: fluid_synth_cc(m_pSynth, ch, d1, d2); break;
    case 0xC0: fluid_synth_program_change(m_pSynth, ch, d1); break;
    case 0xD0: fluid_synth_channel_pressure(m_pSynth, ch, d1); break;
    // d1 holds the low 7 bits and d2 the high 7: 0 and 0x40 give 8192, the centre of the range 0
    // to 16383.
    case 0xE0: fluid_synth_pitch_bend(m_pSynth, ch, (d2 << 7) | d1); break;
    default:
      if (status == 0xFF) fluid_synth_system_reset(m_pSynth);
      break;  // clock, song position and the rest mean nothing to a synthesizer
  }
}

// A piece of a long message: gathered until its 0xF7, then applied whole.
void Engine::ApplyBytes(const BYTE* data, std::uint32_t n) {
  // The count and the overflow flag live in the engine, so a message may span several records. For
  // F0 7E 7F 09 01 F7 the count reaches 6, and FluidSynth gets the 4 bytes between the two
  // markers.
  for (std::uint32_t i = 0; i < n; ++i) {
    BYTE b = data[i];
    if (b == 0xF0) {
      m_nSysx = 0;
      m_bSysxOverflow = false;
    }
    // Past the limit bytes are discarded, and the flag makes the 0xF7 drop the whole message
    // rather than apply a cut one.
    if (m_nSysx < kSysxMax)
      m_pSysx[m_nSysx++] = b;
    else
      m_bSysxOverflow = true;
    if (b == 0xF7) {
      if (!m_bSysxOverflow && m_nSysx >= 2 && m_pSysx[0] == 0xF0)
        fluid_synth_sysex(m_pSynth, reinterpret_cast<const char*>(m_pSysx) + 1, int(m_nSysx - 2),
                          nullptr, nullptr, nullptr, 0);
      m_nSysx = 0;
      m_bSysxOverflow = false;
    }
  }
}

void Engine::ApplyOne() {
  Head h;
  std::uint32_t n = 0;
  if (!m_ring.Read(&h, m_pScratch, kRecordBytes, &n)) return;
  // Length 0 can only be a short message, as a long one without bytes queues no piece.
  if (n == 0)
    ApplyShort(h.msg);
  else
    ApplyBytes(m_pScratch, std::min(n, kRecordBytes));
  m_pending.fetch_sub(1, std::memory_order_relaxed);
}

// Cuts the block at the frame of each message. From position 0 with 512 frames and a message due
// at 100, it renders 100 frames, applies the message and renders the other 412. A message due
// exactly at the end waits for the next call. In real time it refuses, since the audio callback is
// the consumer.
bool Engine::Render(float* out, unsigned frames) {
  if (m_bRealTime || !m_pSynth || (!out && frames)) return false;
  QWORD pos = m_pos.load(std::memory_order_relaxed);
  while (frames > 0) {
    unsigned chunk = frames;
    Head h;
    // Only the oldest record is looked at, so a message with an earlier stamp behind it still
    // waits its turn.
    if (m_ring.PeekHead(&h)) {
      QWORD at = FrameOfUs(h.us);
      if (at <= pos) {  // everything before its frame is out: apply it now
        ApplyOne();
        continue;
      }
      if (at - pos < chunk) chunk = unsigned(at - pos);
    }
    fluid_synth_write_float(m_pSynth, int(chunk), out, 0, 2, out, 1, 2);
    out += 2 * std::size_t(chunk);
    pos += chunk;
    frames -= chunk;
  }
  m_pos.store(pos, std::memory_order_relaxed);
  return true;
}

// Applies all that is queued before the block, whatever the stamps say. The buffers are cleared
// first because fluid_synth_process adds to what they hold.
int Engine::AudioCallback(void* data, int len, int nfx, float* fx[], int nout, float* out[]) {
  auto* e = static_cast<Engine*>(data);
  Head h;
  while (e->m_ring.PeekHead(&h)) e->ApplyOne();
  for (int i = 0; i < nout; ++i)
    if (out[i]) std::memset(out[i], 0, sizeof(float) * std::size_t(len));
  for (int i = 0; i < nfx; ++i)
    if (fx[i]) std::memset(fx[i], 0, sizeof(float) * std::size_t(len));
  e->m_pos.fetch_add(QWORD(len), std::memory_order_relaxed);
  e->m_callbacks.fetch_add(1, std::memory_order_relaxed);
  return fluid_synth_process(e->m_pSynth, len, nfx, fx, nout, out);
}

std::mutex g_mutex;  // Attach, Detach and the queries
std::atomic<Engine*> g_engine{nullptr};

bool Readable(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

}  // namespace

int AutoCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the CPUs this thread may run on, not those of the machine; 1 when that cannot be read.
  int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return std::clamp(n, 1, kMaxAutoCores);
}

// Tries the environment variable, then the three names in order, then the first readable .sf2 file
// of the folder by name. An unreadable choice falls through to the next, and path is written only
// on success.
bool FindSoundfont(char* path, std::size_t size) {
  std::string found;
  if (const char* env = std::getenv("VIRIVU_SOUNDFONT"); env && *env && Readable(env)) {
    found = env;
  } else {
    for (const char* name : {"default-GM.sf2", "FluidR3_GM.sf2", "TimGM6mb.sf2"}) {
      std::string p = std::string(kSf2Folder) + "/" + name;
      if (Readable(p)) {
        found = p;
        break;
      }
    }
    if (found.empty()) {
      std::vector<std::string> any;
      if (DIR* dir = ::opendir(kSf2Folder)) {
        while (dirent* e = ::readdir(dir)) {
          std::string n = e->d_name;
          if (n.size() > 4 && strcasecmp(n.c_str() + n.size() - 4, ".sf2") == 0)
            any.push_back(std::string(kSf2Folder) + "/" + n);
        }
        ::closedir(dir);
      }
      std::sort(any.begin(), any.end());
      for (const std::string& p : any)
        if (Readable(p)) {
          found = p;
          break;
        }
    }
  }
  if (found.empty() || !path || found.size() >= size) return false;
  std::memcpy(path, found.c_str(), found.size() + 1);
  return true;
}

bool LoadLibrary(std::string* why) { return lazylib::Load(lazylib::kFluidSynth, why); }

MidiResult Attach(const SynthOptions& options) {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::string soundfont;
  if (options.soundfont) {
    if (!Readable(options.soundfont)) return kMidiErrFailed;
    soundfont = options.soundfont;
  } else {
    char path[4096];
    if (!FindSoundfont(path, sizeof path)) return kMidiErrFailed;
    soundfont = path;
  }
  auto* e = new (std::nothrow) Engine;
  if (!e) return kMidiErrNoMem;
  // The new engine starts completely before the old one is touched, so a failure leaves the old
  // one attached.
  if (MidiResult r = e->Start(options, soundfont); r != kMidiOk) {
    delete e;
    return r;
  }
  Engine* old = g_engine.exchange(e);
  detail::SetSynthOutput(e);  // closes what was open on the old one
  delete old;
  return kMidiOk;
}

void Detach() {
  std::lock_guard<std::mutex> lock(g_mutex);
  Engine* e = g_engine.exchange(nullptr);
  if (!e) return;
  // Has to come before the delete, because open SynthOut handles point at the engine.
  detail::SetSynthOutput(nullptr);
  delete e;
}

bool Attached() { return g_engine.load() != nullptr; }

unsigned OutputId() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Counts on the synthesizer being the last output: with three outputs its id is 2.
  return g_engine.load() ? OutCount() - 1 : kMidiMapper;
}

const char* SoundfontPath() {
  Engine* e = g_engine.load();
  // Points into the engine's own string, so it lasts only as long as that engine.
  return e ? e->m_soundfont.c_str() : "";
}

double SampleRate() {
  Engine* e = g_engine.load();
  return e ? e->m_rate : 0.0;
}

void SetOriginUs(QWORD us) {
  // Moves queued messages too, since Render works out their frames from the stamps only when it
  // reaches them.
  if (Engine* e = g_engine.load()) e->m_originUs = us;
}

QWORD FrameOfUs(QWORD us) {
  Engine* e = g_engine.load();
  return e ? e->FrameOfUs(us) : 0;
}

QWORD Position() {
  Engine* e = g_engine.load();
  return e ? e->m_pos.load() : 0;
}

bool Render(float* interleaved, unsigned frames) {
  Engine* e = g_engine.load();
  return e && e->Render(interleaved, frames);
}

// From position 1000, frame 1500 renders 500 frames, so out receives 1000 floats. A frame already
// passed is refused; the current one renders nothing.
bool RenderTo(QWORD frame, float* out) {
  Engine* e = g_engine.load();
  if (!e) return false;
  QWORD pos = e->m_pos.load();
  if (frame < pos) return false;
  if (frame - pos > 0xFFFFFFFFu) return false;
  return e->Render(out, unsigned(frame - pos));
}

unsigned Pending() {
  Engine* e = g_engine.load();
  return e ? e->m_pending.load() : 0;
}

unsigned long AudioCallbacks() {
  Engine* e = g_engine.load();
  return e ? e->m_callbacks.load() : 0;
}

}  // namespace sysmidi::synth
