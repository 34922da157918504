// Inside the audio engine: the status recorder, shared sample blocks, wave file access and
// little-endian helpers. Not for the engine above the platform layer.
#pragma once
#include <atomic>

#include "platform/radore/audio.h"
#include "platform/system/memory.h"
#include "platform/types.h"
#include "platform/zavirev/zstring.h"

class CFile;
class CAudTrack;

namespace radore {

// Records `status` (and an optional detail text, cut to 255 characters) as the last status.
// Returns 0 so that a failing operation can `return Fail(...)`.
int Fail(AUDSTATUS status, const char* detail = nullptr);
// Records a warning; the operation goes on and succeeds.
void Warn(AUDSTATUS status, const char* detail = nullptr);

constexpr DWORD kDefaultRate = 44100;
constexpr DWORD kMinRate = 8000;
constexpr DWORD kMaxRate = 192000;
constexpr LONG kMaxFrames = 0x7FFFFFFF;

// The sample rate the engine runs at (the configured one, or the default while closed).
DWORD EngineRate();

// One channel of 16-bit sample data, shared by every audio event that shows it (clones share
// it) and never changed once filled. Reference counted; each block has an identity that is
// never reused, so that the archive can tell blocks apart without holding them.
class CAudSamples {
 public:
  // A block of `frames` zeroed samples at `rate`, holding one reference; null on failure.
  static CAudSamples* Create(LONG frames, DWORD rate);
  // A block without samples yet, holding one reference; null on failure.
  static CAudSamples* CreateEmpty(DWORD rate) { return New(rate); }
  // Takes over the first `frames` samples in `data` (which holds at least that many); `data`
  // is left empty. Only for a block made by CreateEmpty. Cannot fail.
  void TakeOver(CMemBlock& data, LONG frames);
  // A copy converted to `rate` by linear interpolation; null on failure.
  CAudSamples* Resample(DWORD rate) const;

  void AddRef() { m_nRefs.fetch_add(1, std::memory_order_relaxed); }
  void Release();

  SHORT* Data() const { return static_cast<SHORT*>(m_data.Data()); }
  LONG Frames() const { return m_nFrames; }
  DWORD Rate() const { return m_nRate; }
  QWORD Id() const { return m_nId; }
  const CString& Origin() const { return m_origin; }
  // Nonzero on success (an allocation).
  int SetOrigin(const char* path) { return m_origin.SetText(path); }

 private:
  CAudSamples() = default;
  ~CAudSamples() = default;
  static CAudSamples* New(DWORD rate);

  std::atomic<long> m_nRefs{1};
  QWORD m_nId = 0;
  LONG m_nFrames = 0;
  DWORD m_nRate = 0;
  CMemBlock m_data;
  CString m_origin;
};

// Decodes the RIFF WAVE file that starts `offset` bytes into the file at `path`. On success
// *ppLeft receives the first channel (or the only one), *ppRight the second or null for a mono
// file, each at the file's own sample rate and holding one reference, and the result is AUD_OK.
// Otherwise both are null and the result is the failure's status.
AUDSTATUS ReadWave(const char* path, LONG offset, CAudSamples** ppLeft, CAudSamples** ppRight);
// Writes a 16-bit PCM RIFF WAVE file of `channels` (1: left only, 2: left and right) at `rate`;
// the shorter channel is padded with silence and a null block counts as empty. AUD_OK or the
// status.
AUDSTATUS WriteWave(const char* path, const CAudSamples* left, const CAudSamples* right,
                    int channels, DWORD rate);
// Mixes two channels into one (the mean of each pair); null on failure.
CAudSamples* MixDown(const CAudSamples* left, const CAudSamples* right);

// Little-endian field access.
inline void PutU16(BYTE* p, WORD v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
}
inline void PutU32(BYTE* p, DWORD v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}
inline WORD GetU16(const BYTE* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }
inline DWORD GetU32(const BYTE* p) {
  return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) |
         (static_cast<DWORD>(p[2]) << 16) | (static_cast<DWORD>(p[3]) << 24);
}

// Reads from a CFile without passing a limit: every read is checked against the bytes left, so
// a bad length field can never make the reader run past the data it was given.
class CBoundedReader {
 public:
  // `limit` is either where the file ends (`atFileEnd`: a read past it means the data is cut
  // short) or the stated length of a part (a read past it means the data is damaged).
  CBoundedReader(CFile& file, DWORD limit, bool atFileEnd = false)
      : m_file(file), m_nLeft(limit), m_bAtFileEnd(atFileEnd) {}
  // Each returns nonzero on success; on failure the status is recorded (AUD_E_READ for a short
  // read, AUD_E_CORRUPT when a field would pass the stated length of its part).
  int Bytes(void* buffer, DWORD count);
  int U8(BYTE* v);
  int U16(WORD* v);
  int U32(DWORD* v);
  int Skip(DWORD count);
  // Counts `count` bytes as read by somebody else (a reader of a part inside this one).
  int Consume(DWORD count) {
    if (count > m_nLeft) return 0;
    m_nLeft -= count;
    return 1;
  }
  DWORD Left() const { return m_nLeft; }
  CFile& File() { return m_file; }

 private:
  CFile& m_file;
  DWORD m_nLeft;
  bool m_bAtFileEnd;
};

// Bytes from the current position to the end of the file; -1 when the file cannot tell.
long RemainingBytes(CFile& file);

// Writes all bytes; nonzero on success, else records AUD_E_WRITE.
int WriteAll(CFile& file, const void* data, DWORD count);
// Writes `frames` samples little-endian; nonzero on success, else records AUD_E_WRITE.
int WriteSamples(CFile& file, const SHORT* samples, LONG frames);
// Reads `frames` samples into `samples`; nonzero on success.
int ReadSamples(CBoundedReader& in, SHORT* samples, LONG frames);

// Recording of the armed inputs, driven by the transport. CaptureFrames appends the next
// `frames` frames that each armed input hears to its open take, first opening a take that
// starts at sample `takeStart` for an input without one. Zero on failure (AUD_E_NOMEM,
// AUD_E_TOOLONG), and then nothing was captured. CloseTakes ends every open take.
int CaptureFrames(LONG takeStart, LONG frames);
void CloseTakes();

// What an input of the audio device hears, written by the device's real-time callback and read
// by the capture. Each frame is kept at its song sample position modulo the capacity, so the
// writer never waits for the reader; a reader that falls a whole capacity behind has lost
// frames. The writer stores the samples, then `begin` (the first position of a stretch heard
// without a gap), then `end` (the position after the last frame heard). The stretch goes on
// over a short jump of the position: silence fills a jump ahead, a jump back writes the
// positions again.
struct LiveFeed {
  SHORT* data[2] = {nullptr, nullptr};  // one channel, or left and right for a stereo input
  LONG capacity = 0;                    // frames, a power of two
  std::atomic<LONG> begin{0};
  std::atomic<LONG> end{-1};  // -1: nothing heard yet
  static constexpr LONG kMaxGapFill = 8192;

  // Writer: `frames` frames heard at song positions [at, at + frames); `left` and `right` are
  // floats at 1.0 for full scale (right null for one channel).
  void Write(LONG at, const float* left, const float* right, DWORD frames);
};

// Input i hears `feed` (null: its record source again). The feed outlives its use: only while
// the transport is stopped.
void SetLiveFeed(int i, LiveFeed* feed);
// The position up to which every armed input with a live feed has been heard; -1 when no armed
// input has one.
LONG LiveHeardUpTo();

// A track is being destroyed: the transport forgets its play cursor.
void ForgetTrack(const CAudTrack* track);

// Parts of the engine that AudOpen and AudClose reach into.
void ChannelsReset();
void TransportReset();
void ArchiveReset();

}  // namespace radore
