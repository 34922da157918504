// What a MIDI driver gives the device layer (midi.cpp): enumeration and open devices. The layer
// checks handles, headers and arguments; drivers see only well-formed calls.
#pragma once
#include <atomic>

#include "platform/system/midi.h"

namespace sysmidi {

constexpr DWORD kOutMagic = 0x4D4F5554;  // "MOUT"
constexpr DWORD kInMagic = 0x4D494E20;   // "MIN "

// Base of every driver's open output. The layer deletes it after Close().
struct MidiOutDevice {
  virtual ~MidiOutDevice() = default;
  // msg is well formed: ShortMessageLength(status) is 1 to 3.
  virtual MidiResult SendShort(DWORD msg) = 0;
  // The same, to sound at atUs (nonzero, SysTimeUs time line); drivers that cannot place
  // messages in time send it now.
  virtual MidiResult SendShortAt(DWORD msg, QWORD atUs) {
    (void)atUs;
    return SendShort(msg);
  }
  // hdr is prepared for this device, marked kHdrInQueue with dwOffset 0. The driver finishes it
  // with detail::FinishHeader. On failure the layer finishes it.
  virtual MidiResult SendLong(LongHeader* hdr) = 0;
  // The same, to begin at atUs (nonzero, SysTimeUs time line); drivers that cannot place
  // messages in time send it now.
  virtual MidiResult SendLongAt(LongHeader* hdr, QWORD atUs) {
    (void)atUs;
    return SendLong(hdr);
  }
  virtual MidiResult Cache(bool drum, unsigned bankOrPatch, WORD* table, unsigned flags) {
    (void)drum;
    (void)bankOrPatch;
    (void)table;
    (void)flags;
    return kMidiErrNotSupported;
  }
  // Stops using the device; every header still queued is finished before it returns.
  virtual void Close() = 0;

  DWORD m_magic = kOutMagic;
  unsigned m_id = 0;               // output number
  const void* m_pOwner = nullptr;  // the driver or synthesizer that opened it
};

// Base of every driver's open input. Drivers deliver through Deliver* below, with the interrupt
// mask held.
struct MidiInDevice {
  virtual ~MidiInDevice() = default;
  virtual MidiResult Start() = 0;
  virtual MidiResult Stop() = 0;
  // Asked before the layer queues hdr (under the mask); a driver may refuse it.
  virtual MidiResult AcceptBuffer(LongHeader* hdr) {
    (void)hdr;
    return kMidiOk;
  }
  // Stops delivering (no callback runs after it returns); buffers are the layer's to return.
  virtual void Close() = 0;

  DWORD m_magic = kInMagic;
  unsigned m_id = 0;
  const void* m_pOwner = nullptr;  // the driver that opened it
  MidiInCallback m_callback = nullptr;
  void* m_user = nullptr;
  // Queue of buffers for long input, linked through LongHeader::pNext; guarded by the
  // interrupt mask. The head fills first (dwBytesRecorded counts what it holds).
  LongHeader* m_pBufHead = nullptr;
  LongHeader* m_pBufTail = nullptr;
};

class MidiDriver {
 public:
  virtual ~MidiDriver() = default;
  virtual const char* Name() const = 0;
  virtual unsigned OutCount() = 0;
  virtual bool OutCaps(unsigned id, MidiOutCaps* caps) = 0;
  virtual unsigned InCount() = 0;
  virtual bool InCaps(unsigned id, MidiInCaps* caps) = 0;
  virtual MidiResult OpenOut(unsigned id, MidiOutDevice** out) = 0;
  virtual MidiResult OpenIn(unsigned id, MidiInDevice** in) = 0;
  // See sysmidi::OutputLatencyUs and LateSends.
  virtual DWORD OutputLatencyUs() { return 0; }
  virtual unsigned long LateSends() { return 0; }
};

// The built-in synthesizer as one more output, numbered after the driver's outputs.
class SynthOutput {
 public:
  virtual ~SynthOutput() = default;
  virtual void Caps(MidiOutCaps* caps) = 0;
  virtual MidiResult Open(MidiOutDevice** out) = 0;
};

// Each returns null when its system is not there (no server, no sequencer).
MidiDriver* CreateVirtualDriver();
MidiDriver* CreateJackDriver();
MidiDriver* CreateAlsaDriver();

namespace detail {

// Makes s the synthesizer output (null: none). Outputs opened on the one it replaces are
// closed first.
void SetSynthOutput(SynthOutput* s);
// Closes every open device that the driver (or synthesizer output) opened.
void CloseDevicesOf(const void* owner);

// The system time in ms (the clock in use: real or virtual).
DWORD NowMs();

inline std::atomic_ref<DWORD> Flags(LongHeader* h) { return std::atomic_ref<DWORD>(h->dwFlags); }

// The driver is done with h: kHdrInQueue off, kHdrDone on (release: the buffer's contents and
// dwBytesRecorded are visible to whoever sees the flag).
inline void FinishHeader(LongHeader* h) {
  DWORD f = Flags(h).load(std::memory_order_relaxed);
  while (!Flags(h).compare_exchange_weak(f, (f & ~kHdrInQueue) | kHdrDone,
                                         std::memory_order_release, std::memory_order_relaxed)) {
  }
}

// Input side; every one of these wants the interrupt mask held.
// With the mask held: takes the oldest queued buffer out of the queue (null when none).
LongHeader* PopInBuffer(MidiInDevice* in);
// Finishes a buffer and hands it back through the callback (kLongData, or kLongError).
void ReturnInBuffer(MidiInDevice* in, LongHeader* h, DWORD timeMs, bool broken = false);
// Delivers a short message (or an invalid one as kError); arrivalUs: its arrival to the
// microsecond (SysTimeUs time line) where the driver knows it, else 0.
void DeliverShort(MidiInDevice* in, DWORD msg, DWORD timeMs, bool invalid = false,
                  QWORD arrivalUs = 0);
// Puts system-exclusive bytes into the queued buffers, the head first: a buffer comes back when
// it is full or has taken a 0xF7. Returns how many bytes found no buffer (they are dropped).
unsigned FeedSysx(MidiInDevice* in, const BYTE* data, unsigned n, DWORD timeMs);
// Hands back every queued buffer as returned by a reset (time 0).
void ReturnAllInBuffers(MidiInDevice* in);

}  // namespace detail
}  // namespace sysmidi
