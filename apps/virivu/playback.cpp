#include "playback.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <cstdio>
#include <ctime>

#include "model/seq.h"
#include "platform/system/interrupt_mask.h"
#include "platform/system/midi.h"
#include "play/timer.h"
#include "song.h"
#include "timemaps/meter_map.h"
#include "timemaps/tempo_map.h"

namespace cli {

int ReadPlaySettings(const char* command, const Args& args, const CSeq& seq, bool loopPassesArg, PlaySettings* out) {
  bool smpte = args.Has("--smpte");
  std::string why;
  if (args.Has("--from")) {
    if (!ParsePosition(seq, args.Value("--from"), smpte, &out->from, &why)) return UsageError(command, "--from: %s", why.c_str());
    out->hasFrom = true;
  }
  if (args.Has("--loop")) {
    if (!ParsePosition(seq, args.Value("--loop", 0), smpte, &out->loopFrom, &why) ||
        !ParsePosition(seq, args.Value("--loop", 1), smpte, &out->loopTo, &why))
      return UsageError(command, "--loop: %s", why.c_str());
    // The transport loops only over at least two quarter notes.
    if (out->loopTo < out->loopFrom + 2L * seq.GetPPQ())
      return UsageError(command, "--loop: the loop must end at least two quarter notes after it starts");
    if (loopPassesArg) {
      long n;
      if (!ParseInt(args.Value("--loop", 2), 1, 10000, &n))
        return UsageError(command, "--loop: '%s' is not a number of passes (1 to 10000)", args.Value("--loop", 2).c_str());
      out->loopPasses = static_cast<int>(n);
    }
    out->loop = true;
  }
  if (args.Has("--speed")) {
    const std::string& s = args.Value("--speed");
    if (s == "half") out->ratio = CTempoMap::RATIO_SLOW;
    else if (s == "normal") out->ratio = CTempoMap::RATIO_NORMAL;
    else if (s == "double") out->ratio = CTempoMap::RATIO_FAST;
    else return UsageError(command, "--speed: '%s' is not half, normal or double", s.c_str());
  }
  out->chase = !args.Has("--no-chase");
  out->metronome = args.Has("--metronome");
  if (args.Has("--count-in")) {
    long n;
    if (!ParseInt(args.Value("--count-in"), 0, 99, &n))
      return UsageError(command, "--count-in: '%s' is not a number of measures (0 to 99)", args.Value("--count-in").c_str());
    out->countIn = static_cast<int>(n);
  }
  return kExitOk;
}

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
    if (s.hasFrom && s.from >= s.loopTo) seq.SetNow(s.loopFrom);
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
  m.m_bUseMidiNote = speakerClicks ? 0 : 1;
  if (!speakerClicks) {
    // General MIDI percussion: high and low wood block on channel 10.
    m.m_nPort = 0;
    m.m_nChan = 9;
    m.m_nAccentKey = 76;
    m.m_nNormalKey = 77;
  }
}

bool LoopWatch::Update(long now) {
  bool jumped = m_lLast >= 0 && now < m_lLast;
  m_lLast = now;
  if (jumped) ++m_nPass;
  return jumped;
}

namespace {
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
  if (!force && now - m_llLastMs < 50) return;
  m_llLastMs = now;
  std::fprintf(stderr, "\r%s\x1b[K", text.c_str());
  std::fflush(stderr);
  m_bShown = true;
}

void StatusLine::Done() {
  if (m_bEnabled && m_bShown) {
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
  }
  m_bShown = false;
}

long SongNow(const CSeq& seq) {
  CCritSection mask;
  return seq.GetNow();
}

std::string OutputLatencyText() {
  const double lookAhead = CTimer::LookAheadUs() / 1000.0;
  const double driver = sysmidi::OutputLatencyUs() / 1000.0;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.2f ms (timer look-ahead %.2f ms + driver %.2f ms)",
                lookAhead + driver, lookAhead, driver);
  return buf;
}

std::string PositionText(const CSeq& seq, long tick) {
  const CTempoMap* tempo = seq.GetTempoMap();
  WORD t = tempo->GetAt(tempo->IndexForTime(tick)).m_wTempo;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%-11s %s  %u.%02u BPM", TickToMbt(seq, tick).c_str(), TickToHmsf(seq, tick).c_str(),
                t / 100u, t % 100u);
  return buf;
}

int CheckSoundfont(const char* command, const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || ::access(path.c_str(), R_OK) != 0)
    return Fail(kExitFile, command, "%s: cannot read the soundfont (%s)", path.c_str(), ErrnoText().c_str());
  if (S_ISDIR(st.st_mode)) return Fail(kExitFile, command, "%s: is a folder, not a soundfont", path.c_str());
  unsigned char h[12] = {};
  std::FILE* f = std::fopen(path.c_str(), "rb");
  bool ok = f && std::fread(h, 1, sizeof h, f) == sizeof h;
  if (f) std::fclose(f);
  unsigned long long size = h[4] | (h[5] << 8) | (h[6] << 16) | (static_cast<unsigned long long>(h[7]) << 24);
  if (!ok || std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "sfbk", 4) != 0 ||
      size + 8 != static_cast<unsigned long long>(st.st_size))
    return Fail(kExitFile, command, "%s: not a SoundFont 2 file", path.c_str());
  return kExitOk;
}

int PrepareRealTimeOutput(const char* command, const Args& args, OutputChoice* output) {
  if (int rc = ChooseMidiDriver(command)) return rc;
  AddVirtualDevices();
  if (int rc = ChooseOutput(command, args.Value("--out"), output)) return rc;
  if (!output->synth) return kExitOk;
  sysmidi::synth::SynthOptions options;
  options.soundfont = args.Has("--soundfont") ? args.Value("--soundfont").c_str() : nullptr;
  options.realTime = true;
  return AttachSynth(command, options);
}

int AttachSynth(const char* command, const sysmidi::synth::SynthOptions& options) {
  if (!options.soundfont) {
    char found[1024];
    if (!sysmidi::synth::FindSoundfont(found, sizeof found))
      return Fail(kExitDevice, command,
                  "the built-in synthesizer has no soundfont (none in /usr/share/sounds/sf2/; give --soundfont)");
  }
  StderrCapture capture;
  sysmidi::MidiResult r = sysmidi::synth::Attach(options);
  capture.End();
  if (r == sysmidi::kMidiOk) return kExitOk;
  std::string reason = capture.Reason();
  return Fail(kExitDevice, command, "the built-in synthesizer cannot start%s%s", reason.empty() ? "" : ": ",
              reason.c_str());
}

namespace {
volatile std::sig_atomic_t g_interrupted = 0;
void OnSignal(int) { g_interrupted = 1; }
}  // namespace

void CatchInterrupts() {
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool Interrupted() { return g_interrupted != 0; }

}  // namespace cli
