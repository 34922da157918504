// virivu render: the song played by the transport on the virtual clock, as fast as the
// machine allows, into the built-in synthesizer, written as a WAVE file.
//
// The ports of the song are virtual MIDI outputs: the virtual driver logs every message with
// the time it was sent, and each message is handed on to the synthesizer stamped with that
// time (the virtual clock is set back to it for the send), so that the synthesizer applies it
// at exactly that frame. The song's audio tracks (through the audio engine's mix, which follows
// the transport) and the metronome's speaker clicks are mixed in; with --midi-log the log is
// written as JSON lines.
//
// For measurements, the environment may ask for the render's own figures:
//   VIRIVU_RENDER_STATS=FILE   at the end, one JSON object: audio_s (seconds of audio written),
//                              synth_s (seconds spent in the synthesizer's render calls),
//                              synth_threads (the threads it renders on)
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "json.h"
#include "model/event.h"
#include "model/seq.h"
#include "model/track.h"
#include "platform/radore/aud_transport.h"
#include "platform/system/clock.h"
#include "platform/system/interrupt_mask.h"
#include "platform/system/midi.h"
#include "platform/system/midi_synth.h"
#include "platform/system/midi_virtual.h"
#include "platform/system/speaker.h"
#include "play/transport.h"
#include "playback.h"
#include "ports/midi_out_dev.h"
#include "ports/out_ports.h"
#include "song.h"
#include "timemaps/tempo_map.h"
#include "wave.h"

namespace cli {
namespace {

constexpr const char* kCmd = "render";
constexpr int kMaxPorts = 16;
constexpr double kPi = 3.14159265358979323846;
// Virtual time starts here (whole milliseconds, so timer periods fall on whole milliseconds).
constexpr QWORD kOriginUs = 1000000;
// Frames of audio rendered at a time, and the longest release after the transport stops.
constexpr unsigned kChunkMs = 20;
constexpr unsigned kMaxTailMs = 3000;
// While the song plays, the synthesizer renders the chunks of this long at once: each call of
// its threads has a cost of its own, and fewer, longer calls keep them busy.
constexpr unsigned kSynthMs = 200;
// A render that has not ended after this much song time is stopped.
constexpr QWORD kMaxRenderUs = 6ull * 3600 * 1000000;
// FluidSynth's own default gain: six channels of four-note chords at full velocity stay below
// full scale with a General MIDI soundfont.
constexpr double kDefaultGain = 0.2;

// After the loop's last pass: on to the song's end, or to --to.
void PlayOnAfterLoop(CSeq& seq, const PlaySettings& s) {
  if (!s.hasTo) {
    seq.m_bRange = 0;
    return;
  }
  seq.m_bLoop = 0;
  seq.m_bLoop2 = 0;
  seq.m_lLoopEnd = s.to;
}

std::string PortName(int i) { return "Virivu Render Port " + std::to_string(i); }

// Speaker tones the metronome started and stopped, with their virtual times. Filled on the
// render's own thread (the timer callback runs there), into storage reserved beforehand.
struct ToneLog {
  struct Tone {
    QWORD us;
    int hz;
  };
  std::vector<Tone> tones;
  std::size_t next = 0;  // first tone not yet mixed
  static void Sink(void* context, int hz) {
    auto* self = static_cast<ToneLog*>(context);
    if (self->tones.size() < self->tones.capacity()) self->tones.push_back({SysTimeUs(), hz});
  }
};

class Renderer {
 public:
  Renderer(CSeq& seq, unsigned rate) : m_seq(seq), m_rate(rate) {}
  ~Renderer() {
    if (m_synth) sysmidi::CloseOut(m_synth);
  }
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  int Run(const PlaySettings& settings, const std::string& out, const std::string& midiLog);

 private:
  int Fail2(const char* format, const std::string& a, const std::string& b = "");
  void Drain();
  void Forward(const sysmidi::virt::Sent& m, QWORD us);
  // The chunk up to frame: its audio tracks and clicks now, the synthesizer's part now (flush)
  // or with the chunks after it; the chunks go to the file once the synthesizer's part is there.
  bool RenderUpTo(QWORD frame, bool flush);
  bool Flush();
  void WriteStats() const;
  void MixAudioTracks(float* buf, unsigned frames);
  void MixClicks(float* buf, QWORD firstFrame, unsigned frames);
  bool WriteChunk(std::vector<float>& buf, unsigned frames);
  std::string Progress(const PlaySettings& s, int pass) const;

  CSeq& m_seq;
  unsigned m_rate;
  sysmidi::HMidiOut m_synth = nullptr;
  std::vector<unsigned> m_portDevice;  // virtual output number of each port
  QWORD m_startUs = kOriginUs;
  QWORD m_lastDrainUs = kOriginUs;
  std::FILE* m_log = nullptr;  // the --midi-log output's stream
  bool m_logFailed = false;
  std::string m_logError;
  WaveWriter m_wave;
  ToneLog m_tones;
  // The audio engine's mix at its own rate, and the part of an engine frame carried over
  // between chunks when the render's rate differs.
  std::vector<float> m_audio;
  double m_audioCarry = 0;
  std::vector<float> m_chunk;
  // The chunks waiting for the synthesizer, from its position to m_stagedEnd: the audio tracks'
  // and the clicks' parts of each frame, mixed at the chunk's time. A frame is written as the
  // synthesizer's sample plus the first plus the second, as if it had been rendered with its chunk.
  std::vector<float> m_stagedAudio;
  std::vector<float> m_stagedClicks;
  QWORD m_stagedEnd = 0;
  double m_synthSeconds = 0;  // in the synthesizer's render calls
  bool m_writeFailed = false;
  int m_nPorts = 1;
};

void Renderer::Forward(const sysmidi::virt::Sent& m, QWORD us) {
  QWORD now = VirtualClockNowUs();
  VirtualClockSetUs(us);
  if (m.isLong) {
    std::vector<BYTE> bytes = m.bytes;
    sysmidi::LongHeader hdr{};
    hdr.pData = bytes.data();
    hdr.dwBufferLength = static_cast<DWORD>(bytes.size());
    if (!bytes.empty() && sysmidi::PrepareOut(m_synth, &hdr) == sysmidi::kMidiOk) {
      // A full queue of the synthesizer (it renders only every kSynthMs) is emptied by rendering
      // the chunks before this one, and the message sent again.
      if (sysmidi::SendLong(m_synth, &hdr) == sysmidi::kMidiErrNotReady && Flush())
        sysmidi::SendLong(m_synth, &hdr);
      while (!sysmidi::HeaderDone(hdr)) {
      }
      sysmidi::UnprepareOut(m_synth, &hdr);
    }
  } else if (sysmidi::SendShort(m_synth, m.msg) == sysmidi::kMidiErrNotReady && Flush()) {
    sysmidi::SendShort(m_synth, m.msg);
  }
  VirtualClockSetUs(now);
}

// Hands what the ports received since the last call on to the synthesizer, and to the log.
void Renderer::Drain() {
  if (sysmidi::virt::LogSize() == 0) return;
  std::vector<sysmidi::virt::Sent> sent = sysmidi::virt::Log();
  sysmidi::virt::ClearLog();
  QWORD nowUs = VirtualClockNowUs();
  long tick = CTransport::SongNow(m_seq);
  for (const sysmidi::virt::Sent& m : sent) {
    // The log keeps milliseconds; the time lies within this step.
    QWORD us = static_cast<QWORD>(m.timeMs) * 1000;
    us = std::clamp(us, std::min(m_lastDrainUs, nowUs), nowUs);
    Forward(m, us);
    if (m_log && !m_logFailed) {
      int port = 0;
      for (int p = 0; p < m_nPorts; ++p)
        if (m_portDevice[p] == m.device) port = p;
      JsonWriter w;
      w.BeginObject();
      w.Key("ms");
      w.Number(static_cast<double>(us - m_startUs) / 1000.0, 3);
      w.Member("tick", tick);
      w.Member("port", port);
      w.Key("bytes");
      w.BeginArray();
      for (BYTE b : m.bytes) w.Int(b);
      w.EndArray();
      w.EndObject();
      if (std::fprintf(m_log, "%s\n", w.Text().c_str()) < 0) {
        m_logFailed = true;
        m_logError = ErrnoText();
      }
    }
  }
  m_lastDrainUs = nowUs;
}

// The song's audio tracks, as the audio engine mixes them while its transport runs (it follows
// the sequencer's clock), at the engine's rate and then resampled to the render's.
void Renderer::MixAudioTracks(float* buf, unsigned frames) {
  const unsigned audioRate = CAudTransport::GetSampleRate();
  double exact = static_cast<double>(frames) * audioRate / m_rate + m_audioCarry;
  unsigned n = static_cast<unsigned>(exact);
  m_audioCarry = exact - n;
  if (!CAudTransport::IsRunning()) {
    CAudTransport::AdvanceFrames(n, nullptr);
    return;
  }
  m_audio.assign(2 * static_cast<std::size_t>(n) + 2, 0.0f);
  CAudTransport::AdvanceFrames(n, m_audio.data());
  if (n == 0) return;
  if (audioRate == m_rate && n == frames) {
    for (std::size_t i = 0; i < 2 * static_cast<std::size_t>(frames); ++i) buf[i] += m_audio[i];
    return;
  }
  for (unsigned f = 0; f < frames; ++f) {
    double pos = static_cast<double>(f) * n / frames;
    unsigned at = static_cast<unsigned>(pos);
    double frac = pos - at;
    unsigned next = at + 1 < n ? at + 1 : at;
    for (int c = 0; c < 2; ++c)
      buf[2 * f + c] +=
          static_cast<float>(m_audio[2 * at + c] * (1 - frac) + m_audio[2 * next + c] * frac);
  }
}

// Each speaker tone as a click: a sine at its pitch for as long as it sounds (until the next
// change of the tone), faded in and out over a millisecond.
void Renderer::MixClicks(float* buf, QWORD firstFrame, unsigned frames) {
  const std::vector<ToneLog::Tone>& tones = m_tones.tones;
  const QWORD lastFrame = firstFrame + frames;
  const double fade = m_rate / 1000.0;
  for (std::size_t i = m_tones.next; i < tones.size(); ++i) {
    QWORD on = sysmidi::synth::FrameOfUs(tones[i].us);
    if (on >= lastFrame) break;
    const bool ended = i + 1 < tones.size();
    QWORD off = ended ? sysmidi::synth::FrameOfUs(tones[i + 1].us) : lastFrame;
    if (ended && off <= firstFrame) {
      // Done with for good: later chunks start after it.
      if (i == m_tones.next) ++m_tones.next;
      continue;
    }
    if (tones[i].hz <= 0) continue;
    QWORD from = std::max(on, firstFrame), to = std::min(off, lastFrame);
    double length = static_cast<double>(off - on);
    for (QWORD f = from; f < to; ++f) {
      double t = static_cast<double>(f - on);
      double env = std::min({1.0, t / fade, ended ? (length - t) / fade : 1.0});
      float x = static_cast<float>(0.25 * env * std::sin(2 * kPi * tones[i].hz * t / m_rate));
      buf[2 * (f - firstFrame)] += x;
      buf[2 * (f - firstFrame) + 1] += x;
    }
  }
}

bool Renderer::RenderUpTo(QWORD frame, bool flush) {
  const QWORD synthAt = sysmidi::synth::Position();
  const QWORD first = std::max(m_stagedEnd, synthAt);
  if (frame > first) {
    const std::size_t at = 2 * static_cast<std::size_t>(first - synthAt);
    const unsigned frames = static_cast<unsigned>(frame - first);
    m_stagedAudio.resize(at + 2 * static_cast<std::size_t>(frames), 0.0f);
    m_stagedClicks.resize(m_stagedAudio.size(), 0.0f);
    MixAudioTracks(m_stagedAudio.data() + at, frames);
    MixClicks(m_stagedClicks.data() + at, first, frames);
    m_stagedEnd = frame;
  }
  if (!flush && m_stagedEnd < synthAt + QWORD(m_rate) * kSynthMs / 1000) return true;
  return Flush();
}

bool Renderer::Flush() {
  const QWORD first = sysmidi::synth::Position();
  if (m_stagedEnd <= first) return true;
  const std::size_t n = 2 * static_cast<std::size_t>(m_stagedEnd - first);
  m_chunk.assign(n, 0.0f);
  const auto t0 = std::chrono::steady_clock::now();
  const bool rendered = sysmidi::synth::RenderTo(m_stagedEnd, m_chunk.data());
  m_synthSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!rendered) return false;
  for (std::size_t i = 0; i < n; ++i) {
    m_chunk[i] += m_stagedAudio[i];
    m_chunk[i] += m_stagedClicks[i];
  }
  m_stagedAudio.clear();
  m_stagedClicks.clear();
  return WriteChunk(m_chunk, static_cast<unsigned>(n / 2));
}

void Renderer::WriteStats() const {
  const char* path = std::getenv("VIRIVU_RENDER_STATS");
  if (!path || !*path) return;
  JsonWriter w;
  w.BeginObject();
  w.Key("audio_s");
  w.Number(static_cast<double>(m_wave.Frames()) / m_rate, 3);
  w.Key("synth_s");
  w.Number(m_synthSeconds, 3);
  w.Member("synth_threads", sysmidi::synth::AutoCores());
  w.EndObject();
  Output stats;
  if (stats.Open(path))
    if (std::FILE* f = stats.Stream()) {
      std::fprintf(f, "%s\n", w.Text().c_str());
      stats.Commit();
    }
}

bool Renderer::WriteChunk(std::vector<float>& buf, unsigned frames) {
  if (!m_wave.Write(buf.data(), frames)) {
    m_writeFailed = true;
    return false;
  }
  return true;
}

std::string Renderer::Progress(const PlaySettings& s, int pass) const {
  long now = CTransport::SongNow(m_seq);
  long from = s.hasFrom ? s.from : 0;
  // The ticks to play: to the end, and the loop's length again for every pass after the first.
  const double loop = s.loop ? static_cast<double>(s.loopTo - s.loopFrom) : 0;
  const double total = static_cast<double>((s.hasTo ? s.to : m_seq.GetEndTime()) - from) +
                       loop * std::max(s.loopPasses - 1, 0);
  const double done = static_cast<double>(now - from) + loop * (pass - 1);
  int pct = total > 0 ? static_cast<int>(std::clamp(100.0 * done / total, 0.0, 100.0)) : 100;
  int filled = pct * 30 / 100;
  std::string bar(1, '[');
  bar.append(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(30 - filled), '.');
  bar.push_back(']');
  char buf[160];
  std::snprintf(buf, sizeof buf, "rendering %s %3d%%  %s", bar.c_str(), pct,
                PositionText(m_seq, now).c_str());
  return buf;
}

int Renderer::Fail2(const char* format, const std::string& a, const std::string& b) {
  return Fail(kExitFile, kCmd, format, a.c_str(), b.c_str());
}

int Renderer::Run(const PlaySettings& settings, const std::string& out,
                  const std::string& midiLog) {
  // The ports: as many virtual outputs as the song's tracks use MIDI ports (port numbers
  // wrap over the ports there are, as everywhere in the engine).
  int maxPort = 0;
  const CIntToTrackPtrDict& tracks = m_seq.GetTracks();
  for (long i = 0; i < tracks.GetCount(); ++i)
    maxPort = std::max(maxPort, tracks.GetAt(i)->GetPort());
  m_nPorts = std::min(maxPort + 1, kMaxPorts);
  CTheOutPorts::RemoveAllMidiOutPorts();
  for (int p = 0; p < m_nPorts; ++p) {
    if (!CTheOutPorts::AddMidiOutPort(PortName(p).c_str()))
      return Fail(kExitDevice, kCmd, "the render port %d cannot be opened", p);
    m_portDevice.push_back(CTheOutPorts::GetMidiOutDev(p)->m_uId);
  }
  if (sysmidi::OpenOut(sysmidi::synth::OutputId(), &m_synth) != sysmidi::kMidiOk)
    return Fail(kExitDevice, kCmd, "the built-in synthesizer cannot be opened");

  // The outputs, each written through an Output: the WAVE as it is rendered, the log as the
  // messages go out.
  Output target, logTarget;
  if (!target.Open(out)) return Fail2("%s: %s", OutputName(out), target.Error());
  if (!midiLog.empty() && !logTarget.Open(midiLog))
    return Fail2("%s: %s", OutputName(midiLog), logTarget.Error());
  if (target.IsStdout() && logTarget.IsStdout())
    return UsageError(kCmd, "OUT and --midi-log cannot both be standard output");
  std::FILE* wave = target.Stream();
  if (!wave || !m_wave.Open(wave, target.Seekable(), m_rate))
    return Fail2("%s: cannot write (%s)", OutputName(out), wave ? m_wave.Error() : target.Error());
  if (!midiLog.empty() && !(m_log = logTarget.Stream()))
    return Fail2("%s: %s", OutputName(midiLog), logTarget.Error());

  m_tones.tones.reserve(1 << 18);
  SetSpeakerSink(&ToneLog::Sink, &m_tones);
  ApplyPlaySettings(m_seq, settings, true);
  // One pass of the loop is the song played through.
  if (settings.loopPasses == 1) PlayOnAfterLoop(m_seq, settings);

  // Offline there is no external master to follow: the engine's own clock drives.
  m_seq.SetClockSource(CSeq::ClockInternal);
  m_startUs = m_lastDrainUs = VirtualClockNowUs();
  sysmidi::synth::SetOriginUs(m_startUs);
  if (!CTransport::SetPlaySeq(&m_seq))
    return Fail(kExitDevice, kCmd, "the transport refused the song");
  m_seq.CachePatches();
  m_seq.SendAllSysxAutoBanks();
  if (!CTransport::Start(nullptr, nullptr))
    return Fail(kExitDevice, kCmd, "the transport cannot start (timer)");

  StatusLine status;
  LoopWatch loops;
  bool interrupted = false;
  while (true) {
    VirtualClockAdvanceUs(1000);
    Drain();
    CTransport::IDLERESULT r = CTransport::Idle();
    Drain();
    if (r != CTransport::IDLE_NOTHING || m_logFailed) break;
    if (loops.Update(CTransport::SongNow(m_seq))) {
      // After the last pass the song plays on to its end.
      if (settings.loopPasses > 0 && loops.Pass() >= settings.loopPasses) {
        CCritSection mask;
        PlayOnAfterLoop(m_seq, settings);
      }
    }
    QWORD nowUs = VirtualClockNowUs();
    if ((nowUs - m_startUs) % (kChunkMs * 1000) == 0) {
      if (!RenderUpTo(sysmidi::synth::FrameOfUs(nowUs), false)) break;
      if (status.Enabled()) status.Show(Progress(settings, loops.Pass()));
    }
    if (Interrupted() || nowUs - m_startUs > kMaxRenderUs) {
      interrupted = true;
      CTransport::Stop(0);
      Drain();
      break;
    }
  }
  if (CTransport::IsPlaying(&m_seq)) CTransport::Stop(0);
  Drain();
  CTransport::SetPlaySeq(nullptr);
  SetSpeakerSink(nullptr, nullptr);
  if (!interrupted) status.Show(Progress(settings, loops.Pass()), true);
  status.Done();

  // The release: until the synthesizer falls silent, at most kMaxTailMs.
  QWORD endUs = VirtualClockNowUs();
  if (!m_writeFailed && !m_logFailed) RenderUpTo(sysmidi::synth::FrameOfUs(endUs), true);
  for (unsigned ms = 0; !m_writeFailed && !m_logFailed && ms < kMaxTailMs; ms += kChunkMs) {
    VirtualClockAdvanceUs(kChunkMs * 1000);
    if (!RenderUpTo(sysmidi::synth::FrameOfUs(VirtualClockNowUs()), true)) break;
    float peak = 0;
    for (float x : m_chunk) peak = std::max(peak, std::fabs(x));
    if (peak < 1e-4f) break;
  }
  sysmidi::CloseOut(m_synth);
  m_synth = nullptr;
  WriteStats();

  if (m_writeFailed || !m_wave.Finish())
    return Fail2("%s: cannot write (%s)", OutputName(out), m_wave.Error());
  if (m_logFailed) return Fail2("%s: cannot write (%s)", OutputName(midiLog), m_logError);
  if (interrupted) {
    // A file is left as it was; what went to a stream is cut short.
    const char* what = target.Direct() ? "is incomplete" : "was not written";
    if (Interrupted())
      return Fail(kExitFile, kCmd, "interrupted; %s %s", OutputName(out).c_str(), what);
    return Fail(kExitFile, kCmd, "the song did not end within %llu hours; %s %s",
                kMaxRenderUs / 3600000000ull, OutputName(out).c_str(), what);
  }
  // The summary goes to standard output only when nothing else does.
  const bool summary = !target.IsStdout() && !logTarget.IsStdout();
  // What goes to a stream first: when it fails, no file has been replaced.
  Output* outputs[2] = {&target, &logTarget};
  const std::string* names[2] = {&out, &midiLog};
  if (logTarget.Direct()) {
    std::swap(outputs[0], outputs[1]);
    std::swap(names[0], names[1]);
  }
  for (int i = 0; i < 2; ++i)
    if (outputs[i]->IsOpen() && !outputs[i]->Commit())
      return Fail2("%s: %s", OutputName(*names[i]), outputs[i]->Error());
  if (m_wave.Clipped())
    Note(kCmd, "%llu frames were clipped (a lower --gain avoids it)",
         static_cast<unsigned long long>(m_wave.Clipped()));
  if (summary)
    std::printf("%s: %.2f s of %u Hz stereo\n", out.c_str(),
                static_cast<double>(m_wave.Frames()) / m_rate, m_rate);
  return kExitOk;
}

// The names of audio formats other than WAVE, by extension; null for any other name.
const char* OtherAudioFormat(const std::string& path) {
  static const char* const kFormats[][2] = {
      {".mp3", "MP3"},   {".ogg", "Ogg"},   {".oga", "Ogg"},      {".opus", "Opus"},
      {".flac", "FLAC"}, {".aac", "AAC"},   {".m4a", "AAC"},      {".wma", "WMA"},
      {".aif", "AIFF"},  {".aiff", "AIFF"}, {".au", "Sun audio"}, {".mp4", "MP4"},
  };
  std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return nullptr;
  std::string ext = path.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& f : kFormats)
    if (ext == f[0]) return f[1];
  return nullptr;
}

bool ParseGain(const std::string& text, double* gain) {
  if (text.empty() || text.size() > 20 ||
      text.find_first_not_of("0123456789.") != std::string::npos)
    return false;
  char* end = nullptr;
  double g = std::strtod(text.c_str(), &end);
  if (*end || !std::isfinite(g) || g < 0 || g > 10) return false;
  *gain = g;
  return true;
}

// A start at or past the song's end would render nothing but silence.
int CheckStart(const CSeq& seq, const PlaySettings& settings) {
  const long end = seq.GetEndTime();
  if (!settings.hasFrom || settings.from == 0 || settings.from < end) return kExitOk;
  return Fail(kExitUsage, kCmd, "--from: the start %s is past the song's end (%s)",
              TickToMbt(seq, settings.from).c_str(), TickToMbt(seq, end).c_str());
}

int Run(int argc, char** argv) {
  Args args;
  if (int rc = args.Parse(kRenderCommand, argc, argv,
                          {{"--soundfont", 1},
                           {"--gain", 1},
                           {"--rate", 1},
                           {"--midi-log", 1},
                           {"--from", 1},
                           {"--to", 1},
                           {"--loop", 3},
                           {"--smpte", 0},
                           {"--speed", 1},
                           {"--metronome", 0}},
                          2, 2))
    return rc;
  if (args.WantsHelp()) return PrintHelp(kRenderCommand);
  const std::string& file = args.Positional()[0];
  const std::string& out = args.Positional()[1];
  if (out == "-" && args.Value("--midi-log") == "-")
    return UsageError(kCmd, "OUT and --midi-log cannot both be standard output");
  if (const char* format = OtherAudioFormat(out))
    return UsageError(kCmd, "%s: render writes WAVE files only, not %s (name it .wav)", out.c_str(),
                      format);
  double gain = kDefaultGain;
  if (args.Has("--gain") && !ParseGain(args.Value("--gain"), &gain))
    return UsageError(kCmd, "--gain: '%s' is not a gain (a number from 0 to 10)",
                      args.Value("--gain").c_str());
  long rate = 44100;
  if (args.Has("--rate") && !ParseInt(args.Value("--rate"), 8000, 192000, &rate))
    return UsageError(kCmd, "--rate: '%s' is not a sample rate (8000 to 192000)",
                      args.Value("--rate").c_str());
  std::string soundfont = args.Value("--soundfont");
  if (args.Has("--soundfont"))
    if (int rc = CheckSoundfont(kCmd, soundfont)) return rc;

  // The virtual clock and the virtual driver with the render ports, before the engine opens,
  // so that the timer and the device objects are made on them.
  SetClockDriver(ClockDriver::VIRTUAL);
  VirtualClockSetUs(kOriginUs);
  sysmidi::UseDriver("virtual");
  sysmidi::virt::Reset();
  for (int p = 0; p < kMaxPorts; ++p) sysmidi::virt::AddOutput(PortName(p).c_str());
  sysmidi::virt::SetLogCapacity(1 << 16, 1 << 20);
  sysmidi::synth::SynthOptions options;
  options.soundfont = soundfont.empty() ? nullptr : soundfont.c_str();
  options.sampleRate = static_cast<double>(rate);
  options.realTime = false;
  options.gain = gain;
  // Offline, the voices are rendered on several threads (the render's own thread among them).
  options.cpuCores = sysmidi::synth::kAutoCores;
  if (int rc = AttachSynth(kCmd, options)) return rc;

  int rc;
  {
    EngineSession engine;
    engine.audioDevice = false;
    if ((rc = engine.Open(kCmd, EngineSession::kPreparedDevices)) == kExitOk) {
      LoadUserInstruments(kCmd);
      Song song;
      PlaySettings settings;
      if ((rc = song.Load(kCmd, file)) == kExitOk &&
          (rc = ReadPlaySettings(kCmd, args, *song, true, &settings)) == kExitOk &&
          (rc = CheckStart(*song, settings)) == kExitOk) {
        CatchInterrupts();
        Renderer renderer(*song, static_cast<unsigned>(rate));
        rc = renderer.Run(settings, out, args.Value("--midi-log"));
      }
    }
  }
  sysmidi::synth::Detach();
  return rc;
}

}  // namespace

const Command kRenderCommand = {
    "render", "play a song offline into the built-in synthesizer and write a WAVE file",
    "usage: virivu render FILE OUT.wav [--soundfont SF2] [--gain G] [--rate HZ]\n"
    "                     [--midi-log LOG.jsonl] [--from POS] [--to POS] [--loop FROM TO N]\n"
    "                     [--smpte] [--speed half|normal|double] [--metronome]\n"
    "\n"
    "Plays the song FILE through the transport on a virtual clock, as fast as the machine\n"
    "allows, into the built-in synthesizer (FluidSynth with a General MIDI soundfont), mixes in\n"
    "the song's audio tracks, and writes 16-bit stereo WAVE to OUT.wav (- for standard output).\n"
    "Every MIDI port of the song plays on the synthesizer. A progress bar is drawn on a terminal.\n"
    "render writes WAVE only: an OUT named for another audio format (.mp3, .flac, .ogg, ...) is\n"
    "refused.\n"
    "\n"
    "  --soundfont SF2    the soundfont (default: VIRIVU_SOUNDFONT, else the first General MIDI\n"
    "                     soundfont in /usr/share/sounds/sf2/); a soundfont named here or\n"
    "                     there that cannot be loaded is an error\n"
    "  --gain G           the synthesizer's gain, 0 to 10 (default 0.2, FluidSynth's own, which\n"
    "                     leaves room for dense songs); frames clipped at full scale are counted\n"
    "                     in a warning\n"
    "  --rate HZ          sample rate, 8000 to 192000 (default 44100)\n"
    "  --midi-log LOG     writes every message the transport sent, one JSON object per line:\n"
    "                     ms (virtual time since the start), tick (the song position at the end\n"
    "                     of the timer period that sent it), port, bytes\n"
    "  --from POS         start position (default the song's start), before the song's end\n"
    "  --to POS           end position: the render stops there, before the events on it\n"
    "                     (default the song's end)\n"
    "  --loop FROM TO N   plays FROM to TO N times, then on to the end\n"
    "  --smpte            positions are H:M:S:F of the song's SMPTE time\n"
    "  --speed S          half, normal or double speed\n"
    "  --metronome        the metronome's clicks mixed in\n"
    "\n"
    "Positions: ticks (1920), measure:beat:tick (3:1:0), seconds (12.5s), or H:M:S:F with\n"
    "--smpte. Without --loop the song plays once to its end, whatever loop it holds. Exit\n"
    "status 2 when FILE cannot be read or OUT cannot be written, 3 when the synthesizer cannot\n"
    "start (its soundfont among them).\n"
    "\n"
    "OUT may be a file (replaced only when the whole render was written), a new name, a link to\n"
    "one of them, standard output, a character device or a FIFO (written as the render goes; on\n"
    "a pipe or a device the header gives the largest sizes, as the length is not yet known).\n",
    Run};

}  // namespace cli
