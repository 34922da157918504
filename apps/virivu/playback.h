// What play, render and record share: the transport options of the command line applied to a
// song, the watch over loop passes, the one-line live display, and Ctrl-C.
#pragma once
#include <string>

#include "cli.h"
#include "platform/system/drivers/synth/synth.h"
#include "play/transport.h"
#include "routing.h"

class CSeq;

namespace cli {

struct PlaySettings {
  bool hasFrom = false;
  long from = 0;
  bool loop = false;
  long loopFrom = 0, loopTo = 0;
  int loopPasses = 0;      // 0: loop until stopped
  bool chase = true;
  int ratio = 1;           // CTempoMap::TEMPORATIO: 0 half, 1 normal, 2 double speed
  bool metronome = false;
  int countIn = 0;         // measures
};

// Reads --from, --loop (FROM TO, with loopPassesArg also N), --smpte, --speed, --no-chase,
// --metronome and --count-in from args, the positions through the song's maps. kExitOk or
// kExitUsage after the message.
int ReadPlaySettings(const char* command, const Args& args, const CSeq& seq, bool loopPassesArg, PlaySettings* out);

// Sets the song up for one run: start position, chase, speed, the loop as a range that
// loops (and without --loop no range at all, so that a run always reaches the song's end),
// and the metronome clicking on the speaker (render) or as MIDI notes on port 0, channel 10.
void ApplyPlaySettings(CSeq& seq, const PlaySettings& s, bool speakerClicks);

// Counts loop passes: the song position going back means the transport jumped to the loop
// start.
class LoopWatch {
 public:
  // Call with the song position now; true when a new pass began since the last call.
  bool Update(long now);
  int Pass() const { return m_nPass; }  // from 1

 private:
  long m_lLast = -1;
  int m_nPass = 1;
};

// The one-line display on stderr, drawn only when stderr is a terminal.
class StatusLine {
 public:
  StatusLine();
  ~StatusLine() { Done(); }
  bool Enabled() const { return m_bEnabled; }
  // Redraws the line (at most every 50 ms of real time unless force).
  void Show(const std::string& text, bool force = false);
  // Ends the line.
  void Done();

 private:
  bool m_bEnabled;
  bool m_bShown = false;
  long long m_llLastMs = -1000;
};

// The song position, read under the interrupt mask (the timer callback moves it).
long SongNow(const CSeq& seq);

// The display of a position: "m:b:ttt  hh:mm:ss:ff  tempo BPM".
std::string PositionText(const CSeq& seq, long tick);

// The constant latency of timed MIDI output: the timer's look-ahead plus the driver's own, as
// "3.33 ms (timer look-ahead 2.00 ms + driver 1.33 ms)".
std::string OutputLatencyText();

// A soundfont given by the user: kExitOk, or kExitFile after the message when it cannot be
// read or is not a SoundFont 2 file (a RIFF file of form "sfbk" whose sizes agree).
int CheckSoundfont(const char* command, const std::string& path);
// Attaches the built-in synthesizer; kExitOk, or kExitDevice after one line of reason.
int AttachSynth(const char* command, const sysmidi::synth::SynthOptions& options);

// For real-time play and record: chooses the MIDI driver, adds the scripted virtual devices,
// picks the output named by --out and, when that is the built-in synthesizer, attaches it for
// real-time audio (with --soundfont when given). kExitOk, or the status after one line.
int PrepareRealTimeOutput(const char* command, const Args& args, OutputChoice* output);

// Ctrl-C and SIGTERM set a flag instead of ending the process.
void CatchInterrupts();
bool Interrupted();

// Told of the steps of a transport start (count-in, waiting for an external master): cancels
// the start when Ctrl-C came.
class InterruptibleStart : public ISeqStartPlayAdvise {
 public:
  int OnCountIn(int) override { return Interrupted(); }
  int OnWaitForMidiSync() override { return Interrupted(); }
  int OnWaitForSmpteSync(int) override { return Interrupted(); }
  int OnSmpteTime(int, int, int, int) override { return Interrupted(); }
  int OnWaiting() override { return Interrupted(); }
};

}  // namespace cli
