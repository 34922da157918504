// virivu render: the song played by the transport on the virtual clock, as fast as the
// machine allows, into the built-in synthesizer, written as a WAVE file.
//
// The ports of the song are virtual MIDI outputs: the virtual driver logs every message with
// the time it was sent, and each message is handed on to the synthesizer stamped with that
// time (the virtual clock is set back to it for the send), so that the synthesizer applies it
// at exactly that frame. The song's audio tracks and the metronome's speaker clicks are mixed
// in; with --midi-log the log is written as JSON lines.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "json.h"
#include "model/event.h"
#include "model/seq.h"
#include "model/track.h"
#include "platform/radore/aud_event.h"
#include "platform/radore/aud_track.h"
#include "platform/radore/aud_transport.h"
#include "platform/system/clock.h"
#include "platform/system/drivers/synth/synth.h"
#include "platform/system/drivers/virtual/virtual_midi.h"
#include "platform/system/interrupt_mask.h"
#include "platform/system/midi.h"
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
// A render that has not ended after this much song time is stopped.
constexpr QWORD kMaxRenderUs = 6ull * 3600 * 1000000;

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

// Where the song is in audio samples at a render frame: the start position plus the frames
// since, until a loop jump sets a new anchor.
struct SongClock {
  QWORD anchorFrame = 0;
  double anchorSample = 0;  // at the audio engine's rate
  double samplesPerFrame = 1;
  double At(QWORD frame) const { return anchorSample + static_cast<double>(frame - anchorFrame) * samplesPerFrame; }
};

class Renderer {
 public:
  Renderer(CSeq& seq, unsigned rate) : m_seq(seq), m_rate(rate) {}

  int Run(const PlaySettings& settings, const std::string& out, const std::string& midiLog);

 private:
  int Fail2(const char* format, const std::string& a, const std::string& b = "");
  void Drain();
  void Forward(const sysmidi::virt::Sent& m, QWORD us);
  bool RenderUpTo(QWORD frame);
  void MixAudioTracks(float* buf, QWORD firstFrame, unsigned frames);
  void MixClicks(float* buf, QWORD firstFrame, unsigned frames);
  bool WriteChunk(std::vector<float>& buf, unsigned frames);
  std::string Progress(const PlaySettings& s) const;

  CSeq& m_seq;
  unsigned m_rate;
  sysmidi::HMidiOut m_synth = nullptr;
  std::vector<unsigned> m_portDevice;  // virtual output number of each port
  QWORD m_startUs = kOriginUs;
  QWORD m_lastDrainUs = kOriginUs;
  std::FILE* m_log = nullptr;
  bool m_logFailed = false;
  WaveWriter m_wave;
  ToneLog m_tones;
  SongClock m_clock;
  std::vector<float> m_chunk;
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
      sysmidi::SendLong(m_synth, &hdr);
      while (!sysmidi::HeaderDone(hdr)) {
      }
      sysmidi::UnprepareOut(m_synth, &hdr);
    }
  } else {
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
  long tick = m_seq.GetNow();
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
      if (std::fprintf(m_log, "%s\n", w.Text().c_str()) < 0) m_logFailed = true;
    }
  }
  m_lastDrainUs = nowUs;
}

void Renderer::MixAudioTracks(float* buf, QWORD firstFrame, unsigned frames) {
  const CIntToTrackPtrDict& tracks = m_seq.GetTracks();
  for (long i = 0; i < tracks.GetCount(); ++i) {
    const CTrack* track = tracks.GetAt(i);
    CAudTrack* audio = track->GetAudTrack();
    if (!audio || !audio->IsAudible() || track->GetIsMute() || track->GetIsArchived()) continue;
    double volume = std::clamp(audio->m_nVolume, SHORT(0), SHORT(127)) / 127.0;
    double angle = std::clamp(audio->m_nPan, SHORT(0), SHORT(127)) / 127.0 * (kPi / 2);
    double gainL = volume * std::cos(angle), gainR = volume * std::sin(angle);
    for (long k = 0; k < audio->GetLength(); ++k) {
      const CAudEvent* e = audio->GetAt(k);
      const SHORT* samples = e ? e->GetSamples() : nullptr;
      if (!samples) continue;
      const LONG length = e->GetDuration();
      const double g = e->m_nGain / 32767.0 / 32768.0;
      for (unsigned f = 0; f < frames; ++f) {
        double pos = m_clock.At(firstFrame + f) - e->m_lStart;
        if (pos < 0 || pos >= length - 1) continue;
        long at = static_cast<long>(pos);
        double frac = pos - at;
        double x = (samples[at] * (1 - frac) + samples[at + 1] * frac) * g;
        buf[2 * f] += static_cast<float>(x * gainL);
        buf[2 * f + 1] += static_cast<float>(x * gainR);
      }
    }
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

bool Renderer::RenderUpTo(QWORD frame) {
  QWORD first = sysmidi::synth::Position();
  if (frame <= first) return true;
  unsigned frames = static_cast<unsigned>(frame - first);
  m_chunk.assign(2 * static_cast<std::size_t>(frames), 0.0f);
  if (!sysmidi::synth::RenderTo(frame, m_chunk.data())) return false;
  MixAudioTracks(m_chunk.data(), first, frames);
  MixClicks(m_chunk.data(), first, frames);
  return WriteChunk(m_chunk, frames);
}

bool Renderer::WriteChunk(std::vector<float>& buf, unsigned frames) {
  if (!m_wave.Write(buf.data(), frames)) {
    m_writeFailed = true;
    return false;
  }
  return true;
}

std::string Renderer::Progress(const PlaySettings& s) const {
  long now = m_seq.GetNow();
  long end = m_seq.GetEndTime();
  long from = s.hasFrom ? s.from : 0;
  int pct = end > from ? static_cast<int>(std::clamp(100.0 * (now - from) / (end - from), 0.0, 100.0)) : 100;
  int filled = pct * 30 / 100;
  std::string bar = "[" + std::string(filled, '#') + std::string(30 - filled, '.') + "]";
  char buf[160];
  std::snprintf(buf, sizeof buf, "rendering %s %3d%%  %s", bar.c_str(), pct, PositionText(m_seq, now).c_str());
  return buf;
}

int Renderer::Fail2(const char* format, const std::string& a, const std::string& b) {
  return Fail(kExitFile, kCmd, format, a.c_str(), b.c_str());
}

int Renderer::Run(const PlaySettings& settings, const std::string& out, const std::string& midiLog) {
  // The ports: as many virtual outputs as the song's tracks use MIDI ports (port numbers
  // wrap over the ports there are, as everywhere in the engine).
  int maxPort = 0;
  const CIntToTrackPtrDict& tracks = m_seq.GetTracks();
  for (long i = 0; i < tracks.GetCount(); ++i) maxPort = std::max(maxPort, tracks.GetAt(i)->GetPort());
  m_nPorts = std::min(maxPort + 1, kMaxPorts);
  CTheOutPorts::RemoveAllMidiOutPorts();
  for (int p = 0; p < m_nPorts; ++p) {
    if (!CTheOutPorts::AddMidiOutPort(PortName(p).c_str()))
      return Fail(kExitDevice, kCmd, "the render port %d cannot be opened", p);
    m_portDevice.push_back(CTheOutPorts::GetMidiOutDev(p)->m_uId);
  }
  if (sysmidi::OpenOut(sysmidi::synth::OutputId(), &m_synth) != sysmidi::kMidiOk)
    return Fail(kExitDevice, kCmd, "the built-in synthesizer cannot be opened");

  // The output: a temporary file beside OUT, or memory for standard output.
  SafeOutput target;
  bool toStdout = out == "-";
  if (!toStdout && !target.Create(out)) return Fail2("%s: %s", out, target.Error());
  if (!m_wave.Open(toStdout ? std::string() : target.TempPath(), m_rate))
    return Fail2("%s: cannot write (%s)", out, m_wave.Error());
  SafeOutput logTarget;
  if (!midiLog.empty()) {
    if (midiLog == "-") {
      m_log = stdout;
      if (toStdout) return UsageError(kCmd, "OUT and --midi-log cannot both be standard output");
    } else {
      if (!logTarget.Create(midiLog)) return Fail2("%s: %s", midiLog, logTarget.Error());
      m_log = std::fopen(logTarget.TempPath().c_str(), "w");
      if (!m_log) return Fail2("%s: cannot write (%s)", midiLog, ErrnoText());
    }
  }

  m_tones.tones.reserve(1 << 18);
  SetSpeakerSink(&ToneLog::Sink, &m_tones);
  ApplyPlaySettings(m_seq, settings, true);
  m_clock.samplesPerFrame = static_cast<double>(CAudTransport::GetSampleRate()) / m_rate;
  m_clock.anchorSample = m_seq.GetTempoMap()->Tick2Sample(m_seq.GetNow(), CAudTransport::GetSampleRate());

  m_startUs = m_lastDrainUs = VirtualClockNowUs();
  sysmidi::synth::SetOriginUs(m_startUs);
  if (!CTransport::SetPlaySeq(&m_seq)) return Fail(kExitDevice, kCmd, "the transport refused the song");
  m_seq.CachePatches();
  m_seq.SendAllSysxAutoBanks();
  long started = 0;
  if (!CTransport::Start(nullptr, &started)) return Fail(kExitDevice, kCmd, "the transport cannot start (timer)");

  StatusLine status;
  LoopWatch loops;
  bool interrupted = false;
  while (true) {
    VirtualClockAdvanceUs(1000);
    Drain();
    CTransport::IDLERESULT r = CTransport::Idle();
    Drain();
    if (r != CTransport::IDLE_NOTHING) break;
    if (loops.Update(m_seq.GetNow())) {
      QWORD frame = sysmidi::synth::FrameOfUs(VirtualClockNowUs());
      m_clock.anchorFrame = frame;
      m_clock.anchorSample = m_seq.GetTempoMap()->Tick2Sample(m_seq.GetNow(), CAudTransport::GetSampleRate());
      // After the last pass the song plays on to its end.
      if (settings.loopPasses > 0 && loops.Pass() >= settings.loopPasses) {
        CCritSection mask;
        m_seq.m_bRange = 0;
      }
    }
    QWORD nowUs = VirtualClockNowUs();
    if ((nowUs - m_startUs) % (kChunkMs * 1000) == 0 && !RenderUpTo(sysmidi::synth::FrameOfUs(nowUs))) break;
    status.Show(Progress(settings));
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
  status.Done();

  // The release: until the synthesizer falls silent, at most kMaxTailMs.
  QWORD endUs = VirtualClockNowUs();
  if (!m_writeFailed) RenderUpTo(sysmidi::synth::FrameOfUs(endUs));
  for (unsigned ms = 0; !m_writeFailed && ms < kMaxTailMs; ms += kChunkMs) {
    VirtualClockAdvanceUs(kChunkMs * 1000);
    if (!RenderUpTo(sysmidi::synth::FrameOfUs(VirtualClockNowUs()))) break;
    float peak = 0;
    for (float x : m_chunk) peak = std::max(peak, std::fabs(x));
    if (peak < 1e-4f) break;
  }
  sysmidi::CloseOut(m_synth);
  m_synth = nullptr;

  if (m_writeFailed || !m_wave.Finish()) return Fail2("%s: cannot write (%s)", out, m_wave.Error());
  if (m_log && m_log != stdout) {
    if (std::fclose(m_log) != 0) m_logFailed = true;
    m_log = nullptr;
    if (m_logFailed) return Fail2("%s: cannot write (%s)", midiLog, ErrnoText());
  } else if (m_log == stdout && std::fflush(stdout) != 0) {
    return Fail2("%s: cannot write (%s)", "standard output", ErrnoText());
  }
  if (interrupted && Interrupted()) return Fail(kExitFile, kCmd, "interrupted; %s was not written", out.c_str());
  if (interrupted) return Fail(kExitFile, kCmd, "the song did not end within %llu hours", kMaxRenderUs / 3600000000ull);
  if (toStdout) {
    const std::vector<unsigned char>& data = m_wave.Data();
    if (std::fwrite(data.data(), 1, data.size(), stdout) != data.size() || std::fflush(stdout) != 0)
      return Fail(kExitFile, kCmd, "cannot write to standard output (%s)", ErrnoText().c_str());
  } else if (!target.Commit()) {
    return Fail2("%s: %s", out, target.Error());
  }
  if (!midiLog.empty() && midiLog != "-" && !logTarget.Commit()) return Fail2("%s: %s", midiLog, logTarget.Error());
  if (m_wave.Clipped()) Note(kCmd, "%llu frames were clipped", static_cast<unsigned long long>(m_wave.Clipped()));
  if (!toStdout && midiLog != "-")
    std::printf("%s: %.2f s of %u Hz stereo\n", out.c_str(), static_cast<double>(m_wave.Frames()) / m_rate, m_rate);
  (void)started;
  return kExitOk;
}

int Run(int argc, char** argv) {
  Args args;
  if (int rc = args.Parse(kRenderCommand, argc, argv,
                          {{"--soundfont", 1}, {"--rate", 1}, {"--midi-log", 1}, {"--from", 1}, {"--loop", 3},
                           {"--smpte", 0}, {"--speed", 1}, {"--metronome", 0}},
                          2, 2))
    return rc;
  if (args.WantsHelp()) return PrintHelp(kRenderCommand);
  const std::string& file = args.Positional()[0];
  const std::string& out = args.Positional()[1];
  long rate = 44100;
  if (args.Has("--rate") && !ParseInt(args.Value("--rate"), 8000, 192000, &rate))
    return UsageError(kCmd, "--rate: '%s' is not a sample rate (8000 to 192000)", args.Value("--rate").c_str());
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
  if (int rc = AttachSynth(kCmd, options)) return rc;

  int rc;
  {
    EngineSession engine;
    if ((rc = engine.Open(kCmd, EngineSession::kPreparedDevices)) == kExitOk) {
      Song song;
      PlaySettings settings;
      if ((rc = song.Load(kCmd, file)) == kExitOk &&
          (rc = ReadPlaySettings(kCmd, args, *song, true, &settings)) == kExitOk) {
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
    "usage: virivu render FILE OUT.wav [--soundfont SF2] [--rate HZ] [--midi-log LOG.jsonl]\n"
    "                     [--from POS] [--loop FROM TO N] [--smpte] [--speed half|normal|double]\n"
    "                     [--metronome]\n"
    "\n"
    "Plays the song FILE through the transport on a virtual clock, as fast as the machine\n"
    "allows, into the built-in synthesizer (FluidSynth with a General MIDI soundfont), mixes in\n"
    "the song's audio tracks, and writes 16-bit stereo WAVE to OUT.wav (- for standard output).\n"
    "Every MIDI port of the song plays on the synthesizer. A progress bar is drawn on a terminal.\n"
    "\n"
    "  --soundfont SF2    the soundfont (default: VIRIVU_SOUNDFONT, else the first General MIDI\n"
    "                     soundfont in /usr/share/sounds/sf2/)\n"
    "  --rate HZ          sample rate, 8000 to 192000 (default 44100)\n"
    "  --midi-log LOG     writes every message the transport sent, one JSON object per line:\n"
    "                     ms (virtual time since the start), tick (the song position at the end\n"
    "                     of the timer period that sent it), port, bytes\n"
    "  --from POS         start position (default the song's start)\n"
    "  --loop FROM TO N   plays FROM to TO N times, then on to the end\n"
    "  --smpte            positions are H:M:S:F of the song's SMPTE time\n"
    "  --speed S          half, normal or double speed\n"
    "  --metronome        the metronome's clicks mixed in\n"
    "\n"
    "Positions: ticks (1920), measure:beat:tick (3:1:0), or H:M:S:F with --smpte. Without --loop\n"
    "the song plays once to its end, whatever loop it holds. Exit status 2 when FILE cannot be\n"
    "read or OUT cannot be written, 3 when the synthesizer cannot start.\n",
    Run};

}  // namespace cli
