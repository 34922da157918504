// The device layer: driver choice, handle and header checks, the mapper, the synthesizer's
// place in the output list, and the input helpers the drivers deliver through.
#include "platform/system/midi.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/system/clock.h"
#include "platform/system/drivers/midi_driver.h"
#include "platform/system/interrupt_mask.h"
#include "platform/system/timer.h"

namespace sysmidi {
namespace {

// Guards the driver, the synthesizer output and the lists of open devices. Taken only by the
// application-side calls (enumerate, open, close, switch), never on a send or input path.
std::recursive_mutex g_mutex;
MidiDriver* g_driver = nullptr;
// Not owned: SetSynthOutput sets it and nothing here deletes it, unlike g_driver, which UseDriver
// and Shutdown delete.
SynthOutput* g_synth = nullptr;
// kMidiMapper here means that no target was chosen; MapperTarget then picks one.
unsigned g_mapperTarget = kMidiMapper;
std::vector<MidiOutDevice*> g_openOuts;
std::vector<MidiInDevice*> g_openIns;
// The arrival of the short message being delivered (guarded by the interrupt mask).
QWORD g_inArrivalUs = 0;

bool SameName(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

MidiDriver* StartNamed(const char* name) {
  if (SameName(name, "virtual")) return CreateVirtualDriver();
  if (SameName(name, "jack")) return CreateJackDriver();
  if (SameName(name, "alsa")) return CreateAlsaDriver();
  return nullptr;
}

// Tries JACK first and ALSA only when JACK gives no driver; null when neither starts.
MidiDriver* StartFirstReal() {
  if (MidiDriver* d = CreateJackDriver()) return d;
  return CreateAlsaDriver();
}

// Starts a driver as DriverName() describes; the notice goes out when the virtual driver is
// used without being asked for.
MidiDriver* StartDriver(const char* want, bool quiet, bool* ok) {
  *ok = true;
  // A name passed in wins over the environment variable; an empty string counts as unset in both
  // places.
  const char* env = want && *want ? want : std::getenv("VIRIVU_MIDI");
  if (env && *env) {
    if (SameName(env, "virtual")) return CreateVirtualDriver();
    if (SameName(env, "jack") || SameName(env, "alsa")) {
      // When a real driver asked for by name cannot start, the other real one is not tried. The
      // virtual driver takes its place and *ok turns false, so UseDriver returns kMidiErrFailed
      // although a driver is running.
      if (MidiDriver* d = StartNamed(env)) return d;
      *ok = false;
      if (!quiet)
        std::fprintf(stderr,
                     "virivu: the %s MIDI driver cannot start; using virtual MIDI devices\n", env);
      return CreateVirtualDriver();
    }
    // An unknown name also clears *ok, but then falls through to the automatic choice below, which
    // may start a real driver.
    if (!quiet)
      std::fprintf(stderr, "virivu: unknown MIDI driver \"%s\" (virtual, jack, alsa)\n", env);
    *ok = false;
  }
  if (MidiDriver* d = StartFirstReal()) return d;
  if (!quiet)
    std::fprintf(stderr, "virivu: no JACK server or ALSA sequencer; using virtual MIDI devices\n");
  return CreateVirtualDriver();
}

// With g_mutex held: starts the driver on first use, so even a plain count or name query can start
// one. If no driver could be made the pointer stays null and the next call tries again, which is
// why callers test the result.
MidiDriver* Driver() {
  if (!g_driver) {
    bool ok;
    g_driver = StartDriver(nullptr, false, &ok);
  }
  return g_driver;
}

unsigned DriverOutCount() { return Driver() ? g_driver->OutCount() : 0; }

// The synthesizer takes the id just after the driver's outputs: with three of them (0 to 2) it is
// id 3. Its id therefore moves when the driver's count changes.
bool IsSynthId(unsigned id) { return g_synth && id == DriverOutCount(); }

bool ValidOut(HMidiOut o) { return o && o->m_magic == kOutMagic; }
bool ValidIn(HMidiIn i) { return i && i->m_magic == kInMagic; }

void DestroyOut(MidiOutDevice* o) {
  o->Close();
  o->m_magic = 0;
  delete o;
}

// With g_mutex held: CloseIn takes its device off g_openIns and so moves the loop on; it locks
// g_mutex again, which needs the mutex to be recursive. Outputs are taken off their list here,
// because DestroyOut does not touch it.
void CloseAllLocked() {
  while (!g_openIns.empty()) CloseIn(g_openIns.back());
  while (!g_openOuts.empty()) {
    MidiOutDevice* o = g_openOuts.back();
    g_openOuts.pop_back();
    DestroyOut(o);
  }
}

// Cuts the name to kMidiNameMax - 1 characters and ends it with a zero; a null source gives an
// empty name.
void CopyName(char* dst, const char* src) {
  std::snprintf(dst, kMidiNameMax, "%s", src ? src : "");
}

}  // namespace

// ---- driver choice ----------------------------------------------------------------------------

const char* DriverName() {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  return Driver() ? g_driver->Name() : "none";
}

MidiResult UseDriver(const char* name) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  // Open devices belong to the old driver or the synthesizer, and their Close must run while the
  // driver still exists. All handles are invalid afterwards, those of the synthesizer included.
  CloseAllLocked();
  delete g_driver;
  g_driver = nullptr;
  bool ok;
  g_driver = StartDriver(name, true, &ok);
  return ok ? kMidiOk : kMidiErrFailed;
}

// Not final: the next call that goes through Driver() starts a driver again.
void Shutdown() {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  CloseAllLocked();
  delete g_driver;
  g_driver = nullptr;
}

DWORD OutputLatencyUs() {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  return Driver() ? g_driver->OutputLatencyUs() : 0;
}

unsigned long LateSends() {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  // Reads g_driver directly, so asking for the count does not start a driver.
  return g_driver ? g_driver->LateSends() : 0;
}

void SetMapperTarget(unsigned id) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  g_mapperTarget = id;
}

unsigned MapperTarget() {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  unsigned count = OutCount();
  // A chosen target counts only while such an output exists: target 5 with three outputs gives
  // kMidiMapper, which OpenOut reports as kMidiErrNoDevice.
  if (g_mapperTarget != kMidiMapper) return g_mapperTarget < count ? g_mapperTarget : kMidiMapper;
  if (DriverOutCount() > 0) return 0;
  // Reached only when the driver has no outputs, so the synthesizer's id is 0 here.
  return g_synth ? DriverOutCount() : kMidiMapper;
}

// ---- outputs ----------------------------------------------------------------------------------

unsigned OutCount() {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  return DriverOutCount() + (g_synth ? 1 : 0);
}

MidiResult GetOutCaps(unsigned id, MidiOutCaps* caps) {
  if (!caps) return kMidiErrInvalParam;
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  std::memset(caps, 0, sizeof *caps);
  if (id == kMidiMapper) {
    CopyName(caps->szName, "MIDI Mapper");
    caps->tech = MidiTech::kMapper;
    caps->wChannelMask = 0xFFFF;
    return kMidiOk;
  }
  if (id < DriverOutCount()) {
    // An id below DriverOutCount() proves that g_driver is not null, since the count is 0 without
    // a driver.
    if (!g_driver->OutCaps(id, caps)) return kMidiErrBadDevice;
    caps->szName[kMidiNameMax - 1] = 0;
    return kMidiOk;
  }
  if (IsSynthId(id)) {
    g_synth->Caps(caps);
    caps->szName[kMidiNameMax - 1] = 0;
    return kMidiOk;
  }
  return kMidiErrBadDevice;
}

MidiResult OpenOut(unsigned id, HMidiOut* out) {
  if (!out) return kMidiErrInvalParam;
  *out = nullptr;
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  if (id == kMidiMapper) {
    // From here on id is a real output, so m_id never holds the mapper's id.
    id = MapperTarget();
    if (id == kMidiMapper) return kMidiErrNoDevice;
  }
  MidiOutDevice* dev = nullptr;
  MidiResult r;
  const void* owner;
  if (id < DriverOutCount()) {
    r = g_driver->OpenOut(id, &dev);
    owner = g_driver;
  } else if (IsSynthId(id)) {
    r = g_synth->Open(&dev);
    owner = g_synth;
  } else {
    return kMidiErrBadDevice;
  }
  if (r != kMidiOk) return r;
  if (!dev) return kMidiErrFailed;
  dev->m_id = id;
  // CloseDevicesOf compares this pointer to find the devices of one driver or synthesizer.
  dev->m_pOwner = owner;
  g_openOuts.push_back(dev);
  *out = dev;
  return kMidiOk;
}

MidiResult CloseOut(HMidiOut out) {
  if (!ValidOut(out)) return kMidiErrInvalHandle;
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  // Looked up under the mutex, so a handle that is no longer listed is refused rather than
  // destroyed a second time.
  auto it = std::find(g_openOuts.begin(), g_openOuts.end(), out);
  if (it == g_openOuts.end()) return kMidiErrInvalHandle;
  g_openOuts.erase(it);
  DestroyOut(out);
  return kMidiOk;
}

MidiResult SendShort(HMidiOut out, DWORD msg) {
  if (!ValidOut(out)) return kMidiErrInvalHandle;
  // Length 0 refuses data bytes (below 0x80) as well as 0xF0 and 0xF7; system exclusive data goes
  // through SendLong.
  if (ShortMessageLength(BYTE(msg & 0xFF)) == 0) return kMidiErrInvalParam;
  return out->SendShort(msg);
}

MidiResult SendShortAt(HMidiOut out, DWORD msg, QWORD atUs) {
  if (!ValidOut(out)) return kMidiErrInvalHandle;
  if (ShortMessageLength(BYTE(msg & 0xFF)) == 0) return kMidiErrInvalParam;
  // Time 0 means at once, so it cannot be used as a timestamp.
  return atUs ? out->SendShortAt(msg, atUs) : out->SendShort(msg);
}

namespace {
// Preparing a header ties it to a device (either direction); neither works on a queued header.
MidiResult PrepareHeader(void* device, LongHeader* hdr) {
  if (!hdr || !hdr->pData || hdr->dwBufferLength == 0) return kMidiErrInvalParam;
  DWORD f = detail::Flags(hdr).load(std::memory_order_acquire);
  if (f & kHdrInQueue) return kMidiErrStillPlaying;
  // Written before the release store of the flags, so a thread that sees kHdrPrepared through an
  // acquire load also sees the device.
  hdr->pDevice = device;
  detail::Flags(hdr).store(f | kHdrPrepared, std::memory_order_release);
  return kMidiOk;
}

MidiResult UnprepareHeader(LongHeader* hdr) {
  if (!hdr) return kMidiErrInvalParam;
  DWORD f = detail::Flags(hdr).load(std::memory_order_acquire);
  if (f & kHdrInQueue) return kMidiErrStillPlaying;
  // A header that is not prepared counts as success, so unpreparing twice does no harm.
  if (!(f & kHdrPrepared)) return kMidiOk;
  hdr->pDevice = nullptr;
  detail::Flags(hdr).store(f & ~kHdrPrepared, std::memory_order_release);
  return kMidiOk;
}
}  // namespace

MidiResult PrepareOut(HMidiOut out, LongHeader* hdr) {
  return ValidOut(out) ? PrepareHeader(out, hdr) : kMidiErrInvalHandle;
}

MidiResult UnprepareOut(HMidiOut out, LongHeader* hdr) {
  return ValidOut(out) ? UnprepareHeader(hdr) : kMidiErrInvalHandle;
}

MidiResult SendLong(HMidiOut out, LongHeader* hdr) { return SendLongAt(out, hdr, 0); }

MidiResult SendLongAt(HMidiOut out, LongHeader* hdr, QWORD atUs) {
  if (!ValidOut(out)) return kMidiErrInvalHandle;
  if (!hdr || !hdr->pData || hdr->dwBufferLength == 0) return kMidiErrInvalParam;
  DWORD f = detail::Flags(hdr).load(std::memory_order_acquire);
  if (f & kHdrInQueue) return kMidiErrStillPlaying;
  // A header prepared for one device cannot be sent on another, since pDevice must match the
  // handle.
  if (!(f & kHdrPrepared) || hdr->pDevice != out) {
    // Marked done although it was refused, so code that waits for kHdrDone does not wait for a
    // header that was never queued.
    detail::Flags(hdr).store(f | kHdrDone, std::memory_order_release);
    return kMidiErrUnprepared;
  }
  hdr->dwOffset = 0;
  hdr->pNext = nullptr;
  // Marked as queued before the device gets it; a store after the call could overwrite the flags
  // of a header the device had already finished.
  detail::Flags(hdr).store((f & ~kHdrDone) | kHdrInQueue, std::memory_order_release);
  MidiResult r = atUs ? out->SendLongAt(hdr, atUs) : out->SendLong(hdr);
  // A header the device refuses is finished here, by the same call that ReturnInBuffer uses for
  // input buffers.
  if (r != kMidiOk) detail::FinishHeader(hdr);
  return r;
}

MidiResult CachePatches(HMidiOut out, unsigned bank, WORD* table, unsigned flags) {
  if (!ValidOut(out)) return kMidiErrInvalHandle;
  // Accepts the values from kCacheAll to kUncache. The first argument of Cache below tells drum
  // patches (true) from bank patches (false).
  if (!table || flags < kCacheAll || flags > kUncache) return kMidiErrInvalParam;
  return out->Cache(false, bank, table, flags);
}

MidiResult CacheDrumPatches(HMidiOut out, unsigned patch, WORD* table, unsigned flags) {
  if (!ValidOut(out)) return kMidiErrInvalHandle;
  if (!table || flags < kCacheAll || flags > kUncache) return kMidiErrInvalParam;
  return out->Cache(true, patch, table, flags);
}

// ---- inputs -----------------------------------------------------------------------------------

unsigned InCount() {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  return Driver() ? g_driver->InCount() : 0;
}

MidiResult GetInCaps(unsigned id, MidiInCaps* caps) {
  if (!caps) return kMidiErrInvalParam;
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  std::memset(caps, 0, sizeof *caps);
  // InCount() runs first and starts the driver if needed, so g_driver is not null once the id has
  // passed.
  if (id >= InCount() || !g_driver->InCaps(id, caps)) return kMidiErrBadDevice;
  caps->szName[kMidiNameMax - 1] = 0;
  return kMidiOk;
}

MidiResult OpenIn(unsigned id, MidiInCallback callback, void* user, HMidiIn* in) {
  if (!in) return kMidiErrInvalParam;
  *in = nullptr;
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  if (id >= InCount()) return kMidiErrBadDevice;
  MidiInDevice* dev = nullptr;
  MidiResult r = g_driver->OpenIn(id, &dev);
  if (r != kMidiOk) return r;
  if (!dev) return kMidiErrFailed;
  {
    // The fields are set under the mask because input callbacks read them while holding it.
    CCritSection crit;
    dev->m_id = id;
    dev->m_pOwner = g_driver;
    dev->m_callback = callback;
    dev->m_user = user;
  }
  g_openIns.push_back(dev);
  *in = dev;
  // The open message is sent under the mask, as data messages are, and only after the device is
  // listed and *in is set, so the callback can already use the handle.
  CCritSection crit;
  if (dev->m_callback) dev->m_callback(dev, MidiInMsg::kOpen, dev->m_user, 0, nullptr, 0);
  return kMidiOk;
}

MidiResult CloseIn(HMidiIn in) {
  if (!ValidIn(in)) return kMidiErrInvalHandle;
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  auto it = std::find(g_openIns.begin(), g_openIns.end(), in);
  if (it == g_openIns.end()) return kMidiErrInvalHandle;
  g_openIns.erase(it);
  // Stop and Close run before this function takes the mask. The waiting buffers then go back to
  // the callback, and kClose follows them as the last message before the device is deleted.
  in->Stop();
  in->Close();
  {
    CCritSection crit;
    detail::ReturnAllInBuffers(in);
    if (in->m_callback) in->m_callback(in, MidiInMsg::kClose, in->m_user, 0, nullptr, 0);
    in->m_magic = 0;
  }
  delete in;
  return kMidiOk;
}

MidiResult StartIn(HMidiIn in) {
  if (!ValidIn(in)) return kMidiErrInvalHandle;
  return in->Start();
}

MidiResult StopIn(HMidiIn in) {
  if (!ValidIn(in)) return kMidiErrInvalHandle;
  return in->Stop();
}

MidiResult ResetIn(HMidiIn in) {
  if (!ValidIn(in)) return kMidiErrInvalHandle;
  MidiResult r = in->Stop();
  CCritSection crit;
  // The buffers go back even when Stop failed; the caller still gets the result of Stop.
  detail::ReturnAllInBuffers(in);
  return r;
}

MidiResult PrepareIn(HMidiIn in, LongHeader* hdr) {
  return ValidIn(in) ? PrepareHeader(in, hdr) : kMidiErrInvalHandle;
}

MidiResult UnprepareIn(HMidiIn in, LongHeader* hdr) {
  return ValidIn(in) ? UnprepareHeader(hdr) : kMidiErrInvalHandle;
}

MidiResult AddInBuffer(HMidiIn in, LongHeader* hdr) {
  if (!ValidIn(in)) return kMidiErrInvalHandle;
  if (!hdr || !hdr->pData || hdr->dwBufferLength == 0) return kMidiErrInvalParam;
  // Taken before the flags are read, because drivers unlink buffers from this queue under the same
  // mask.
  CCritSection crit;
  DWORD f = detail::Flags(hdr).load(std::memory_order_acquire);
  if (f & kHdrInQueue) return kMidiErrStillPlaying;
  if (!(f & kHdrPrepared) || hdr->pDevice != in) return kMidiErrUnprepared;
  // Asked before the header is changed, so a refused buffer stays prepared and unqueued.
  if (MidiResult r = in->AcceptBuffer(hdr); r != kMidiOk) return r;
  hdr->dwBytesRecorded = 0;
  hdr->dwOffset = 0;
  hdr->pNext = nullptr;
  detail::Flags(hdr).store((f & ~kHdrDone) | kHdrInQueue, std::memory_order_release);
  if (in->m_pBufTail)
    in->m_pBufTail->pNext = hdr;
  else
    in->m_pBufHead = hdr;
  in->m_pBufTail = hdr;
  return kMidiOk;
}

// Meant for use inside an input callback: DeliverShort sets the value for the length of the call,
// and outside a delivery it is 0.
QWORD InputArrivalUs() { return g_inArrivalUs; }

// ---- helpers ----------------------------------------------------------------------------------

unsigned ShortMessageLength(BYTE status) {
  if (status < 0x80) return 0;
  // Channel messages are judged by the high half alone: 0x93 gives 0x90 and length 3, 0xC5 gives
  // 0xC0 and length 2. System messages need the whole byte and go to the second switch.
  switch (status & 0xF0) {
    case 0xC0:
    case 0xD0: return 2;
    case 0xF0: break;
    default: return 3;
  }
  switch (status) {
    case 0xF1:
    case 0xF3: return 2;
    case 0xF2: return 3;
    case 0xF0:
    case 0xF7: return 0;
    default: return 1;  // 0xF4, 0xF5 (undefined, sent as they are), 0xF6, real-time bytes
  }
}

// ---- what drivers use -------------------------------------------------------------------------

namespace detail {

DWORD NowMs() { return SysTimeMs(); }

void SetSynthOutput(SynthOutput* s) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  // The old synthesizer's devices close while it is still registered. Setting the same one again
  // closes nothing, and null removes it.
  if (g_synth && g_synth != s) CloseDevicesOf(g_synth);
  g_synth = s;
}

void CloseDevicesOf(const void* owner) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  // Walks backwards because CloseIn erases the entry, which shifts only those after it.
  for (size_t i = g_openIns.size(); i-- > 0;)
    if (g_openIns[i]->m_pOwner == owner) CloseIn(g_openIns[i]);
  for (size_t i = g_openOuts.size(); i-- > 0;) {
    if (g_openOuts[i]->m_pOwner == owner) {
      MidiOutDevice* o = g_openOuts[i];
      g_openOuts.erase(g_openOuts.begin() + long(i));
      DestroyOut(o);
    }
  }
}

LongHeader* PopInBuffer(MidiInDevice* in) {
  assert(InCrit());
  LongHeader* h = in->m_pBufHead;
  if (!h) return nullptr;
  in->m_pBufHead = h->pNext;
  // Taking the last buffer must clear the tail too, or AddInBuffer would link the next one behind
  // a header already handed back.
  if (!in->m_pBufHead) in->m_pBufTail = nullptr;
  h->pNext = nullptr;
  return h;
}

// The caller has already unlinked h from the queue; it is finished before the callback sees it.
void ReturnInBuffer(MidiInDevice* in, LongHeader* h, DWORD timeMs, bool broken) {
  CCritSection crit;
  FinishHeader(h);
  if (in->m_callback)
    in->m_callback(in, broken ? MidiInMsg::kLongError : MidiInMsg::kLongData, in->m_user, 0, h,
                   timeMs);
}

void DeliverShort(MidiInDevice* in, DWORD msg, DWORD timeMs, bool invalid, QWORD arrivalUs) {
  CCritSection crit;
  // Kept for nesting: the mask lets its own thread in again, so a callback may cause another
  // delivery, after which the outer arrival time must be back in place.
  const QWORD outer = g_inArrivalUs;
  g_inArrivalUs = arrivalUs;
  if (in->m_callback)
    in->m_callback(in, invalid ? MidiInMsg::kError : MidiInMsg::kData, in->m_user, msg, nullptr,
                   timeMs);
  g_inArrivalUs = outer;
  // A timer that dozes while nothing is to be done hands the input on at once.
  systimer::WakeAll();
}

unsigned FeedSysx(MidiInDevice* in, const BYTE* data, unsigned n, DWORD timeMs) {
  CCritSection crit;
  unsigned dropped = 0;
  for (unsigned i = 0; i < n; ++i) {
    // Read anew for each byte, since the callback run by ReturnInBuffer may have queued or removed
    // buffers.
    LongHeader* h = in->m_pBufHead;
    if (!h) {
      ++dropped;
      continue;
    }
    h->pData[h->dwBytesRecorded++] = data[i];
    // A buffer goes back at the end of the message or when full. With F0 01 02 03 F7 and a buffer
    // of 4 bytes, F7 goes into the next buffer, or is counted as dropped when none is queued.
    if (data[i] == 0xF7 || h->dwBytesRecorded >= h->dwBufferLength) {
      // Unlinked before it is returned, so the callback finds a queue without it.
      PopInBuffer(in);
      ReturnInBuffer(in, h, timeMs);
    }
  }
  return dropped;
}

// Hands the queued buffers back in order with time 0, partly filled ones included; dwBytesRecorded
// still tells how much each holds.
void ReturnAllInBuffers(MidiInDevice* in) {
  CCritSection crit;
  while (LongHeader* h = PopInBuffer(in)) ReturnInBuffer(in, h, 0);
}

}  // namespace detail
}  // namespace sysmidi
