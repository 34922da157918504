// An audio event: one channel of sample data with its place in a song.
//
// The sample data is 16-bit and mono; a stereo wave becomes two events. It lives in a shared
// block that is never changed once filled, so CreateClone is cheap and clones share their
// samples. The data is at the sample rate it was made at, which is the engine's rate unless the
// engine was reopened at another rate since.
#pragma once
#include "platform/types.h"

namespace radore {
class CAudSamples;
}

class CAudEvent {
 public:
  // A new event without sample data (duration 0), start 0, offset 0, full gain; null when
  // memory is short.
  static CAudEvent* Create();
  // Destroys an event made by Create, CreateClone or the engine; ignores null.
  static void Destroy(CAudEvent* event);
  // A new event with the same members, sharing the sample data; null when memory is short.
  CAudEvent* CreateClone() const;

  // Length in sample frames; 0 without sample data.
  LONG GetDuration() const;

  // Fills this event, and `second` when it is not null, from the RIFF WAVE file that starts
  // `offset` bytes into the file at `path` (a wave file itself with offset 0, or a wave held
  // inside another file). A mono wave fills this event and leaves `second` empty; a stereo wave
  // fills this event with the left channel and `second` with the right one, or, without
  // `second`, this event with the mean of both. Audio at a rate other than the engine's is
  // converted to the engine's rate, with the warning AUD_W_AUDIOLOST. The members m_lStart,
  // m_lOffset and m_nGain are kept. Nonzero on success; on failure both events are unchanged
  // and the status says why (4, 7, 8, 11 for a rate outside 8000 to 192000, 12, 13, 15, 16,
  // 18).
  int ImportRiffWave(const char* path, CAudEvent* second, LONG offset);
  // Writes a 16-bit PCM RIFF WAVE file: mono from this event, or, when `second` is not null,
  // stereo with this event left and `second` right (the shorter one padded with silence). An
  // event without data writes a valid file of no frames. Nonzero on success; on failure the
  // status is AUD_E_WRITE (5), AUD_E_RATE (11) or AUD_E_ARGUMENT (2, no path).
  int ExportRiffWave(const char* path, const CAudEvent* second) const;

  // Replaces the sample data with a copy of `frames` samples at the engine's rate (generated or
  // edited audio). Nonzero on success; on failure (AUD_E_ARGUMENT, AUD_E_NOMEM) unchanged.
  int SetSamples(const SHORT* samples, LONG frames);
  // The samples (GetDuration of them), or null without data. Valid while the event keeps them.
  const SHORT* GetSamples() const;
  // Rate of the sample data; the engine's rate without data.
  DWORD GetSampleRate() const;
  // The wave file the data was imported from, or "".
  const char* GetOrigin() const;

  LONG m_lStart = 0;      // Start sample: where the first frame plays, in samples from song start.
  LONG m_lOffset = 0;     // Frames from the first one to the point the event's time marks.
  SHORT m_nGain = 32767;  // 0 (silent) to 32767 (full level).

 private:
  friend class CAudArchive;
  friend class CAudChannels;
  CAudEvent() = default;
  ~CAudEvent();
  CAudEvent(const CAudEvent&) = delete;
  CAudEvent& operator=(const CAudEvent&) = delete;
  // Takes over one reference to `samples` (may be null), releasing the old data.
  void Attach(radore::CAudSamples* samples);
  radore::CAudSamples* Samples() const { return m_pSamples; }

  radore::CAudSamples* m_pSamples = nullptr;
};
