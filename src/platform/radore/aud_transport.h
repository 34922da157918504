// The audio transport: the position of the audio engine in samples, its run state and its
// recording, and the clock interfaces between it and the sequencer engine.
//
// States: stopped -> (Preroll) prerolled -> (Start or PostedStart) running -> (Stop) stopped.
// Recording (StartRecord to StopRecord) is a switch beside them: while running and recording,
// every armed input captures into a take (CAudChannels).
//
// Where the position comes from while running:
// - with a time master (the sequencer's clock drives), from the master's GetSampleTime, read at
//   each PumpData and AdvanceFrames;
// - without one (the audio device is the clock), from the audio device: AdvanceFrames counts
//   the frames it plays and tells the time advise of every new position.
// AdvanceFrames is the device's call: the real-time audio callback, or the offline render. It
// mixes the playing tracks into the device's buffer from the play cursors that Preroll sets.
//
// The mix. Frames are rendered one after another from the run's start position (the mix
// position, GetMixPosition), which runs on by the frames played. With a time master the mix
// follows the master's steps: the master's position moves a song tick at a time, at the
// master's timer periods, so at each step the mix position should be at the step or ahead of it
// by at most a timer period (GetClockPeriod / GetClocksPerSec) and the frames played since the
// last call, give or take two samples of rounding. A step outside that (a loop going back, a
// relocation, the master pausing on a tick, drift) makes the mix go on from the master's
// position, its cursors found again there; steps inside it change nothing, so that the master's
// steps cause no jitter; a real device's lag widens both bounds (SetDeviceLag). Each audible track
// (CAudTrack:: IsAudible) adds each of its events at the event's start sample, sample by sample at
// the engine's rate (data made at another rate plays at the engine's rate unchanged), scaled by:
// - the event's gain, 32767 for full level; with a velocity offset on the track, the gain is
//   taken as a velocity (gain x 127 / 32767, rounded), the offset added, the result kept to 0
//   to 127 and read back as a level (velocity / 127);
// - the track's volume / 100 (0 to 127: 100 is unity, 127 about +2 dB);
// - the track's pan as a balance: 64 and up keep the right side at full level, 64 and down the
//   left side; 0 silences the right, 127 the left; between, the other side falls linearly;
// - the output's bus: a stereo output takes both sides as panned, a left or right output only
//   that side of the device's pair at the unpanned level, a mono output both sides alike,
//   unpanned.
// The track's members carry volume and pan: the sequencer writes the track's settings and its
// controller 7 and 10 events into them. The outputs' controller values (CAudChannels::
// OnController) are kept for their readers and not applied again, which would count each
// track's volume twice and let the tracks sharing a stereo output override each other's pan.
#pragma once
#include "platform/types.h"

class CIntToAudTrackPtrDict;
class CAudTrack;

// A clock the audio engine follows, implemented by the sequencer engine. Four operations in
// this slot order.
class CAudTimeMaster {
 public:
  virtual DWORD GetClockCount() = 0;    // the master's clock count now
  virtual DWORD GetClockPeriod() = 0;   // clock counts per timer period
  virtual DWORD GetClocksPerSec() = 0;  // clock counts per second
  virtual LONG GetSampleTime() = 0;     // the master's position as a sample position

 protected:
  ~CAudTimeMaster() = default;
};

// Told of the audio transport's runs, implemented by the sequencer engine.
class CAudTimeAdvise {
 public:
  // The transport started at this sample position.
  virtual void OnStart(LONG sample) = 0;
  // The audio device reached this sample position; `frames` counts the frames it played since
  // the start. Called from the device's context (AdvanceFrames).
  virtual void OnNewTime(LONG sample, DWORD frames) = 0;
  // The transport stopped.
  virtual void OnStop() = 0;

 protected:
  ~CAudTimeAdvise() = default;
};

class CAudTransport {
 public:
  // The playing song's audio tracks, or null.
  static CIntToAudTrackPtrDict* m_pTracks;

  // Samples per second the engine runs at (44100 while closed).
  static DWORD GetSampleRate();

  // Sets the tracks to play (null: none). A running transport stops first; the preroll is
  // dropped.
  static void SetTracks(CIntToAudTrackPtrDict* tracks);

  // Sets the position (not below 0) while not running; drops the preroll. Zero while running
  // (AUD_E_FAILED) or for a negative position (AUD_E_ARGUMENT).
  static int SetPosition(LONG sample);
  static LONG GetPosition();

  // Prepares to run from the position: finds in each track the first event still sounding
  // there (its play cursor). Needs the engine open. Zero on failure (AUD_E_NOTOPEN,
  // AUD_E_FAILED while running, AUD_E_NOMEM).
  static int Preroll();
  // Runs from the position, prerolling first when needed; the time advise's OnStart follows,
  // and capture starts when recording. Nonzero when running (also when it was already).
  static int Start();
  // Start from interrupt time: runs at once when prerolled (allocating nothing); otherwise the
  // start waits for the next PumpData, which prerolls first. Nonzero unless the engine is closed.
  static int PostedStart();
  // Stops: captures what the inputs heard up to the position, ends recording and its takes,
  // drops the preroll and tells the time advise (OnStop) when it was running. Nonzero.
  static int Stop();

  // The application thread's share of the work, called repeatedly while playing: carries out
  // a posted start, follows the time master, and captures the armed inputs up to the position
  // while recording. Zero on failure (AUD_E_NOMEM, or the status of a failed preroll).
  static int PumpData();

  // Switches recording on. While running, takes begin at the position; before a start they
  // begin where the run starts. Needs the engine open. Nonzero on success.
  static int StartRecord();
  // Captures up to the position, ends the takes and switches recording off. Zero when the last
  // capture failed (AUD_E_NOMEM); recording is off in any case.
  static int StopRecord();

  // Nonzero while an audible track (CAudTrack::IsAudible) has an event that ends after the
  // position.
  static int IsMoreAudioRemaining();

  // The clock to follow (null: the audio device is the clock) and the object told of runs.
  static void SetTimeMaster(CAudTimeMaster* master);
  static void SetTimeAdvise(CAudTimeAdvise* advise);
  static CAudTimeMaster* GetTimeMaster();
  static CAudTimeAdvise* GetTimeAdvise();

  // The audio device played `frames` more frames. While running, when `stereo` is not null,
  // the playing tracks are mixed into it: `frames` interleaved left and right floats, added to
  // what is there, 1.0 for full scale (a sample of 32768), not clipped. Allocates nothing and
  // takes no lock but the interrupt mask, under which the tracks are changed.
  static void AdvanceFrames(DWORD frames, float* stereo = nullptr);
  // The same, each track mixed into the pair of its own output: `outputs[c]` holds `frames`
  // interleaved left and right floats for output channel c (null: that output is not heard).
  // The sum of every output's pair is what the form above mixes.
  static void AdvanceFrames(DWORD frames, float* const* outputs, int nOutputs);
  // A device that mixes a period at a time calls AdvanceFrames when a period begins, late by its
  // wake-up time, while the master moves on its own timer, which may stall as long on a busy
  // machine: the mix may then be behind or ahead of the master's steps by `frames` more (0, the
  // default, for a caller that keeps pace with the master's steps, as the offline render does)
  // before it goes on from the master's position.
  static void SetDeviceLag(DWORD frames);
  // Mixes [from, from + frames) of the playing tracks into the outputs' pairs as AdvanceFrames
  // would, while running, and moves neither the position nor the play cursors. Ahead of the
  // device (a thread that fills its buffers) each track is searched from its start; with
  // `fromCursors`, from its play cursor, which must be at or before `from` (right after an
  // AdvanceFrames of those frames), so that the real-time callback can mix what its buffers
  // lack.
  static void MixAt(LONG from, DWORD frames, float* const* outputs, int nOutputs,
                    int fromCursors = 0);
  // The sample position of the next frame that AdvanceFrames mixes (the start position until
  // the run starts).
  static LONG GetMixPosition();

  static int IsRunning();
  static int IsPrerolled();
  static int IsRecording();
  // Index of the first event of `track` sounding at the preroll position, GetLength() when none
  // does, or -1 when the track was not prerolled.
  static long GetPlayCursor(const CAudTrack* track);
};
