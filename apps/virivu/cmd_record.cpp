// virivu record: MIDI input recorded while the transport plays (and echoes), the takes kept
// in the song, the song saved.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands.h"
#include "engine/seq_open.h"
#include "live_audio.h"
#include "model/seq.h"
#include "model/stream.h"
#include "model/track.h"
#include "platform/system/clock.h"
#include "platform/system/midi_synth.h"
#include "play/transport.h"
#include "playback.h"
#include "ports/midi_in_dev.h"
#include "record/rec_streams.h"
#include "routing.h"
#include "song.h"
#include "timemaps/meter_map.h"
#include "timemaps/tempo_map.h"

namespace cli {
namespace {

// Records MIDI input into a song while the transport plays it, then saves the song. Run checks the
// options and opens OUT, prepares the output, engine, song and input, and calls Record, which
// starts recording, steps the transport until the end and hands the song to SaveRecording. The
// run's own settings are laid over the song's and taken off again before the save, so that the
// file keeps the song's. OUT stays open during the recording but gets its content only at the end;
// if that write fails, the take goes to a recovery file.
constexpr const char* kCmd = "record";

// A new song's timing from --tempo, --meter and --ppq (defaults 120 BPM, 4/4, 480 PPQ).
int SetNewSongTiming(CSeq& seq, const Args& args) {
  // These defaults stand for each option not given. All values are checked before the song is
  // touched, so a bad option leaves it unchanged.
  long ppq = 480, beats = 4, unit = 4;
  double bpm = 120;
  if (args.Has("--ppq") && !ParseInt(args.Value("--ppq"), 24, 3840, &ppq))
    return UsageError(kCmd, "--ppq: '%s' is not a resolution (24 to 3840 ticks a quarter)",
                      args.Value("--ppq").c_str());
  if (args.Has("--tempo")) {
    const std::string& t = args.Value("--tempo");
    char* end = nullptr;
    bpm = std::strtod(t.c_str(), &end);
    // A character left over after the number, as in 120x, is refused. The range is written as a
    // negated test so that NaN, which fails every comparison, is refused too. The upper limit
    // times 100 is 65535, the most a 16-bit tempo can hold.
    if (t.empty() || *end || !(bpm >= 1 && bpm <= 655.35))
      return UsageError(kCmd, "--tempo: '%s' is not a tempo (1 to 655.35 BPM)", t.c_str());
  }
  if (args.Has("--meter")) {
    const std::string& m = args.Value("--meter");
    std::size_t slash = m.find('/');
    // A power of two shares no bit with the number below it: 8 & 7 is 0 and passes, 6 & 5 is 4 and
    // is refused.
    if (slash == std::string::npos || !ParseInt(m.substr(0, slash), 1, 99, &beats) ||
        !ParseInt(m.substr(slash + 1), 1, 64, &unit) || (unit & (unit - 1)))
      return UsageError(kCmd, "--meter: '%s' is not a meter (N/D, N 1 to 99, D 1, 2, 4 ... 64)",
                        m.c_str());
  }
  // The meter keeps its beat unit as a power of two, so 8 becomes 3. The length check below uses
  // it as a shift: 4/4 at 480 PPQ gives 4 * (1920 >> 2) = 1920 ticks, while 99/1 gives 99 * 1920 =
  // 190080 and is refused.
  int power = 0;
  while ((1L << power) < unit) ++power;
  // A measure's ticks are kept in 16 bits.
  if (beats * (4 * ppq >> power) > 32767)
    return UsageError(kCmd, "--meter and --ppq: a measure of %ld/%ld at %ld PPQ is too long", beats,
                      unit, ppq);
  seq.SetPPQ(static_cast<int>(ppq));
  CTempo tempo;
  // The tempo is held in hundredths of a BPM, so 120 becomes 12000. Rounding keeps 89.996 at 9000
  // where a plain cast would give 8999.
  tempo.m_wTempo = static_cast<WORD>(std::lround(bpm * 100));
  CMeterKey meter;
  meter.m_nBeats = static_cast<SHORT>(beats);
  meter.m_nBeatUnit = static_cast<SHORT>(power);
  if (!seq.GetTempoMap()->Clear(tempo) || !seq.GetMeterMap()->Clear(meter))
    return Fail(kExitFile, kCmd, "cannot make a song: out of memory (FileNoMemory)");
  return kExitOk;
}

// The number and name a reader of the saved file gives the record track: a Standard MIDI File
// numbers its tracks in chunk order from 0, the song's tracks in ascending number.
std::string TrackAsSaved(const CSeq& seq, long number, int type) {
  const CIntToTrackPtrDict& tracks = seq.GetTracks();
  CTrack* track = nullptr;
  long shown = number;
  if (type == CSeqFile::TypeMidi0 || type == CSeqFile::TypeMidi1) {
    shown = 0;
    // The number in the file is the count of tracks with a lower number. With tracks 0, 3 and 5 in
    // the song, track 5 is shown as 2.
    for (long i = 0; i < tracks.GetCount(); ++i)
      if (tracks.GetAt(i)->GetTrackNumber() < number) ++shown;
  }
  std::string text = "track " + std::to_string(shown);
  // The name is added only when the track exists and has one; otherwise the number stands alone.
  if (tracks.Lookup(static_cast<int>(number), &track) && track && *track->GetName())
    text += " \"" + Utf8(track->GetName()) + "\"";
  return text;
}

// Saves the recording as OUT; when that fails, beside OUT or else in the temporary folder
// under a name of its own, printed, so that the take is not lost (for standard output, in the
// temporary folder as recording.recovered-PID.vrv). target: OUT opened before recording, when
// it was (a file or a new name).
int SaveRecording(CSeq& seq, Output& target, const std::string& out, int type) {
  // A closed pipe on standard output fails the write instead of ending the process.
  if (out == "-") std::signal(SIGPIPE, SIG_IGN);
  // An Output that is already open is written and replaces OUT; standard output, a device or a
  // FIFO was not opened beforehand and is written by its name.
  int rc =
      target.IsOpen() ? SaveSong(kCmd, seq, target, out, type) : SaveSong(kCmd, seq, out, type);
  if (rc == kExitOk) return rc;
  std::size_t slash = out == "-" ? std::string::npos : out.rfind('/');
  // For OUT songs/take.mid and process 1234, base is take.mid, stem take and ext .mid, so the name
  // becomes take.recovered-1234.mid. The process number keeps runs going on at the same time from
  // taking each other's name.
  std::string base = out == "-"                   ? "recording.vrv"
                     : slash == std::string::npos ? out
                                                  : out.substr(slash + 1);
  // A dot at the very start belongs to the name and begins no extension: .take becomes
  // .take.recovered-1234.
  std::size_t dot = base.rfind('.');
  std::string ext = dot == std::string::npos || dot == 0 ? "" : base.substr(dot);
  std::string stem = base.substr(0, base.size() - ext.size());
  std::string name = stem + ".recovered-" + std::to_string(::getpid()) + ext;
  const char* tmp = std::getenv("TMPDIR");
  // A file directly under the root has its slash at 0; taking one character then keeps the folder
  // as / and not as an empty string.
  std::string folders[] = {slash == std::string::npos ? "." : out.substr(0, slash ? slash : 1),
                           tmp && *tmp ? tmp : "/tmp"};
  for (const std::string& folder : folders) {
    // The first folder is recognised by its address, so the loop variable has to stay a reference.
    if (out == "-" && &folder == &folders[0]) continue;  // standard output has no folder
    std::string path = folder + "/" + name;
    // Error messages of these attempts are held back, so that the user sees only the outcome. The
    // capture must end before Note() prints.
    StderrCapture quiet;
    int saved = SaveSong(kCmd, seq, path, type);
    quiet.End();
    if (saved == kExitOk) {
      Note(kCmd, "the recording is saved as %s", path.c_str());
      // The code of the first failure is returned even though the take was rescued, because OUT
      // itself was not written.
      return rc;
    }
  }
  Note(kCmd, "the recording could not be saved anywhere: it is lost");
  return rc;
}

// The song's own transport settings, put back before it is saved: the run's loop, start and
// speed are the command line's, not the song's.
struct SavedSettings {
  // Copies the values, so it must be built before ApplyPlaySettings changes the song.
  explicit SavedSettings(const CSeq& s)
      : range(s.m_bRange), loop(s.m_bLoop), loop2(s.m_bLoop2), start(s.m_lLoopStart),
        end(s.m_lLoopEnd), chase(s.m_bChase), now(s.GetNow()), metronome(s.m_metronome) {}
  // A further setting that a run changes in the song needs a member, a copy in the constructor and
  // a line here, or else the run's value is saved with the song.
  void Restore(CSeq& s) const {
    s.m_bRange = range;
    s.m_bLoop = loop;
    s.m_bLoop2 = loop2;
    s.m_lLoopStart = start;
    s.m_lLoopEnd = end;
    s.m_bChase = chase;
    s.SetNow(now);
    s.m_metronome = metronome;
  }
  int range, loop, loop2;
  long start, end;
  int chase;
  long now;
  CMetronome metronome;
};

// Expects the ports, sync and input to be ready. The checks of its own options come first, before
// the song or the transport is changed. inputName only serves the status line.
int Record(CSeq& seq, const Args& args, const PlaySettings& settings, RunClock& clock,
           Output& target, const std::string& out, int outType, const std::string& inputName) {
  // The record track is 1 unless --track names another; 0 seconds means no time limit.
  long track = 1, seconds = 0, punchFrom = 0, punchTo = 0;
  if (args.Has("--track") && !ParseInt(args.Value("--track"), 0, 32767, &track))
    return UsageError(kCmd, "--track: '%s' is not a track number (0 to 32767)",
                      args.Value("--track").c_str());
  if (args.Has("--seconds") && !ParseInt(args.Value("--seconds"), 1, 24L * 3600, &seconds))
    return UsageError(kCmd, "--seconds: '%s' is not a number of seconds (1 to 86400)",
                      args.Value("--seconds").c_str());
  // Virtual time runs as fast as the machine allows, so nobody could end the recording by hand at
  // a chosen moment.
  if (clock.Virtual() && !seconds)
    return UsageError(kCmd, "on the virtual clock --seconds is needed");
  if (args.Has("--punch")) {
    std::string why;
    bool smpte = args.Has("--smpte");
    // Both positions are read against this song's own timing, so they follow the tempo and meter
    // of --over or of the new song. why holds the reason of the one that failed.
    if (!ParsePosition(seq, args.Value("--punch", 0), smpte, &punchFrom, &why) ||
        !ParsePosition(seq, args.Value("--punch", 1), smpte, &punchTo, &why))
      return UsageError(kCmd, "--punch: %s", why.c_str());
    // Equal positions are refused as well, since nothing could come in between them.
    if (punchTo <= punchFrom) return UsageError(kCmd, "--punch: TO must lie after FROM");
  }

  SavedSettings saved(seq);
  ApplyPlaySettings(seq, settings, false);
  // Only the recording flag decides about clicks here. With the playing flag also off,
  // --no-metronome leaves none at all, even if the song has its metronome on.
  seq.m_metronome.m_bOnWhilePlaying = 0;
  seq.m_metronome.m_bOnWhileRecording = args.Has("--no-metronome") ? 0 : 1;
  if (!CTransport::SetPlaySeq(&seq))
    return Fail(kExitDevice, kCmd, "the transport refused the song");
  CTransport::SetRecordTrack(static_cast<int>(track));
  if (int rc = StartLiveAudio(kCmd, args, track, seconds)) {
    // The song is taken from the transport and given its own settings back before the error is
    // returned.
    CTransport::SetPlaySeq(nullptr);
    saved.Restore(seq);
    return rc;
  }
  if (args.Has("--punch")) CTransport::EnableRecordTimeFilter(punchFrom, punchTo);
  seq.CachePatches();
  seq.SendAllSysxAutoBanks();
  // --seconds counts from here, so a count-in or a wait for the master uses up part of it.
  clock.Begin();
  StatusLine status;
  // A song that follows a master records each time the master starts it, until Ctrl-C.
  const bool follows = FollowsMaster(seq);
  bool finished = false;
  long events = 0, takes = 0;
  while (!finished) {
    // Recording is switched on before the transport starts, in every round, because the count-in
    // happens only while recording and the first events must already find it on.
    CTransport::StartRecord();
    int run = StartTransport(clock, status, seconds * 1000.0);
    if (run <= 0) {
      CTransport::StopRecord();
      CTransport::DisableRecordTimeFilter();
      // Ctrl-C (or the end of --seconds) during the count-in or while waiting for the master:
      // what was recorded is kept, the song is saved.
      if (run < 0) {
        CTransport::SetPlaySeq(nullptr);
        return Fail(kExitDevice, kCmd, "the transport cannot start (the timer cannot be opened)");
      }
      // Nothing is playing at this point, so the code after the loop can go straight on to the
      // save, with the takes of earlier rounds.
      break;
    }
    LoopWatch loops;
    while (true) {
      clock.Step();
      if (CTransport::Idle() != CTransport::IDLE_NOTHING) break;
      long now = CTransport::SongNow(seq);
      loops.Update(now);
      std::string line = "recording " + PositionText(seq, now) + "  from " + inputName;
      // In a loop each pass makes one take, so the pass number is also the take's number.
      if (settings.loop) line += "  take " + std::to_string(loops.Pass());
      status.Show(line);
      if (Interrupted() || (seconds && clock.ElapsedMs() >= seconds * 1000.0)) {
        // finished tells an end asked for by the user or the limit from a stop by the transport,
        // after which a song that follows a master waits for its next start.
        finished = true;
        break;
      }
    }
    if (CTransport::IsPlaying(&seq)) CTransport::Stop(0);
    AllNotesOff();
    // The list holds the streams of the latest recording, so they are counted in each round before
    // recording starts again. Three passes with 10, 0 and 5 events add 3 takes and 15 events: an
    // empty stream counts as a take.
    CStreamPtrList& recorded = CTransport::GetStreamsLastRecorded();
    for (long i = 0; i < recorded.GetCount(); ++i) {
      ++takes;
      events += recorded.GetAt(i)->GetCount();
    }
    // Interrupted() is asked once more because Ctrl-C may come after the inner loop was left
    // through Idle().
    if (!follows || Interrupted()) finished = true;
    if (!finished)
      status.Show("stopped by the master at " + PositionText(seq, CTransport::SongNow(seq)), true);
  }
  status.Done();
  CTransport::DisableRecordTimeFilter();
  // The transport lets go of the song first, so that it no longer works with the settings that are
  // put back next, and the save then finds the song's own values.
  CTransport::SetPlaySeq(nullptr);
  saved.Restore(seq);
  std::string why;
  if (!clock.WriteVirtualLog(&why)) return Fail(kExitFile, kCmd, "%s", why.c_str());
  // A failed save ends the command here even when a recovery file was written, so the summary
  // below appears only when OUT holds the song.
  if (int rc = SaveRecording(seq, target, out, outType)) return rc;
  // With - the song itself goes to standard output, and a line of text would be mixed into it.
  if (out != "-")
    std::printf("%s: %ld event%s in %ld take%s on %s\n", out.c_str(), events,
                events == 1 ? "" : "s", takes, takes == 1 ? "" : "s",
                TrackAsSaved(seq, track, outType).c_str());
  ReportLiveAudio(kCmd, args);
  // Lost events are only a warning: the rest of the take is saved, so the exit status stays
  // kExitOk.
  if (long lost = CRecStreams::GetDroppedCount())
    Note(kCmd, "warning: %ld input event%s lost: the takes were full", lost, lost == 1 ? "" : "s");
  return kExitOk;
}

int Run(int argc, char** argv) {
  Args args;
  // The numbers say how many values follow each option, two for --loop and --punch. Exactly one
  // name, OUT, is taken besides the options.
  if (int rc = args.Parse(kRecordCommand, argc, argv,
                          {{"--in", 1},
                           {"--out", 1},
                           {"--over", 1},
                           {"--track", 1},
                           {"--count-in", 1},
                           {"--loop", 2},
                           {"--punch", 2},
                           {"--seconds", 1},
                           {"--smpte", 0},
                           {"--from", 1},
                           {"--no-metronome", 0},
                           {"--soundfont", 1},
                           {"--audio", 1},
                           {"--tempo", 1},
                           {"--meter", 1},
                           {"--ppq", 1},
                           {"--audio-in", 1},
                           {"--audio-track", 1},
                           VIRIVU_SYNC_OPTIONS},
                          1, 1))
    return rc;
  if (args.WantsHelp()) return PrintHelp(kRecordCommand);
  SyncSettings sync;
  if (int rc = ReadSyncSettings(kCmd, args, &sync)) return rc;
  if (args.Has("--soundfont"))
    if (int rc = CheckSoundfont(kCmd, args.Value("--soundfont"))) return rc;
  const std::string& out = args.Positional()[0];
  // These options take effect in SetNewSongTiming, which runs only for a song made here, so with
  // --over they would be ignored without a word.
  if (args.Has("--over") && (args.Has("--tempo") || args.Has("--meter") || args.Has("--ppq")))
    return UsageError(kCmd, "--tempo, --meter and --ppq are for a new song, not with --over");
  // OUT must be writable before anything is played: a take is not recorded to be thrown away.
  // (A device or FIFO is written directly at the end; opening one now could wait for a reader.)
  // The song is saved into this Output at the end (its temporary file goes again if it is not).
  struct stat st;
  // Declared outside the engine's block, so the open file outlasts the recording and the save.
  Output target;
  // A name that does not exist yet makes stat() fail, which counts as an ordinary file, so it is
  // opened here. For - neither stat() nor Open() is called.
  if (out != "-" &&
      !(::stat(out.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) &&
      !target.Open(out))
    return Fail(kExitFile, kCmd, "%s: %s", OutputName(out).c_str(), target.Error().c_str());

  RunClock clock;
  OutputChoice output;
  if (int rc = PrepareRealTimeOutput(kCmd, args, &output)) return rc;
  int rc;
  {
    EngineSession engine;
    if ((rc = engine.Open(kCmd, EngineSession::kPreparedDevices)) == kExitOk) {
      LoadUserInstruments(kCmd);
      Song song;
      PlaySettings settings;
      std::string inputName;
      rc = args.Has("--over") ? song.Load(kCmd, args.Value("--over")) : song.CreateEmpty(kCmd);
      // Each step runs only while rc is kExitOk, so after a failure control falls through to the
      // cleanup below with that code.
      if (rc == kExitOk && !args.Has("--over")) rc = SetNewSongTiming(*song, args);
      // Read after the timing is set, because positions depend on it: in 4/4 at 480 PPQ measure 2
      // begins 1920 ticks after measure 1, in 3/4 only 1440.
      if (rc == kExitOk) rc = ReadPlaySettings(kCmd, args, *song, false, &settings);
      if (rc == kExitOk) rc = SetUpOutputPorts(kCmd, output);
      if (rc == kExitOk) rc = ApplySyncSettings(kCmd, *song, sync);
      // Unlike play, which opens an input only when one is wanted, recording cannot go on without
      // it.
      if (rc == kExitOk) rc = PrepareInput(kCmd, args, clock, &inputName, "to record from");
      if (rc == kExitOk) {
        CatchInterrupts();
        // The format follows from OUT's name, and the same type serves the save, the recovery file
        // and the track number in the summary.
        rc = Record(*song, args, settings, clock, target, out, FileTypeForPath(out), inputName);
      }
    }
  }
  // The engine has closed its ports at the end of the block above, so nothing plays on the
  // synthesizer any more.
  if (output.synth) sysmidi::synth::Detach();
  return rc;
}

}  // namespace

// The defaults named in this text (track 1, 120 BPM, 4/4, 480 PPQ) repeat values set in Record and
// SetNewSongTiming, and must be changed together with them.
const Command kRecordCommand = {
    "record", "record MIDI input while playing, keep the takes, save the song",
    "usage: virivu record OUT [--in DEVICE] [--out DEVICE] [--over FILE] [--track N]\n"
    "                     [--count-in N] [--loop FROM TO] [--punch FROM TO] [--seconds S]\n"
    "                     [--from POS] [--smpte] [--no-metronome] [--soundfont SF2]\n"
    "                     [--audio DRIVER] [--sync CLOCK] [--clock-out] [--sync-port N]\n"
    "                     [--mmc [ID]] [--echo|--no-echo] [--echo-channel N|same]\n"
    "                     [--tempo BPM] [--meter N/D] [--ppq N]\n"
    "                     [--audio-in PORT [--audio-track N]]\n"
    "\n"
    "Records what comes in on a MIDI input while the transport plays (the song given with\n"
    "--over, else a new song) and echoes the input to the output; the metronome clicks on\n"
    "channel 10 while recording. Ctrl-C, SIGTERM, a closed terminal (SIGHUP) or --seconds ends\n"
    "the recording; what comes in during a count-in is not recorded; the takes become\n"
    "streams of the record track and the song is saved as OUT (.mid or .midi: Standard MIDI\n"
    "File, else the native song file; - for standard output), replacing it only when the whole\n"
    "song was written. OUT is checked before recording starts; when it cannot be written at\n"
    "the end, the song is saved beside it or in the temporary folder as NAME.recovered-PID.EXT\n"
    "and that name is printed. The message names the track as a reader of OUT numbers it (a\n"
    "Standard MIDI File numbers its tracks in chunk order from 0).\n"
    "\n"
    "  --in DEVICE        the MIDI input by number, by full name, or by a client's name meaning\n"
    "                     its first port (default: the inputs the settings configure, else the\n"
    "                     first input); it also carries a master's sync\n"
    "  --out DEVICE       the MIDI output, as for play\n"
    "  --over FILE        the song to play and record into\n"
    "  --track N          the record track (default 1)\n"
    "  --count-in N       N measures of clicks before recording starts\n"
    "  --loop FROM TO     loop recording: one take per pass\n"
    "  --punch FROM TO    keeps only what comes in between FROM and TO\n"
    "  --seconds S        stops after S seconds\n"
    "  --from POS         start position\n"
    "  --no-metronome     no clicks while recording\n"
    "  --tempo BPM        a new song's tempo (default 120)\n"
    "  --meter N/D        a new song's meter (default 4/4)\n"
    "  --ppq N            a new song's ticks per quarter note (default 480)\n" VIRIVU_SYNC_HELP
    "  --soundfont SF2    the built-in synthesizer's soundfont\n"
    "  --audio DRIVER     the synthesizer's audio driver, as for play\n"
    "  --audio-in PORT    records audio from the JACK port PORT (see virivu devices) into a\n"
    "                     Wave event of the audio track\n"
    "  --audio-track N    the audio track (default: the record track + 1)\n"
    "\n"
    "Exit status 2 when a file cannot be read or OUT cannot be written, 3 when a device cannot be\n"
    "opened.\n"
    "\n"
    "Testing on the virtual driver (VIRIVU_MIDI=virtual): VIRIVU_VIRTUAL_OUTPUTS and\n"
    "VIRIVU_VIRTUAL_INPUTS add devices (names separated by commas), VIRIVU_VIRTUAL_CLOCK=1 runs\n"
    "on a virtual clock as fast as possible, VIRIVU_VIRTUAL_INPUT=FILE plays lines \"MS B1 B2 "
    "B3\"\n"
    "into the input, VIRIVU_VIRTUAL_LOG=FILE writes what the outputs received (JSON lines).\n",
    Run};

}  // namespace cli
