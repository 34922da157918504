// What play, render and record share: the transport options of the command line applied to a
// song, the watch over loop passes, the one-line live display, and Ctrl-C.
#pragma once
#include <string>

#include "cli.h"
#include "model/seq.h"
#include "platform/system/midi_synth.h"
#include "play/transport.h"
#include "routing.h"

namespace cli {

struct PlaySettings {
  bool hasFrom = false;
  long from = 0;
  bool hasTo = false;  // the run ends at tick `to` (render)
  long to = 0;
  bool loop = false;
  long loopFrom = 0, loopTo = 0;
  int loopPasses = 0;  // 0: loop until stopped
  bool chase = true;
  int ratio = 1;  // CTempoMap::TEMPORATIO: 0 half, 1 normal, 2 double speed
  bool metronome = false;
  int countIn = 0;  // measures
};

// Reads --from, --to (where the command takes it), --loop (FROM TO, with loopPassesArg also N),
// --smpte, --speed, --no-chase,
// --metronome and --count-in from args, the positions through the song's maps. kExitOk or
// kExitUsage after the message.
int ReadPlaySettings(const char* command, const Args& args, const CSeq& seq, bool loopPassesArg,
                     PlaySettings* out);

// Sets the song up for one run: start position, chase, speed, the loop as a range that
// loops (without --loop a range that ends the run at --to, else no range at all, so that a
// run always reaches the song's end),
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

// The display of a position: "m:b:ttt  hh:mm:ss:ff  tempo BPM".
std::string PositionText(const CSeq& seq, long tick);

// The constant latency of timed MIDI output: the timer's look-ahead plus the driver's own, as
// "3.33 ms (timer look-ahead 2.00 ms + driver 1.33 ms)".
std::string OutputLatencyText();

// A soundfont given by the user: kExitOk, or kExitDevice after the message when it cannot be
// read or is not a SoundFont 2 file (a RIFF file of form "sfbk" whose sizes agree). origin, when
// given, is where the name came from ("VIRIVU_SOUNDFONT"), for the message.
int CheckSoundfont(const char* command, const std::string& path, const char* origin = nullptr);
// Attaches the built-in synthesizer; kExitOk, or kExitDevice after one line of reason. A
// soundfont named by VIRIVU_SOUNDFONT (when options name none) must load.
int AttachSynth(const char* command, const sysmidi::synth::SynthOptions& options);

// For real-time play and record: chooses the MIDI driver, adds the scripted virtual devices,
// picks the output named by --out and, when that is the built-in synthesizer, attaches it for
// real-time audio (with --soundfont when given). kExitOk, or the status after one line.
int PrepareRealTimeOutput(const char* command, const Args& args, OutputChoice* output);

// ---- clock source, sync output, machine control and echo ---------------------------------------

// The options --sync, --clock-out, --sync-port, --mmc [ID], --echo, --no-echo and
// --echo-channel, as play, record and step take them.
#define VIRIVU_SYNC_OPTIONS                                                          \
  {"--sync", 1}, {"--clock-out", 0}, {"--sync-port", 1}, {"--mmc", kOptionalNumber}, \
      {"--echo", 0}, {"--no-echo", 0}, {                                             \
    "--echo-channel", 1                                                              \
  }

// Their help text, the same for every command that takes them.
#define VIRIVU_SYNC_HELP                                                                           \
  "  --sync CLOCK       the song's clock source: internal; midi follows a MIDI clock master\n"     \
  "                     (Start, Continue, Stop, song position, tempo from the clocks); smpte\n"    \
  "                     follows MIDI time code (flywheel, chase to the incoming time); audio\n"    \
  "                     the audio engine's sample clock. A master's Stop stops the song with\n"    \
  "                     every note ended, its next Start or Continue starts it again\n"            \
  "  --clock-out        sends MIDI clock with Start and Stop, and a song position with Continue\n" \
  "                     when the start is not the song's beginning\n"                              \
  "  --sync-port N      the output port of the clock (default: the song's, else 0)\n"              \
  "  --mmc [ID]         MIDI machine control to the time code master (locate, play, stop,\n"       \
  "                     record strobe and exit) with device ID (0 to 127; default the song's\n"    \
  "                     when it uses machine control, else 127: all devices)\n"                    \
  "  --echo, --no-echo  MIDI echo of the input to the output on or off (default: the song's);\n"   \
  "                     nothing is echoed to the port the settings name in [Options]\n"            \
  "                     LocalOnPort (a keyboard with local control on)\n"                          \
  "  --echo-channel N   the channel echo plays on (1 to 16, or same: the channel played)\n"        \
  "                     (each of the options above also sets the song's property: record\n"        \
  "                     saves it)\n"

struct SyncSettings {
  bool hasClock = false;
  CSeq::CLOCK clock = CSeq::ClockInternal;
  bool clockOut = false;
  bool hasSyncPort = false;
  int syncPort = 0;
  bool mmc = false;
  int mmcId = -1;  // -1: the song's ID when it already uses machine control, else 127
  int echo = -1;   // -1 the song's echo, 0 off, 1 on
  bool hasEchoChannel = false;
  int echoChannel = 0;  // 0 to 15, -1 the channel played
};
// Reads the options above; kExitOk or kExitUsage after the message.
int ReadSyncSettings(const char* command, const Args& args, SyncSettings* out);
// Sets the song properties the options stand for (so that a saved song keeps them), once the
// output ports are set up. kExitOk, or kExitUsage when the sync port is not one of them.
int ApplySyncSettings(const char* command, CSeq& seq, const SyncSettings& s);
// The song follows a master that starts and stops it (MIDI clock or MIDI time code).
bool FollowsMaster(const CSeq& seq);
// Whether the run needs an input: --in, a master to follow, echo asked for, or a script of
// virtual input.
bool WantsInput(const Args& args, const CSeq& seq);

// Opens the input of --in (see OpenInput) and loads VIRIVU_VIRTUAL_INPUT for it. kExitOk, or
// the status after the message.
int PrepareInput(const char* command, const Args& args, RunClock& clock, std::string* name,
                 const char* purpose);

// Ctrl-C, SIGTERM and SIGHUP set a flag instead of ending the process.
void CatchInterrupts();
bool Interrupted();

// Told of the steps of a transport start (count-in, waiting for an external master): cancels
// the start when Ctrl-C came. While it waits for a master it says so on the status line and
// feeds the run's scripted input (the transport waits inside Start).
class InterruptibleStart : public ISeqStartPlayAdvise {
 public:
  InterruptibleStart() = default;
  // deadlineMs: also cancels once the run clock passed it (0: no deadline).
  InterruptibleStart(RunClock* clock, StatusLine* status, double deadlineMs = 0)
      : m_pClock(clock), m_pStatus(status), m_dDeadlineMs(deadlineMs) {}
  // The input script goes on during a count-in, as a player would.
  int OnCountIn(int) override {
    if (m_pClock) m_pClock->Feed();
    return Cancelled();
  }
  int OnWaitForMidiSync() override {
    return Wait("waiting for the MIDI clock master (Start or Continue)");
  }
  int OnWaitForSmpteSync(int) override { return Wait("waiting for MIDI time code"); }
  int OnSmpteTime(int h, int m, int s, int f) override;
  int OnWaiting() override { return Wait(nullptr); }
  int Cancelled() const;

 private:
  int Wait(const char* text);
  RunClock* m_pClock = nullptr;
  StatusLine* m_pStatus = nullptr;
  double m_dDeadlineMs = 0;
  std::string m_text;
};

// Starts the transport on its play song: 1 started, 0 cancelled (Ctrl-C, or the run clock
// reached deadlineMs when that is not 0), -1 the timer cannot be opened. The status line tells
// while a master is awaited.
int StartTransport(RunClock& clock, StatusLine& status, double deadlineMs = 0);

}  // namespace cli
