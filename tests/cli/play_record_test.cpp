// virivu play and virivu record end to end on the virtual MIDI driver: devices, clock and input
// given through the environment, what the outputs received read back from the driver's log.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "demo_fixture.h"
#include "demo_song.h"
#include "model/seq.h"

using namespace clitest;

namespace {

constexpr double kPeriodMs = 2.0;

class CliPlayRecord : public DemoSongTest {
 protected:
  // Every note-on followed later by its note-off (same channel and key), or by All Notes Off
  // on its channel.
  static void ExpectEveryNoteEnded(const std::vector<Sent>& sent) {
    std::multiset<std::pair<int, int>> sounding;
    std::set<int> allOff;
    for (const Sent& s : sent) {
      if (s.NoteOn()) sounding.insert({s.bytes[0] & 15, s.bytes[1]});
      if (s.NoteOff()) {
        auto it = sounding.find({s.bytes[0] & 15, s.bytes[1]});
        if (it != sounding.end()) sounding.erase(it);
      }
      if ((s.bytes[0] & 0xF0) == 0xB0 && s.bytes[1] == 123) allOff.insert(s.bytes[0] & 15);
    }
    for (const auto& [ch, key] : sounding)
      ADD_FAILURE() << "note " << key << " on channel " << ch << " never ended";
    EXPECT_EQ(allOff.size(), 16u);
  }
};

TEST_F(CliPlayRecord, PlaysTheSongToTheOutputChosen) {
  for (const std::string& out : {std::string("Out B"), std::string("1")}) {
    Result r = m_t.Virivu({"play", demo::NativePath(), "--out", out}, Env());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;
    std::vector<Sent> sent = SentLog();
    std::vector<demo::Note> notes = demo::Notes(*m_pSeq);
    std::vector<double> ons, wanted, at;
    for (const Sent& s : sent) {
      EXPECT_EQ(s.device, 1) << "sent to Out A";
      if (!s.NoteOn()) continue;
      ons.push_back(s.ms);
      at.push_back(s.atMs);
      // Sent within the look-ahead before the time it is to sound.
      EXPECT_LT(s.ms, s.atMs);
      EXPECT_GE(s.ms, s.atMs - kPeriodMs - 0.001);
    }
    for (const demo::Note& n : notes) wanted.push_back(demo::Ms(*m_pSeq, n.tick));
    ASSERT_EQ(ons.size(), wanted.size());
    std::sort(ons.begin(), ons.end());
    // Each note is to sound at its time on the tempo map, one constant after the start.
    std::sort(at.begin(), at.end());
    for (std::size_t i = 0; i < at.size(); ++i)
      EXPECT_NEAR(at[i] - wanted[i], at[0] - wanted[0], 0.002) << i;
    // The song's start tick falls at the end of the first timer period, and every note goes out
    // in the period in which its tick falls.
    for (std::size_t i = 0; i < ons.size(); ++i) {
      EXPECT_GE(ons[i], wanted[i] - 0.001) << i;
      EXPECT_LE(ons[i], wanted[i] + 2 * kPeriodMs + 0.001) << i;
    }
    ExpectEveryNoteEnded(sent);
  }
  // Without --out: the first output.
  ASSERT_EQ(m_t.Virivu({"play", demo::NativePath()}, Env()).status, 0);
  for (const Sent& s : SentLog()) EXPECT_EQ(s.device, 0);
}

TEST_F(CliPlayRecord, PlayOptionsReachTheTransport) {
  // Half speed from the waltz, with the metronome on channel 10.
  Result r = m_t.Virivu(
      {"play", demo::NativePath(), "--from", "9:1:0", "--speed", "half", "--metronome"}, Env());
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Sent> sent = SentLog();
  std::vector<demo::Note> notes = demo::Notes(*m_pSeq, demo::kWaltzTick);
  std::vector<double> ons, clicks;
  for (const Sent& s : sent) {
    if (s.NoteOn() && s.bytes[0] == 0x99 && (s.bytes[1] == 76 || s.bytes[1] == 77))
      clicks.push_back(s.ms);
    else if (s.NoteOn())
      ons.push_back(s.ms);
  }
  ASSERT_EQ(ons.size(), notes.size());
  std::sort(ons.begin(), ons.end());
  EXPECT_NEAR(ons.back(), 2 * demo::Ms(*m_pSeq, notes.back().tick, demo::kWaltzTick),
              2 * kPeriodMs + 0.01);
  // A click on every beat of the four measures of 3/4, at half of 100 BPM.
  ASSERT_GE(clicks.size(), 12u);
  for (std::size_t i = 1; i < clicks.size(); ++i)
    EXPECT_NEAR(clicks[i] - clicks[i - 1], 1200.0, kPeriodMs + 0.01) << i;
}

TEST_F(CliPlayRecord, CountInClicksAMeasureBeforeTheSong) {
  Result r = m_t.Virivu({"play", demo::NativePath(), "--count-in", "1"}, Env());
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<double> clicks;
  double firstNote = -1;
  for (const Sent& s : SentLog()) {
    if (!s.NoteOn()) continue;
    if (s.bytes[0] == 0x99 && (s.bytes[1] == 76 || s.bytes[1] == 77))
      clicks.push_back(s.ms);
    else if (firstNote < 0)
      firstNote = s.ms;
  }
  // One measure of 4/4 at 120 BPM: four clicks, then the song two seconds in. (The transport
  // may click once more on the song's first beat as the count-in ends; no click comes after.)
  ASSERT_GE(clicks.size(), 4u);
  ASSERT_LE(clicks.size(), 5u);
  if (clicks.size() == 5) {
    EXPECT_NEAR(clicks[4], 2000.0, kPeriodMs + 0.01);
  }
  EXPECT_NEAR(firstNote, 2000.0, 2 * kPeriodMs);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(clicks[i], 500.0 * i, 2 * kPeriodMs + 0.01) << i;
}

TEST_F(CliPlayRecord, CtrlCStopsCleanlyWithEveryNoteEnded) {
  // Real time: the demo plays for a second and a half, then Ctrl-C.
  Result r = m_t.Virivu({"play", demo::NativePath(), "--out", "Out A"}, RealTimeEnv(), "", 1500);
  EXPECT_TRUE(r.Exited()) << "signal " << r.signal;
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<Sent> sent = SentLog();
  int ons = 0;
  for (const Sent& s : sent) ons += s.NoteOn();
  EXPECT_GT(ons, 10);
  EXPECT_LT(ons, static_cast<int>(demo::Notes(*m_pSeq).size()) / 2);
  ExpectEveryNoteEnded(sent);

  // Ctrl-C during a long count-in ends the run before the song starts.
  Result countIn = m_t.Virivu({"play", demo::NativePath(), "--out", "Out A", "--count-in", "8"},
                              RealTimeEnv(), "", 600);
  EXPECT_TRUE(countIn.Exited());
  EXPECT_EQ(countIn.status, 0) << countIn.err;
  int songNotes = 0, clicks = 0;
  for (const Sent& s : SentLog()) {
    if (s.NoteOn() && s.bytes[0] == 0x99 && s.bytes[1] >= 76)
      ++clicks;
    else if (s.NoteOn())
      ++songNotes;
  }
  EXPECT_EQ(songNotes, 0);
  EXPECT_GE(clicks, 1);
  EXPECT_LE(clicks, 3);

  // Looping until stopped: on the virtual clock many passes go by before the signal.
  Result loop =
      m_t.Virivu({"play", demo::NativePath(), "--loop", "5:1:0", "6:1:0"}, Env(), "", 1000);
  EXPECT_EQ(loop.status, 0) << loop.err;
  std::vector<Sent> looped = SentLog();
  int bars = 0;
  for (const Sent& s : looped) bars += s.NoteOn() && s.bytes[0] == 0x91;  // two bass notes a bar
  EXPECT_GE(bars, 2 * 3);
  ExpectEveryNoteEnded(looped);
}

TEST_F(CliPlayRecord, PlayRefusesWhatItCannotOpen) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"play", demo::NativePath(), "--out", "Nowhere"}, 3},
      {{"play", demo::NativePath(), "--out", "7"}, 3},
      {{"play", m_t.File("missing.vrv"), "--out", "Out A"}, 2},
      {{"play", demo::NativePath(), "--from", "x"}, 1},
      {{"play", demo::NativePath(), "--loop", "1:1:0"}, 1},
      {{"play", demo::NativePath(), "--count-in", "-1"}, 1},
      {{"play", demo::NativePath(), "--soundfont", m_t.File("none.sf2")}, 3},
  };
  for (const Case& c : cases) {
    Result r = m_t.Virivu(c.args, Env());
    EXPECT_TRUE(r.Exited());
    EXPECT_EQ(r.status, c.status) << c.args.back() << ": " << r.err;
    EXPECT_TRUE(r.OneErrorLine()) << c.args.back() << ": [" << r.err << "]";
  }
}

// The events of the song's streams (not its maps or its tracks' settings).
std::vector<Json> Events(const CliTest& t, const std::string& song) {
  Result r = t.Virivu({"events", song, "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<Json> out;
  for (const std::string& line : Lines(r.out)) {
    Json j;
    EXPECT_TRUE(ParseJson(line, &j));
    if (j["stream"].kind == Json::Number) out.push_back(j);
  }
  return out;
}

TEST_F(CliPlayRecord, RecordsInjectedInputIntoTakes) {
  // At 100.00 BPM and 120 ticks a quarter (asked for; a new song's own are 120 BPM, 480 PPQ):
  // 100 ms is 20 ticks.
  std::string script = m_t.File("input.txt");
  WriteFile(
      script,
      "# ms status key velocity\n100 0x90 60 100\n600 0x80 60 0\n700 144 64 90\n1200 0x90 64 0\n"
      "1300 0xB0 64 127\n1500 0xE0 0 64\n");
  auto env = Env();
  env["VIRIVU_VIRTUAL_INPUT"] = script;
  std::string out = m_t.File("take.vrv");
  Result r = m_t.Virivu({"record", out, "--seconds", "2", "--tempo", "100", "--ppq", "120"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("4 events in 1 take on track 1"), std::string::npos) << r.out;
  std::vector<Json> events = Events(m_t, out);
  ASSERT_EQ(events.size(), 4u);
  struct Want {
    const char* kind;
    long tick;
    const char* key;
    long value;
  };
  const Want want[] = {{"Note", 20, "key", 60},
                       {"Note", 140, "key", 64},
                       {"Control", 260, "value", 127},
                       {"Wheel", 300, "value", 8192}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(events[i]["kind"].str, want[i].kind) << i;
    EXPECT_EQ(events[i]["tick"].Int(), want[i].tick) << i;
    EXPECT_EQ(events[i][want[i].key].Int(), want[i].value) << i;
    EXPECT_EQ(events[i]["track"].Int(), 1);
  }
  EXPECT_EQ(events[0]["duration"].Int(), 100);
  EXPECT_EQ(events[1]["velocity"].Int(), 90);
  // The input was echoed to the output one timer period later.
  std::vector<Sent> sent = SentLog();
  auto echo = std::find_if(sent.begin(), sent.end(),
                           [](const Sent& s) { return s.NoteOn() && s.bytes[1] == 60; });
  ASSERT_NE(echo, sent.end());
  EXPECT_GE(echo->ms, 100.0);
  EXPECT_LE(echo->ms, 100.0 + kPeriodMs + 0.001);
}

TEST_F(CliPlayRecord, RecordsOverASongOnATrackWithinThePunch) {
  std::string script = m_t.File("input.txt");
  // The demo's first 8 measures run at 120 BPM: a quarter is 500 ms, 480 ticks.
  WriteFile(script,
            "250 0x90 110 80\n300 0x80 110 0\n2250 0x90 111 80\n2300 0x80 111 0\n4250 0x90 112 80\n"
            "4300 0x80 112 0\n");
  auto env = Env();
  env["VIRIVU_VIRTUAL_INPUT"] = script;
  std::string out = m_t.File("over.mid");
  Result r = m_t.Virivu({"record", out, "--over", demo::NativePath(), "--track", "7", "--punch",
                         "2:1:0", "3:1:0", "--seconds", "5", "--in", "Keys", "--out", "Out B"},
                        env);
  ASSERT_EQ(r.status, 0) << r.err;
  // The demo's tracks 1, 2, 3 and 10 with 7 among them: the file's fourth chunk after the
  // conductor, which its reader numbers 3.
  EXPECT_NE(r.out.find("on track 3\n"), std::string::npos) << r.out;
  Result info = m_t.Virivu({"info", out, "--json"});
  ASSERT_EQ(info.status, 0) << info.err;
  Json v;
  ASSERT_TRUE(ParseJson(info.out, &v));
  EXPECT_EQ(v["fileType"].str, "smf1");
  EXPECT_EQ(v["tracks"].Size(), 5u);  // the demo's four and the record track
  int recorded = 0;
  for (const Json& j : Events(m_t, out))
    if (j["kind"].str == "Note" && j["key"].Int() >= 110) {
      ++recorded;
      EXPECT_EQ(j["key"].Int(), 111) << "outside the punch";
      EXPECT_EQ(j["track"].Int(), 3);
      // The song's position starts at the end of the first timer period (2 ms, 2 ticks here).
      EXPECT_NEAR(j["tick"].Int(), 4 * 480 + 240 - 2, 1);
    }
  EXPECT_EQ(recorded, 1);
  // The song played meanwhile, to the output asked for.
  int ons = 0;
  for (const Sent& s : SentLog()) {
    EXPECT_EQ(s.device, 1);
    ons += s.NoteOn();
  }
  EXPECT_GT(ons, 40);
}

TEST_F(CliPlayRecord, LoopRecordingKeepsOneTakePerPass) {
  std::string script = m_t.File("input.txt");
  // A loop of one measure at 100 BPM: 2400 ms. One note in each of the first two passes.
  WriteFile(script, "600 0x90 60 100\n700 0x80 60 0\n3000 0x90 62 100\n3100 0x80 62 0\n");
  auto env = Env();
  env["VIRIVU_VIRTUAL_INPUT"] = script;
  std::string out = m_t.File("loop.vrv");
  Result r = m_t.Virivu({"record", out, "--loop", "1:1:0", "2:1:0", "--seconds", "6", "--tempo",
                         "100", "--ppq", "120"},
                        env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("2 events in 2 takes"), std::string::npos) << r.out;
  std::vector<Json> events = Events(m_t, out);
  ASSERT_EQ(events.size(), 2u);
  // 600 ms into each pass; input times are turned into ticks within a tick.
  EXPECT_NEAR(events[0]["tick"].Int(), 120, 1);
  EXPECT_NEAR(events[1]["tick"].Int(), 120, 1);
  EXPECT_NE(events[0]["stream"].Int(), events[1]["stream"].Int());
}

TEST_F(CliPlayRecord, RecordFailuresGiveTheirStatus) {
  std::string script = m_t.File("input.txt");
  WriteFile(script, "100 0x90 60 100\n");
  std::string bad = m_t.File("bad.txt");
  WriteFile(bad, "100\n");
  auto env = Env();
  env["VIRIVU_VIRTUAL_INPUT"] = script;
  auto badEnv = env;
  badEnv["VIRIVU_VIRTUAL_INPUT"] = bad;
  auto noInputs = env;
  noInputs["VIRIVU_VIRTUAL_INPUTS"] = "";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
  };
  const std::string out = m_t.File("r.vrv");
  const Case cases[] = {
      {{"record", out, "--seconds", "1", "--in", "Nope"}, env, 3},
      {{"record", out, "--seconds", "1"}, noInputs, 3},
      {{"record", out}, env, 1},
      {{"record", out, "--seconds", "0"}, env, 1},
      {{"record", out, "--seconds", "1", "--track", "x"}, env, 1},
      {{"record", out, "--seconds", "1", "--punch", "3:1:0", "2:1:0"}, env, 1},
      {{"record", out, "--seconds", "1", "--over", m_t.File("missing.vrv")}, env, 2},
      {{"record", out, "--seconds", "1"}, badEnv, 2},
      {{"record", m_t.File("no/folder/r.vrv"), "--seconds", "1"}, env, 2},
  };
  for (const Case& c : cases) {
    Result r = m_t.Virivu(c.args, c.env);
    EXPECT_TRUE(r.Exited());
    EXPECT_EQ(r.status, c.status) << c.args[2] << ": " << r.err;
    EXPECT_TRUE(r.OneErrorLine()) << "[" << r.err << "]";
    EXPECT_FALSE(Exists(out));
  }
}

TEST_F(CliPlayRecord, NewSongTimingAndCountIn) {
  // A note played during a one-measure count-in (2 s at 120 BPM) and one after it.
  std::string script = m_t.File("input.txt");
  WriteFile(script, "100 0x90 60 100\n600 0x80 60 0\n2500 0x90 62 100\n2600 0x80 62 0\n");
  auto env = Env();
  env["VIRIVU_VIRTUAL_INPUT"] = script;
  std::string out = m_t.File("count.mid");
  Result r = m_t.Virivu({"record", out, "--count-in", "1", "--seconds", "4"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("1 event in 1 take on track 0\n"), std::string::npos) << r.out;
  std::vector<Json> events = Events(m_t, out);
  ASSERT_EQ(events.size(), 1u);  // nothing of the count-in, no note of length 0
  EXPECT_EQ(events[0]["key"].Int(), 62);
  // 500 ms after the count-in at 480 PPQ, less the first timer period (2 ms, 2 ticks) at whose
  // end the song's position starts.
  EXPECT_NEAR(events[0]["tick"].Int(), 480 - 2, 1);
  EXPECT_NEAR(events[0]["duration"].Int(), 96, 1);
  Result info = m_t.Virivu({"info", out, "--json"});
  Json v;
  ASSERT_TRUE(ParseJson(info.out, &v)) << info.out;
  EXPECT_EQ(v["ppq"].Int(), 480);
  EXPECT_EQ(v["tempos"][0]["tempo"].Int(), 12000);
  EXPECT_NE(m_t.Virivu({"info", out}).out.find("tracks: 1 (numbered in chunk order from 0)"),
            std::string::npos);

  // A new song's timing as asked for; --over keeps the song's own.
  std::string asked = m_t.File("asked.vrv");
  r = m_t.Virivu(
      {"record", asked, "--seconds", "1", "--tempo", "90.5", "--meter", "3/8", "--ppq", "96"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(ParseJson(m_t.Virivu({"info", asked, "--json"}).out, &v));
  EXPECT_EQ(v["ppq"].Int(), 96);
  EXPECT_EQ(v["tempos"][0]["tempo"].Int(), 9050);
  EXPECT_EQ(v["meters"][0]["beats"].Int(), 3);
  EXPECT_EQ(v["meters"][0]["unit"].Int(), 3);
  std::string over = m_t.File("over.vrv");
  ASSERT_EQ(m_t.Virivu({"record", over, "--seconds", "1", "--over", asked}, env).status, 0);
  ASSERT_TRUE(ParseJson(m_t.Virivu({"info", over, "--json"}).out, &v));
  EXPECT_EQ(v["ppq"].Int(), 96);
  EXPECT_EQ(v["tempos"][0]["tempo"].Int(), 9050);
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"--tempo", "0"},
                                              {"--tempo", "700"},
                                              {"--tempo", "fast"},
                                              {"--meter", "3/5"},
                                              {"--meter", "4"},
                                              {"--ppq", "12"},
                                              {"--ppq", "3840", "--meter", "16/4"},
                                              {"--ppq", "96", "--over", asked}}) {
    std::vector<std::string> args = {"record", m_t.File("bad.vrv"), "--seconds", "1"};
    args.insert(args.end(), bad.begin(), bad.end());
    Result b = m_t.Virivu(args, env);
    EXPECT_EQ(b.status, 1) << bad[0] << " " << bad[1];
    EXPECT_TRUE(b.OneErrorLine()) << b.err;
  }
}

TEST_F(CliPlayRecord, ATakeOutlivesAnOutputThatCannotBeWritten) {
  // An OUT that cannot be made fails before anything is recorded (on the real clock this run
  // would otherwise take a minute).
  Result r = m_t.Virivu({"record", m_t.File("no/folder/r.vrv"), "--seconds", "60"}, RealTimeEnv());
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.OneErrorLine()) << r.err;

  // OUT's folder goes away while recording: the song is saved in the temporary folder instead.
  // The input script is a FIFO, so that the folder is taken away once OUT was checked and the
  // input is being read.
  std::string folder = m_t.File("songs"), tmp = m_t.File("tmp");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
  std::string fifo = m_t.File("input.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto env = Env();
  env["VIRIVU_VIRTUAL_INPUT"] = fifo;
  env["TMPDIR"] = tmp;
  std::thread player([&] {
    std::ofstream in(fifo);  // opens once record reads the script
    ::rename(folder.c_str(), m_t.File("gone").c_str());
    in << "100 0x90 60 100\n200 0x80 60 0\n";
  });
  r = m_t.Virivu({"record", folder + "/take.mid", "--seconds", "1"}, env);
  player.join();
  EXPECT_EQ(r.status, 2);
  std::size_t at = r.err.find("the recording is saved as " + tmp + "/take.recovered-");
  ASSERT_NE(at, std::string::npos) << r.err;
  std::string saved = r.err.substr(at + 26);
  saved = saved.substr(0, saved.find('\n'));
  EXPECT_EQ(saved.substr(saved.size() - 4), ".mid");
  std::vector<Json> events = Events(m_t, saved);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["key"].Int(), 60);

  // Standard output on a full disk: the song goes to the temporary folder.
  std::string script = m_t.File("input.txt");
  WriteFile(script, "100 0x90 61 100\n200 0x80 61 0\n");
  std::string command;
  for (const auto& [k, v] : Env()) command += k + "='" + v + "' ";
  command += "VIRIVU_MIDI=virtual VIRIVU_VIRTUAL_INPUT='" + script + "' TMPDIR='" + tmp +
             "' VIRIVU_CONFIG_DIR='" + m_t.ConfigDir() + "' '" + Binary() +
             "' record - --seconds 1 >/dev/full 2>'" + m_t.File("err.txt") + "'; echo $? >'" +
             m_t.File("rc.txt") + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(ReadFile(m_t.File("rc.txt")), "2\n");
  std::string err = ReadFile(m_t.File("err.txt"));
  at = err.find("the recording is saved as " + tmp + "/recording.recovered-");
  ASSERT_NE(at, std::string::npos) << err;
  saved = err.substr(at + 26);
  events = Events(m_t, saved.substr(0, saved.find('\n')));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["key"].Int(), 61);
}

TEST_F(CliPlayRecord, HangUpEndsARecordingWithTheTakeSaved) {
  std::string script = m_t.File("input.txt");
  WriteFile(script, "50 0x90 60 100\n100 0x80 60 0\n");
  auto env = RealTimeEnv();
  env["VIRIVU_VIRTUAL_INPUT"] = script;
  std::string out = m_t.File("hup.vrv");
  Result r = m_t.Virivu({"record", out}, env, "", 700, SIGHUP);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Events(m_t, out).size(), 1u);
}

TEST_F(CliPlayRecord, DevicesListsTheVirtualDevices) {
  WriteFile(m_t.ConfigDir() + "/VIRIVU.INI",
            "[MIDI Output Devices]\n0=Out B\n[MIDI Input Devices]\n0=Keys\n");
  Result r = m_t.Virivu({"devices", "--json"}, Env());
  ASSERT_EQ(r.status, 0) << r.err;
  Json v;
  ASSERT_TRUE(ParseJson(r.out, &v));
  ASSERT_EQ(v["outputs"].Size(), 2u);
  EXPECT_EQ(v["outputs"][0]["name"].str, "Out A");
  EXPECT_EQ(v["outputs"][0]["kind"].str, "virtual");
  EXPECT_FALSE(v["outputs"][0]["open"].b);
  EXPECT_EQ(v["outputs"][0]["port"].kind, Json::Null);
  EXPECT_EQ(v["outputs"][1]["name"].str, "Out B");
  EXPECT_TRUE(v["outputs"][1]["open"].b);
  EXPECT_TRUE(v["outputs"][1]["configured"].b);
  EXPECT_EQ(v["outputs"][1]["port"].Int(), 0);
  EXPECT_EQ(v["synthesizer"]["number"].Int(), 2);
  ASSERT_EQ(v["inputs"].Size(), 1u);
  EXPECT_TRUE(v["inputs"][0]["open"].b);
  EXPECT_TRUE(v["inputs"][0]["configured"].b);
  ASSERT_EQ(v["ports"].Size(), 1u);
  EXPECT_EQ(v["ports"][0]["device"].Int(), 1);
  // With configured ports and no --out, play uses them.
  ASSERT_EQ(m_t.Virivu({"play", demo::NativePath(), "--from", "12:1:0"}, Env()).status, 0);
  std::vector<Sent> sent = SentLog();
  ASSERT_FALSE(sent.empty());
  for (const Sent& s : sent) EXPECT_EQ(s.device, 1);
}

}  // namespace
