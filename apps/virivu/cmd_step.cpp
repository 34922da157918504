// virivu step: step recording. Every chord played on the input is entered at the cursor with
// the step's duration, and the cursor moves on by the step once its last key is up; the song is
// saved as record saves it.
#include <cstdio>
#include <string>

#include "commands.h"
#include "model/seq.h"
#include "model/stream.h"
#include "model/track.h"
#include "platform/system/interrupt_mask.h"
#include "platform/system/midi_synth.h"
#include "platform/system/notify.h"
#include "play/transport.h"
#include "playback.h"
#include "record/step_recorder.h"
#include "routing.h"
#include "song.h"

namespace cli {
namespace {

constexpr const char* kCmd = "step";

// The window handle the step recorder posts its step-complete message to.
constexpr AppWindow kStepWindow = 0x57E9;

// A length: ticks ("240"), or a note value N/D of a whole note ("1/8"), dotted with '.' or a
// triplet with 't' ("1/8.", "1/4t"). False with the reason unless it is 1 to 65,535 ticks.
bool ParseLength(const CSeq& seq, const std::string& text, long* ticks, std::string* why) {
  long n;
  // A plain number within range is taken as ticks at once. One outside it, such as "70000", falls
  // through to the slash test and fails there with the general message.
  if (ParseInt(text, 1, 65535, &n)) {
    *ticks = n;
    return true;
  }
  std::size_t slash = text.find('/');
  *why = "'" + text + "' is not a length (ticks, or a note value such as 1/8, 1/8. or 1/4t)";
  if (slash == std::string::npos) return false;
  std::string num = text.substr(0, slash), den = text.substr(slash + 1);
  // The suffix is kept as a separate fraction, 3/2 for a dot and 2/3 for a triplet, so that the
  // length is divided just once, after all the multiplying.
  int mulNum = 1, mulDen = 1;
  if (!den.empty() && den.back() == '.') {
    mulNum = 3, mulDen = 2;
    den.pop_back();
  } else if (!den.empty() && (den.back() == 't' || den.back() == 'T')) {
    mulNum = 2, mulDen = 3;
    den.pop_back();
  }
  long a, b;
  // The suffix has been cut off by now, so both parts must be bare integers. The lower bound of 1
  // on the denominator also rules out a division by zero below.
  if (!ParseInt(num, 1, 64, &a) || !ParseInt(den, 1, 256, &b)) return false;
  // Four quarters make the whole note. At 480 ticks a quarter, "1/8." gives 4*480*1*3 = 5760 over
  // 8*2 = 16, which is 360 ticks; "1/4t" gives 3840 over 12, which is 320. The LL constant keeps
  // the product in 64 bits where long has 32.
  long long whole = 4LL * seq.GetPPQ() * a * mulNum;
  long long div = static_cast<long long>(b) * mulDen;
  // Lengths that do not divide evenly are refused, since a rounded step would drift further from
  // the beat with each chord. At 480 ticks a quarter, 1/256 would be 7.5 ticks.
  if (whole % div != 0) {
    *why = "'" + text + "' is not a whole number of ticks at " + std::to_string(seq.GetPPQ()) +
           " ticks a quarter";
    return false;
  }
  // The upper limit keeps the value within the WORD that SetStepRecordProps is given. At 480 ticks
  // a quarter, "64/1" comes to 122880 and is refused.
  if (whole / div < 1 || whole / div > 65535) {
    *why = "'" + text + "' is longer than 65535 ticks";
    return false;
  }
  *ticks = static_cast<long>(whole / div);
  return true;
}

// Zero has a meaning in two fields: velocity 0 enters notes as played, and seconds 0 sets no time
// limit. Step and duration have no usable value until ReadStepSettings has filled them in.
struct StepSettings {
  long track = 1;
  long from = 0;
  long step = 0;
  long duration = 0;
  long velocity = 0;
  long seconds = 0;
};

// Needs the song that will be recorded into, already loaded or created, because note values and
// positions are converted with its resolution. Stops at the first bad option and returns its usage
// error.
int ReadStepSettings(const Args& args, const CSeq& seq, bool virtualClock, StepSettings* s) {
  std::string why;
  if (args.Has("--track") && !ParseInt(args.Value("--track"), 0, 32767, &s->track))
    return UsageError(kCmd, "--track: '%s' is not a track number (0 to 32767)",
                      args.Value("--track").c_str());
  if (args.Has("--from") &&
      !ParsePosition(seq, args.Value("--from"), args.Has("--smpte"), &s->from, &why))
    return UsageError(kCmd, "--from: %s", why.c_str());
  // One quarter note, the default step, is set before the option is parsed so that a given --step
  // replaces it.
  s->step = seq.GetPPQ();
  if (args.Has("--step") && !ParseLength(seq, args.Value("--step"), &s->step, &why))
    return UsageError(kCmd, "--step: %s", why.c_str());
  // This has to follow the parsing of --step: with "--step 1/8" at 480 ticks a quarter and no
  // --duration, each note lasts 240 ticks as well.
  s->duration = s->step;
  if (args.Has("--duration") && !ParseLength(seq, args.Value("--duration"), &s->duration, &why))
    return UsageError(kCmd, "--duration: %s", why.c_str());
  if (args.Has("--velocity") && !ParseInt(args.Value("--velocity"), 0, 127, &s->velocity))
    return UsageError(kCmd, "--velocity: '%s' is not a velocity (1 to 127, or 0: as played)",
                      args.Value("--velocity").c_str());
  if (args.Has("--seconds") && !ParseInt(args.Value("--seconds"), 1, 24L * 3600, &s->seconds))
    return UsageError(kCmd, "--seconds: '%s' is not a number of seconds (1 to 86400)",
                      args.Value("--seconds").c_str());
  // Without a limit the recording loop ends on an interrupt alone, so a run on the virtual clock
  // must bring its own end.
  if (virtualClock && !s->seconds)
    return UsageError(kCmd, "on the virtual clock --seconds is needed");
  return kExitOk;
}

// Records into a new stream of the chosen track until interrupted or out of time, then saves the
// song. The stream stays locked from its creation until recording has stopped, and the transport
// holds the song for the length of the recording, so each early exit has to undo as much of that
// as has been done.
int StepRecord(CSeq& seq, const StepSettings& s, RunClock& clock, const std::string& out,
               const std::string& inputName) {
  CTrack* track = nullptr;
  bool newTrack = false;
  // newTrack remembers whether the track was made here, so that cleanup never destroys one that
  // the song already had.
  if (!seq.GetTracks().Lookup(static_cast<int>(s.track), &track)) {
    track = CTrack::Create(&seq, static_cast<int>(s.track));
    newTrack = true;
  }
  // The stream gets all its room now: the recorder appends at interrupt time, where nothing
  // may be allocated.
  CStream* stream = track ? CStream::Create(track, CStream::kMaxAlloc, CStream::NoAutoShrink,
                                            CStream::TrackStream)
                          : nullptr;
  // A stream that cannot be locked is destroyed and treated like one that could not be created,
  // which leaves a single failure path for both.
  if (stream && !stream->Lock()) {
    CStream::Destroy(stream);
    stream = nullptr;
  }
  if (!stream) {
    if (newTrack && track) CTrack::Destroy(track);
    return Fail(kExitFile, kCmd, "out of memory for the record track");
  }
  if (!CTransport::SetPlaySeq(&seq)) {
    stream->Unlock();
    return Fail(kExitDevice, kCmd, "the transport refused the song");
  }
  // Messages left in the queue must go before recording starts. Clearing later could throw away a
  // genuine step message.
  ClearAppMessages();
  clock.Begin();
  if (!CTransport::StartStepRecording(stream, kStepWindow)) {
    stream->Unlock();
    CTransport::SetPlaySeq(nullptr);
    return Fail(kExitDevice, kCmd, "the transport cannot start step recording");
  }
  long cursor = s.from, steps = 0;
  // The recorder learns the cursor, duration and velocity through this call, so it is made before
  // the first chord is awaited and again after every move.
  CTransport::SetStepRecordProps(cursor, static_cast<WORD>(s.duration),
                                 static_cast<WORD>(s.velocity));
  StatusLine status;
  int lastCount = 0;
  while (true) {
    // A completed step is posted, which wakes the wait at once; otherwise the status line's pace.
    clock.Step(RunClock::kWatchStepMs);
    AppMessage m;
    // The queue is emptied on each wake, as several messages may be waiting. Those for another
    // window or of another kind are dropped.
    while (PeekAppMessage(&m)) {
      if (m.window != kStepWindow || m.message != CStepRecorder::kStepMessage) continue;
      // A release with nothing entered at the cursor (a stray note-off) does not move it.
      int count;
      {
        // The recorder appends at interrupt time, so the count is read with interrupts masked. The
        // inner block ends the mask right after the read, before any slower work.
        CCritSection mask;
        count = stream->GetCount();
      }
      // If a chord takes the count from 0 to 3, the cursor moves once; a further message that
      // still finds 3 is ignored.
      if (count == lastCount) continue;
      lastCount = count;
      // The cursor advances by the step, not the duration. With step 240 and duration 120, chords
      // starting from 0 fall at 0, 240 and 480, with gaps between them; a duration above the step
      // makes them overlap.
      cursor += s.step;
      ++steps;
      CTransport::SetStepRecordProps(cursor, static_cast<WORD>(s.duration),
                                     static_cast<WORD>(s.velocity));
    }
    status.Show("step " + TickToMbt(seq, cursor) + "  " + std::to_string(steps) + " step" +
                (steps == 1 ? "" : "s") + "  from " + inputName);
    // Tested after the queue has been drained, so steps already posted are counted before the loop
    // ends.
    if (Interrupted() || (s.seconds && clock.ElapsedMs() >= s.seconds * 1000.0)) break;
  }
  // Recording stops first, so nothing is appended any more when the song is withdrawn, the stream
  // unlocked and its events counted without the mask.
  CTransport::StopStepRecording();
  AllNotesOff();
  status.Done();
  CTransport::SetPlaySeq(nullptr);
  stream->Unlock();
  long events = stream->GetCount();
  // An empty take leaves no trace in the track list: the stream goes, and so does the track if it
  // was made here. The song is still saved below.
  if (events == 0) {
    CStream::Destroy(stream);
    if (newTrack) CTrack::Destroy(track);
  } else {
    // The stream was created at its maximum size for the recording; with no more appends to come,
    // it may shrink again.
    stream->SetAutoShrink(CStream::AutoShrink);
  }
  std::string why;
  // A failure to write the log returns before SaveSong, so OUT is not written in that case.
  if (!clock.WriteVirtualLog(&why)) return Fail(kExitFile, kCmd, "%s", why.c_str());
  if (int rc = SaveSong(kCmd, seq, out, FileTypeForPath(out))) return rc;
  if (out != "-")
    std::printf("%s: %ld event%s in %ld step%s on track %ld\n", out.c_str(), events,
                events == 1 ? "" : "s", steps, steps == 1 ? "" : "s", s.track);
  return kExitOk;
}

int Run(int argc, char** argv) {
  Args args;
  if (int rc = args.Parse(kStepCommand, argc, argv,
                          {{"--in", 1},
                           {"--out", 1},
                           {"--over", 1},
                           {"--track", 1},
                           {"--from", 1},
                           {"--smpte", 0},
                           {"--step", 1},
                           {"--duration", 1},
                           {"--velocity", 1},
                           {"--seconds", 1},
                           {"--echo", 0},
                           {"--no-echo", 0},
                           {"--echo-channel", 1},
                           {"--soundfont", 1},
                           {"--audio", 1}},
                          1, 1))
    return rc;
  if (args.WantsHelp()) return PrintHelp(kStepCommand);
  SyncSettings sync;
  // Sync options and the soundfont are checked before the output is prepared, so a mistake there
  // ends the command with nothing to undo.
  if (int rc = ReadSyncSettings(kCmd, args, &sync)) return rc;
  if (args.Has("--soundfont"))
    if (int rc = CheckSoundfont(kCmd, args.Value("--soundfont"))) return rc;
  const std::string& out = args.Positional()[0];

  RunClock clock;
  OutputChoice output;
  if (int rc = PrepareRealTimeOutput(kCmd, args, &output)) return rc;
  int rc;
  {
    // This block makes the session end before the synth is detached below. The song is declared
    // after the engine and is therefore destroyed before it. rc lives outside so that the result
    // survives both.
    EngineSession engine;
    if ((rc = engine.Open(kCmd, EngineSession::kPreparedDevices)) == kExitOk) {
      LoadUserInstruments(kCmd);
      Song song;
      StepSettings settings;
      std::string inputName;
      // From here each stage runs only if the one before succeeded. Failures fall through instead
      // of returning, so that the detach at the end is still reached. The song comes first because
      // the settings are read against it.
      rc = args.Has("--over") ? song.Load(kCmd, args.Value("--over")) : song.CreateEmpty(kCmd);
      if (rc == kExitOk) rc = ReadStepSettings(args, *song, clock.Virtual(), &settings);
      if (rc == kExitOk) rc = SetUpOutputPorts(kCmd, output);
      if (rc == kExitOk) rc = ApplySyncSettings(kCmd, *song, sync);
      if (rc == kExitOk) rc = PrepareInput(kCmd, args, clock, &inputName, "to record from");
      if (rc == kExitOk) {
        // Ctrl-C has to be caught before the loop starts, since by default it would end the
        // process and lose the take instead of letting it be saved.
        CatchInterrupts();
        rc = StepRecord(*song, settings, clock, out, inputName);
      }
    }
  }
  if (output.synth) sysmidi::synth::Detach();
  return rc;
}

}  // namespace

const Command kStepCommand = {
    "step", "step recording: enter chords played one step at a time, save the song",
    "usage: virivu step OUT [--in DEVICE] [--out DEVICE] [--over FILE] [--track N] [--from POS]\n"
    "                   [--smpte] [--step LEN] [--duration LEN] [--velocity V] [--seconds S]\n"
    "                   [--echo|--no-echo] [--echo-channel N|same] [--soundfont SF2]\n"
    "                   [--audio DRIVER]\n"
    "\n"
    "Step recording while the transport stands still: every note or chord played on the MIDI\n"
    "input is entered at the cursor with the step's duration, and when its last key is up the\n"
    "cursor moves on by the step. Controllers, program changes, aftertouch and the pitch wheel\n"
    "played are entered at the cursor too. The input is echoed to the output. Ctrl-C (or\n"
    "--seconds) ends it; the notes become a new stream of the track and the song (the one given\n"
    "with --over, else an empty song) is saved as OUT, as record saves it.\n"
    "\n"
    "  --in DEVICE        the MIDI input by number, by full name, or by a client's name meaning\n"
    "                     its first port (default: the inputs the settings configure, else the\n"
    "                     first)\n"
    "  --out DEVICE       the MIDI output for echo, as for play\n"
    "  --over FILE        the song to record into\n"
    "  --track N          the track (default 1; made when the song has none of that number)\n"
    "  --from POS         where the cursor starts (default the song's beginning)\n"
    "  --smpte            POS is H:M:S:F of the song's SMPTE time\n"
    "  --step LEN         how far the cursor moves after each chord (default 1/4)\n"
    "  --duration LEN     the duration of every note entered (default: the step)\n"
    "  --velocity V       the velocity of every note entered (1 to 127; default 0: as played)\n"
    "  --seconds S        stops after S seconds\n"
    "  --echo, --no-echo, --echo-channel N   MIDI echo, as for play\n"
    "\n"
    "Lengths: ticks, or a note value of a whole note: 1/4, 1/8, 1/16, dotted 1/8., triplet\n"
    "1/8t. Exit status 2 when a file cannot be read or OUT cannot be written, 3 when a device\n"
    "cannot be opened. The virtual driver's test variables are those of record.\n",
    Run};

}  // namespace cli
