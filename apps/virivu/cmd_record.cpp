// virivu record: MIDI input recorded while the transport plays (and echoes), the takes kept
// in the song, the song saved.
#include <cstdio>
#include <string>

#include "commands.h"
#include "model/seq.h"
#include "model/stream.h"
#include "model/track.h"
#include "platform/system/clock.h"
#include "platform/system/drivers/synth/synth.h"
#include "play/transport.h"
#include "playback.h"
#include "ports/midi_in_dev.h"
#include "record/rec_streams.h"
#include "engine/seq_open.h"
#include "live_audio.h"
#include "routing.h"
#include "song.h"

namespace cli {
namespace {

constexpr const char* kCmd = "record";

// The song's own transport settings, put back before it is saved: the run's loop, start and
// speed are the command line's, not the song's.
struct SavedSettings {
  explicit SavedSettings(const CSeq& s)
      : range(s.m_bRange), loop(s.m_bLoop), loop2(s.m_bLoop2), start(s.m_lLoopStart), end(s.m_lLoopEnd),
        chase(s.m_bChase), now(s.GetNow()), metronome(s.m_metronome) {}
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

int Record(CSeq& seq, const Args& args, const PlaySettings& settings, RunClock& clock, const std::string& out,
           int outType, const std::string& inputName) {
  long track = 1, seconds = 0, punchFrom = 0, punchTo = 0;
  if (args.Has("--track") && !ParseInt(args.Value("--track"), 0, 32767, &track))
    return UsageError(kCmd, "--track: '%s' is not a track number (0 to 32767)", args.Value("--track").c_str());
  if (args.Has("--seconds") && !ParseInt(args.Value("--seconds"), 1, 24L * 3600, &seconds))
    return UsageError(kCmd, "--seconds: '%s' is not a number of seconds (1 to 86400)", args.Value("--seconds").c_str());
  if (clock.Virtual() && !seconds) return UsageError(kCmd, "on the virtual clock --seconds is needed");
  if (args.Has("--punch")) {
    std::string why;
    bool smpte = args.Has("--smpte");
    if (!ParsePosition(seq, args.Value("--punch", 0), smpte, &punchFrom, &why) ||
        !ParsePosition(seq, args.Value("--punch", 1), smpte, &punchTo, &why))
      return UsageError(kCmd, "--punch: %s", why.c_str());
    if (punchTo <= punchFrom) return UsageError(kCmd, "--punch: TO must lie after FROM");
  }

  SavedSettings saved(seq);
  ApplyPlaySettings(seq, settings, false);
  seq.m_metronome.m_bOnWhilePlaying = 0;
  seq.m_metronome.m_bOnWhileRecording = args.Has("--no-metronome") ? 0 : 1;
  if (!CTransport::SetPlaySeq(&seq)) return Fail(kExitDevice, kCmd, "the transport refused the song");
  CTransport::SetRecordTrack(static_cast<int>(track));
  if (int rc = StartLiveAudio(kCmd, args, track, seconds)) {
    CTransport::SetPlaySeq(nullptr);
    saved.Restore(seq);
    return rc;
  }
  if (args.Has("--punch")) CTransport::EnableRecordTimeFilter(punchFrom, punchTo);
  seq.CachePatches();
  seq.SendAllSysxAutoBanks();
  clock.Begin();
  CTransport::StartRecord();
  InterruptibleStart advise;
  bool started = CTransport::Start(&advise, nullptr) != 0;
  if (!started) {
    CTransport::StopRecord();
    CTransport::DisableRecordTimeFilter();
    CTransport::SetPlaySeq(nullptr);
    // Ctrl-C during the count-in or while waiting for the master: nothing was recorded, the
    // song is saved as it was.
    if (!Interrupted()) return Fail(kExitDevice, kCmd, "the transport cannot start (the timer cannot be opened)");
  }
  StatusLine status;
  LoopWatch loops;
  while (started) {
    clock.Step();
    if (CTransport::Idle() != CTransport::IDLE_NOTHING) break;
    long now = SongNow(seq);
    loops.Update(now);
    std::string line = "recording " + PositionText(seq, now) + "  from " + inputName;
    if (settings.loop) line += "  take " + std::to_string(loops.Pass());
    status.Show(line);
    if (Interrupted() || (seconds && clock.ElapsedMs() >= seconds * 1000.0)) break;
  }
  if (CTransport::IsPlaying(&seq)) CTransport::Stop(0);
  AllNotesOff();
  status.Done();
  CTransport::DisableRecordTimeFilter();
  long events = 0, takes = 0;
  CStreamPtrList& recorded = CTransport::GetStreamsLastRecorded();
  for (long i = 0; i < recorded.GetCount(); ++i) {
    ++takes;
    events += recorded.GetAt(i)->GetCount();
  }
  if (started) CTransport::SetPlaySeq(nullptr);
  saved.Restore(seq);
  std::string why;
  if (!clock.WriteVirtualLog(&why)) return Fail(kExitFile, kCmd, "%s", why.c_str());
  if (int rc = SaveSong(kCmd, seq, out, outType)) return rc;
  if (out != "-")
    std::printf("%s: %ld event%s in %ld take%s on track %ld\n", out.c_str(), events, events == 1 ? "" : "s", takes,
                takes == 1 ? "" : "s", track);
  ReportLiveAudio(kCmd, args);
  if (long lost = CRecStreams::GetDroppedCount())
    Note(kCmd, "warning: %ld input event%s lost: the takes were full", lost, lost == 1 ? "" : "s");
  return kExitOk;
}

int Run(int argc, char** argv) {
  Args args;
  if (int rc = args.Parse(kRecordCommand, argc, argv,
                          {{"--in", 1}, {"--out", 1}, {"--over", 1}, {"--track", 1}, {"--count-in", 1}, {"--loop", 2},
                           {"--punch", 2}, {"--seconds", 1}, {"--smpte", 0}, {"--from", 1}, {"--no-metronome", 0},
                           {"--soundfont", 1}, {"--audio-in", 1}, {"--audio-track", 1}},
                          1, 1))
    return rc;
  if (args.WantsHelp()) return PrintHelp(kRecordCommand);
  if (args.Has("--soundfont"))
    if (int rc = CheckSoundfont(kCmd, args.Value("--soundfont"))) return rc;
  const std::string& out = args.Positional()[0];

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
      if (rc == kExitOk) rc = ReadPlaySettings(kCmd, args, *song, false, &settings);
      if (rc == kExitOk) rc = SetUpOutputPorts(kCmd, output);
      if (rc == kExitOk) rc = OpenInput(kCmd, args.Value("--in"), &inputName);
      if (rc == kExitOk) {
        std::string why;
        unsigned inputId = 0;
        CMidiInDevPtrList* ins = SeqGetTheMidiInDevices();
        for (long i = 0; ins && i < ins->GetCount(); ++i)
          if (ins->GetAt(i)->IsOpen() && inputName == ins->GetAt(i)->m_szName) inputId = ins->GetAt(i)->m_uId;
        if (!clock.LoadInputScript(inputId, &why)) rc = Fail(kExitFile, kCmd, "%s", why.c_str());
      }
      if (rc == kExitOk) {
        CatchInterrupts();
        rc = Record(*song, args, settings, clock, out, FileTypeForPath(out), inputName);
      }
    }
  }
  if (output.synth) sysmidi::synth::Detach();
  return rc;
}

}  // namespace

const Command kRecordCommand = {
    "record", "record MIDI input while playing, keep the takes, save the song",
    "usage: virivu record OUT [--in DEVICE] [--out DEVICE] [--over FILE] [--track N]\n"
    "                     [--count-in N] [--loop FROM TO] [--punch FROM TO] [--seconds S]\n"
    "                     [--from POS] [--smpte] [--no-metronome] [--soundfont SF2]\n"
    "                     [--audio-in PORT [--audio-track N]]\n"
    "\n"
    "Records what comes in on a MIDI input while the transport plays (the song given with\n"
    "--over, else an empty song) and echoes the input to the output; the metronome clicks on\n"
    "channel 10 while recording. Ctrl-C (or --seconds) ends the recording; the takes become\n"
    "streams of the record track and the song is saved as OUT (.mid or .midi: Standard MIDI\n"
    "File, else the native song file; - for standard output), replacing it only when the whole\n"
    "song was written.\n"
    "\n"
    "  --in DEVICE        the MIDI input by number or name (default: the inputs the settings\n"
    "                     configure, else the first input)\n"
    "  --out DEVICE       the MIDI output, as for play\n"
    "  --over FILE        the song to play and record into\n"
    "  --track N          the record track (default 1)\n"
    "  --count-in N       N measures of clicks before recording starts\n"
    "  --loop FROM TO     loop recording: one take per pass\n"
    "  --punch FROM TO    keeps only what comes in between FROM and TO\n"
    "  --seconds S        stops after S seconds\n"
    "  --from POS         start position\n"
    "  --no-metronome     no clicks while recording\n"
    "  --audio-in PORT    records audio from the JACK port PORT (see virivu devices) into a\n"
    "                     Wave event of the audio track\n"
    "  --audio-track N    the audio track (default: the record track + 1)\n"
    "\n"
    "Exit status 2 when a file cannot be read or OUT cannot be written, 3 when a device cannot be\n"
    "opened.\n"
    "\n"
    "Testing on the virtual driver (VIRIVU_MIDI=virtual): VIRIVU_VIRTUAL_OUTPUTS and\n"
    "VIRIVU_VIRTUAL_INPUTS add devices (names separated by commas), VIRIVU_VIRTUAL_CLOCK=1 runs\n"
    "on a virtual clock as fast as possible, VIRIVU_VIRTUAL_INPUT=FILE plays lines \"MS B1 B2 B3\"\n"
    "into the input, VIRIVU_VIRTUAL_LOG=FILE writes what the outputs received (JSON lines).\n",
    Run};

}  // namespace cli
