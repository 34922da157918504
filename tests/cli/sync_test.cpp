// Live options of play, record and step on the virtual MIDI driver: following a MIDI clock
// master and MIDI time code, sending MIDI clock and machine control, echo, the input chosen by
// name, and step recording. The master's messages are a scripted input; what the outputs got is
// read back from the driver's log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>

#include "demo_fixture.h"
#include "demo_song.h"
#include "model/seq.h"
#include "platform/system/midi.h"
#include "platform/system/midi_synth.h"

using namespace clitest;

namespace {

class CliSync : public DemoSongTest {
 protected:
  // The song's stream events (events also lists the maps and the tracks' settings).
  std::vector<Json> Events(const std::string& song) const {
    Result r = m_t.Virivu({"events", song, "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<Json> out;
    for (const std::string& line : Lines(r.out)) {
      Json j;
      EXPECT_TRUE(ParseJson(line, &j));
      if (j["stream"].kind == Json::Number) out.push_back(j);
    }
    return out;
  }
  // Every note that sounded before `until` ms ended before it (by its note-off or by All Notes
  // Off on its channel).
  static void ExpectNotesEndedBy(const std::vector<Sent>& sent, double until) {
    std::multiset<std::pair<int, int>> sounding;
    for (const Sent& s : sent) {
      if (s.ms > until) break;
      int ch = s.bytes[0] & 15;
      if (s.NoteOn()) sounding.insert({ch, s.bytes[1]});
      if (s.NoteOff()) {
        auto it = sounding.find({ch, s.bytes[1]});
        if (it != sounding.end()) sounding.erase(it);
      }
      if ((s.bytes[0] & 0xF0) == 0xB0 && s.bytes.size() == 3 && s.bytes[1] == 123)
        for (auto i = sounding.begin(); i != sounding.end();)
          i = i->first == ch ? sounding.erase(i) : std::next(i);
    }
    for (const auto& [ch, key] : sounding)
      ADD_FAILURE() << "note " << key << " on channel " << ch << " still sounds";
  }
};

constexpr int kGranularity = demo::kPPQ / 24;  // ticks per MIDI clock

// A MIDI clock master: pulses at the given intervals, after a start message.
struct Master {
  std::ostringstream script;
  std::vector<double> pulses;
  double t = 0;
  void At(double ms, const std::string& msg) {
    t = ms;
    script << ms << " " << msg << "\n";
  }
  void Clocks(int n, double bpm) {
    double each = 60000.0 / bpm / 24;
    for (int i = 0; i < n; ++i) {
      t += each;
      pulses.push_back(t);
      script << t << " 0xF8\n";
    }
  }
};

// The pulse of a run starting at `start` that plays tick: the first pulse plays the start
// position, every later one a MIDI clock's ticks.
long PulseOf(long tick, long start) {
  long d = tick - start - 1;
  return d <= 0 ? 0 : (d + kGranularity - 1) / kGranularity;
}

TEST_F(CliSync, FollowsAMidiClockMasterThroughItsStopAndNextStart) {
  Master m;
  // A song position of measure 2 and Continue; two beats at 100 BPM and two at 150 BPM; Stop.
  m.At(100, "0xF2 16 0");
  m.At(150, "0xFB");
  m.t = 200 - 25;
  m.Clocks(48, 100);
  m.Clocks(48, 150);
  const double stop1 = m.t + 10;
  m.At(stop1, "0xFC");
  const std::size_t firstRun = m.pulses.size();
  // Start (from the song's beginning) a while later: one beat at 120 BPM, Stop.
  m.At(stop1 + 300, "0xFA");
  m.t += 50;
  m.pulses.push_back(m.t);
  m.script << m.t << " 0xF8\n";
  m.Clocks(23, 120);
  const double stop2 = m.t + 10;
  m.At(stop2, "0xFC");

  Result r =
      m_t.Virivu({"play", demo::NativePath(), "--sync", "midi", "--in", "Keys", "--seconds", "5"},
                 Env(m.script.str()));
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Sent> sent = SentLog();
  std::vector<double> ons;
  for (const Sent& s : sent)
    if (s.NoteOn()) ons.push_back(s.ms);

  // Each run's notes, each at the master's pulse that reaches its tick (the song's own tempo
  // map plays no part).
  const long start1 = 16 * (demo::kPPQ / 4);
  std::vector<double> wanted;
  for (const demo::Note& n :
       demo::Notes(*m_pSeq, start1, start1 + 1 + kGranularity * (long(firstRun) - 1) + 1))
    wanted.push_back(m.pulses[PulseOf(n.tick, start1)]);
  for (const demo::Note& n : demo::Notes(*m_pSeq, 0, 1 + kGranularity * 23 + 1))
    wanted.push_back(m.pulses[firstRun + PulseOf(n.tick, 0)]);
  std::sort(ons.begin(), ons.end());
  ASSERT_EQ(ons.size(), wanted.size());
  for (std::size_t i = 0; i < ons.size(); ++i) {
    EXPECT_GE(ons[i], wanted[i] - 0.01) << i;
    EXPECT_LE(ons[i], wanted[i] + 3.0) << i;
  }
  // The master's Stop ended every note, and nothing sounded until its Start.
  ExpectNotesEndedBy(sent, stop1 + 5);
  for (double t : ons) EXPECT_FALSE(t > stop1 && t < stop1 + 300) << t;
  ExpectNotesEndedBy(sent, 1e9);
}

// Quarter frames at 30 frames a second, in order, from frame f0 for `codes` complete time codes
// (two frames each), the first at t0 ms.
std::string MtcScript(double t0, int f0, int codes) {
  std::ostringstream script;
  const double qf = 1000.0 / 120;
  for (int q = 0; q < 8 * codes; ++q) {
    int piece = q % 8, frame = f0 + 2 * (q / 8);
    int f = frame % 30, s = frame / 30 % 60, mi = frame / 1800 % 60, h = 0;
    int v[8] = {f & 15, f >> 4, s & 15, s >> 4, mi & 15, mi >> 4, h & 15, (h >> 4) | 6};
    script << t0 + q * qf << " 0xF1 " << ((piece << 4) | v[piece]) << "\n";
  }
  return script.str();
}

TEST_F(CliSync, ChasesMidiTimeCodeAndDrivesTheMachine) {
  // 30 frames a second (the demo's rate) from 00:00:05:00 for five seconds; then it stops.
  const double t0 = 500, end = t0 + 5000;
  const std::string script = MtcScript(t0, 150, 75);
  Result r =
      m_t.Virivu({"play", demo::NativePath(), "--sync", "smpte", "--mmc", "16", "--seconds", "7"},
                 Env(script));
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Sent> sent = SentLog();
  // Each note at the time code of its time: the song's frame 0 is 00:00:03:00 (its offset).
  int ons = 0;
  double firstMs = 0;
  for (const Sent& s : sent) {
    if (!s.NoteOn()) continue;
    if (!ons++) firstMs = s.ms;
    EXPECT_LT(s.ms, end + 600) << "played on after the time code stopped";
  }
  EXPECT_GT(ons, 10);
  // The start lies two seconds (the chase delay) after the first complete time code.
  EXPECT_GE(firstMs, t0 + 2000);
  std::vector<demo::Note> notes = demo::Notes(*m_pSeq);
  int checked = 0;
  for (const Sent& s : sent) {
    if (!s.NoteOn()) continue;
    // The note of this key and channel whose time code time is nearest.
    double best = 1e9;
    for (const demo::Note& n : notes)
      if (n.key == s.bytes[1] && n.chan == (s.bytes[0] & 15)) {
        double at = t0 + (demo::Ms(*m_pSeq, n.tick) + 3000 - 5000);
        if (std::fabs(at - s.ms) < std::fabs(best - s.ms)) best = at;
      }
    EXPECT_NEAR(s.ms, best, 1000.0 / 30) << "key " << s.bytes[1];
    ++checked;
  }
  EXPECT_EQ(checked, ons);
  ExpectNotesEndedBy(sent, end + 600);
  // Machine control with device ID 16: locate before the start, deferred play, and stop when
  // the time code went away.
  double locate = -1, play = -1, stop = -1;
  for (const Sent& s : sent) {
    if (s.Is({0xF0, 0x7F, 16, 6, 0x44, 6, 1}) && locate < 0) locate = s.ms;
    if (s.Is({0xF0, 0x7F, 16, 6, 0x03, 0xF7}) && play < 0) play = s.ms;
    if (s.Is({0xF0, 0x7F, 16, 6, 0x01, 0xF7}) && stop < 0) stop = s.ms;
  }
  ASSERT_GE(locate, -1000);
  EXPECT_LT(locate, play);
  EXPECT_LT(play, firstMs);
  EXPECT_GT(stop, end);
  EXPECT_LT(stop, end + 600);
}

TEST_F(CliSync, MachineControlPunchesInAndOutAsRecordingGoes) {
  // Time code from 00:00:05:00 (song time 2 s) for five seconds; the punch from 4:1:0 (6 s,
  // 4500 ms into the run) to 4:3:0 (7 s, 5500 ms).
  const std::string script = MtcScript(500, 150, 75);
  const std::vector<std::string> args = {"record",    m_t.File("mmc.vrv"),
                                         "--over",    demo::NativePath(),
                                         "--sync",    "smpte",
                                         "--mmc",     "--punch",
                                         "4:1:0",     "4:3:0",
                                         "--seconds", "7"};
  // By default the punch points are programmed into the master at the start: record strobe at
  // 00:00:09:00 (the song's frame offset is three seconds), record exit at 00:00:10:00.
  Result r = m_t.Virivu(args, Env(script));
  ASSERT_EQ(r.status, 0) << r.err;
  bool programmed = false;
  for (const Sent& s : SentLog())
    programmed |= s.Is({0xF0, 0x7F, 0x7F, 6, 0x40, 12, 9, 0x60, 0, 9, 0, 0, 10, 0x60, 0, 10, 0, 0});
  EXPECT_TRUE(programmed);
  // With "MMCUseEvent" off the engine strobes record and record exit itself as the song passes
  // the punch points.
  WriteFile(m_t.ConfigDir() + "/VIRIVU.INI", "[Options]\nMMCUseEvent=0\n");
  r = m_t.Virivu(args, Env(script));
  ASSERT_EQ(r.status, 0) << r.err;
  double strobe = -1, exit = -1;
  for (const Sent& s : SentLog()) {
    if (s.Is({0xF0, 0x7F, 0x7F, 6, 0x06, 0xF7}) && strobe < 0) strobe = s.ms;
    if (s.Is({0xF0, 0x7F, 0x7F, 6, 0x07, 0xF7}) && exit < 0) exit = s.ms;
  }
  EXPECT_NEAR(strobe, 4500, 150);
  EXPECT_NEAR(exit, 5500, 150);
}

TEST_F(CliSync, ClockOutFollowsTheSongsTempoAndPosition) {
  struct Case {
    const char* from;
    long spp;
    int startByte;
  };
  for (const Case& c : {Case{nullptr, 0, 0xFA}, Case{"3:1:0", 32, 0xFB}}) {
    std::vector<std::string> args = {"play", demo::NativePath(), "--clock-out", "--seconds", "30"};
    if (c.from) args.insert(args.end(), {"--from", c.from});
    Result r = m_t.Virivu(args, Env());
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Sent> sent = SentLog();
    std::vector<double> clocks;
    int sppAt = -1, startAt = -1, stopAt = -1, firstNote = -1;
    for (int i = 0; i < static_cast<int>(sent.size()); ++i) {
      const Sent& s = sent[i];
      if (s.Is({0xF8})) clocks.push_back(s.ms);
      if (s.Is({0xF2}) && sppAt < 0) {
        sppAt = i;
        EXPECT_EQ(s.bytes[1] | (s.bytes[2] << 7), c.spp);
      }
      if ((s.Is({0xFA}) || s.Is({0xFB})) && startAt < 0) {
        startAt = i;
        EXPECT_EQ(s.bytes[0], c.startByte);
      }
      if (s.Is({0xFC})) stopAt = i;
      if (s.NoteOn() && firstNote < 0) firstNote = i;
    }
    ASSERT_GE(sppAt, 0);
    EXPECT_LT(sppAt, startAt);
    EXPECT_LT(startAt, firstNote);
    EXPECT_GT(stopAt, firstNote);
    // 24 clocks a beat: a beat is 500 ms at 120 BPM, 428.6 ms at 140 BPM from measure 5 and
    // 600 ms at 100 BPM from measure 9.
    const long start = c.from ? 2 * demo::kMeasure44 : 0;
    const long beats = (demo::kEndTick - start) / demo::kPPQ;
    ASSERT_GE(static_cast<long>(clocks.size()), 24 * (beats - 1) + 1);
    for (long b = 0; b + 1 < beats; ++b) {
      long tick = start + b * demo::kPPQ;
      double want = demo::Ms(*m_pSeq, tick + demo::kPPQ, start) - demo::Ms(*m_pSeq, tick, start);
      EXPECT_NEAR(clocks[24 * (b + 1)] - clocks[24 * b], want, 2.0) << "beat at " << tick;
    }
  }
  // The clock goes to the port --sync-port names (here the second configured port).
  WriteFile(m_t.ConfigDir() + "/VIRIVU.INI", "[MIDI Output Devices]\n0=Out A\n1=Out B\n");
  Result r = m_t.Virivu(
      {"play", demo::NativePath(), "--clock-out", "--sync-port", "1", "--from", "12:1:0"}, Env());
  ASSERT_EQ(r.status, 0) << r.err;
  int clocks = 0;
  for (const Sent& s : SentLog()) {
    if (s.Is({0xF8}) || s.Is({0xFA}) || s.Is({0xFB}) || s.Is({0xFC}) || s.Is({0xF2})) {
      EXPECT_EQ(s.device, 1);
      ++clocks;
    } else if (s.NoteOn()) {
      EXPECT_EQ(s.device, 0);
    }
  }
  EXPECT_GT(clocks, 24);
}

TEST_F(CliSync, RecordSavesTheSyncPropertiesItWasGiven) {
  // Recorded with --clock-out, the song sends clock when played without options.
  std::string song = m_t.File("clock.vrv");
  ASSERT_EQ(
      m_t.Virivu({"record", song, "--over", demo::NativePath(), "--clock-out", "--seconds", "1"},
                 Env())
          .status,
      0);
  ASSERT_EQ(m_t.Virivu({"play", song, "--from", "12:1:0"}, Env()).status, 0);
  int clocks = 0;
  for (const Sent& s : SentLog()) clocks += s.Is({0xF8});
  EXPECT_GT(clocks, 24);
  // Recorded to follow MIDI clock (the master never starting), it waits for one when played.
  std::string follower = m_t.File("follower.vrv");
  Result r = m_t.Virivu(
      {"record", follower, "--over", demo::NativePath(), "--sync", "midi", "--seconds", "1"},
      Env());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("0 events in 0 takes"), std::string::npos) << r.out;
  ASSERT_EQ(m_t.Virivu({"play", follower, "--seconds", "2"}, Env()).status, 0);
  int ons = 0;
  for (const Sent& s : SentLog()) ons += s.NoteOn();
  EXPECT_EQ(ons, 0);
}

TEST_F(CliSync, EchoOptionsAndTheLocalControlPort) {
  const std::string script = "100 0x90 60 100\n200 0x80 60 0\n";
  struct Case {
    std::vector<std::string> options;
    const char* ini;   // [Options] of the settings
    int echoedStatus;  // the note-on as echoed, 0 for none
  };
  const Case cases[] = {
      {{"--echo-channel", "5"}, "", 0x94},
      {{"--echo-channel", "same"}, "", 0x90},
      {{"--no-echo"}, "", 0},
      {{"--echo", "--echo-channel", "same"}, "LocalOnPort=0\n", 0},
      {{"--echo", "--echo-channel", "3"}, "LocalOnPort=0\n", 0x92},
  };
  for (const Case& c : cases) {
    WriteFile(m_t.ConfigDir() + "/VIRIVU.INI", std::string("[Options]\n") + c.ini);
    for (const char* command : {"play", "record"}) {
      std::vector<std::string> args = {command};
      args.push_back(std::string(command) == "play" ? demo::NativePath() : m_t.File("echo.vrv"));
      args.insert(args.end(), {"--in", "0", "--seconds", "1", "--from", "12:3:0"});
      args.insert(args.end(), c.options.begin(), c.options.end());
      Result r = m_t.Virivu(args, Env(script));
      ASSERT_EQ(r.status, 0) << r.err;
      int echoed = 0;
      for (const Sent& s : SentLog())
        if (s.NoteOn() && s.bytes[1] == 60 && s.ms >= 100 && s.ms < 104) echoed = s.bytes[0];
      EXPECT_EQ(echoed, c.echoedStatus) << command << " " << c.options.back() << " " << c.ini;
    }
  }
}

TEST_F(CliSync, InputByClientNameAndWaitingShownOnTheTerminal) {
  auto env = Env("100 0x90 60 100\n");
  env["VIRIVU_VIRTUAL_INPUTS"] = "Pad:one,Pad:two";
  env["VIRIVU_CONFIG_DIR"] = m_t.ConfigDir();
  Result r = RunOnTerminal({"record", m_t.File("pad.vrv"), "--in", "Pad", "--seconds", "1"}, env);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("from Pad:one"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 event in 1 take"), std::string::npos) << r.out;
  Result wait = RunOnTerminal(
      {"play", demo::NativePath(), "--sync", "midi", "--in", "Pad:two", "--seconds", "1"}, env);
  ASSERT_EQ(wait.status, 0) << wait.out;
  EXPECT_NE(wait.out.find("waiting for the MIDI clock master"), std::string::npos) << wait.out;
}

TEST_F(CliSync, CtrlCEndsARunThatWaitsForItsMaster) {
  // Real time: Ctrl-C while play waits for the master, and while record follows one.
  auto env = Env("100 0xFA\n");
  env.erase("VIRIVU_VIRTUAL_CLOCK");
  Result play = m_t.Virivu({"play", demo::NativePath(), "--sync", "midi"}, env, "", 400);
  EXPECT_TRUE(play.Exited()) << "signal " << play.signal;
  EXPECT_EQ(play.status, 0) << play.err;
  for (const Sent& s : SentLog()) EXPECT_FALSE(s.NoteOn());
  std::string out = m_t.File("waited.vrv");
  Result record = m_t.Virivu({"record", out, "--sync", "midi"}, env, "", 400);
  EXPECT_EQ(record.status, 0) << record.err;
  EXPECT_TRUE(Exists(out));
}

TEST_F(CliSync, StepRecordingEntersChordsAtTheCursor) {
  // A chord of three, a single note, a controller and a note: the cursor moves after each
  // release; the controller goes in at the cursor and does not move it.
  const std::string script =
      "100 0x90 60 100\n110 0x90 64 90\n120 0x90 67 80\n300 0x80 60 0\n310 0x80 64 0\n320 0x90 67 "
      "0\n"
      "500 0x90 62 50\n600 0x80 62 0\n700 0xB1 7 90\n800 0x91 65 30\n900 0x81 65 0\n";
  std::string out = m_t.File("steps.vrv");
  Result r =
      m_t.Virivu({"step", out, "--over", demo::NativePath(), "--track", "5", "--from", "13:1:0",
                  "--step", "1/8.", "--duration", "100", "--velocity", "64", "--seconds", "2"},
                 Env(script));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("6 events in 3 steps on track 5"), std::string::npos) << r.out;
  const long at = demo::kEndTick;  // 13:1:0, just after the song
  const long step = demo::kPPQ / 2 * 3 / 2;
  struct Want {
    long tick;
    const char* kind;
    long key;
  };
  const Want want[] = {{at, "Note", 60},
                       {at, "Note", 64},
                       {at, "Note", 67},
                       {at + step, "Note", 62},
                       {at + 2 * step, "Control", 7},
                       {at + 2 * step, "Note", 65}};
  std::vector<Json> got;
  for (const Json& e : Events(out))
    if (e["track"].Int() == 5) got.push_back(e);
  ASSERT_EQ(got.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(got[i]["tick"].Int(), want[i].tick) << i;
    EXPECT_EQ(got[i]["kind"].str, want[i].kind) << i;
    if (want[i].kind == std::string("Note")) {
      EXPECT_EQ(got[i]["key"].Int(), want[i].key) << i;
      EXPECT_EQ(got[i]["duration"].Int(), 100) << i;
      EXPECT_EQ(got[i]["velocity"].Int(), 64) << i;
    }
  }
  EXPECT_EQ(got[5]["channel"].Int(), 1);
  // The input was echoed while stepping; the demo's own tracks are all still there.
  bool echoed = false;
  for (const Sent& s : SentLog()) echoed |= s.NoteOn() && s.bytes[1] == 62;
  EXPECT_TRUE(echoed);
  int demoNotes = 0;
  for (const Json& e : Events(out)) demoNotes += e["kind"].str == "Note" && e["track"].Int() != 5;
  EXPECT_EQ(demoNotes, static_cast<int>(demo::Notes(*m_pSeq).size()));

  // Defaults on a new song: quarter-note steps at 120 ticks a quarter, velocity as played.
  std::string fresh = m_t.File("fresh.vrv");
  ASSERT_EQ(m_t.Virivu({"step", fresh, "--seconds", "2"}, Env(script)).status, 0);
  std::vector<Json> events = Events(fresh);
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[3]["tick"].Int(), 120);
  EXPECT_EQ(events[3]["duration"].Int(), 120);
  EXPECT_EQ(events[3]["velocity"].Int(), 50);
  EXPECT_EQ(events[5]["tick"].Int(), 240);
}

TEST_F(CliSync, WrongLiveOptionsGiveTheirStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const std::string song = demo::NativePath(), out = m_t.File("o.vrv");
  std::vector<Case> cases = {
      {{"play", song, "--sync", "tape"}, 1},
      {{"play", song, "--sync-port", "1"}, 1},  // one port: the output given
      {{"play", song, "--sync-port", "x"}, 1},
      {{"play", song, "--mmc", "200"}, 1},
      {{"play", song, "--echo", "--no-echo"}, 1},
      {{"play", song, "--echo-channel", "17"}, 1},
      {{"play", song, "--seconds", "0"}, 1},
      {{"play", song, "--in", "Nope"}, 3},
      {{"record", out, "--sync", "midi", "--in", "9", "--seconds", "1"}, 3},
      {{"step", out}, 1},
      {{"step", out, "--seconds", "1", "--step", "1/7"}, 1},
      {{"step", out, "--seconds", "1", "--step", "0"}, 1},
      {{"step", out, "--seconds", "1", "--duration", "1/4x"}, 1},
      {{"step", out, "--seconds", "1", "--velocity", "128"}, 1},
      {{"step", out, "--seconds", "1", "--in", "Nope"}, 3},
      {{"step", out, "--seconds", "1", "--over", m_t.File("missing.vrv")}, 2},
      {{"step", m_t.File("no/folder/o.vrv"), "--seconds", "1"}, 2},
  };
  char sf[1024];
  if (sysmidi::synth::FindSoundfont(sf, sizeof sf))
    cases.push_back(
        {{"play", song, "--out", sysmidi::synth::kSynthName, "--audio", "no-such-driver"}, 3});
  for (const Case& c : cases) {
    Result r = m_t.Virivu(c.args, Env());
    EXPECT_TRUE(r.Exited());
    EXPECT_EQ(r.status, c.status) << c.args[2] << " " << c.args.back() << ": " << r.err;
    EXPECT_TRUE(r.OneErrorLine()) << "[" << r.err << "]";
    EXPECT_FALSE(Exists(out));
  }
  // --mmc takes its ID only when a number follows.
  Result r = m_t.Virivu({"play", "--mmc", song, "--seconds", "1"}, Env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("--sync smpte"), std::string::npos) << r.err;
}

}  // namespace
