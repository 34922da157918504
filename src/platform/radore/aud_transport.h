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
// AdvanceFrames is the device's call: the real-time audio callback, or the offline render.
// The mixing of the playing tracks into the device's buffer belongs there, at the play cursors
// that Preroll sets; this transport keeps the position, the cursors and the run state.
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

  // The audio device played `frames` more frames. Allocates nothing, takes no lock.
  static void AdvanceFrames(DWORD frames);

  static int IsRunning();
  static int IsPrerolled();
  static int IsRecording();
  // Index of the first event of `track` sounding at the preroll position, GetLength() when none
  // does, or -1 when the track was not prerolled.
  static long GetPlayCursor(const CAudTrack* track);
};
