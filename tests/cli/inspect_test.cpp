// Inspection from the command line: events with the maps, the tracks' settings, seconds, filters
// and names; instrument assignments and the port map kept in their files; positions in
// seconds; several songs at once; the manual page and the bash completion.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "demo_fixture.h"
#include "demo_song.h"
#include "model/multi_stream.h"
#include "model/seq.h"

using namespace clitest;

namespace {

// Runs `events --json` on the checked-in native demo, while m_pSeq holds the same song built in
// this process. Expected counts and times can therefore be worked out from the model.
class CliInspect : public DemoSongTest {
 protected:
  // Puts the command and the song before args, then parses each output line as a JSON value of its
  // own. Lines are returned even when the status is not the expected one, so callers should guard
  // against an empty list where a loop would otherwise check nothing.
  std::vector<Json> EventLines(std::vector<std::string> args, int status = 0) {
    args.insert(args.begin(), {"events", demo::NativePath(), "--json"});
    Result r = m_t.Virivu(args);
    EXPECT_EQ(r.status, status) << r.err;
    std::vector<Json> out;
    for (const std::string& line : Lines(r.out)) {
      Json v;
      std::string why;
      EXPECT_TRUE(ParseJson(line, &v, &why)) << why << ": " << line;
      out.push_back(v);
    }
    return out;
  }
};

TEST_F(CliInspect, EventsShowTheMapsAndTheTracksSettingsInTimeOrderWithSeconds) {
  std::vector<Json> lines = EventLines({});
  // The merged stream of all tracks gives the number of events the command should list.
  CMultiStream merged(m_pSeq->GetTracks());
  merged.Rebuild(0);
  std::map<std::string, int> kinds;
  long last = 0;
  std::size_t events = 0;
  for (const Json& j : lines) {
    ++kinds[j["kind"].str];
    EXPECT_GE(j["tick"].Int(), last) << j["kind"].str;
    last = j["tick"].Int();
    EXPECT_NEAR(j["seconds"].num, demo::Ms(*m_pSeq, j["tick"].Int()) / 1000.0, 1e-6)
        << j["tick"].Int();
    // Only lines for real events carry a stream number; maps and track settings have null there.
    // The comparison adds 1 or 0, so those extra lines stay out of the count.
    events += j["stream"].kind == Json::Number;
  }
  EXPECT_EQ(events, static_cast<std::size_t>(merged.GetCount()));
  // Three tempos, two meters, three markers; four tracks with patch, volume and pan, no bank.
  EXPECT_EQ(kinds["Tempo"], 3);
  EXPECT_EQ(kinds["Meter"], 2);
  EXPECT_EQ(kinds["Marker"], 3);
  EXPECT_EQ(kinds["TrackPatch"], 4);
  EXPECT_EQ(kinds["TrackVolume"], 4);
  EXPECT_EQ(kinds["TrackPan"], 4);
  EXPECT_EQ(kinds.count("TrackBank"), 0u);
  // At equal ticks the maps come first, then the tracks' settings, then the events.
  EXPECT_EQ(lines[0]["kind"].str, "Tempo");
  EXPECT_EQ(lines[0]["track"].kind, Json::Null);
  EXPECT_EQ(lines[0]["tempo"].Int(), 12000);
  EXPECT_EQ(lines[1]["kind"].str, "Meter");
  EXPECT_EQ(lines[2]["kind"].str, "Marker");
  EXPECT_EQ(lines[2]["name"].str, "Intro");
  EXPECT_EQ(lines[3]["kind"].str, "TrackPatch");
  for (const Json& j : lines) {
    // Track 2 is the bass. JSON counts channels from 0, so its channel is 1 here but 2 in the text
    // listing.
    if (j["kind"].str == "TrackVolume" && j["track"].Int() == 2) {
      EXPECT_EQ(j["volume"].Int(), 110);
      EXPECT_EQ(j["channel"].Int(), 1);
      EXPECT_EQ(j["stream"].kind, Json::Null);
    }
    // The verse starts 16 quarter notes in, at half a second each, which makes exactly 8 seconds.
    if (j["kind"].str == "Tempo" && j["tick"].Int() == demo::kVerseTick) {
      EXPECT_EQ(j["tempo"].Int(), 14000);
      EXPECT_DOUBLE_EQ(j["seconds"].num, 8.0);
    }
    if (j["kind"].str == "Meter" && j["tick"].Int() == demo::kWaltzTick) {
      EXPECT_EQ(j["beats"].Int(), 3);
      EXPECT_EQ(j["measure"].Int(), 9);
    }
    if (j["kind"].str == "Sysx") {
      EXPECT_EQ(j["bytes"].str, "F0 7E 7F 09 01 F7");
    }
  }

  Result text = m_t.Virivu({"events", demo::NativePath()});
  ASSERT_EQ(text.status, 0) << text.err;
  // Text and JSON list the same items, one line for each.
  EXPECT_EQ(Lines(text.out).size(), lines.size());
  // Seconds beside the tick; channels from 1 in the text.
  EXPECT_NE(text.out.find("    7680      8.000s 5:1:000      -    Tempo       tempo 140.00 BPM\n"),
            std::string::npos)
      << text.out.substr(0, 2000);
  EXPECT_NE(text.out.find("1.0  Sysx        bank 1 F0 7E 7F 09 01 F7\n"), std::string::npos);
  EXPECT_NE(text.out.find("     10    TrackPatch  ch 10 patch 0\n"), std::string::npos);
  // The waltz comes 16 quarter notes after the verse: 8 + 16 * 60 / 140 = 14.857 seconds.
  EXPECT_NE(text.out.find("   15360     14.857s 9:1:000      -    Marker      \"Waltz\"\n"),
            std::string::npos);
}

TEST_F(CliInspect, EventFiltersTakeTracksChannelsKindsAndARange) {
  // A null track reads as 0 through Int(), so this also fails if a tempo, meter or marker line
  // gets past the filter.
  for (const Json& j : EventLines({"--track", "2"})) EXPECT_EQ(j["track"].Int(), 2);
  std::vector<Json> drums = EventLines({"--channel", "10"});
  // Without this check an empty result would pass the loop below unnoticed.
  ASSERT_FALSE(drums.empty());
  for (const Json& j : drums) EXPECT_EQ(j["channel"].Int(), 9) << j["kind"].str;

  // The option may be repeated, takes a list separated by commas, and ignores case, as "marker"
  // shows. Comparing the whole map below also rules out any other kind.
  std::vector<Json> some = EventLines({"--kind", "Tempo", "--kind", "marker,Sysx"});
  std::map<std::string, int> kinds;
  for (const Json& j : some) ++kinds[j["kind"].str];
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"Marker", 3}, {"Sysx", 1}, {"Tempo", 3}}));

  // Measures 5 to 8, by measure:beat:tick and by seconds: the same lines, FROM in, TO out.
  std::vector<Json> verse = EventLines({"--from", "5:1:0", "--to", "9:1:0"});
  ASSERT_FALSE(verse.empty());
  EXPECT_EQ(verse.front()["tick"].Int(), demo::kVerseTick);
  for (const Json& j : verse) EXPECT_LT(j["tick"].Int(), demo::kWaltzTick);
  char waltz[32];
  // A tick lasts about 0.9 ms at the verse's tempo, so six decimals place the waltz's start far
  // more finely than a tick.
  std::snprintf(waltz, sizeof waltz, "%.6fs", demo::Ms(*m_pSeq, demo::kWaltzTick) / 1000.0);
  std::vector<Json> bySeconds = EventLines({"--from", "8s", "--to", waltz});
  ASSERT_EQ(bySeconds.size(), verse.size());

  struct Bad {
    std::vector<std::string> args;
  };
  // Channels 0 and 17 lie just outside the valid 1 to 16. At the waltz's 800 ticks a second,
  // 99999999 seconds would be about 80 billion ticks, more than 32 bits can hold. Each mistake
  // must be caught before any event is printed.
  for (const Bad& b :
       {Bad{{"--channel", "0"}}, Bad{{"--channel", "17"}}, Bad{{"--kind", "Noise"}},
        Bad{{"--from", "1.5.s"}}, Bad{{"--to", "99999999s"}}, Bad{{"--track", "x"}}}) {
    std::vector<std::string> args = {"events", demo::NativePath()};
    args.insert(args.end(), b.args.begin(), b.args.end());
    Result r = m_t.Virivu(args);
    EXPECT_EQ(r.status, 1) << b.args[0] << " " << b.args[1];
    EXPECT_TRUE(r.OneErrorLine()) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
}

TEST_F(CliInspect, NamesComeFromTheInstrumentAssignedToPortAndChannel) {
  std::string map = m_t.ConfigDir() + "/virivu.map";
  // A line naming an instrument that is not defined now stays in the file.
  WriteFile(map, "; Halvorin Instrument Assignments.\n1027=Some Other Synth\n");
  // The command line counts channels from 1 and the file's keys from 0, so port 0, channel 10 is
  // stored under key 9.
  Result assign = m_t.Virivu({"instruments", "assign", "0", "10", "Drum Kit Module"});
  ASSERT_EQ(assign.status, 0) << assign.err;
  std::string kept = ReadFile(map);
  // The newlines on both sides tie the match to a whole line; without them a key such as 19 would
  // match too.
  EXPECT_NE(kept.find("\n9=Drum Kit Module\n"), std::string::npos) << kept;
  EXPECT_NE(kept.find("\n1027=Some Other Synth\n"), std::string::npos) << kept;

  // Names are gathered by number, and a later line with the same number replaces an earlier one.
  std::map<std::string, std::string> names;
  for (const Json& j : EventLines({"--names"})) {
    if (j["kind"].str == "Note" && j["channel"].Int() == 9)
      names["drum " + std::to_string(j["key"].Int())] = j["keyName"].str;
    if (j["kind"].str == "Note" && j["channel"].Int() == 0) {
      // For the piano's notes the member must be absent, not merely null or empty, which is why
      // Has is used.
      EXPECT_FALSE(j.Has("keyName"));
    }
    if (j["kind"].str == "TrackPatch")
      names["patch " + std::to_string(j["patch"].Int())] = j["patchName"].str;
    if (j["kind"].str == "Control")
      names["controller " + std::to_string(j["controller"].Int())] = j["controllerName"].str;
  }
  EXPECT_EQ(names["drum 36"], "Bass Drum 1");
  EXPECT_EQ(names["drum 42"], "Closed Hi-Hat");
  EXPECT_EQ(names["patch 33"], "Electric Bass (finger)");
  EXPECT_EQ(names["patch 48"], "String Ensemble 1");
  // The piano and the drums both use patch 0, so this entry holds whichever was listed last. The
  // drums' track comes after the piano's, which leaves the drum kit's name here; the piano's own
  // name is checked through info below.
  EXPECT_EQ(names["controller 11"], "Expression");
  // The drum kit program of the assigned instrument names the patch on channel 10.
  EXPECT_EQ(names["patch 0"], "Standard Kit");
  Result text =
      m_t.Virivu({"events", demo::NativePath(), "--names", "--channel", "10", "--kind", "Note"});
  EXPECT_NE(text.out.find("ch 10 key 36 \"Bass Drum 1\" velocity 110 duration 60\n"),
            std::string::npos)
      << text.out;

  Result info = m_t.Virivu({"info", demo::NativePath(), "--names", "--json"});
  ASSERT_EQ(info.status, 0) << info.err;
  Json v;
  ASSERT_TRUE(ParseJson(info.out, &v));
  EXPECT_EQ(v["tracks"][0]["patchName"].str, "Acoustic Grand Piano");
  EXPECT_EQ(v["tracks"][0]["instrument"].str, "<default>");
  // The index is the track's place in the list, not its number: the drums are track 10 but the
  // fourth entry.
  EXPECT_EQ(v["tracks"][3]["instrument"].str, "Drum Kit Module");
  EXPECT_NE(m_t.Virivu({"info", demo::NativePath(), "--names"})
                .out.find("patch 33 \"Electric Bass (finger)\""),
            std::string::npos);

  // Another definition file for the names; the default instrument gives them through its lists.
  std::string ins = m_t.File("mine.ins");
  // Only patch 33 and controller 11 are defined in this file. The bass uses patch 33, so a name
  // other than "My Bass" would mean the built-in definitions were still in use.
  WriteFile(ins,
            ".Patch Names\n[General MIDI]\n33=My Bass\n.Controller Names\n[Standard]\n11=Swell\n");
  std::map<std::string, std::string> mine;
  for (const Json& j : EventLines({"--instruments", ins, "--track", "2", "--kind", "TrackPatch"}))
    mine[j["kind"].str] = j["patchName"].str;
  EXPECT_EQ(mine["TrackPatch"], "My Bass");

  // Failures leave the map as it was.
  std::string before = ReadFile(map);
  // An unknown instrument, a channel past 16, a port that is not a number, and a definition file
  // that does not exist. The statuses may differ, so the loop only asks that each is not 0.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"instruments", "assign", "0", "10", "No Such Instrument"},
           {"instruments", "assign", "0", "17", "Drum Kit Module"},
           {"instruments", "assign", "x", "1", "Drum Kit Module"},
           {"events", demo::NativePath(), "--instruments", m_t.File("missing.ins")}}) {
    Result r = m_t.Virivu(bad);
    EXPECT_NE(r.status, 0) << bad[bad.size() - 1];
    EXPECT_TRUE(r.OneErrorLine()) << r.err;
  }
  EXPECT_EQ(ReadFile(map), before);
  // The default instrument takes the assignment away.
  ASSERT_EQ(m_t.Virivu({"instruments", "assign", "0", "10", "<default>"}).status, 0);
  EXPECT_EQ(ReadFile(map).find("9=Drum Kit Module"), std::string::npos);
}

TEST_F(CliInspect, SeveralSongsAtOnceGoOnAfterOneThatFails) {
  std::string bad = m_t.File("bad.vrv");
  WriteFile(bad, "not a song");
  Result info = m_t.Virivu({"info", demo::NativePath(), bad, demo::MidiPath(), "--json"});
  // One bad song sets the status for the whole run, although the other two are still reported.
  EXPECT_EQ(info.status, 2);
  EXPECT_TRUE(info.OneErrorLine()) << info.err;
  EXPECT_NE(info.err.find("bad.vrv"), std::string::npos);
  std::vector<std::string> lines = Lines(info.out);
  // With several songs, each gets a JSON object on a line of its own, and the failed one leaves no
  // line in the output.
  ASSERT_EQ(lines.size(), 2u);
  Json a, b;
  ASSERT_TRUE(ParseJson(lines[0], &a));
  ASSERT_TRUE(ParseJson(lines[1], &b));
  EXPECT_EQ(a["file"].str, demo::NativePath());
  EXPECT_EQ(b["fileType"].str, "smf1");
  Result text = m_t.Virivu({"info", demo::NativePath(), demo::MidiPath()});
  ASSERT_EQ(text.status, 0);
  // In the text form a blank line separates one song's report from the next.
  EXPECT_NE(text.out.find("\n\nfile: " + demo::MidiPath() + "\n"), std::string::npos);

  std::string dir = m_t.File("out");
  // The folder has to be made first: convert does not create it, as the last check of this test
  // shows.
  std::filesystem::create_directory(dir);
  Result conv = m_t.Virivu(
      {"convert", demo::NativePath(), bad, demo::MidiPath(), "--to", "smf0", "--out-dir", dir});
  EXPECT_EQ(conv.status, 2);
  // demo.vrv and demo.mid would both be demo.mid: the second is refused, the file is the first's.
  std::vector<std::string> errors = Lines(conv.err);
  // Two songs fail for different reasons, each with its own line, in the order of the arguments.
  ASSERT_EQ(errors.size(), 2u) << conv.err;
  EXPECT_NE(errors[0].find("bad.vrv"), std::string::npos);
  EXPECT_NE(errors[1].find("demo.mid"), std::string::npos);
  EXPECT_EQ(conv.out, demo::NativePath() + " -> " + dir + "/demo.mid\n");
  Json converted;
  ASSERT_TRUE(ParseJson(m_t.Virivu({"info", dir + "/demo.mid", "--json"}).out, &converted));
  // Checks that the surviving demo.mid was really converted: the demo's own MIDI file is smf1.
  EXPECT_EQ(converted["fileType"].str, "smf0");
  Result native = m_t.Virivu({"convert", demo::MidiPath(), "--to", "native", "--out-dir", dir});
  ASSERT_EQ(native.status, 0) << native.err;
  EXPECT_TRUE(Exists(dir + "/demo.vrv"));

  // Both are usage errors: an output folder without a file type, and more than two names without
  // an output folder.
  for (const std::vector<std::string>& bad2 : std::vector<std::vector<std::string>>{
           {"convert", demo::NativePath(), "--out-dir", dir},
           {"convert", demo::NativePath(), demo::MidiPath(), m_t.File("x.vrv")}}) {
    Result r = m_t.Virivu(bad2);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.OneErrorLine()) << r.err;
  }
  Result noDir =
      m_t.Virivu({"convert", demo::NativePath(), "--to", "smf1", "--out-dir", m_t.File("nowhere")});
  // A missing folder is a file error with status 2, since the command line itself is well formed.
  EXPECT_EQ(noDir.status, 2);
  EXPECT_TRUE(noDir.OneErrorLine()) << noDir.err;
}

TEST_F(CliInspect, PlayTakesItsStartInSeconds) {
  // 8 s is the verse's first tick: the same run as from measure 5, message for message.
  std::string log = m_t.File("sent.jsonl");
  // The virtual clock makes the logged times repeatable, which lets the two logs be compared as
  // plain text.
  std::map<std::string, std::string> env = {{"VIRIVU_VIRTUAL_OUTPUTS", "Out"},
                                            {"VIRIVU_VIRTUAL_CLOCK", "1"},
                                            {"VIRIVU_VIRTUAL_LOG", log}};
  ASSERT_EQ(m_t.Virivu({"play", demo::NativePath(), "--from", "5:1:0"}, env).status, 0);
  // The first log is read before the second run, because both runs write to the same path.
  std::string byMeasure = ReadFile(log);
  ASSERT_EQ(m_t.Virivu({"play", demo::NativePath(), "--from", "8s"}, env).status, 0);
  EXPECT_EQ(ReadFile(log), byMeasure);
  // Guards against a false pass in which both runs sent nothing and two empty logs compared equal.
  EXPECT_GT(Lines(byMeasure).size(), 100u);
}

TEST_F(CliInspect, RenderStopsAtTo) {
  std::string log = m_t.File("to.jsonl");
  // 8 s is the verse's first tick: the render ends before the notes there.
  Result r = m_t.Virivu(
      {"render", demo::NativePath(), m_t.File("to.wav"), "--to", "8s", "--midi-log", log});
  // Status 3 is a device failure; on a machine without a synthesizer the test is skipped, not
  // failed.
  if (r.status == 3) GTEST_SKIP() << "no synthesizer: " << r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  long lastOn = -1;
  std::size_t ons = 0;
  for (const std::string& line : Lines(ReadFile(log))) {
    Json j;
    ASSERT_TRUE(ParseJson(line, &j));
    const Json& bytes = j["bytes"];
    // A note-on with velocity 0 ends a note, so it must not be counted as a start.
    if ((bytes[0].Int() & 0xF0) == 0x90 && bytes.Size() == 3 && bytes[2].Int() > 0) {
      ++ons;
      lastOn = j["tick"].Int();
    }
  }
  // Each march measure has 12 piano, 2 bass, 2 strings and 12 drum notes, so the four measures
  // before the verse should start 4 * 28 = 112 notes.
  EXPECT_EQ(ons, demo::Notes(*m_pSeq, 0, demo::kVerseTick).size());
  EXPECT_LT(lastOn, demo::kVerseTick);
  Result early = m_t.Virivu(
      {"render", demo::NativePath(), m_t.File("x.wav"), "--from", "5:1:0", "--to", "4:1:0"});
  // A range that ends before it starts is a usage error.
  EXPECT_EQ(early.status, 1);
  EXPECT_TRUE(early.OneErrorLine()) << early.err;
}

TEST(CliPorts, SetPortKeepsThePortMapInTheSettings) {
  CliTest t;
  std::map<std::string, std::string> env = {{"VIRIVU_VIRTUAL_OUTPUTS", "Alpha,Beta,Gamma"}};
  // The device can be given by name, as here, or by its number, as in the next call, where 0 is
  // Alpha.
  Result first = t.Virivu({"devices", "--set-port", "0", "Beta"}, env);
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(t.Virivu({"devices", "--set-port", "1", "0"}, env).status, 0);
  // Asks a fresh process each time, so the ports it reports must have come from the settings file
  // and not from memory.
  auto ports = [&] {
    Json v;
    EXPECT_TRUE(ParseJson(t.Virivu({"devices", "--json"}, env).out, &v));
    std::vector<std::string> names;
    for (const Json& p : v["ports"].items) names.push_back(p["name"].str);
    return names;
  };
  EXPECT_EQ(ports(), (std::vector<std::string>{"Beta", "Alpha"}));
  std::string ini = ReadFile(t.ConfigDir() + "/VIRIVU.INI");
  EXPECT_NE(ini.find("0=Beta"), std::string::npos) << ini;
  // The highest port number is stored, not the number of ports: two ports give 1.
  EXPECT_NE(ini.find("MaxOutPort=1"), std::string::npos) << ini;
  ASSERT_EQ(t.Virivu({"devices", "--set-port", "0", "none"}, env).status, 0);
  EXPECT_EQ(ports(), (std::vector<std::string>{"Alpha"}));

  // A gap, an unknown device, and a configured device that is missing now: refused, settings kept.
  ini = ReadFile(t.ConfigDir() + "/VIRIVU.INI");
  // With only Alpha left on port 0, port 5 would leave a gap. The last entry runs with Beta as the
  // sole output, so the configured Alpha is missing. Comparing the whole file afterwards shows
  // that none of the refusals changed a setting.
  for (const auto& [args, e] :
       std::vector<std::pair<std::vector<std::string>, std::map<std::string, std::string>>>{
           {{"devices", "--set-port", "5", "Beta"}, env},
           {{"devices", "--set-port", "0", "Delta"}, env},
           {{"devices", "--set-port", "1", "Beta"}, {{"VIRIVU_VIRTUAL_OUTPUTS", "Beta"}}}}) {
    Result r = t.Virivu(args, e);
    EXPECT_NE(r.status, 0) << args[2] << " " << args[3];
    EXPECT_TRUE(r.OneErrorLine()) << r.err;
  }
  EXPECT_EQ(ReadFile(t.ConfigDir() + "/VIRIVU.INI"), ini);
}

TEST(CliManual, TheManPageAndTheCompletionAreCurrent) {
  CliTest t;
  Result man = t.Virivu({"--man"});
  ASSERT_EQ(man.status, 0);
  EXPECT_EQ(man.out, ReadFile(SourcePath("apps/virivu/virivu.1")))
      << "apps/virivu/virivu.1 is out of date: build/virivu --man > apps/virivu/virivu.1";
  // Hyphens are looked for in their escaped form because this is the page's source, not its
  // formatted text.
  for (const char* c : {".SS sysex", ".SS events", "\\-\\-out\\-dir", "\\-\\-set\\-port"})
    EXPECT_NE(man.out.find(c), std::string::npos) << c;
  // It reads without a warning where groff is there to read it.
  if (::access("/usr/bin/groff", X_OK) == 0) {
    // The -z option suppresses the formatted page and -ww turns on all warnings. With stderr sent
    // into the pipe, whatever is read from it is a complaint.
    std::string cmd = "groff -man -Tutf8 -ww -z '" + SourcePath("apps/virivu/virivu.1") + "' 2>&1";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    std::string warnings;
    while (std::fgets(buf, sizeof buf, p)) warnings += buf;
    EXPECT_EQ(::pclose(p), 0);
    EXPECT_EQ(warnings, "");
  }
  Result bash = t.Virivu({"--bash-completion"});
  ASSERT_EQ(bash.status, 0);
  EXPECT_EQ(bash.out, ReadFile(SourcePath("apps/virivu/virivu.bash")))
      << "apps/virivu/virivu.bash is out of date: build/virivu --bash-completion > "
         "apps/virivu/virivu.bash";

  // The completion at work in bash, in an empty folder (file names are offered too).
  std::string empty = t.File("empty");
  std::filesystem::create_directory(empty);
  // The cword member is the index of the word being completed, counting "virivu" as 0, and want
  // lists the expected candidates in sorted order.
  struct Case {
    std::string words;
    int cword;
    std::string want;
  };
  for (const Case& c :
       {Case{"virivu sy", 1, "sysex"}, Case{"virivu sysex ''", 2, "list receive send text"},
        Case{"virivu events x --ch", 3, "--channel"},
        Case{"virivu convert a --to s", 4, "smf0 smf1"},
        Case{"virivu render a b --speed ''", 5, "double half normal"}}) {
    // Sets the variables bash would set on a Tab press and calls the completion function directly.
    // Sorting makes the result independent of the order in which candidates are offered, and tr
    // joins them with spaces.
    std::string script = "source '" + SourcePath("apps/virivu/virivu.bash") + "'; COMP_WORDS=(" +
                         c.words + "); COMP_CWORD=" + std::to_string(c.cword) + "; cd '" + empty +
                         "' && _virivu; printf '%s\\n' \"${COMPREPLY[@]}\" | sort | tr '\\n' ' '";
    // The script needs bash for its arrays, while popen starts the system's plain shell. Quoting
    // EOF stops that shell from expanding ${COMPREPLY[@]} itself before bash sees it.
    std::string cmd = "bash -c \"$(cat <<'EOF'\n" + script + "\nEOF\n)\"";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    std::string out;
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    // The final newline also becomes a space through tr, hence the one added to want.
    EXPECT_EQ(out, c.want + " ") << c.words;
  }
}

}  // namespace
