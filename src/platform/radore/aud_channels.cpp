/*
 * Keeps the fixed tables of input and output channels and turns what armed inputs hear into
 * recorded takes. Configure fills the tables, ArmRecord selects inputs, and each CaptureFrames
 * call appends one stretch to the open take of every armed input, opening a take where there is
 * none. The samples come from the input's live feed if it has one, otherwise from its record
 * source. CloseTakes or disarming ends a take, and only then does GetRecordEvents turn it into
 * audio events. Outputs just hold the volume and pan that OnController stores.
 */
#include "platform/radore/aud_channels.h"

#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "platform/radore/aud_event.h"
#include "platform/radore/aud_track.h"
#include "platform/radore/aud_transport.h"
#include "platform/radore/internal.h"

using radore::CAudSamples;

namespace {

// A stretch of recording of one input: one channel, or two for a stereo input.
struct Take {
  Take* pNext = nullptr;
  // Position of the first frame, taken from the CaptureFrames call that opened the take.
  LONG lStart = 0;
  // Frames recorded so far in each channel. The blocks are usually larger, so their size says
  // nothing about the length.
  LONG nFrames = 0;
  // Fixed when the take is opened: 2 for a stereo bus, otherwise 1, and then data[1] stays unused.
  int nChannels = 1;
  CMemBlock data[2];
};

// An input holds a reference on each record source and owns its takes. The live feed is only
// borrowed: resetting the input drops the pointer without freeing the feed.
struct Input {
  char szDescription[AUD_MAX_DESCRIPTION + 1];
  CAudChannels::BUS eBus;
  int bArmed;
  CAudSamples* pSource[2];  // record source: one channel, or left and right
  LONG lSourcePos;          // next source frame the input hears
  Take* pFirst;             // finished takes, oldest first, then the open one
  Take* pOpen;              // the take being recorded, the last of the list; or null
  radore::LiveFeed* pLive;  // what the audio device's input hears; or null
  CMemBlock spare[2];       // room reserved for the next take
};

// Volume and pan are atomic because OnController stores them at interrupt time while others may
// read them.
struct Output {
  char szDescription[AUD_MAX_DESCRIPTION + 1];
  CAudChannels::BUS eBus;
  std::atomic<int> nVolume;
  std::atomic<int> nPan;
};

Input g_inputs[AUD_MAX_CHANNELS];
Output g_outputs[AUD_MAX_CHANNELS];
// Only entries below these counts are configured; the public functions check their index against
// them.
int g_nInputs = 0;
int g_nOutputs = 0;

constexpr int kDefaultVolume = 100;
constexpr int kDefaultPan = 64;

// Also rewinds the source position, so whatever source is set next plays from its first frame.
void ClearSource(Input& in) {
  for (CAudSamples*& s : in.pSource) {
    if (s) s->Release();
    s = nullptr;
  }
  in.lSourcePos = 0;
}

void ClearTakes(Input& in) {
  for (Take* t = in.pFirst; t;) {
    Take* next = t->pNext;
    delete t;
    t = next;
  }
  in.pFirst = in.pOpen = nullptr;
}

void ResetInput(Input& in) {
  ClearSource(in);
  ClearTakes(in);
  in.pLive = nullptr;
  in.spare[0].Release();
  in.spare[1].Release();
  in.szDescription[0] = 0;
  in.eBus = CAudChannels::BUS_MONO;
  in.bArmed = 0;
}

// snprintf cuts the text to fit and always ends it with a zero, so the table's fixed arrays cannot
// overflow.
void CopyDescription(char* dst, const char* src) {
  std::snprintf(dst, AUD_MAX_DESCRIPTION + 1, "%s", src ? src : "");
}

// Relies on the BUS values being contiguous from BUS_MONO to BUS_STEREO; a new value outside that
// range would be refused by Configure.
bool ValidBus(CAudChannels::BUS b) {
  return b >= CAudChannels::BUS_MONO && b <= CAudChannels::BUS_STEREO;
}

// What input `in` hears at source frame k on take channel c.
SHORT Heard(const Input& in, int c, LONG k) {
  const CAudSamples* l = in.pSource[0];
  const CAudSamples* r = in.pSource[1];
  if (!l) return 0;
  // A missing channel or a frame past the end counts as 0, which gives the silence after a source
  // has run out.
  auto at = [k](const CAudSamples* s) -> LONG { return s && k < s->Frames() ? s->Data()[k] : 0; };
  // A one-channel source is heard the same on every bus, so both sides of a stereo take get equal
  // samples.
  if (!r) return static_cast<SHORT>(at(l));
  switch (in.eBus) {
    case CAudChannels::BUS_LEFT: return static_cast<SHORT>(at(l));
    case CAudChannels::BUS_RIGHT: return static_cast<SHORT>(at(r));
    case CAudChannels::BUS_STEREO: return static_cast<SHORT>(c == 0 ? at(l) : at(r));
    // A mono input hears the average of both sides. The sum is formed in LONG, so 30000 and 20000
    // give 25000 without overflowing a SHORT.
    default: return static_cast<SHORT>((at(l) + at(r)) / 2);
  }
}

// Makes the block hold at least this many frames. It at least doubles the size and starts at one
// second, so that small captures do not resize each time: at 48000 Hz an empty block becomes 96000
// bytes, then 192000. If the generous size cannot be had, the exact need is tried before giving
// up.
int Grow(CMemBlock& block, LONG frames) {
  std::size_t need = static_cast<std::size_t>(frames) * sizeof(SHORT);
  if (block.Size() >= need) return 1;
  std::size_t want = block.Size() * 2;
  std::size_t second = static_cast<std::size_t>(radore::EngineRate()) * sizeof(SHORT);
  if (want < second) want = second;
  if (want < need) want = need;
  return block.Resize(want) || block.Resize(need);
}

// The take stays in the list. With pOpen null it counts as finished, and the next capture on this
// input opens a new one.
void CloseTake(Input& in) { in.pOpen = nullptr; }

// Scales to 16 bits and rounds to nearest, halves away from zero. The limits are tested first
// because 1.0 scales to 32768, one more than a SHORT holds; it becomes 32767, while -1.0 gives
// exactly -32768.
SHORT ToSample(float v) {
  float s = v * 32768.0f;
  if (s >= 32767.0f) return 32767;
  if (s <= -32768.0f) return -32768;
  return static_cast<SHORT>(s < 0 ? s - 0.5f : s + 0.5f);
}

// Copies what the live feed heard at positions [from, from + frames) into the take's channels
// (silence where nothing was heard). False when the feed overwrote some of it meanwhile.
bool ReadLive(const radore::LiveFeed& feed, int channels, LONG from, LONG frames,
              SHORT* const* out) {
  const LONG end = feed.end.load(std::memory_order_acquire);
  const LONG begin = feed.begin.load(std::memory_order_acquire);
  const LONG mask = feed.capacity - 1;
  for (int c = 0; c < channels; ++c) {
    // A feed with one channel supplies both sides of a stereo take.
    const SHORT* src = feed.data[c < 2 && feed.data[c] ? c : 0];
    for (LONG f = 0; f < frames; ++f) {
      LONG p = from + f;
      // Positions map into the ring by masking, which needs a capacity that is a power of two:
      // with 65536, position 70000 lies at index 4464.
      out[c][f] = src && p >= begin && p < end ? src[p & mask] : 0;
    }
  }
  // The writer stores samples before it moves `end`: what it may have overwritten while the
  // copy ran lies within a capacity of its end now.
  const LONG now = feed.end.load(std::memory_order_acquire);
  // Positions before begin were filled with silence and not read from the ring, so the age test
  // starts at the later of the two. The wide type keeps the subtraction from overflowing.
  long long oldest = from > begin ? from : begin;
  return static_cast<long long>(now) - oldest <= feed.capacity;
}

}  // namespace

namespace radore {

void ChannelsReset() {
  for (Input& in : g_inputs) ResetInput(in);
  for (Output& out : g_outputs) {
    out.szDescription[0] = 0;
    out.eBus = CAudChannels::BUS_MONO;
    out.nVolume = kDefaultVolume;
    out.nPan = kDefaultPan;
  }
  g_nInputs = g_nOutputs = 0;
}

void LiveFeed::Write(LONG at, const float* left, const float* right, DWORD frames) {
  if (!data[0] || capacity <= 0) return;
  const LONG mask = capacity - 1;
  // Where the song position jumped (the mix following its master, a loop), what was heard
  // before stays for the capture: a short jump ahead is silence in between, a jump back hears
  // the positions again; only a long jump ahead or back before the stretch starts a new one.
  const LONG last = end.load(std::memory_order_relaxed);
  // A negative end means that nothing has been heard yet.
  if (last < 0 || at < begin.load(std::memory_order_relaxed) || at - last > kMaxGapFill) {
    begin.store(at, std::memory_order_release);
  } else {
    // Runs only for a jump ahead. After a jump back, say to 600 with end at 1000, nothing is
    // filled, and a write of 128 frames moves end back to 728; positions from there on read as
    // silence until they are heard again.
    for (LONG p = last; p < at; ++p) {
      data[0][p & mask] = 0;
      if (data[1]) data[1][p & mask] = 0;
    }
  }
  for (DWORD f = 0; f < frames; ++f) {
    LONG p = static_cast<LONG>(at + f) & mask;
    data[0][p] = ToSample(left[f]);
    if (data[1]) data[1][p] = ToSample(right ? right[f] : left[f]);
  }
  // Stored last and with release order, so a reader that sees the new end also sees the samples
  // before it.
  end.store(static_cast<LONG>(at + frames), std::memory_order_release);
}

// Checks against the table size, not the configured count. The feed must stay alive until it is
// replaced here or the channels are reset; Configure drops it, so it has to be set again
// afterwards.
void SetLiveFeed(int i, LiveFeed* feed) {
  if (i >= 0 && i < AUD_MAX_CHANNELS) g_inputs[i].pLive = feed;
}

// Gives the position that every armed live input has reached, the smallest of their ends: 4800 and
// 4736 give 4736. A feed that has heard nothing counts as 0, and -1 means that no armed input has
// a feed.
LONG LiveHeardUpTo() {
  LONG upTo = -1;
  for (int i = 0; i < g_nInputs; ++i) {
    const Input& in = g_inputs[i];
    if (!in.bArmed || !in.pLive) continue;
    LONG end = in.pLive->end.load(std::memory_order_acquire);
    if (end < 0) end = 0;
    if (upTo < 0 || end < upTo) upTo = end;
  }
  return upTo;
}

int CaptureFrames(LONG takeStart, LONG frames) {
  if (frames <= 0) return 1;
  // First make room everywhere, so that a failure leaves every take as it was.
  for (int i = 0; i < g_nInputs; ++i) {
    Input& in = g_inputs[i];
    if (!in.bArmed) continue;
    if (!in.pOpen) {
      Take* t = SysNew<Take>();
      if (!t) return Fail(AUD_E_NOMEM, "out of memory for a recording take");
      t->lStart = takeStart;
      t->nChannels = in.eBus == CAudChannels::BUS_STEREO ? 2 : 1;
      // Hands the room from ReserveRecording to this take. The spare gets the take's empty block
      // in exchange, so a later take has no reserved room unless it is reserved again.
      for (int c = 0; c < t->nChannels; ++c) t->data[c].Swap(in.spare[c]);
      Take** link = &in.pFirst;
      while (*link) link = &(*link)->pNext;
      *link = t;
      in.pOpen = t;
    }
    Take& t = *in.pOpen;
    // Compared by subtraction because nFrames + frames could overflow.
    if (frames > kMaxFrames - t.nFrames) return Fail(AUD_E_TOOLONG, "a recording take is too long");
    for (int c = 0; c < t.nChannels; ++c) {
      if (!Grow(t.data[c], t.nFrames + frames))
        return Fail(AUD_E_NOMEM, "out of memory for recorded audio");
    }
  }
  for (int i = 0; i < g_nInputs; ++i) {
    Input& in = g_inputs[i];
    if (!in.bArmed || !in.pOpen) continue;
    Take& t = *in.pOpen;
    if (in.pLive) {
      SHORT* d[2] = {static_cast<SHORT*>(t.data[0].Data()) + t.nFrames,
                     t.nChannels > 1 ? static_cast<SHORT*>(t.data[1].Data()) + t.nFrames : nullptr};
      // Live input is read at takeStart on every call, so the caller must pass the position of the
      // current stretch each time; only the call that opens a take also stores it as the take's
      // start.
      if (!ReadLive(*in.pLive, t.nChannels, takeStart, frames, d))
        Warn(AUD_W_AUDIOLOST,
             "the recording fell behind the audio input: some of a take is silent");
      t.nFrames += frames;
      continue;
    }
    for (int c = 0; c < t.nChannels; ++c) {
      SHORT* d = static_cast<SHORT*>(t.data[c].Data()) + t.nFrames;
      for (LONG f = 0; f < frames; ++f) d[f] = Heard(in, c, in.lSourcePos + f);
    }
    t.nFrames += frames;
    LONG end = in.pSource[0] ? in.pSource[0]->Frames() : 0;
    // Stops at the end of the source instead of running on: with 1000 frames, position 900 and a
    // capture of 256, it becomes 1000. Without a source it stays 0.
    in.lSourcePos = frames > end - in.lSourcePos ? end : in.lSourcePos + frames;
  }
  return 1;
}

void CloseTakes() {
  for (int i = 0; i < g_nInputs; ++i) CloseTake(g_inputs[i]);
}

}  // namespace radore

int CAudChannels::Configure(const CHANNEL* inputs, int nInputs, const CHANNEL* outputs,
                            int nOutputs) {
  if (!AudIsOpen()) return radore::Fail(AUD_E_NOTOPEN, "the audio engine is not open");
  if (CAudTransport::IsRunning()) return radore::Fail(AUD_E_FAILED, "the transport is running");
  if (nInputs < 0 || nInputs > AUD_MAX_CHANNELS || nOutputs < 0 || nOutputs > AUD_MAX_CHANNELS ||
      (nInputs && !inputs) || (nOutputs && !outputs))
    return radore::Fail(AUD_E_ARGUMENT, "bad channel count");
  for (int i = 0; i < nInputs; ++i)
    if (!ValidBus(inputs[i].eBus)) return radore::Fail(AUD_E_ARGUMENT, "bad input bus");
  for (int i = 0; i < nOutputs; ++i)
    if (!ValidBus(outputs[i].eBus)) return radore::Fail(AUD_E_ARGUMENT, "bad output bus");
  // Everything has been checked by now, so a refused call leaves the old channels intact.
  radore::ChannelsReset();
  for (int i = 0; i < nInputs; ++i) {
    CopyDescription(g_inputs[i].szDescription, inputs[i].pszDescription);
    g_inputs[i].eBus = inputs[i].eBus;
  }
  for (int i = 0; i < nOutputs; ++i) {
    CopyDescription(g_outputs[i].szDescription, outputs[i].pszDescription);
    g_outputs[i].eBus = outputs[i].eBus;
  }
  // The counts come last: ChannelsReset left them at 0, so no index is accepted while the entries
  // are being filled.
  g_nInputs = nInputs;
  g_nOutputs = nOutputs;
  return 1;
}

int CAudChannels::GetInputCount() { return g_nInputs; }

const char* CAudChannels::GetInputDescription(int i) {
  // Points into the table itself, so the next Configure changes the text behind it.
  return i >= 0 && i < g_nInputs ? g_inputs[i].szDescription : nullptr;
}

CAudChannels::BUS CAudChannels::GetInputBus(int i) {
  return i >= 0 && i < g_nInputs ? g_inputs[i].eBus : BUS_MONO;
}

int CAudChannels::GetOutputCount() { return g_nOutputs; }

const char* CAudChannels::GetOutputDescription(int i) {
  return i >= 0 && i < g_nOutputs ? g_outputs[i].szDescription : nullptr;
}

CAudChannels::BUS CAudChannels::GetOutputBus(int i) {
  return i >= 0 && i < g_nOutputs ? g_outputs[i].eBus : BUS_MONO;
}

int CAudChannels::ArmRecord(int i, int on) {
  if (i < 0 || i >= g_nInputs) return radore::Fail(AUD_E_ARGUMENT, "no such input");
  g_inputs[i].bArmed = on ? 1 : 0;
  // Closing only ends the take; it remains for GetRecordEvents.
  if (!on) CloseTake(g_inputs[i]);
  return 1;
}

int CAudChannels::ReserveRecording(LONG frames) {
  if (frames < 0) return radore::Fail(AUD_E_ARGUMENT, "negative length");
  if (frames > radore::kMaxFrames)
    return radore::Fail(AUD_E_TOOLONG, "a recording of more frames than a take can hold");
  const std::size_t bytes = static_cast<std::size_t>(frames) * sizeof(SHORT);
  long channels = 0;
  for (int i = 0; i < g_nInputs; ++i)
    if (g_inputs[i].bArmed) channels += g_inputs[i].eBus == BUS_STEREO ? 2 : 1;
  // Memory that would only be promised (the system lends more than it has) is no room: a take
  // must fit in the machine's memory.
  long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
  // Refuses more than half of the physical memory over all armed channels. One minute at 48000 Hz
  // is 5760000 bytes a channel, so a stereo and a mono input need 17280000. The test is skipped if
  // the system does not report its memory.
  if (pages > 0 && pageSize > 0 &&
      static_cast<double>(bytes) * channels >
          static_cast<double>(pages) * static_cast<double>(pageSize) / 2)
    return radore::Fail(AUD_E_NOMEM, "a recording that long does not fit in memory");
  for (int i = 0; i < g_nInputs; ++i) {
    Input& in = g_inputs[i];
    if (!in.bArmed) continue;
    for (int c = 0; c < (in.eBus == BUS_STEREO ? 2 : 1); ++c) {
      if (in.spare[c].Size() >= bytes) continue;
      if (!in.spare[c].Resize(bytes)) {
        // Releases the room of every input, including any from an earlier reservation.
        for (Input& other : g_inputs) other.spare[0].Release(), other.spare[1].Release();
        return radore::Fail(AUD_E_NOMEM, "out of memory reserving room for the recording");
      }
    }
  }
  return 1;
}

int CAudChannels::IsRecordArmed(int i) { return i >= 0 && i < g_nInputs && g_inputs[i].bArmed; }

int CAudChannels::GetRecordEvents(int i, CAudTrack& track) {
  if (i < 0 || i >= g_nInputs) return radore::Fail(AUD_E_ARGUMENT, "no such input");
  Input& in = g_inputs[i];
  long n = 0;
  // The open take is the last in the list, so stopping there counts just the finished ones. A
  // stereo take counts twice, one event for each side.
  for (Take* t = in.pFirst; t && t != in.pOpen; t = t->pNext)
    if (t->nFrames > 0) n += t->nChannels;
  if (n == 0) {
    // Drop finished takes that caught nothing.
    while (in.pFirst && in.pFirst != in.pOpen) {
      Take* next = in.pFirst->pNext;
      delete in.pFirst;
      in.pFirst = next;
    }
    return 1;
  }

  // Allocate everything first; hand over only when nothing can fail any more.
  if (!track.Reserve(track.GetLength() + n))
    return radore::Fail(AUD_E_NOMEM, "out of memory for recorded events");
  // Arrays of pointers are meant.
  // NOLINTBEGIN(bugprone-sizeof-expression)
  CAudEvent** events =
      static_cast<CAudEvent**>(sysmem::Alloc(static_cast<std::size_t>(n) * sizeof(CAudEvent*)));
  CAudSamples** blocks = events ? static_cast<CAudSamples**>(sysmem::Alloc(
                                      static_cast<std::size_t>(n) * sizeof(CAudSamples*)))
                                : nullptr;
  // NOLINTEND(bugprone-sizeof-expression)
  long made = 0;
  bool ok = events && blocks;
  while (ok && made < n) {
    events[made] = CAudEvent::Create();
    blocks[made] = events[made] ? CAudSamples::CreateEmpty(radore::EngineRate()) : nullptr;
    if (!blocks[made]) {
      CAudEvent::Destroy(events[made]);
      ok = false;
      break;
    }
    ++made;
  }
  if (!ok) {
    for (long k = 0; k < made; ++k) {
      CAudEvent::Destroy(events[k]);
      blocks[k]->Release();
    }
    sysmem::Free(events);
    sysmem::Free(blocks);
    return radore::Fail(AUD_E_NOMEM, "out of memory for recorded events");
  }

  long k = 0;
  while (in.pFirst && in.pFirst != in.pOpen) {
    Take* t = in.pFirst;
    if (t->nFrames > 0) {
      for (int c = 0; c < t->nChannels; ++c, ++k) {
        // The frame count is passed along because the block is usually larger than the recording.
        blocks[k]->TakeOver(t->data[c], t->nFrames);
        events[k]->Attach(blocks[k]);
        events[k]->m_lStart = t->lStart;
        track.Add(events[k]);  // cannot fail: the room was reserved
      }
    }
    // Unlinks the take before deleting it, so the list head stays valid and the loop ends at the
    // open take, if there is one.
    in.pFirst = t->pNext;
    delete t;
  }
  sysmem::Free(events);
  sysmem::Free(blocks);
  return 1;
}

int CAudChannels::OnController(int channel, int controller, int value) {
  // The value is checked for every controller, so a 121 with a value above 127 is refused although
  // the reset does not use it.
  if (channel < 0 || channel >= g_nOutputs || value < 0 || value > 127) return 0;
  Output& out = g_outputs[channel];
  switch (controller) {
    case 7: out.nVolume.store(value, std::memory_order_relaxed); return 1;
    case 10: out.nPan.store(value, std::memory_order_relaxed); return 1;
    case 121:
      out.nVolume.store(kDefaultVolume, std::memory_order_relaxed);
      out.nPan.store(kDefaultPan, std::memory_order_relaxed);
      return 1;
    default: return 0;
  }
}

int CAudChannels::GetOutputVolume(int channel) {
  return channel >= 0 && channel < g_nOutputs
             ? g_outputs[channel].nVolume.load(std::memory_order_relaxed)
             : 0;
}

int CAudChannels::GetOutputPan(int channel) {
  return channel >= 0 && channel < g_nOutputs
             ? g_outputs[channel].nPan.load(std::memory_order_relaxed)
             : kDefaultPan;
}

int CAudChannels::SetRecordSource(int i, const char* path) {
  if (!AudIsOpen()) return radore::Fail(AUD_E_NOTOPEN, "the audio engine is not open");
  if (i < 0 || i >= g_nInputs) return radore::Fail(AUD_E_ARGUMENT, "no such input");
  Input& in = g_inputs[i];
  // Changing the source would rewind it in the middle of a take.
  if (in.pOpen) return radore::Fail(AUD_E_FAILED, "the input is recording");
  if (!path) {
    ClearSource(in);
    return 1;
  }
  CAudSamples* ch[2] = {nullptr, nullptr};
  if (radore::ReadWave(path, 0, &ch[0], &ch[1]) != AUD_OK) return 0;
  bool converted = false;
  for (CAudSamples*& s : ch) {
    // Heard steps through source and take frame by frame, so the source must be at the engine's
    // rate. A missing second channel is skipped.
    if (!s || s->Rate() == radore::EngineRate()) continue;
    CAudSamples* r = s->Resample(radore::EngineRate());
    s->Release();
    s = r;
    converted = true;
    if (!r) {
      // The channel that failed is already null here; this releases the other one. The input has
      // not been touched yet, so its old source stays.
      if (ch[0]) ch[0]->Release();
      if (ch[1]) ch[1]->Release();
      return radore::Fail(AUD_E_NOMEM, "out of memory converting the record source");
    }
  }
  ClearSource(in);
  in.pSource[0] = ch[0];
  in.pSource[1] = ch[1];
  if (converted)
    radore::Warn(AUD_W_AUDIOLOST, "the record source was converted to the engine's sample rate");
  return 1;
}
