// The virtual MIDI driver: devices configured in-process, a log of what was sent, scripted
// input. All of its state is guarded by the interrupt mask, the one lock interrupt-time code
// may take, so sends from the timer callback and reads from a test never race.
#include "platform/system/midi_virtual.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/system/clock.h"
#include "platform/system/drivers/midi_driver.h"
#include "platform/system/interrupt_mask.h"

namespace sysmidi {
namespace {

// One configured output; its index in State::outs is its device id. failures holds virt::kOp bits,
// and a call whose bit is set fails. drops[0] serves Cache calls with drum false and drops[1]
// those with drum true, with one mask of refused bits per table entry.
struct OutConfig {
  std::string name;
  DWORD support = 0;
  unsigned failures = 0;
  bool hold = false;
  unsigned openCount = 0;
  LongHeader* heldHead = nullptr;  // held headers, oldest first, linked through pNext
  LongHeader* heldTail = nullptr;
  WORD drops[2][128] = {};
};

// open is the one handle that may exist at a time, or null. startTime keeps its value after Stop.
struct InConfig {
  std::string name;
  unsigned failures = 0;
  MidiInDevice* open = nullptr;
  bool started = false;
  DWORD startTime = 0;
};

// For a long message offset and length mark its bytes in State::bytes; a short one is held in msg
// and has length 0. atUs is 0 for a send without a time.
struct LogEntry {
  unsigned device;
  DWORD timeMs;
  bool isLong;
  DWORD msg;
  std::size_t offset;
  std::size_t length;
  QWORD atUs;
};

// log and bytes are sized ahead and then filled up to logCount and bytesUsed, so logging a message
// does not allocate.
struct State {
  std::vector<OutConfig> outs;
  std::vector<InConfig> ins;
  std::vector<LogEntry> log;  // capacity fixed by SetLogCapacity
  std::size_t logCount = 0;
  std::vector<BYTE> bytes;  // long-message bytes of the log
  std::size_t bytesUsed = 0;
  std::size_t dropped = 0;
  unsigned long late = 0;  // timed sends made after their time
  std::vector<virt::CacheCall> cacheCalls;
  const void* driver = nullptr;  // the virtual driver in use, if any
};

State& S() {
  static State* s = new State;  // lives for the process: device threads may outlast statics
  return *s;
}

constexpr std::size_t kDefaultLogMessages = 65536;
constexpr std::size_t kDefaultLogBytes = 1 << 20;

// Sizes only what is empty, so a capacity chosen before the first open stays.
void EnsureLogStorage() {
  State& s = S();
  if (s.log.empty()) s.log.resize(kDefaultLogMessages);
  if (s.bytes.empty()) s.bytes.resize(kDefaultLogBytes);
}

// With the mask held.
void LogMessage(unsigned device, bool isLong, DWORD msg, const BYTE* data, std::size_t n,
                QWORD atUs = 0) {
  State& s = S();
  // A message is logged whole or only counted as dropped, and the sender is not told. With 90 of
  // 100 bytes used, 10 more fit and 11 do not. Subtracting keeps the test from overflowing; a
  // short message passes n = 0, so full byte storage never stops it.
  if (s.logCount >= s.log.size() || n > s.bytes.size() - s.bytesUsed) {
    ++s.dropped;
    return;
  }
  LogEntry& e = s.log[s.logCount++];
  e = LogEntry{device, detail::NowMs(), isLong, msg, s.bytesUsed, n, atUs};
  if (isLong) {
    std::memcpy(s.bytes.data() + s.bytesUsed, data, n);
    s.bytesUsed += n;
  }
}

// Keeps the device id, not a pointer, because outs may grow or be cleared while a handle is open.
// Each call checks the id again under the mask.
class VirtualOut final : public MidiOutDevice {
 public:
  explicit VirtualOut(unsigned dev) : m_dev(dev) {}

  MidiResult SendShort(DWORD msg) override {
    CCritSection crit;
    if (m_dev >= S().outs.size()) return kMidiErrInvalHandle;
    OutConfig& c = S().outs[m_dev];
    if (c.failures & virt::kOpSendShort) return kMidiErrFailed;
    LogMessage(m_dev, false, msg, nullptr, 0);
    return kMidiOk;
  }

  // Logged with the time asked for beside the send time; a time already past counts as late.
  MidiResult SendShortAt(DWORD msg, QWORD atUs) override {
    CCritSection crit;
    if (m_dev >= S().outs.size()) return kMidiErrInvalHandle;
    OutConfig& c = S().outs[m_dev];
    if (c.failures & virt::kOpSendShort) return kMidiErrFailed;
    if (atUs < SysTimeUs()) ++S().late;
    LogMessage(m_dev, false, msg, nullptr, 0, atUs);
    return kMidiOk;
  }

  MidiResult SendLong(LongHeader* hdr) override { return SendLongAt(hdr, 0); }

  // A timed one is logged with its time, and counted late as a short one is.
  MidiResult SendLongAt(LongHeader* hdr, QWORD atUs) override {
    CCritSection crit;
    if (m_dev >= S().outs.size()) return kMidiErrInvalHandle;
    OutConfig& c = S().outs[m_dev];
    if (c.failures & virt::kOpSendLong) return kMidiErrFailed;
    // SendLong passes 0 for a send without a time, which must not count as late.
    if (atUs && atUs < SysTimeUs()) ++S().late;
    LogMessage(m_dev, true, 0, hdr->pData, hdr->dwBufferLength, atUs);
    if (!c.hold) {
      hdr->dwOffset = hdr->dwBufferLength;
      detail::FinishHeader(hdr);
      return kMidiOk;
    }
    // A held header is linked in place, not copied, so it must stay valid until CompleteLong or
    // Close lets it go.
    hdr->pNext = nullptr;
    if (c.heldTail)
      c.heldTail->pNext = hdr;
    else
      c.heldHead = hdr;
    c.heldTail = hdr;
    return kMidiOk;
  }

  MidiResult Cache(bool drum, unsigned bankOrPatch, WORD* table, unsigned flags) override {
    CCritSection crit;
    State& s = S();
    if (m_dev >= s.outs.size()) return kMidiErrInvalHandle;
    OutConfig& c = s.outs[m_dev];
    if (!(c.support & kMidiCapsCache)) return kMidiErrNotSupported;
    // Recorded before the failure check and before the table is changed, so CacheCalls shows what
    // was asked even of a call that fails.
    virt::CacheCall call{m_dev, drum, bankOrPatch, flags, {}};
    std::memcpy(call.table.data(), table, sizeof(WORD) * 128);
    s.cacheCalls.push_back(call);
    if (c.failures & (drum ? virt::kOpDrumCache : virt::kOpCache)) return kMidiErrFailed;
    const WORD* drops = c.drops[drum ? 1 : 0];
    // Best fit and query clear the refused bits: an entry 0x0007 with a drop mask 0x0002 comes
    // back as 0x0005. kCacheAll fails on any such overlap and leaves the table alone; other flags
    // succeed without a change.
    if (flags == kCacheBestFit || flags == kCacheQuery) {
      for (int i = 0; i < 128; ++i) table[i] = WORD(table[i] & ~drops[i]);
    } else if (flags == kCacheAll) {
      for (int i = 0; i < 128; ++i)
        if (table[i] & drops[i]) return kMidiErrFailed;
    }
    return kMidiOk;
  }

  void Close() override {
    CCritSection crit;
    if (m_dev >= S().outs.size()) return;
    OutConfig& c = S().outs[m_dev];
    // Finish this handle's held headers; keep the others'.
    LongHeader* keepHead = nullptr;
    LongHeader* keepTail = nullptr;
    // Splits the list in one pass, and the kept headers stay oldest first. next is read before
    // pNext is cleared, or the walk would end there.
    for (LongHeader* h = c.heldHead; h;) {
      LongHeader* next = h->pNext;
      h->pNext = nullptr;
      if (h->pDevice == this) {
        detail::FinishHeader(h);
      } else {
        if (keepTail)
          keepTail->pNext = h;
        else
          keepHead = h;
        keepTail = h;
      }
      h = next;
    }
    c.heldHead = keepHead;
    c.heldTail = keepTail;
    if (c.openCount) --c.openCount;
  }

 private:
  unsigned m_dev;
};

class VirtualIn final : public MidiInDevice {
 public:
  explicit VirtualIn(unsigned dev) : m_dev(dev) {}

  MidiResult Start() override {
    CCritSection crit;
    if (m_dev >= S().ins.size()) return kMidiErrInvalHandle;
    InConfig& c = S().ins[m_dev];
    if (c.failures & virt::kOpStart) return kMidiErrFailed;
    c.started = true;
    c.startTime = detail::NowMs();
    return kMidiOk;
  }

  MidiResult Stop() override {
    CCritSection crit;
    if (m_dev >= S().ins.size()) return kMidiErrInvalHandle;
    InConfig& c = S().ins[m_dev];
    // Cleared before the failure check, so a Stop that reports failure still stops the input.
    c.started = false;
    if (c.failures & virt::kOpStop) return kMidiErrFailed;
    return kMidiOk;
  }

  MidiResult AcceptBuffer(LongHeader*) override {
    CCritSection crit;
    if (m_dev >= S().ins.size()) return kMidiErrInvalHandle;
    return (S().ins[m_dev].failures & virt::kOpAddBuffer) ? kMidiErrFailed : kMidiOk;
  }

  void Close() override {
    CCritSection crit;
    if (m_dev >= S().ins.size()) return;
    InConfig& c = S().ins[m_dev];
    c.started = false;
    if (c.open == this) c.open = nullptr;
  }

 private:
  unsigned m_dev;
};

class VirtualDriver final : public MidiDriver {
 public:
  VirtualDriver() {
    CCritSection crit;
    S().driver = this;
  }
  ~VirtualDriver() override {
    CCritSection crit;
    // A driver made later has replaced the pointer, and it must not be cleared by an older one
    // going away.
    if (S().driver == this) S().driver = nullptr;
  }

  const char* Name() const override { return "virtual"; }
  unsigned long LateSends() override {
    CCritSection crit;
    return S().late;
  }

  unsigned OutCount() override {
    CCritSection crit;
    return unsigned(S().outs.size());
  }
  bool OutCaps(unsigned id, MidiOutCaps* caps) override {
    CCritSection crit;
    if (id >= S().outs.size()) return false;
    const OutConfig& c = S().outs[id];
    std::snprintf(caps->szName, kMidiNameMax, "%s", c.name.c_str());
    caps->tech = MidiTech::kVirtual;
    caps->wChannelMask = 0xFFFF;
    caps->dwSupport = c.support;
    return true;
  }
  unsigned InCount() override {
    CCritSection crit;
    return unsigned(S().ins.size());
  }
  bool InCaps(unsigned id, MidiInCaps* caps) override {
    CCritSection crit;
    if (id >= S().ins.size()) return false;
    std::snprintf(caps->szName, kMidiNameMax, "%s", S().ins[id].name.c_str());
    return true;
  }

  MidiResult OpenOut(unsigned id, MidiOutDevice** out) override {
    CCritSection crit;
    if (id >= S().outs.size()) return kMidiErrBadDevice;
    OutConfig& c = S().outs[id];
    if (c.failures & virt::kOpOpen) return kMidiErrFailed;
    // The log (3.6 MB) is made when the first output opens: commands that send nothing never
    // fill it.
    EnsureLogStorage();
    auto* dev = new (std::nothrow) VirtualOut(id);
    if (!dev) return kMidiErrNoMem;
    // An output may be opened many times; each success adds one, and Close takes it away.
    ++c.openCount;
    *out = dev;
    return kMidiOk;
  }

  MidiResult OpenIn(unsigned id, MidiInDevice** in) override {
    CCritSection crit;
    if (id >= S().ins.size()) return kMidiErrBadDevice;
    InConfig& c = S().ins[id];
    if (c.failures & virt::kOpOpen) return kMidiErrFailed;
    // Unlike an output, an input has one handle at a time, since the Inject functions deliver to
    // c.open.
    if (c.open) return kMidiErrAllocated;
    auto* dev = new (std::nothrow) VirtualIn(id);
    if (!dev) return kMidiErrNoMem;
    c.open = dev;
    c.started = false;
    *in = dev;
    return kMidiOk;
  }
};

// The pointer is good only while the mask is held, as adding a device may move the entries.
OutConfig* Out(unsigned id) { return id < S().outs.size() ? &S().outs[id] : nullptr; }
InConfig* In(unsigned id) { return id < S().ins.size() ? &S().ins[id] : nullptr; }

}  // namespace

MidiDriver* CreateVirtualDriver() { return new (std::nothrow) VirtualDriver; }

namespace virt {

void Reset() {
  const void* driver;
  {
    CCritSection crit;
    driver = S().driver;
  }
  // Runs with the mask of the block above released, and before the lists are cleared: Close
  // returns early on an unknown id, so held headers would otherwise not be finished.
  if (driver) detail::CloseDevicesOf(driver);
  CCritSection crit;
  State& s = S();
  s.outs.clear();
  s.ins.clear();
  s.logCount = 0;
  s.bytesUsed = 0;
  s.dropped = 0;
  s.late = 0;
  s.cacheCalls.clear();
}

unsigned AddOutput(const char* name, DWORD support) {
  CCritSection crit;
  OutConfig c;
  c.name = name ? name : "";
  c.support = support;
  S().outs.push_back(std::move(c));
  return unsigned(S().outs.size() - 1);
}

unsigned AddInput(const char* name) {
  CCritSection crit;
  InConfig c;
  c.name = name ? name : "";
  S().ins.push_back(std::move(c));
  return unsigned(S().ins.size() - 1);
}

// ops replaces the earlier bits, so 0 ends the failures. An unknown id is ignored.
void SetOutFailures(unsigned id, unsigned ops) {
  CCritSection crit;
  if (OutConfig* c = Out(id)) c->failures = ops;
}

void SetInFailures(unsigned id, unsigned ops) {
  CCritSection crit;
  if (InConfig* c = In(id)) c->failures = ops;
}

// Turning hold off releases nothing: headers held so far still wait for CompleteLong or Close.
void SetHoldLong(unsigned outId, bool hold) {
  CCritSection crit;
  if (OutConfig* c = Out(outId)) c->hold = hold;
}

unsigned PendingLong(unsigned outId) {
  CCritSection crit;
  unsigned n = 0;
  if (OutConfig* c = Out(outId))
    for (LongHeader* h = c->heldHead; h; h = h->pNext) ++n;
  return n;
}

// Finishes the oldest held header, one for each call, and returns false when none is held.
bool CompleteLong(unsigned outId) {
  CCritSection crit;
  OutConfig* c = Out(outId);
  if (!c || !c->heldHead) return false;
  LongHeader* h = c->heldHead;
  c->heldHead = h->pNext;
  // Without this the next held header would be linked behind one that has been given back.
  if (!c->heldHead) c->heldTail = nullptr;
  h->pNext = nullptr;
  h->dwOffset = h->dwBufferLength;
  detail::FinishHeader(h);
  return true;
}

unsigned OutOpenCount(unsigned outId) {
  CCritSection crit;
  OutConfig* c = Out(outId);
  return c ? c->openCount : 0;
}

bool InIsOpen(unsigned inId) {
  CCritSection crit;
  InConfig* c = In(inId);
  return c && c->open;
}

bool InIsStarted(unsigned inId) {
  CCritSection crit;
  InConfig* c = In(inId);
  return c && c->open && c->started;
}

DWORD InStartTime(unsigned inId) {
  CCritSection crit;
  InConfig* c = In(inId);
  return c ? c->startTime : 0;
}

void SetLogCapacity(std::size_t messages, std::size_t longBytes) {
  // Allocate outside the mask, then swap in.
  std::vector<LogEntry> log(messages ? messages : 1);
  // At least one element each, so EnsureLogStorage does not see empty storage and put the defaults
  // back.
  std::vector<BYTE> bytes(longBytes ? longBytes : 1);
  CCritSection crit;
  State& s = S();
  // After the swap the locals hold the old storage. They were declared before crit, so it is freed
  // once crit has let go of the mask.
  s.log.swap(log);
  s.bytes.swap(bytes);
  s.logCount = 0;
  s.bytesUsed = 0;
  s.dropped = 0;
}

std::vector<Sent> Log() {
  std::vector<Sent> out;
  CCritSection crit;
  const State& s = S();
  out.reserve(s.logCount);
  for (std::size_t i = 0; i < s.logCount; ++i) {
    const LogEntry& e = s.log[i];
    Sent m{e.device, e.timeMs, e.isLong, e.msg, {}, e.atUs};
    if (e.isLong) {
      m.bytes.assign(s.bytes.begin() + long(e.offset), s.bytes.begin() + long(e.offset + e.length));
    } else {
      unsigned n = ShortMessageLength(BYTE(e.msg & 0xFF));
      // The low byte comes first: 0x007F3C90 gives 90 3C 7F when the length is 3.
      for (unsigned k = 0; k < n; ++k) m.bytes.push_back(BYTE(e.msg >> (8 * k)));
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::size_t LogSize() {
  CCritSection crit;
  return S().logCount;
}

std::size_t LogDropped() {
  CCritSection crit;
  return S().dropped;
}

// Leaves the late count and the cache calls alone; only Reset clears those.
void ClearLog() {
  CCritSection crit;
  S().logCount = 0;
  S().bytesUsed = 0;
  S().dropped = 0;
}

unsigned long LateSends() {
  CCritSection crit;
  return S().late;
}

std::vector<CacheCall> CacheCalls() {
  CCritSection crit;
  return S().cacheCalls;
}

void SetCacheDrops(unsigned outId, bool drum, unsigned index, WORD mask) {
  CCritSection crit;
  // The mask replaces the earlier one, so 0 accepts the entry in full again.
  if (OutConfig* c = Out(outId); c && index < 128) c->drops[drum ? 1 : 0][index] = mask;
}

namespace {
// With the mask held: the open, started device, or the reason there is none.
MidiResult Ready(unsigned inId, MidiInDevice** dev) {
  // An input that is not open and one that is open but stopped give different errors. dev is set
  // only on success.
  InConfig* c = In(inId);
  if (!c || !c->open) return kMidiErrInvalHandle;
  if (!c->started) return kMidiErrNotReady;
  *dev = c->open;
  return kMidiOk;
}
}  // namespace

MidiResult InjectShort(unsigned inId, DWORD msg, DWORD timeMs) {
  CCritSection crit;
  MidiInDevice* dev;
  if (MidiResult r = Ready(inId, &dev); r != kMidiOk) return r;
  detail::DeliverShort(dev, msg, timeMs);
  return kMidiOk;
}

MidiResult InjectShortNow(unsigned inId, DWORD msg) {
  CCritSection crit;
  InConfig* c = In(inId);
  // Unsigned arithmetic keeps the time right when the clock wraps: started at 0xFFFFFFF0 and now
  // 0x10 gives 32 ms.
  DWORD t = c ? detail::NowMs() - c->startTime : 0;
  // InjectShort takes the mask again, so CCritSection has to nest on one thread.
  return InjectShort(inId, msg, t);
}

MidiResult InjectError(unsigned inId, DWORD msg, DWORD timeMs) {
  CCritSection crit;
  MidiInDevice* dev;
  if (MidiResult r = Ready(inId, &dev); r != kMidiOk) return r;
  detail::DeliverShort(dev, msg, timeMs, true);
  return kMidiOk;
}

MidiResult InjectLong(unsigned inId, const BYTE* data, std::size_t n, DWORD timeMs) {
  CCritSection crit;
  MidiInDevice* dev;
  if (MidiResult r = Ready(inId, &dev); r != kMidiOk) return r;
  if (!data && n) return kMidiErrInvalParam;
  unsigned dropped = 0;
  while (n > 0) {
    // chunk is an unsigned while n may be wider, so a large message goes in steps: 0x18000000
    // bytes become 0x10000000 and 0x08000000.
    unsigned chunk = n > 0x10000000u ? 0x10000000u : unsigned(n);
    dropped += detail::FeedSysx(dev, data, chunk, timeMs);
    data += chunk;
    n -= chunk;
  }
  // Reported only after all the bytes are fed, so an error here does not mean that nothing
  // arrived.
  return dropped ? kMidiErrNotReady : kMidiOk;
}

unsigned QueuedInBuffers(unsigned inId) {
  CCritSection crit;
  InConfig* c = In(inId);
  unsigned n = 0;
  if (c && c->open)
    for (LongHeader* h = c->open->m_pBufHead; h; h = h->pNext) ++n;
  return n;
}

}  // namespace virt
}  // namespace sysmidi
