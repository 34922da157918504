/*
 * Turns parsed command-line options into the state of one run: settings structs, the song's
 * transport and sync fields, the attached output, synthesizer and input, and the start of the
 * transport. Settings pass through two stages: the Read functions check arguments and fill a
 * struct, and the Apply functions write that struct into the CSeq. The sync settings can be
 * applied only once the output ports exist, since the port number is checked against them. Signals
 * reach the rest of the code as one flag, which a waiting transport start polls through
 * InterruptibleStart. Functions returning int mostly give kExitOk or an exit status whose message
 * is already printed.
 */
#include "playback.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "engine/seq_open.h"
#include "model/seq.h"
#include "platform/radore/audio.h"
#include "platform/system/interrupt_mask.h"
#include "platform/system/midi.h"
#include "platform/system/notify.h"
#include "play/mmc.h"
#include "play/timer.h"
#include "ports/midi_in_dev.h"
#include "ports/out_ports.h"
#include "song.h"
#include "timemaps/meter_map.h"
#include "timemaps/tempo_map.h"

namespace cli {

// Fields whose option is absent keep the value they had in *out. On an error the options read
// before it have already been stored, so the caller must drop the struct unless the result is
// kExitOk.
int ReadPlaySettings(const char* command, const Args& args, const CSeq& seq, bool loopPassesArg,
                     PlaySettings* out) {
  bool smpte = args.Has("--smpte");
  std::string why;
  if (args.Has("--from")) {
    if (!ParsePosition(seq, args.Value("--from"), smpte, &out->from, &why))
      return UsageError(command, "--from: %s", why.c_str());
    out->hasFrom = true;
  }
  if (args.Has("--to")) {
    if (!ParsePosition(seq, args.Value("--to"), smpte, &out->to, &why))
      return UsageError(command, "--to: %s", why.c_str());
    // Relies on --from having been read above. Without it the start counts as tick 0, so --to at
    // tick 0 is refused as an empty range, as is --to equal to --from.
    if (out->to <= (out->hasFrom ? out->from : 0))
      return UsageError(command, "--to: the end must lie after the start");
    out->hasTo = true;
  }
  if (args.Has("--loop")) {
    if (!ParsePosition(seq, args.Value("--loop", 0), smpte, &out->loopFrom, &why) ||
        !ParsePosition(seq, args.Value("--loop", 1), smpte, &out->loopTo, &why))
      return UsageError(command, "--loop: %s", why.c_str());
    // The transport loops only over at least two quarter notes.
    if (out->loopTo < out->loopFrom + 2L * seq.GetPPQ())
      return UsageError(command,
                        "--loop: the loop must end at least two quarter notes after it starts");
    // Without loopPassesArg the third value is not read, and loopPasses stays at its default 0,
    // which loops until stopped.
    if (loopPassesArg) {
      long n;
      if (!ParseInt(args.Value("--loop", 2), 1, 10000, &n))
        return UsageError(command, "--loop: '%s' is not a number of passes (1 to 10000)",
                          args.Value("--loop", 2).c_str());
      out->loopPasses = static_cast<int>(n);
    }
    out->loop = true;
  }
  if (args.Has("--speed")) {
    const std::string& s = args.Value("--speed");
    if (s == "half")
      out->ratio = CTempoMap::RATIO_SLOW;
    else if (s == "normal")
      out->ratio = CTempoMap::RATIO_NORMAL;
    else if (s == "double")
      out->ratio = CTempoMap::RATIO_FAST;
    else
      return UsageError(command, "--speed: '%s' is not half, normal or double", s.c_str());
  }
  out->chase = !args.Has("--no-chase");
  out->metronome = args.Has("--metronome");
  if (args.Has("--count-in")) {
    long n;
    if (!ParseInt(args.Value("--count-in"), 0, 99, &n))
      return UsageError(command, "--count-in: '%s' is not a number of measures (0 to 99)",
                        args.Value("--count-in").c_str());
    out->countIn = static_cast<int>(n);
  }
  return kExitOk;
}

// A loop takes precedence over an end position: with both set, s.to is not used here. The start is
// set first because the loop branch may move it again.
void ApplyPlaySettings(CSeq& seq, const PlaySettings& s, bool speakerClicks) {
  seq.SetNow(s.hasFrom ? s.from : 0);
  seq.m_bChase = s.chase ? 1 : 0;
  seq.GetTempoMap()->SetWhichTempoRatioInEffect(s.ratio);
  if (s.loop) {
    seq.m_bRange = 1;
    seq.m_bLoop = 1;
    seq.m_bLoop2 = 1;
    seq.m_lLoopStart = s.loopFrom;
    seq.m_lLoopEnd = s.loopTo;
    // A start at or past the loop's end would never run into that end. With a loop from 960 to
    // 2880, a start at 3000 is moved to 960, while a start at 0 stays and plays up to the loop
    // first.
    if (s.hasFrom && s.from >= s.loopTo) seq.SetNow(s.loopFrom);
  } else if (s.hasTo) {
    // A range that does not loop: the transport stops on its end, before the events there.
    seq.m_bRange = 1;
    seq.m_bLoop = 0;
    seq.m_bLoop2 = 0;
    // The range begins where playing begins, so that only its end has an effect.
    seq.m_lLoopStart = s.hasFrom ? s.from : 0;
    seq.m_lLoopEnd = s.to;
  } else {
    seq.m_bRange = 0;
    seq.m_bLoop2 = 0;
  }
  CMetronome& m = seq.m_metronome;
  m.m_bOnWhilePlaying = s.metronome ? 1 : 0;
  // A count-in alone clicks only before the start (the transport counts in while it records).
  m.m_bOnWhileRecording = s.metronome ? 1 : 0;
  m.m_nCountInMeasures = static_cast<SHORT>(s.countIn);
  m.m_bUseSpeaker = speakerClicks ? 1 : 0;
  // Speaker and MIDI note exclude each other, so each click sounds once. The port, channel and
  // keys are overwritten only for MIDI clicks; with speaker clicks the song's own values stay.
  m.m_bUseMidiNote = speakerClicks ? 0 : 1;
  if (!speakerClicks) {
    // General MIDI percussion: high and low wood block on channel 10.
    m.m_nPort = 0;
    m.m_nChan = 9;
    m.m_nAccentKey = 76;
    m.m_nNormalKey = 77;
  }
}

// Compares each position with the one before. The calls 0, 1900, 10 return false, false, true and
// leave the pass at 2; an unchanged position is no jump. It must be called often enough that,
// after a jump, the song has not yet played past the last position seen, or that pass goes
// uncounted.
bool LoopWatch::Update(long now) {
  bool jumped = m_lLast >= 0 && now < m_lLast;
  m_lLast = now;
  if (jumped) ++m_nPass;
  return jumped;
}

namespace {
// Monotonic time, so setting the system clock neither freezes the status line nor makes it redraw
// too often.
long long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
}  // namespace

StatusLine::StatusLine() : m_bEnabled(IsTerminal(stderr)) {}

void StatusLine::Show(const std::string& text, bool force) {
  if (!m_bEnabled) return;
  long long now = NowMs();
  // A text that comes too early is dropped, not kept for later: after a draw at 1000 ms, one at
  // 1049 is skipped and one at 1050 is drawn. Use force for a text that must appear. The initial
  // -1000 lets the first call through.
  if (!force && now - m_llLastMs < 50) return;
  m_llLastMs = now;
  // The carriage return goes back to the start of the line and the escape sequence erases what a
  // longer earlier text left to the right. No newline is written, so the next call overwrites the
  // same line.
  std::fprintf(stderr, "\r%s\x1b[K", text.c_str());
  std::fflush(stderr);
  m_bShown = true;
}

void StatusLine::Done() {
  if (m_bEnabled && m_bShown) {
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
  }
  // Clearing the flag makes a second call, such as the destructor's after an explicit one, print
  // no extra newline.
  m_bShown = false;
}

std::string OutputLatencyText() {
  const double lookAhead = CTimer::LookAheadUs() / 1000.0;
  const double driver = sysmidi::OutputLatencyUs() / 1000.0;
  char buf[96];
  // The sum is rounded on its own, so it can differ from its printed parts in the last digit: 2004
  // us and 1004 us show as 3.01 ms (2.00 + 1.00).
  std::snprintf(buf, sizeof buf, "%.2f ms (timer look-ahead %.2f ms + driver %.2f ms)",
                lookAhead + driver, lookAhead, driver);
  return buf;
}

std::string PositionText(const CSeq& seq, long tick) {
  const CTempoMap* tempo = seq.GetTempoMap();
  // The tempo is held in hundredths of a BPM: 12005 is printed as 120.05, the two-digit padding
  // keeping the zero.
  WORD t = tempo->GetAt(tempo->IndexForTime(tick)).m_wTempo;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%-11s %s  %u.%02u BPM", TickToMbt(seq, tick).c_str(),
                TickToHmsf(seq, tick).c_str(), t / 100u, t % 100u);
  return buf;
}

int CheckSoundfont(const char* command, const std::string& path, const char* origin) {
  std::string from = origin ? std::string(" (named by ") + origin + ")" : std::string();
  struct stat st;
  // The message takes its reason from errno, so no other call may come between these checks and
  // ErrnoText.
  if (::stat(path.c_str(), &st) != 0 || ::access(path.c_str(), R_OK) != 0)
    return Fail(kExitDevice, command, "%s: cannot read the soundfont (%s)%s", path.c_str(),
                ErrnoText().c_str(), from.c_str());
  if (S_ISDIR(st.st_mode))
    return Fail(kExitDevice, command, "%s: is a folder, not a soundfont%s", path.c_str(),
                from.c_str());
  unsigned char h[12] = {};
  std::FILE* f = std::fopen(path.c_str(), "rb");
  bool ok = f && std::fread(h, 1, sizeof h, f) == sizeof h;
  if (f) std::fclose(f);
  // The RIFF size is little-endian and leaves out the 8 bytes of tag and size before it. The bytes
  // 40 42 0F 00 (hex) give 1000000, which fits a file of 1000008 bytes; a file cut short fails the
  // comparison below. The cast keeps the top byte from being shifted into the sign bit of an int.
  unsigned long long size =
      h[4] | (h[5] << 8) | (h[6] << 16) | (static_cast<unsigned long long>(h[7]) << 24);
  if (!ok || std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "sfbk", 4) != 0 ||
      size + 8 != static_cast<unsigned long long>(st.st_size))
    return Fail(kExitDevice, command, "%s: not a SoundFont 2 file%s", path.c_str(), from.c_str());
  return kExitOk;
}

// The order matters: the driver is chosen first, then the virtual devices are added, so that they
// are present when the output is picked. Any output other than the synthesizer is finished at that
// point.
int PrepareRealTimeOutput(const char* command, const Args& args, OutputChoice* output) {
  if (int rc = ChooseMidiDriver(command)) return rc;
  AddVirtualDevices();
  if (int rc = ChooseOutput(command, args.Value("--out"), output)) return rc;
  if (!output->synth) return kExitOk;
  sysmidi::synth::SynthOptions options;
  options.soundfont = args.Has("--soundfont") ? args.Value("--soundfont").c_str() : nullptr;
  options.realTime = true;
  // On JACK the synthesizer plays on JACK too (FluidSynth's own JACK audio driver); elsewhere on
  // FluidSynth's default, the system's audio output.
  std::string driver = args.Has("--audio") ? args.Value("--audio") : "";
  if (driver.empty() && !std::strcmp(sysmidi::DriverName(), "jack")) driver = "jack";
  // Points into the local string driver, which must therefore live until AttachSynth has returned.
  // Null leaves the choice to the synthesizer.
  options.audioDriver = driver.empty() ? nullptr : driver.c_str();
  return AttachSynth(command, options);
}

namespace {

// Threads that wait until released, to learn how many more threads the process can start.
struct ThreadProbe {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  bool release = false;
  // Each probe stays blocked and so keeps its stack mapped. If it ended at once its room could be
  // used again, and the count would not show how many threads fit at the same time. The loop also
  // covers spurious wakeups and a release that came before the wait.
  static void* Wait(void* arg) {
    auto* p = static_cast<ThreadProbe*>(arg);
    pthread_mutex_lock(&p->mutex);
    while (!p->release) pthread_cond_wait(&p->cond, &p->mutex);
    pthread_mutex_unlock(&p->mutex);
    return nullptr;
  }
};

// Under a limit of address space (ulimit -v) each thread's stack takes its share, and both
// FluidSynth's render threads and the OpenMP threads that load the soundfont can fail to start
// (OpenMP then ends the process), and FluidSynth crashes when the soundfont's samples find no
// room. With a limit the soundfont loads on the calling thread, only when there is room for it,
// and the render threads are as many as can start while that room is kept. Sets the options'
// threads; false after the message when the soundfont cannot fit.
bool FitThreadsToAddressLimit(const char* command, sysmidi::synth::SynthOptions* options,
                              const char* soundfont) {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  options->loadOnOneThread = true;
  const int wanted = options->cpuCores;
  // Each thread's own malloc arena would take 64 MB of the room.
  mallopt(M_ARENA_MAX, 1);
  struct stat st;
  const std::size_t samples =
      soundfont && ::stat(soundfont, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  // Room for twice the file plus 16 MB: a 30 MB soundfont needs 76 MB. When the file's size cannot
  // be read, only the 16 MB are asked for.
  const std::size_t need = 2 * samples + (16u << 20);
  // Mapped without access and without reserve, this takes address space, which is what the limit
  // counts, but no memory. It is only a test and is given back at once.
  void* room = ::mmap(nullptr, need, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (room == MAP_FAILED) {
    Fail(kExitDevice, command,
         "the built-in synthesizer cannot start: out of memory (the address space limit leaves no "
         "room for the %zu MB "
         "soundfont)",
         samples >> 20);
    return false;
  }
  ::munmap(room, need);
  const int threads = wanted == sysmidi::synth::kAutoCores ? sysmidi::synth::AutoCores() : wanted;
  if (threads <= 1) return true;
  // The threads that start while room for the soundfont and the render's buffers is kept.
  const std::size_t keep = need + (48u << 20);
  // This mapping stays in place while the probes start, so their stacks must fit in what is left
  // beside it. For the 30 MB soundfont it holds 124 MB. If it fails, no probe is started and the
  // result is one thread.
  room = ::mmap(nullptr, keep, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ThreadProbe probe;
  std::vector<pthread_t> started;
  started.reserve(static_cast<std::size_t>(threads));
  if (room != MAP_FAILED) {
    // Starts at 1 because the calling thread counts as one of them. With 4 wanted and 2 probes
    // started, fit is 3.
    for (int i = 1; i < threads; ++i) {
      pthread_t t;
      if (pthread_create(&t, nullptr, &ThreadProbe::Wait, &probe) != 0) break;
      started.push_back(t);
    }
  }
  pthread_mutex_lock(&probe.mutex);
  probe.release = true;
  pthread_cond_broadcast(&probe.cond);
  pthread_mutex_unlock(&probe.mutex);
  // Every probe must have ended before probe leaves scope, since the threads use its mutex and
  // condition on this stack.
  for (pthread_t t : started) pthread_join(t, nullptr);
  if (room != MAP_FAILED) ::munmap(room, keep);
  const int fit = 1 + static_cast<int>(started.size());
  if (fit >= threads) return true;
  Note(command, "the address space limit (ulimit -v) leaves room for %d of %d synthesizer threads",
       fit, threads);
  options->cpuCores = fit;
  return true;
}

}  // namespace

int AttachSynth(const char* command, const sysmidi::synth::SynthOptions& given) {
  sysmidi::synth::SynthOptions options = given;
  // A soundfont the environment names is used or is an error, never passed over for another.
  const char* env = std::getenv("VIRIVU_SOUNDFONT");
  // An explicit soundfont in the options wins over the environment, and an empty variable counts
  // as unset.
  if (!options.soundfont && env && *env) {
    if (int rc = CheckSoundfont(command, env, "VIRIVU_SOUNDFONT")) return rc;
    options.soundfont = env;
  }
  char found[1024];
  if (!options.soundfont && !sysmidi::synth::FindSoundfont(found, sizeof found))
    return Fail(kExitDevice, command,
                "the built-in synthesizer has no soundfont (none in /usr/share/sounds/sf2/; give "
                "--soundfont)");
  // The library and its dependencies take their room before the room left is measured.
  std::string why;
  if (!sysmidi::synth::LoadLibrary(&why))
    return Fail(kExitDevice, command, "the built-in synthesizer cannot start: %s", why.c_str());
  // The path in found serves only to measure the file. options.soundfont stays null in that case,
  // so Attach makes the choice itself.
  if (!FitThreadsToAddressLimit(command, &options, options.soundfont ? options.soundfont : found))
    return kExitDevice;
  StderrCapture capture;
  sysmidi::MidiResult r = sysmidi::synth::Attach(options);
  // The capture ends before Fail is called, so that the message does not land in the captured text
  // it quotes.
  capture.End();
  if (r == sysmidi::kMidiOk) return kExitOk;
  std::string reason = capture.Reason();
  return Fail(kExitDevice, command, "the built-in synthesizer cannot start%s%s",
              reason.empty() ? "" : ": ", reason.c_str());
}

int ReadSyncSettings(const char* command, const Args& args, SyncSettings* out) {
  if (args.Has("--sync")) {
    const std::string& v = args.Value("--sync");
    if (v == "internal")
      out->clock = CSeq::ClockInternal;
    else if (v == "midi")
      out->clock = CSeq::ClockMidi;
    else if (v == "smpte")
      out->clock = CSeq::ClockSmpte;
    else if (v == "audio")
      out->clock = CSeq::ClockAudio;
    else
      return UsageError(command, "--sync: '%s' is not internal, midi, smpte or audio", v.c_str());
    out->hasClock = true;
  }
  out->clockOut = args.Has("--clock-out");
  long n;
  if (args.Has("--sync-port")) {
    if (!ParseInt(args.Value("--sync-port"), 0, 255, &n))
      return UsageError(command, "--sync-port: '%s' is not a port number (0 to 255)",
                        args.Value("--sync-port").c_str());
    out->hasSyncPort = true;
    out->syncPort = static_cast<int>(n);
  }
  if (args.Has("--mmc")) {
    out->mmc = true;
    // --mmc without a number leaves mmcId at -1, which ApplySyncSettings resolves from the song.
    if (!args.Value("--mmc").empty()) {
      if (!ParseInt(args.Value("--mmc"), 0, 127, &n))
        return UsageError(command, "--mmc: '%s' is not a device ID (0 to 127)",
                          args.Value("--mmc").c_str());
      out->mmcId = static_cast<int>(n);
    }
  }
  if (args.Has("--echo") && args.Has("--no-echo"))
    return UsageError(command, "--echo and --no-echo exclude each other");
  if (args.Has("--echo")) out->echo = 1;
  if (args.Has("--no-echo")) out->echo = 0;
  if (args.Has("--echo-channel")) {
    const std::string& v = args.Value("--echo-channel");
    if (v == "same") {
      out->echoChannel = -1;
    } else if (ParseInt(v, 1, 16, &n)) {
      // Users count channels from 1 and the song from 0: 10 is stored as 9. The -1 for "same" thus
      // cannot clash with a channel.
      out->echoChannel = static_cast<int>(n - 1);
    } else {
      return UsageError(command, "--echo-channel: '%s' is not a channel (1 to 16, or same)",
                        v.c_str());
    }
    out->hasEchoChannel = true;
  }
  return kExitOk;
}

int ApplySyncSettings(const char* command, CSeq& seq, const SyncSettings& s) {
  // Ports count from 0, so with 2 ports the highest valid number is 1. The check comes before any
  // change, so a refused option leaves the song untouched.
  if (s.hasSyncPort && s.syncPort >= CTheOutPorts::GetMidiPortCount())
    return UsageError(command, "--sync-port: there is no output port %d (the run has %d)",
                      s.syncPort, CTheOutPorts::GetMidiPortCount());
  if (s.hasClock) seq.SetClockSource(s.clock);
  if (s.hasClock && s.clock == CSeq::ClockAudio && !AudIsHardwareInstalled())
    Note(command,
         "the audio engine has no clock of its own here: the song follows the internal clock");
  if (s.clockOut) {
    seq.m_bSyncOut = 1;
    seq.m_bSongPosOut = 1;
    seq.m_bSendContinue = 1;
  }
  if (s.hasSyncPort) seq.m_nSyncOutPort = s.syncPort;
  if (s.mmc) {
    // Must run before m_bMachineControl is set below, because the old value tells whether the
    // song's own ID is to be kept or replaced by 127.
    if (s.mmcId >= 0)
      seq.m_nMmcDeviceId = s.mmcId;
    else if (!seq.m_bMachineControl)
      seq.m_nMmcDeviceId = 127;
    seq.m_bMachineControl = 1;
    // Asks the song, not the option, so a song already saved with the SMPTE clock gets no note.
    // The clock source has been set above by then.
    if (seq.GetClockSource() != CSeq::ClockSmpte)
      Note(command,
           "machine control is sent only while the song follows MIDI time code (--sync smpte)");
  }
  if (s.echo >= 0) seq.m_echo.SetMode(s.echo ? 2 : 0);
  if (s.hasEchoChannel) seq.m_echo.m_nChan = static_cast<SHORT>(s.echoChannel);
  // Machine control is set up again (reset and master assignment) for the new properties.
  if (s.mmc || s.clockOut || s.hasSyncPort || s.hasClock) CSeqOutputProps::OutputPropsChanged(&seq);
  return kExitOk;
}

bool FollowsMaster(const CSeq& seq) {
  return seq.GetClockSource() == CSeq::ClockMidi || seq.GetClockSource() == CSeq::ClockSmpte;
}

// The master is looked up in the song, so a song saved with an external clock needs an input even
// without --sync; for --sync to count, ApplySyncSettings must have run. --no-echo does not ask for
// one.
bool WantsInput(const Args& args, const CSeq& seq) {
  const char* script = std::getenv("VIRIVU_VIRTUAL_INPUT");
  return args.Has("--in") || FollowsMaster(seq) || args.Has("--echo") ||
         (script && *script && !std::strcmp(sysmidi::DriverName(), "virtual"));
}

// OpenInput fills in the name, which is then matched against the open devices to find the ID the
// script's events are given. The ID stays 0 when none matches, and the last match wins when names
// repeat.
int PrepareInput(const char* command, const Args& args, RunClock& clock, std::string* name,
                 const char* purpose) {
  if (int rc = OpenInput(command, args.Value("--in"), name, purpose)) return rc;
  unsigned inputId = 0;
  CMidiInDevPtrList* ins = SeqGetTheMidiInDevices();
  for (long i = 0; ins && i < ins->GetCount(); ++i)
    if (ins->GetAt(i)->IsOpen() && *name == ins->GetAt(i)->m_szName) inputId = ins->GetAt(i)->m_uId;
  std::string why;
  if (!clock.LoadInputScript(inputId, &why)) return Fail(kExitFile, command, "%s", why.c_str());
  return kExitOk;
}

int InterruptibleStart::OnSmpteTime(int h, int m, int s, int f) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "waiting for MIDI time code: %02d:%02d:%02d:%02d", h, m, s, f);
  return Wait(buf);
}

// A null text, as OnWaiting passes, repeats the last message. The script is fed on every call
// because the caller's own loop does not run while Start waits; the awaited Start or time code may
// come from that script.
int InterruptibleStart::Wait(const char* text) {
  if (text) m_text = text;
  if (m_pClock) m_pClock->Feed();
  if (m_pStatus && !m_text.empty()) m_pStatus->Show(m_text);
  return Cancelled();
}

int InterruptibleStart::Cancelled() const {
  // The deadline counts only when it is above 0 and a clock was given.
  return Interrupted() || (m_dDeadlineMs > 0 && m_pClock && m_pClock->ElapsedMs() >= m_dDeadlineMs);
}

int StartTransport(RunClock& clock, StatusLine& status, double deadlineMs) {
  InterruptibleStart advise(&clock, &status, deadlineMs);
  if (CTransport::Start(&advise, nullptr)) return 1;
  // A failed Start does not tell its cause, so the cancel condition is asked again: if it holds,
  // the start counts as cancelled, otherwise as a timer failure.
  return advise.Cancelled() ? 0 : -1;
}

namespace {
// Set in the handler and never cleared, so once a signal came every later Interrupted() is true
// and a new transport start is cancelled too.
volatile std::sig_atomic_t g_interrupted = 0;
void OnSignal(int) {
  g_interrupted = 1;
  WakeApp();  // ends the main loop's wait
}
}  // namespace

// Replaces any handlers set earlier for these signals, including those of
// InstallOutputSignalHandlers, so the command must then return normally for its Output objects to
// remove their temporary files. The zeroed flags leave out SA_RESTART, so blocking system calls
// can return early with EINTR.
void CatchInterrupts() {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);  // a closed terminal or a dropped remote session
}

bool Interrupted() { return g_interrupted != 0; }

}  // namespace cli
