// The command framework: help, usage errors and their exit statuses.
#include <gtest/gtest.h>

#include "cli_fixture.h"

using namespace clitest;

namespace {

// A new command has to be added here by hand to have its help checked.
const std::vector<std::string> kCommands = {"status", "info",   "events",  "convert",     "play",
                                            "render", "record", "devices", "instruments", "sysex"};

TEST(CliFramework, EveryCommandHasHelpAndIsListed) {
  Result top = RunVirivu({"--help"});
  ASSERT_EQ(top.status, 0) << top.err;
  for (const std::string& c : kCommands) {
    // The spaces on both sides make the name match as a whole word in the indented list, so a
    // mention inside another word does not count.
    EXPECT_NE(top.out.find("  " + c + " "), std::string::npos)
        << c << " missing from the command list";
    for (const char* flag : {"--help", "-h"}) {
      Result r = RunVirivu({c, flag});
      EXPECT_EQ(r.status, 0) << c << " " << flag << ": " << r.err;
      // rfind with position 0 can match only at the start of the text, so this is a test for a
      // prefix.
      EXPECT_EQ(r.out.rfind("usage: virivu " + c, 0), 0u) << c << ": " << r.out;
      EXPECT_TRUE(r.err.empty()) << c << ": " << r.err;
    }
    // `virivu help NAME` prints the same text.
    EXPECT_EQ(RunVirivu({"help", c}).out, RunVirivu({c, "--help"}).out) << c;
  }
}

// Each case must fail with status 1, print nothing to stdout, and name the offending argument or
// the problem in one stderr line that starts with "virivu".
TEST(CliFramework, UsageErrorsGiveStatusOneAndOneLine) {
  struct Case {
    std::vector<std::string> args;
    const char* mentions;
  };
  // The test makes none of the songs named here. Since a file that cannot be opened gives status
  // 2, as the last test shows, status 1 means the command line was judged before any file was
  // opened. The entries cover missing, surplus, repeated and malformed arguments, options without
  // their values, and options that exclude or need one another.
  const Case cases[] = {
      {{}, "no command"},
      {{"frobnicate"}, "frobnicate"},
      {{"help", "frobnicate"}, "frobnicate"},
      {{"status", "--bogus"}, "--bogus"},
      {{"status", "extra"}, "extra"},
      {{"devices", "--json", "--json"}, "--json"},
      {{"devices", "--json=1"}, "--json"},
      {{"info"}, "missing argument"},
      {{"info", "a.vrv", "--jsn"}, "--jsn"},
      {{"events", "a.vrv", "b.vrv"}, "b.vrv"},
      {{"convert", "a.vrv"}, "missing argument"},
      {{"convert", "a.vrv", "b.mid", "--to"}, "--to"},
      {{"convert", "a.vrv", "b.mid", "--to", "mp3"}, "mp3"},
      {{"play"}, "missing argument"},
      {{"play", "a.vrv", "--speed"}, "--speed"},
      {{"render", "a.vrv"}, "missing argument"},
      {{"render", "a.vrv", "b.wav", "--loop", "1", "2"}, "--loop"},
      {{"record"}, "missing argument"},
      {{"record", "a.vrv", "--punch", "1"}, "--punch"},
      {{"instruments"}, "missing argument"},
      {{"instruments", "a.ins", "b.ins"}, "b.ins"},
      {{"instruments", "a.ins", "--show"}, "--show"},
      {{"instruments", "a.ins", "--export", "X"}, "--export"},
      {{"instruments", "a.ins", "--import"}, "--import"},
      {{"instruments", "a.ins", "--list", "--show", "X"}, "only one"},
      {{"instruments", "assign", "0", "1"}, "assign"},
      {{"events", "a.vrv", "--kind", "Nope"}, "Nope"},
      {{"events", "a.vrv", "--channel", "0"}, "--channel"},
      {{"convert", "a.vrv", "b.vrv", "c.vrv"}, "c.vrv"},
      {{"convert", "a.vrv", "--out-dir", "d"}, "--to"},
      {{"sysex"}, "missing argument"},
      {{"sysex", "list"}, "list"},
      {{"sysex", "frobnicate", "a.vrv"}, "frobnicate"},
      {{"sysex", "text", "a.vrv"}, "--bank"},
      {{"sysex", "receive", "a.syx", "--into", "b.vrv"}, "receive"},
      {{"devices", "--set-port", "x", "A"}, "--set-port"},
  };
  for (const Case& c : cases) {
    Result r = RunVirivu(c.args);
    // The arguments are joined only to tell the cases apart in failure messages.
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    EXPECT_EQ(r.status, 1) << shown << r.err;
    EXPECT_TRUE(r.OneErrorLine()) << shown << "[" << r.err << "]";
    EXPECT_NE(r.err.find(c.mentions), std::string::npos) << shown << r.err;
    EXPECT_EQ(r.err.rfind("virivu", 0), 0u) << r.err;
    EXPECT_TRUE(r.out.empty()) << shown << r.out;
  }
}

TEST(CliFramework, VersionAndOptionValuesAfterDoubleDash) {
  Result v = RunVirivu({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.rfind("virivu ", 0), 0u);
  // After "--" an argument that looks like an option is a file name.
  CliTest t;
  Result r = t.Virivu({"instruments", "--", "--list"});
  // Status 2, not 1: the command line was accepted and the file could not be opened. Had "--list"
  // been read as an option, the error would have been a usage error about the missing file name.
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("--list: cannot open"), std::string::npos) << r.err;
}

}  // namespace
