// virivu play: real-time playback through the transport to a MIDI output.
#include <cstdio>
#include <string>

#include "commands.h"
#include "live_audio.h"
#include "model/event.h"
#include "model/seq.h"
#include "model/stream.h"
#include "model/track.h"
#include "platform/system/clock.h"
#include "platform/system/midi.h"
#include "platform/system/midi_synth.h"
#include "play/transport.h"
#include "playback.h"
#include "routing.h"
#include "song.h"

namespace cli {
namespace {

// Plays one song in real time to a MIDI output. Run checks the options, prepares the output, opens
// the engine, loads and configures the song, and hands it to Play, which steps the transport until
// the song ends, the time limit passes or an interrupt comes. Options that need no song are
// checked before a device is touched; positions can be read only once the song is loaded. Setup
// steps pass back an exit code, and the first that is not kExitOk skips the rest. The song and the
// engine are gone before the synthesizer is detached.
constexpr const char* kCmd = "play";

// Whether, while the song plays, the transport's idle processing only notices the song's end
// or does work the engine wakes the loop for (system-exclusive and MCI events posted to it, a
// range's end and loop jumps): no metronome, clock or machine control out, master, and no audio
// events. Then the loop need wake only at the status line's pace and at the engine's wake;
// else it steps a few ms at a time, as those want.
bool WaitsForTheEngine(const CSeq& seq, bool follows) {
  // One of these is enough to need short steps. The clock source is tested apart from follows, so
  // any source other than the internal clock counts even when follows is false.
  if (follows || seq.m_bSyncOut || seq.m_bMachineControl || seq.m_metronome.m_bOnWhilePlaying ||
      seq.GetClockSource() != CSeq::ClockInternal)
    return false;
  const CIntToTrackPtrDict& tracks = seq.GetTracks();
  // One Wave event anywhere decides the answer; whether its track would sound is not looked at. In
  // a song without any, every event is visited, so the cost grows with the song, but Play asks
  // only once, before playback starts.
  for (long t = 0; t < tracks.GetCount(); ++t) {
    const CTrack* track = tracks.GetAt(t);
    // An entry of the dictionary may hold no track.
    if (!track) continue;
    for (int si = 0; si < track->GetStreamCount(); ++si) {
      const CStream* stream = track->GetStream(si);
      for (int i = 0; i < stream->GetCount(); ++i)
        if (stream->GetAt(i).GetType() == CEvent::Wave) return false;
    }
  }
  return true;
}

// Expects the output ports, sync settings and live audio to be set up already. A value of 0 for
// seconds means no time limit. An end by Ctrl-C or by the limit is a normal one and gives kExitOk.
int Play(CSeq& seq, const PlaySettings& settings, long seconds, RunClock& clock, bool synth) {
  // The settings are written into the song itself. Nothing puts them back, since play does not
  // save the song.
  ApplyPlaySettings(seq, settings, false);
  if (!CTransport::SetPlaySeq(&seq))
    return Fail(kExitDevice, kCmd, "the transport refused the song");
  seq.CachePatches();
  seq.SendAllSysxAutoBanks();
  clock.Begin();
  // LateSends() is a running total, so the value before playback is kept and only the difference
  // is reported at the end.
  const unsigned long lateBefore = sysmidi::LateSends();
  const std::string latency = "  latency " + OutputLatencyText();
  StatusLine status;
  // A song that follows a master plays each time the master starts it, until Ctrl-C.
  const bool follows = FollowsMaster(seq);
  const double stepMs =
      WaitsForTheEngine(seq, follows) ? RunClock::kWatchStepMs : RunClock::kShortStepMs;
  // Each round is one start of the transport. A song that follows no master makes a single round;
  // first keeps the count-in from being repeated when a master starts the song again.
  for (bool first = true;; first = false) {
    // The transport counts in only while it records: a count-in starts a recording that ends
    // as soon as playback begins (nothing is kept, since nothing came in).
    const bool countIn = first && settings.countIn > 0;
    if (countIn) CTransport::StartRecord();
    // The result is above 0 when the transport runs, 0 when the wait was ended by Ctrl-C or the
    // limit, and below 0 when the timer failed. The limit is in milliseconds: 90 seconds become
    // 90000.
    int started = StartTransport(clock, status, seconds * 1000.0);
    if (started <= 0) {
      // This way out also serves a start without a count-in, so StopRecord() is called whether or
      // not recording was begun. The transport must let go of the song here, because the caller
      // destroys it soon after.
      CTransport::StopRecord();
      CTransport::SetPlaySeq(nullptr);
      AllNotesOff();
      status.Done();
      if (started < 0)
        return Fail(kExitDevice, kCmd, "the transport cannot start (the timer cannot be opened)");
      // Ctrl-C (or the end of --seconds) during the count-in or while waiting for the master
      // ends the run.
      std::string why;
      if (!clock.WriteVirtualLog(&why)) return Fail(kExitFile, kCmd, "%s", why.c_str());
      return kExitOk;
    }
    if (countIn) {
      // Recording has done its work once the count-in is over. Left on, it would go on taking
      // input during playback; a loop take already begun is dropped too, if the transport has one
      // to cancel.
      CTransport::StopRecord();
      if (CTransport::CanCancelLoopRecordTake()) CTransport::CancelLoopRecordTake();
    }
    // A new watch for each start, so that the pass shown begins afresh when a master restarts the
    // song.
    LoopWatch loops;
    while (true) {
      clock.Step(stepMs, seconds * 1000.0);
      // Time has to move on before the transport does its work for it. Any result but IDLE_NOTHING
      // means that this run of the transport is over, so no further position is shown.
      if (CTransport::Idle() != CTransport::IDLE_NOTHING) break;
      long now = CTransport::SongNow(seq);
      // The pass is worked out from the positions handed in here, so every round must report its
      // own, whether or not the pass is shown.
      loops.Update(now);
      std::string line = "playing " + PositionText(seq, now);
      if (settings.loop) line += "  pass " + std::to_string(loops.Pass());
      status.Show(line + latency);
      // Elapsed time covers all starts together, with the waits for a master and the count-in.
      // With --seconds 10 the loop ends at the first round that finds 10000 ms or more.
      if (Interrupted() || (seconds && clock.ElapsedMs() >= seconds * 1000.0)) break;
    }
    // After an interrupt or the time limit the transport is still running and must be stopped;
    // when Idle() ended the loop it may have stopped by itself. Notes are ended in both cases, so
    // that none hangs.
    if (CTransport::IsPlaying(&seq)) CTransport::Stop(0);
    AllNotesOff();
    // The limits are tested again because the inner loop may have been left through Idle() just as
    // one of them was reached.
    if (!follows || Interrupted() || (seconds && clock.ElapsedMs() >= seconds * 1000.0)) break;
    status.Show("stopped by the master at " + PositionText(seq, CTransport::SongNow(seq)), true);
  }
  status.Done();
  CTransport::SetPlaySeq(nullptr);
  // Messages the timer handed over too late for their place went out at once.
  if (const unsigned long late = sysmidi::LateSends() - lateBefore)
    std::fprintf(stderr,
                 "virivu play: %lu MIDI messages went out late (the timer ran behind by more than "
                 "the look-ahead)\n",
                 late);
  // The synthesizer's release and reverb sound out before it closes.
  if (synth && !clock.Virtual()) ClockSleepMs(400);
  std::string why;
  if (!clock.WriteVirtualLog(&why)) return Fail(kExitFile, kCmd, "%s", why.c_str());
  return kExitOk;
}

int Run(int argc, char** argv) {
  Args args;
  // The number after each name is how many values the option takes: --loop takes FROM and TO,
  // --smpte none. The closing 1, 1 asks for exactly one FILE.
  if (int rc = args.Parse(kPlayCommand, argc, argv,
                          {{"--out", 1},
                           {"--in", 1},
                           {"--from", 1},
                           {"--loop", 2},
                           {"--smpte", 0},
                           {"--speed", 1},
                           {"--no-chase", 0},
                           {"--metronome", 0},
                           {"--count-in", 1},
                           {"--soundfont", 1},
                           {"--audio", 1},
                           {"--seconds", 1},
                           VIRIVU_SYNC_OPTIONS},
                          1, 1))
    return rc;
  if (args.WantsHelp()) return PrintHelp(kPlayCommand);
  SyncSettings sync;
  if (int rc = ReadSyncSettings(kCmd, args, &sync)) return rc;
  // 0 stands for no limit. It cannot be typed, as the smallest value accepted is 1.
  long seconds = 0;
  if (args.Has("--seconds") && !ParseInt(args.Value("--seconds"), 1, 24L * 3600, &seconds))
    return UsageError(kCmd, "--seconds: '%s' is not a number of seconds (1 to 86400)",
                      args.Value("--seconds").c_str());
  if (args.Has("--soundfont"))
    if (int rc = CheckSoundfont(kCmd, args.Value("--soundfont"))) return rc;

  RunClock clock;
  OutputChoice output;
  if (int rc = PrepareRealTimeOutput(kCmd, args, &output)) return rc;
  int rc;
  {
    // Locals are destroyed in reverse order, so at the end of this block the song goes first and
    // the engine closes after it.
    EngineSession engine;
    if ((rc = engine.Open(kCmd, EngineSession::kPreparedDevices)) == kExitOk) {
      LoadUserInstruments(kCmd);
      Song song;
      PlaySettings settings;
      // The order matters: positions such as measure:beat:tick are read against the loaded song,
      // and the ports and sync are ready before audio starts. The first failure leaves its code in
      // rc.
      if ((rc = song.Load(kCmd, args.Positional()[0])) == kExitOk &&
          (rc = ReadPlaySettings(kCmd, args, *song, false, &settings)) == kExitOk &&
          (rc = SetUpOutputPorts(kCmd, output)) == kExitOk &&
          (rc = ApplySyncSettings(kCmd, *song, sync)) == kExitOk &&
          (rc = StartLiveAudio(kCmd, args, -1, 0)) == kExitOk) {
        std::string inputName;
        const bool input = WantsInput(args, *song);
        if (input) rc = PrepareInput(kCmd, args, clock, &inputName, "to take from");
        if (rc == kExitOk) {
          // From here on the loops poll Interrupted(), so that Ctrl-C still lets them end the
          // sounding notes.
          CatchInterrupts();
          rc = Play(*song, settings, seconds, clock, output.synth);
        }
      }
    }
  }
  // Detached only after the engine has closed, since until then its ports may still play on the
  // synthesizer.
  if (output.synth) sysmidi::synth::Detach();
  return rc;
}

}  // namespace

// The parser's list in Run and this text are kept in step by hand, except for the sync options,
// which both take from shared macros.
const Command kPlayCommand = {
    "play", "play a song in real time to a MIDI output",
    "usage: virivu play FILE [--out DEVICE] [--in DEVICE] [--from POS] [--loop FROM TO] [--smpte]\n"
    "                   [--speed half|normal|double] [--no-chase] [--metronome] [--count-in N]\n"
    "                   [--sync internal|midi|smpte|audio] [--clock-out] [--sync-port N]\n"
    "                   [--mmc [ID]] [--echo|--no-echo] [--echo-channel N|same]\n"
    "                   [--seconds S] [--soundfont SF2] [--audio DRIVER]\n"
    "\n"
    "Plays the song FILE through the transport in real time. Ctrl-C stops it cleanly: every\n"
    "note is ended. On a terminal a line shows the position (measure:beat:tick and H:M:S:F),\n"
    "the tempo and the loop pass, and while the song waits for a master, that it waits.\n"
    "\n"
    "  --out DEVICE       a MIDI output by number or name (see virivu devices); every port of\n"
    "                     the song plays on it. Default: the ports the settings file configures,\n"
    "                     else the first real port, else the built-in synthesizer\n"
    "  --in DEVICE        the MIDI input for sync and echo: by number, by full name, or by a\n"
    "                     client's name meaning its first port (default: the inputs the settings\n"
    "                     configure, else the first; opened only for --in, --echo, --sync midi\n"
    "                     or smpte, or a virtual input script)\n"
    "  --from POS         start position\n"
    "  --loop FROM TO     loops from FROM to TO until stopped\n"
    "  --smpte            positions are H:M:S:F of the song's SMPTE time\n"
    "  --speed S          half, normal or double speed\n"
    "  --no-chase         controllers and patches before the start position are not sent\n"
    "  --metronome        clicks on channel 10 (wood blocks) of port 0\n"
    "  --count-in N       N measures of clicks before playback starts\n"
    "  --seconds S        stops after S seconds\n" VIRIVU_SYNC_HELP
    "  --soundfont SF2    the built-in synthesizer's soundfont\n"
    "  --audio DRIVER     the synthesizer's audio driver (FluidSynth's: jack, alsa, pulseaudio,\n"
    "                     ...). Default: jack when the MIDI driver is JACK, else the system's\n"
    "\n"
    "Positions: ticks, measure:beat:tick, seconds (12.5s), or H:M:S:F with --smpte. Without\n"
    "--loop the song plays once to its end; a song that follows a master plays whenever the\n"
    "master starts it, until Ctrl-C. Exit status 2 when FILE cannot be read, 3 when the output,\n"
    "the input or the synthesizer cannot be opened. VIRIVU_MIDI=virtual|jack|alsa chooses the\n"
    "MIDI driver.\n"
    "Audio tracks play on the JACK server's playback ports when a server runs (VIRIVU_AUDIO=none\n"
    "or AudioDevice=0 in the settings' [Options] keeps them silent).\n"
    "\n"
    "Testing on the virtual driver (VIRIVU_MIDI=virtual): VIRIVU_VIRTUAL_OUTPUTS and\n"
    "VIRIVU_VIRTUAL_INPUTS add devices (names separated by commas), VIRIVU_VIRTUAL_CLOCK=1 runs\n"
    "on a virtual clock as fast as possible, VIRIVU_VIRTUAL_INPUT=FILE plays lines \"MS B1 B2 "
    "B3\"\n"
    "into the input, VIRIVU_VIRTUAL_LOG=FILE writes what the outputs received (JSON lines).\n",
    Run};

}  // namespace cli
