// MIDI devices: the system's MIDI outputs and inputs behind one interface, with a driver chosen
// at run time (virtual, JACK, ALSA sequencer) and the built-in synthesizer as an extra output.
//
// Outputs are numbered 0..OutCount()-1 in a stable order, plus kMidiMapper, which stands for
// "the default output" and opens the device the mapper points at. Inputs are numbered
// 0..InCount()-1. A handle is null while nothing is open.
//
// Short messages are packed DWORDs: status in the low byte, first data byte in the second byte,
// second data byte in the third. Long messages (system exclusive) travel in a LongHeader that the
// caller prepares, hands to the driver and polls for the done flag; the driver owns the header
// (and reads or fills its buffer) from SendLong/AddInBuffer until it sets kHdrDone.
//
// Threads: every call may be made from the application thread; SendShort and SendLong may also
// be made at interrupt time (the timer callback, under the interrupt mask): on the real drivers
// they only write a fixed-size ring, allocate nothing and block on nothing. Input callbacks run on
// a thread of the driver (the virtual driver: the injecting thread) with the interrupt mask held.
// Enumeration, open, close and the driver choice take the layer's own lock and then the mask, so
// they are not for interrupt time (nor for a thread that holds the mask while another may be
// opening or closing).
#pragma once
#include <atomic>
#include <cstddef>

#include "platform/types.h"

namespace sysmidi {

enum MidiResult : int {
  kMidiOk = 0,
  kMidiErrBadDevice,     // no device with that number
  kMidiErrNoDevice,      // the mapper has nothing to map to
  kMidiErrAllocated,     // the device is already open and cannot be shared
  kMidiErrNoMem,         // memory for the open device could not be had
  kMidiErrInvalHandle,   // null or closed handle
  kMidiErrInvalParam,    // malformed message, null header, zero length
  kMidiErrUnprepared,    // header not prepared
  kMidiErrStillPlaying,  // header still owned by the driver
  kMidiErrNotReady,      // the driver's queue is full; try again
  kMidiErrNotSupported,  // the device does not do that (caching on a plain port)
  kMidiErrFailed,        // the driver or the system refused
};

// The mapper's device number.
constexpr unsigned kMidiMapper = 0xFFFF;

// Longest device name kept, with its terminating zero. Callers that keep shorter names (the
// engine keeps 31 characters) cut them down.
constexpr std::size_t kMidiNameMax = 320;

enum class MidiTech : int {
  kPort = 1,     // a port leading out of the process (hardware or another program)
  kSynth = 2,    // a synthesizer inside the process
  kMapper = 3,   // the MIDI mapper
  kVirtual = 4,  // a device of the virtual driver
};

// Support flags of an output.
constexpr DWORD kMidiCapsCache = 0x0004;  // the device takes patch caching requests

struct MidiOutCaps {
  char szName[kMidiNameMax];
  MidiTech tech;
  WORD wVoices;       // 0 for a port
  WORD wNotes;        // 0 for a port
  WORD wChannelMask;  // channels the device answers on (0xFFFF: all)
  DWORD dwSupport;    // kMidiCapsCache, ...
};

struct MidiInCaps {
  char szName[kMidiNameMax];
};

// Long-message header. Fill pData and dwBufferLength, leave dwFlags zero, then PrepareOut /
// PrepareIn. Read the flags only through HeaderFlags / HeaderDone: the driver sets them from
// its own thread.
constexpr DWORD kHdrDone = 0x0001;      // the driver has finished with the buffer
constexpr DWORD kHdrPrepared = 0x0002;  // prepared for a device
constexpr DWORD kHdrInQueue = 0x0004;   // handed to the driver, not yet done

struct LongHeader {
  BYTE* pData;
  DWORD dwBufferLength;
  DWORD dwBytesRecorded;  // input: bytes the driver wrote
  void* pUser;            // the caller's
  DWORD dwFlags;
  // Driver bookkeeping: do not touch.
  DWORD dwOffset;     // bytes already handled
  void* pDevice;      // the device it is prepared for
  LongHeader* pNext;  // the driver's queue
};

inline DWORD HeaderFlags(const LongHeader& h) {
  return std::atomic_ref<DWORD>(const_cast<DWORD&>(h.dwFlags)).load(std::memory_order_acquire);
}
inline bool HeaderDone(const LongHeader& h) { return (HeaderFlags(h) & kHdrDone) != 0; }

// Patch caching flags (the values the caching calls take).
constexpr unsigned kCacheAll = 1;
constexpr unsigned kCacheBestFit = 2;
constexpr unsigned kCacheQuery = 3;
constexpr unsigned kUncache = 4;

struct MidiOutDevice;  // opaque: an open output
struct MidiInDevice;   // opaque: an open input
using HMidiOut = MidiOutDevice*;
using HMidiIn = MidiInDevice*;

// ---- driver choice ----------------------------------------------------------------------------

// Name of the driver in use ("virtual", "jack", "alsa"); starts the driver on first use. The
// choice comes from VIRIVU_MIDI=virtual|jack|alsa; without it the first real driver that works,
// else the virtual one with a one-line notice on stderr.
const char* DriverName();
// Stops the driver in use (closing what is still open) and starts the named one; null or ""
// chooses as at start-up. Returns kMidiOk, or kMidiErrFailed when the named driver cannot start
// (the virtual driver is then in use).
MidiResult UseDriver(const char* name);
// Closes everything and stops the driver; the next call starts one again (and enumerates again).
void Shutdown();
// The constant time from a timed message's atUs to where the driver in use places it, in
// microseconds (JACK: one server period; 0 for the others).
DWORD OutputLatencyUs();
// Timed messages that reached the driver too late for their place and went out at once, since
// the driver started.
unsigned long LateSends();

// Which output the mapper opens: an output number, or kMidiMapper for "the first output that is
// not the synthesizer, else the synthesizer" (the default).
void SetMapperTarget(unsigned id);
unsigned MapperTarget();  // the output number the mapper would open now, or kMidiMapper for none

// ---- outputs ----------------------------------------------------------------------------------

unsigned OutCount();
MidiResult GetOutCaps(unsigned id, MidiOutCaps* caps);
MidiResult OpenOut(unsigned id, HMidiOut* out);
// Closes the handle; headers still queued come back done first.
MidiResult CloseOut(HMidiOut out);
MidiResult SendShort(HMidiOut out, DWORD msg);
// A short message that is to sound at atUs on the SysTimeUs time line (0: now, as SendShort).
// A driver that can place messages in time plays it at atUs plus its own constant latency
// (OutputLatencyUs); one that reaches the device after that plays it at once and counts it in
// LateSends. A driver that cannot place messages sends it now. Timed and untimed messages of one
// device keep the order they were sent in.
MidiResult SendShortAt(HMidiOut out, DWORD msg, QWORD atUs);
MidiResult PrepareOut(HMidiOut out, LongHeader* hdr);
MidiResult UnprepareOut(HMidiOut out, LongHeader* hdr);
// On success the header is the driver's until kHdrDone; when the call fails the header comes
// back done at once, so that a caller waiting for the flag never waits forever.
MidiResult SendLong(HMidiOut out, LongHeader* hdr);
// A long message that is to begin at atUs, placed as SendShortAt places a short one (0: now).
MidiResult SendLongAt(HMidiOut out, LongHeader* hdr, QWORD atUs);
// Patch caching: table holds 128 channel masks (index = patch, bit n = channel n). With
// kCacheBestFit the driver rewrites the table to what it cached.
MidiResult CachePatches(HMidiOut out, unsigned bank, WORD* table, unsigned flags);
// Drum-patch caching: table holds 128 channel masks indexed by drum key.
MidiResult CacheDrumPatches(HMidiOut out, unsigned patch, WORD* table, unsigned flags);

// ---- inputs -----------------------------------------------------------------------------------

enum class MidiInMsg : int {
  kOpen = 1,       // after OpenIn
  kClose = 2,      // before CloseIn returns
  kData = 3,       // a short message in msg
  kLongData = 4,   // a long buffer came back done (hdr); time 0 = returned by a reset
  kError = 5,      // an invalid short message in msg
  kLongError = 6,  // a long buffer came back with broken data
};

// Called with the interrupt mask held; time is the arrival in ms since StartIn.
using MidiInCallback = void (*)(HMidiIn in, MidiInMsg kind, void* user, DWORD msg, LongHeader* hdr,
                                DWORD timeMs);

// Inside an input callback for a short message: its arrival to the microsecond on the SysTimeUs
// time line, where the driver knows it (JACK: from the frame it came in at); else 0.
QWORD InputArrivalUs();

unsigned InCount();
MidiResult GetInCaps(unsigned id, MidiInCaps* caps);
MidiResult OpenIn(unsigned id, MidiInCallback callback, void* user, HMidiIn* in);
// Resets (buffers come back), then closes.
MidiResult CloseIn(HMidiIn in);
// Input is delivered only between StartIn and StopIn; times count from StartIn.
MidiResult StartIn(HMidiIn in);
MidiResult StopIn(HMidiIn in);
// Stops input and hands every buffer still queued back (kLongData, time 0).
MidiResult ResetIn(HMidiIn in);
MidiResult PrepareIn(HMidiIn in, LongHeader* hdr);
MidiResult UnprepareIn(HMidiIn in, LongHeader* hdr);
// Queues a prepared buffer for system-exclusive input.
MidiResult AddInBuffer(HMidiIn in, LongHeader* hdr);

// ---- helpers ----------------------------------------------------------------------------------

// Bytes in the short message that starts with this status byte: 1 to 3, or 0 for a byte that
// does not start a short message (data bytes, 0xF0, 0xF7).
unsigned ShortMessageLength(BYTE status);
inline DWORD PackShort(BYTE status, BYTE d1 = 0, BYTE d2 = 0) {
  return DWORD(status) | (DWORD(d1) << 8) | (DWORD(d2) << 16);
}

}  // namespace sysmidi
