// virivu render: the WAVE file, and the MIDI log checked message by message against the song
// and its tempo map.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "demo_fixture.h"
#include "demo_song.h"
#include "files/seq_file.h"
#include "model/event.h"
#include "model/seq.h"
#include "model/stream.h"
#include "model/track.h"
#include "platform/radore/aud_event.h"
#include "platform/radore/aud_transport.h"
#include "platform/zavirev/file.h"
#include "timemaps/tempo_map.h"

using namespace clitest;

namespace {

// The engine's timer period with default settings, in milliseconds.
constexpr double kPeriodMs = 2.0;

struct Wave {
  unsigned rate = 0, channels = 0, bits = 0;
  std::vector<short> samples;
  std::size_t Frames() const { return channels ? samples.size() / channels : 0; }
  double Seconds() const { return rate ? static_cast<double>(Frames()) / rate : 0; }
  double Rms(double from, double to) const {
    std::size_t a = static_cast<std::size_t>(from * rate) * channels,
                b = static_cast<std::size_t>(to * rate) * channels;
    b = std::min(b, samples.size());
    double sum = 0;
    for (std::size_t i = a; i < b; ++i) sum += double(samples[i]) * samples[i];
    return b > a ? std::sqrt(sum / double(b - a)) : 0;
  }
};

unsigned Le(const std::string& d, std::size_t at, int n) {
  unsigned v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(d[at + i]);
  return v;
}

bool ReadWave(const std::string& d, Wave* w, std::string* why) {
  if (d.size() < 44 || d.compare(0, 4, "RIFF") || d.compare(8, 4, "WAVE") ||
      d.compare(12, 4, "fmt ") || d.compare(36, 4, "data")) {
    *why = "not a canonical RIFF WAVE file";
    return false;
  }
  if (Le(d, 4, 4) != d.size() - 8 || Le(d, 40, 4) != d.size() - 44) {
    *why = "the sizes in the header do not match the file";
    return false;
  }
  if (Le(d, 20, 2) != 1) {
    *why = "not PCM";
    return false;
  }
  w->channels = Le(d, 22, 2);
  w->rate = Le(d, 24, 4);
  w->bits = Le(d, 34, 2);
  w->samples.resize((d.size() - 44) / 2);
  std::memcpy(w->samples.data(), d.data() + 44, w->samples.size() * 2);
  return true;
}

struct Message {
  double ms;
  long tick;
  int port;
  std::vector<int> bytes;
};

std::vector<Message> ReadLog(const std::string& text) {
  std::vector<Message> out;
  for (const std::string& line : Lines(text)) {
    Json j;
    std::string why;
    EXPECT_TRUE(ParseJson(line, &j, &why)) << why << ": " << line;
    EXPECT_EQ(j.Size(), 4u) << line;
    EXPECT_EQ(j["ms"].kind, Json::Number) << line;
    EXPECT_EQ(j["tick"].kind, Json::Number) << line;
    Message m{j["ms"].num, j["tick"].Int(), static_cast<int>(j["port"].Int()), {}};
    EXPECT_EQ(j["bytes"].kind, Json::Array) << line;
    for (const Json& b : j["bytes"].items) {
      EXPECT_TRUE(b.num >= 0 && b.num <= 255 && b.num == std::floor(b.num)) << line;
      m.bytes.push_back(static_cast<int>(b.num));
    }
    EXPECT_FALSE(m.bytes.empty()) << line;
    out.push_back(m);
  }
  return out;
}

class CliRender : public DemoSongTest {
 protected:
  double Ms(long tick, long from = 0) const { return demo::Ms(*m_pSeq, tick, from); }
  std::vector<demo::Note> Notes(long from = 0, long to = 0x7FFFFFFF) const {
    return demo::Notes(*m_pSeq, from, to);
  }

  // Tick positions advanced in one timer period at the fastest tempo of the demo.
  long TicksPerPeriod() const {
    return static_cast<long>(std::ceil(kPeriodMs * 140.0 / 60000.0 * demo::kPPQ));
  }
};

TEST_F(CliRender, TheMidiLogIsTheSongOnItsTempoMap) {
  std::string wav = m_t.File("demo.wav"), log = m_t.File("demo.jsonl");
  Result r = m_t.Virivu({"render", demo::NativePath(), wav, "--midi-log", log});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.empty()) << r.err;
  EXPECT_NE(r.out.find("demo.wav: "), std::string::npos) << r.out;
  std::vector<Message> messages = ReadLog(ReadFile(log));
  ASSERT_FALSE(messages.empty());

  // Before any note: each track's program, volume and pan on its channel, at the start.
  const CIntToTrackPtrDict& tracks = m_pSeq->GetTracks();
  for (long i = 0; i < tracks.GetCount(); ++i) {
    const CTrack* t = tracks.GetAt(i);
    int ch = t->GetChan();
    auto at = [&](std::vector<int> bytes) {
      return std::find_if(messages.begin(), messages.end(),
                          [&](const Message& m) { return m.bytes == bytes; });
    };
    for (const std::vector<int>& b : {std::vector<int>{0xC0 | ch, t->GetPatch()},
                                      {0xB0 | ch, 7, t->GetVolume()},
                                      {0xB0 | ch, 10, t->GetPan()}}) {
      auto it = at(b);
      ASSERT_NE(it, messages.end()) << t->GetName() << " " << b[0];
      EXPECT_LT(it->ms, 0.001) << t->GetName();
    }
  }
  // The system-exclusive bank, at tick 0.
  auto sysx = std::find_if(messages.begin(), messages.end(),
                           [](const Message& m) { return m.bytes[0] == 0xF0; });
  ASSERT_NE(sysx, messages.end());
  EXPECT_EQ(sysx->bytes, (std::vector<int>{0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}));
  EXPECT_LE(sysx->ms, kPeriodMs + 0.001);

  // Every note-on, in order, at its tick's time: never early, at most one timer period late.
  std::vector<demo::Note> notes = Notes();
  std::vector<Message> ons, offs;
  for (const Message& m : messages) {
    EXPECT_EQ(m.port, 0);
    if ((m.bytes[0] & 0xF0) == 0x90 && m.bytes[2] > 0) ons.push_back(m);
    if ((m.bytes[0] & 0xF0) == 0x80 || ((m.bytes[0] & 0xF0) == 0x90 && m.bytes[2] == 0))
      offs.push_back(m);
  }
  ASSERT_EQ(ons.size(), notes.size());
  ASSERT_EQ(offs.size(), notes.size());
  double lastMs = 0;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    // Notes of one tick may come in any order of their streams; find this one among them.
    auto same = [&](const Message& m) {
      return m.bytes[0] == (0x90 | notes[i].chan) && m.bytes[1] == notes[i].key &&
             m.bytes[2] == notes[i].vel;
    };
    // The song's start tick falls at the end of the first timer period, and every note goes out
    // in the period in which its tick falls.
    std::size_t k = i;
    while (k < ons.size() &&
           !(same(ons[k]) && std::fabs(ons[k].ms - Ms(notes[i].tick)) <= 2 * kPeriodMs + 0.001))
      ++k;
    ASSERT_LT(k, ons.size()) << "note " << i << " at tick " << notes[i].tick << " key "
                             << notes[i].key;
    std::swap(ons[i], ons[k]);
    EXPECT_GE(ons[i].ms, Ms(notes[i].tick) - 0.001) << "note " << i;
    EXPECT_LE(ons[i].ms, Ms(notes[i].tick) + 2 * kPeriodMs + 0.001) << "note " << i;
    EXPECT_GE(ons[i].tick, notes[i].tick) << "note " << i;
    EXPECT_LE(ons[i].tick, notes[i].tick + TicksPerPeriod()) << "note " << i;
    EXPECT_GE(ons[i].ms, lastMs - kPeriodMs);
    lastMs = ons[i].ms;
  }
  // And every note ends at its tick plus its duration.
  std::vector<double> offTimes, wanted;
  for (const Message& m : offs) offTimes.push_back(m.ms);
  for (const demo::Note& n : notes) wanted.push_back(Ms(n.tick + n.dur));
  std::sort(offTimes.begin(), offTimes.end());
  std::sort(wanted.begin(), wanted.end());
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    EXPECT_GE(offTimes[i], wanted[i] - 0.001) << i;
    EXPECT_LE(offTimes[i], wanted[i] + 2 * kPeriodMs + 0.001) << i;
  }

  // The WAVE file: 16-bit stereo at 44100 Hz, as long as the song and a release, and sounding.
  Wave w;
  std::string why;
  ASSERT_TRUE(ReadWave(ReadFile(wav), &w, &why)) << why;
  EXPECT_EQ(w.rate, 44100u);
  EXPECT_EQ(w.channels, 2u);
  EXPECT_EQ(w.bits, 16u);
  double songSeconds = Ms(m_pSeq->GetEndTime()) / 1000.0;
  EXPECT_GT(w.Seconds(), songSeconds);
  EXPECT_LT(w.Seconds(), songSeconds + 3.5);
  EXPECT_GT(w.Rms(0.0, 1.0), 100.0);
  EXPECT_GT(w.Rms(songSeconds - 2, songSeconds - 1), 100.0);
  // Silence before the first note sounds (its first timer period).
  EXPECT_LT(w.Rms(0.0, 0.0015), 1.0);
}

TEST_F(CliRender, RendersAreRepeatableAndGoToStandardOutput) {
  std::string a = m_t.File("a.wav");
  ASSERT_EQ(m_t.Virivu({"render", demo::NativePath(), a, "--rate", "22050"}).status, 0);
  Result piped = m_t.Virivu({"render", demo::NativePath(), "-", "--rate", "22050"});
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_TRUE(piped.err.empty()) << piped.err;
  EXPECT_EQ(piped.out, ReadFile(a));
  Wave w;
  std::string why;
  ASSERT_TRUE(ReadWave(piped.out, &w, &why)) << why;
  EXPECT_EQ(w.rate, 22050u);
  EXPECT_GT(w.Seconds(), Ms(m_pSeq->GetEndTime()) / 1000.0);
  // The Standard MIDI File of the demo renders the same notes.
  std::string log = m_t.File("mid.jsonl"), vrvLog = m_t.File("vrv.jsonl");
  ASSERT_EQ(m_t.Virivu({"render", demo::MidiPath(), m_t.File("m.wav"), "--midi-log", log}).status,
            0);
  ASSERT_EQ(
      m_t.Virivu({"render", demo::NativePath(), m_t.File("v.wav"), "--midi-log", vrvLog}).status,
      0);
  auto onsets = [](const std::vector<Message>& ms) {
    std::multiset<std::string> out;
    for (const Message& m : ms)
      if ((m.bytes[0] & 0xF0) == 0x90 && m.bytes[2] > 0)
        out.insert(std::to_string(std::lround(m.ms)) + " " + std::to_string(m.bytes[0]) + " " +
                   std::to_string(m.bytes[1]));
    return out;
  };
  EXPECT_EQ(onsets(ReadLog(ReadFile(log))), onsets(ReadLog(ReadFile(vrvLog))));
}

TEST_F(CliRender, FromAndLoopPasses) {
  std::string log = m_t.File("loop.jsonl");
  // Two passes of the verse (measures 5 to 8), then on to the end.
  Result r = m_t.Virivu({"render", demo::NativePath(), m_t.File("loop.wav"), "--loop", "5:1:0",
                         "9:1:0", "2", "--midi-log", log});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Message> messages = ReadLog(ReadFile(log));
  int jumps = 0;
  for (std::size_t i = 1; i < messages.size(); ++i)
    jumps += messages[i].tick < messages[i - 1].tick;
  EXPECT_EQ(jumps, 1);
  std::size_t ons = 0;
  for (const Message& m : messages) ons += (m.bytes[0] & 0xF0) == 0x90 && m.bytes[2] > 0;
  EXPECT_EQ(ons, Notes().size() + Notes(demo::kVerseTick, demo::kWaltzTick).size());
  double loopMs = Ms(demo::kWaltzTick) - Ms(demo::kVerseTick);
  EXPECT_NEAR(messages.back().ms, Ms(m_pSeq->GetEndTime()) + loopMs, 3 * kPeriodMs);

  // One pass is the song played through.
  ASSERT_EQ(m_t.Virivu({"render", demo::NativePath(), m_t.File("once.wav"), "--loop", "5:1:0",
                        "9:1:0", "1", "--midi-log", log})
                .status,
            0);
  std::vector<Message> once = ReadLog(ReadFile(log));
  for (std::size_t i = 1; i < once.size(); ++i) EXPECT_GE(once[i].tick, once[i - 1].tick) << i;
  EXPECT_NEAR(once.back().ms, Ms(m_pSeq->GetEndTime()), 3 * kPeriodMs);

  // From the waltz: only its notes, the first at once.
  std::string fromLog = m_t.File("from.jsonl");
  ASSERT_EQ(m_t.Virivu({"render", demo::NativePath(), m_t.File("from.wav"), "--from", "9:1:0",
                        "--midi-log", fromLog})
                .status,
            0);
  std::vector<Message> from = ReadLog(ReadFile(fromLog));
  std::vector<Message> fromOns;
  for (const Message& m : from)
    if ((m.bytes[0] & 0xF0) == 0x90 && m.bytes[2] > 0) fromOns.push_back(m);
  ASSERT_EQ(fromOns.size(), Notes(demo::kWaltzTick).size());
  EXPECT_LE(fromOns.front().ms, kPeriodMs + 0.001);
  EXPECT_GE(fromOns.front().tick, demo::kWaltzTick);
  // The same start as SMPTE time: 3 s of frame offset plus the 14.857 s before measure 9.
  std::string smpteLog = m_t.File("smpte.jsonl");
  ASSERT_EQ(m_t.Virivu({"render", demo::NativePath(), m_t.File("s.wav"), "--smpte", "--from",
                        "00:00:17:26", "--midi-log", smpteLog})
                .status,
            0);
  std::vector<Message> smpte = ReadLog(ReadFile(smpteLog));
  ASSERT_FALSE(smpte.empty());
  EXPECT_NEAR(smpte.front().tick, demo::kWaltzTick, 30);
}

TEST_F(CliRender, TheMetronomeClicksInTheRender) {
  std::string plain = m_t.File("plain.wav"), clicks = m_t.File("clicks.wav");
  ASSERT_EQ(m_t.Virivu({"render", demo::NativePath(), plain}).status, 0);
  ASSERT_EQ(m_t.Virivu({"render", demo::NativePath(), clicks, "--metronome"}).status, 0);
  Wave a, b;
  std::string why;
  ASSERT_TRUE(ReadWave(ReadFile(plain), &a, &why));
  ASSERT_TRUE(ReadWave(ReadFile(clicks), &b, &why));
  ASSERT_EQ(a.samples.size(), b.samples.size());
  // Each beat: the click's first milliseconds differ, the middle of the beat does not.
  for (int beat = 1; beat < 16; ++beat) {
    double at = beat * 0.5;  // 120 BPM in the first eight measures
    double diff = 0, still = 0;
    for (std::size_t f = std::size_t((at + 0.003) * 44100); f < std::size_t((at + 0.010) * 44100);
         ++f)
      diff += std::abs(a.samples[2 * f] - b.samples[2 * f]);
    for (std::size_t f = std::size_t((at + 0.2) * 44100); f < std::size_t((at + 0.3) * 44100); ++f)
      still += std::abs(a.samples[2 * f] - b.samples[2 * f]);
    EXPECT_GT(diff, 1000.0) << "beat " << beat;
    EXPECT_EQ(still, 0.0) << "beat " << beat;
  }
}

TEST_F(CliRender, AProgressBarOnATerminalOnly) {
  // On pipes (every other test) stderr stays empty; on a terminal the bar is drawn in place.
  Result r = RunOnTerminal({"render", demo::NativePath(), m_t.File("t.wav")},
                           {{"VIRIVU_CONFIG_DIR", m_t.ConfigDir()}});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("\rrendering ["), std::string::npos) << r.out.substr(0, 200);
  EXPECT_NE(r.out.find("] 100%  "), std::string::npos)
      << r.out.substr(r.out.size() > 300 ? r.out.size() - 300 : 0);
  EXPECT_NE(r.out.find("t.wav: "), std::string::npos);
  // The live line of play: position, SMPTE time and tempo.
  Result play = RunOnTerminal({"play", demo::NativePath(), "--from", "12:1:0"},
                              {{"VIRIVU_CONFIG_DIR", m_t.ConfigDir()},
                               {"VIRIVU_VIRTUAL_OUTPUTS", "Out"},
                               {"VIRIVU_VIRTUAL_CLOCK", "1"}});
  ASSERT_EQ(play.status, 0) << play.out;
  EXPECT_NE(play.out.find("\rplaying 12:"), std::string::npos) << play.out.substr(0, 200);
  EXPECT_NE(play.out.find("100.00 BPM"), std::string::npos) << play.out.substr(0, 200);
}

TEST_F(CliRender, BadInputGivesItsStatusAndOneLine) {
  std::string out = m_t.File("out.wav");
  std::string notSf2 = m_t.File("not.sf2");
  WriteFile(notSf2, "RIFF....sfbk but not really");
  // A RIFF form "sfbk" whose sizes agree but whose chunks are nonsense: FluidSynth refuses it.
  std::string fakeSf2 = m_t.File("fake.sf2");
  const char kBody[] = "sfbkLIST\x04\x00\x00\x00INFOjunkjunkjunk";
  std::string body(kBody, sizeof kBody - 1);  // the NUL bytes included
  std::string riff = "RIFF";
  for (int i = 0; i < 4; ++i) riff += static_cast<char>((body.size() >> (8 * i)) & 0xFF);
  WriteFile(fakeSf2, riff + body);
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"render", m_t.File("missing.vrv"), out}, 2},
      {{"render", m_t.Dir(), out}, 2},
      {{"render", demo::NativePath(), m_t.File("no/folder/x.wav")}, 2},
      {{"render", demo::NativePath(), m_t.Dir()}, 2},
      {{"render", demo::NativePath(), out, "--soundfont", m_t.File("missing.sf2")}, 3},
      {{"render", demo::NativePath(), out, "--soundfont", notSf2}, 3},
      {{"render", demo::NativePath(), out, "--soundfont", fakeSf2}, 3},
      {{"render", demo::NativePath(), out, "--rate", "100"}, 1},
      {{"render", demo::NativePath(), out, "--rate", "44.1k"}, 1},
      {{"render", demo::NativePath(), out, "--loop", "5:1:0", "9:1:0", "0"}, 1},
      {{"render", demo::NativePath(), out, "--loop", "5:1:0", "5:1:100", "2"}, 1},
      {{"render", demo::NativePath(), out, "--loop", "5:1:0", "9:1:0"}, 1},
      {{"render", demo::NativePath(), out, "--from", "0:1:0"}, 1},
      {{"render", demo::NativePath(), out, "--from", "99999999"}, 1},
      {{"render", demo::NativePath(), out, "--smpte", "--from", "00:00:01:00"}, 1},
      {{"render", demo::NativePath(), out, "--speed", "fast"}, 1},
      {{"render", demo::NativePath(), "-", "--midi-log", "-"}, 1},
      {{"render", demo::NativePath()}, 1},
  };
  for (const Case& c : cases) {
    Result r = m_t.Virivu(c.args);
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    EXPECT_TRUE(r.Exited()) << shown << ": signal " << r.signal;
    EXPECT_EQ(r.status, c.status) << shown << r.err;
    EXPECT_TRUE(r.OneErrorLine()) << shown << "[" << r.err << "]";
    EXPECT_FALSE(Exists(out)) << shown;
  }
}

}  // namespace

namespace {

constexpr double kTwoPi = 6.28318530717958647692;

TEST_F(CliRender, TheSongsAudioTracksAreMixedIn) {
  // A second of 440 Hz on an audio track of its own, from the verse (8 s into the song).
  const unsigned rate = CAudTransport::GetSampleRate();
  std::vector<SHORT> sine(rate);
  for (unsigned i = 0; i < rate; ++i)
    sine[i] = static_cast<SHORT>(12000 * std::sin(kTwoPi * 440.0 * i / rate));
  CAudEvent* audio = CAudEvent::Create();
  ASSERT_NE(audio, nullptr);
  ASSERT_TRUE(audio->SetSamples(sine.data(), static_cast<LONG>(sine.size())));
  CTrack* track = CTrack::Create(m_pSeq, 30);
  ASSERT_NE(track, nullptr);
  track->SetName("Tone");
  CStream* stream = CStream::Create(track, 1, CStream::AutoShrink, CStream::TrackStream);
  ASSERT_NE(stream, nullptr);
  CEvent wave(audio);
  wave.SetTime(demo::kVerseTick);
  ASSERT_TRUE(stream->InsertAt(0, wave));
  if (!track->GetAudTrack())
    GTEST_SKIP() << "the engine gives the track no audio track (no audio output)";
  m_pSeq->m_nFileType = CSeqFile::TypeNative;
  std::string song = m_t.File("tone.vrv");
  {
    CBufDiskFile file;
    ASSERT_TRUE(file.Open(song.c_str(), CBufDiskFile::modeWrite));
    ASSERT_EQ(CSeqFile::Save(*m_pSeq, file), CSeqFile::FileOk);
    ASSERT_TRUE(file.Close());
  }
  // The events command lists it as a Wave event with its length in ticks, as the engine
  // measures it: from the song's start, so a second at the first tempo (120 BPM).
  Result events = m_t.Virivu({"events", song, "--json"});
  ASSERT_EQ(events.status, 0) << events.err;
  int waves = 0;
  for (const std::string& line : Lines(events.out)) {
    Json j;
    ASSERT_TRUE(ParseJson(line, &j)) << line;
    if (j["kind"].str != "Wave") continue;
    ++waves;
    EXPECT_EQ(j["track"].Int(), 30);
    EXPECT_EQ(j["tick"].Int(), demo::kVerseTick);
    EXPECT_NEAR(j["duration"].Int(), 960, 2);
    EXPECT_EQ(j["name"].kind, Json::String);
    EXPECT_FALSE(j.Has("channel"));
  }
  EXPECT_EQ(waves, 1);
  std::string with = m_t.File("with.wav"), without = m_t.File("without.wav");
  ASSERT_EQ(m_t.Virivu({"render", song, with}).status, 0);
  ASSERT_EQ(m_t.Virivu({"render", demo::NativePath(), without}).status, 0);
  Wave a, b;
  std::string why;
  ASSERT_TRUE(ReadWave(ReadFile(with), &a, &why)) << why;
  ASSERT_TRUE(ReadWave(ReadFile(without), &b, &why)) << why;
  // The difference of the two renders is the tone: there from 8 s for a second, nowhere else.
  auto diffRms = [&](double from, double to) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t f = std::size_t(from * a.rate);
         f < std::size_t(to * a.rate) && 2 * f + 1 < a.samples.size() &&
         2 * f + 1 < b.samples.size();
         ++f, ++n) {
      double d = double(a.samples[2 * f]) - b.samples[2 * f];
      sum += d * d;
    }
    return n ? std::sqrt(sum / n) : 0.0;
  };
  EXPECT_LT(diffRms(0.0, 7.9), 1.0);
  EXPECT_GT(diffRms(8.05, 8.95), 1000.0);
  EXPECT_LT(diffRms(9.1, 14.0), 1.0);
  // And it is the tone: about 440 rising zero crossings a second in the difference.
  int crossings = 0;
  for (std::size_t f = std::size_t(8.1 * a.rate); f < std::size_t(8.9 * a.rate); ++f) {
    int d0 = a.samples[2 * f] - b.samples[2 * f], d1 = a.samples[2 * f + 2] - b.samples[2 * f + 2];
    crossings += d0 < 0 && d1 >= 0;
  }
  EXPECT_NEAR(crossings / 0.8, 440.0, 10.0);
}

}  // namespace

namespace {

// The user's instrument library and assignments decide how a bank goes out.
TEST_F(CliRender, BanksGoOutAsTheAssignedInstrumentSelectsThem) {
  CTrack* piano = m_pSeq->GetTracks().GetAt(0);
  CEvent patch(CEvent::Patch, 5, 10);  // bank 5, patch 10
  patch.SetChan(0);
  patch.SetTime(demo::kVerseTick);
  CStream* stream = piano->GetStream(0);
  ASSERT_TRUE(stream->InsertAt(stream->IndexForTimeGE(demo::kVerseTick), patch));
  m_pSeq->m_nFileType = CSeqFile::TypeNative;
  std::string song = m_t.File("bank.vrv");
  {
    CBufDiskFile file;
    ASSERT_TRUE(file.Open(song.c_str(), CBufDiskFile::modeWrite));
    ASSERT_EQ(CSeqFile::Save(*m_pSeq, file), CSeqFile::FileOk);
    ASSERT_TRUE(file.Close());
  }
  auto bankMessages = [&](const std::string& log) {
    std::vector<std::vector<int>> out;
    for (const Message& m : ReadLog(ReadFile(log)))
      if (m.ms > 7000 && m.bytes[0] == 0xB0 && (m.bytes[1] == 0 || m.bytes[1] == 32))
        out.push_back(m.bytes);
      else if (m.ms > 7000 && m.bytes[0] == 0xC0)
        out.push_back(m.bytes);
    return out;
  };
  // The default instrument: control 0 and control 32, then the program.
  std::string log = m_t.File("a.jsonl");
  ASSERT_EQ(m_t.Virivu({"render", song, m_t.File("a.wav"), "--midi-log", log}).status, 0);
  EXPECT_EQ(bankMessages(log),
            (std::vector<std::vector<int>>{{0xB0, 0, 0}, {0xB0, 32, 5}, {0xC0, 10}}));
  // "Drum Kit Module" of the example file selects banks with control 0 alone; assigned to
  // port 0, channel 1 (key 0), it sends control 0 = 5.
  ASSERT_EQ(m_t.Virivu({"instruments", clitest::SourcePath("examples/virivu_gm.ins"), "--import",
                        "Drum Kit Module"})
                .status,
            0);
  WriteFile(m_t.ConfigDir() + "/virivu.map", "; assignments\n0=Drum Kit Module\n");
  ASSERT_EQ(m_t.Virivu({"render", song, m_t.File("b.wav"), "--midi-log", log}).status, 0);
  EXPECT_EQ(bankMessages(log), (std::vector<std::vector<int>>{{0xB0, 0, 5}, {0xC0, 10}}));
}

}  // namespace
