// The virtual MIDI driver's controls: devices named and configured in-process, a log of every
// message sent with its system time, scripted input, and failures on request. Tests select it
// with sysmidi::UseDriver("virtual") (or VIRIVU_MIDI=virtual) and then configure it here. The
// configuration is kept across driver switches; the device list the layer sees is the current
// configuration.
//
// Sends run under the interrupt mask and write into storage sized in advance (SetLogCapacity),
// so the send path allocates nothing. Input injection calls the device's callback synchronously
// on the injecting thread, with the mask held.
#pragma once
#include <array>
#include <cstddef>
#include <vector>

#include "platform/system/midi.h"

namespace sysmidi::virt {

// Operations that can be made to fail, as a bit mask per device.
enum Op : unsigned {
  kOpOpen = 1u << 0,  // OpenOut / OpenIn
  kOpSendShort = 1u << 1,
  kOpSendLong = 1u << 2,
  kOpCache = 1u << 3,      // CachePatches
  kOpDrumCache = 1u << 4,  // CacheDrumPatches
  kOpStart = 1u << 5,      // StartIn
  kOpStop = 1u << 6,       // StopIn / ResetIn
  kOpAddBuffer = 1u << 7,  // AddInBuffer
};

// Removes every device (closing what is open through the layer), empties the log, the cache
// record and the failures; the log keeps its capacity.
void Reset();
// Adds a device and returns its number. support: kMidiCapsCache, ...
unsigned AddOutput(const char* name, DWORD support = 0);
unsigned AddInput(const char* name);

void SetOutFailures(unsigned id, unsigned ops);
void SetInFailures(unsigned id, unsigned ops);

// Long messages: by default the driver finishes a header at once. While held, headers stay
// queued (kHdrInQueue, not done) until CompleteLong.
void SetHoldLong(unsigned outId, bool hold);
unsigned PendingLong(unsigned outId);
// Finishes the oldest held header of the device; false when none is held.
bool CompleteLong(unsigned outId);

// How many handles are open on a device.
unsigned OutOpenCount(unsigned outId);
bool InIsOpen(unsigned inId);
bool InIsStarted(unsigned inId);
// System time at the last StartIn.
DWORD InStartTime(unsigned inId);

// ---- the log ----------------------------------------------------------------------------------

struct Sent {
  unsigned device;  // output number (the mapper logs under the device it opened)
  DWORD timeMs;     // system time of the send
  bool isLong;
  DWORD msg;                // short message as packed, 0 for long
  std::vector<BYTE> bytes;  // the bytes as they would go on the wire
  QWORD atUs = 0;           // a timed send: when it is to sound (SysTimeUs line); 0: now
};

// Storage for the log, allocated now: messages, and bytes of long messages. Defaults 65,536 and
// 1 MiB. Entries beyond it are counted in LogDropped and not kept.
void SetLogCapacity(std::size_t messages, std::size_t longBytes);
std::vector<Sent> Log();
std::size_t LogSize();
std::size_t LogDropped();
void ClearLog();
// Timed sends whose time had passed when they were made (also sysmidi::LateSends); Reset
// clears it.
unsigned long LateSends();

struct CacheCall {
  unsigned device;
  bool drum;
  unsigned bankOrPatch;
  unsigned flags;
  std::array<WORD, 128> table;  // as the caller passed it
};
std::vector<CacheCall> CacheCalls();
// In best-fit caching, the device leaves out these channel bits of entry index (it rewrites
// the caller's table without them).
void SetCacheDrops(unsigned outId, bool drum, unsigned index, WORD mask);

// ---- input ------------------------------------------------------------------------------------

// Each delivers to an open, started device: kMidiErrInvalHandle when the device is not open,
// kMidiErrNotReady when it is stopped (the message is dropped, as a real port drops it).
// timeMs is the time the callback receives, in ms since StartIn.
MidiResult InjectShort(unsigned inId, DWORD msg, DWORD timeMs);
// Same, with the time of arrival now.
MidiResult InjectShortNow(unsigned inId, DWORD msg);
// An invalid short message (kError).
MidiResult InjectError(unsigned inId, DWORD msg, DWORD timeMs);
// Bytes of system exclusive, spread over the queued buffers as they fill or take a 0xF7;
// kMidiErrNotReady when some bytes found no buffer (they are dropped).
MidiResult InjectLong(unsigned inId, const BYTE* data, std::size_t n, DWORD timeMs);
// Buffers queued on the device and not yet returned.
unsigned QueuedInBuffers(unsigned inId);

}  // namespace sysmidi::virt
