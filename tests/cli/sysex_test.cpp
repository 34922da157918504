// virivu sysex: banks listed, sent paced as the settings say, received from scripted input,
// shown and edited as text, on the virtual MIDI driver.
#include <gtest/gtest.h>

#include <cstdio>

#include "cli_fixture.h"
#include "demo_song.h"

using namespace clitest;
using namespace std::string_literals;

namespace {

// The s suffix is needed because the message holds 00 bytes: built from a plain char pointer, the
// string would end before the first 00, with 6 bytes instead of 11.
const std::string kRoland = "\xF0\x41\x10\x42\x12\x40\x00\x7F\x00\x41\xF7"s;
const std::string kRoland2 = "\xF0\x41\x10\x42\x12\x40\x01\x10\x00\x2F\xF7"s;

// Builds one line of the virtual driver's input script, the time first and then every byte in hex,
// so the bytes F0 F7 at 10 ms become "10 0xF0 0xF7" and a newline. Lines joined in order of time
// make up a whole script.
std::string Script(const std::string& bytes, int ms) {
  std::string line = std::to_string(ms);
  char b[8];
  // The bytes are taken as unsigned char because a signed char of F0 would widen to a negative int
  // and print as FFFFFFF0, which would also be cut off by the 8-byte buffer.
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, " 0x%02X", c);
    line += b;
  }
  return line + "\n";
}

// One entry of the driver's output log. The bytes are kept as a string so that packets can be
// joined and compared directly with the messages above.
struct Sent {
  double ms;
  std::string bytes;
};

// Reads the log as one JSON object a line. A line that does not parse fails the test but reading
// goes on, since the fatal ASSERT macros cannot be used in a function that returns a value.
std::vector<Sent> ReadSent(const std::string& path) {
  std::vector<Sent> out;
  for (const std::string& line : Lines(ReadFile(path))) {
    Json j;
    EXPECT_TRUE(ParseJson(line, &j)) << line;
    Sent s{j["ms"].num, {}};
    for (const Json& b : j["bytes"].items) s.bytes.push_back(static_cast<char>(b.Int()));
    out.push_back(s);
  }
  return out;
}

class CliSysex : public ::testing::Test {
 protected:
  // Copies the demo song to a file of the test's own, because receive --into and text --from-text
  // rewrite the song they are given and the demo is read by other tests.
  std::string Song() {
    std::string path = m_t.File("song.vrv");
    WriteFile(path, ReadFile(demo::NativePath()));
    return path;
  }
  CliTest m_t;
};

TEST_F(CliSysex, ListsBanksOfSongsAndDumps) {
  Result r = m_t.Virivu({"sysex", "list", demo::NativePath()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "bank 1 \"GM System On\": 6 bytes, port 0, auto-send off\n  F0 7E 7F 09 01 F7\n");
  std::string dump = m_t.File("two.syx");
  WriteFile(dump, kRoland + kRoland2);
  Result j = m_t.Virivu({"sysex", "list", dump, "--json"});
  ASSERT_EQ(j.status, 0) << j.err;
  Json v;
  ASSERT_TRUE(ParseJson(j.out, &v));
  ASSERT_EQ(v["banks"].Size(), 1u);
  EXPECT_EQ(v["banks"][0]["number"].Int(), 1);
  // Both messages of the dump land in a single bank: 11 + 11 = 22 bytes.
  EXPECT_EQ(v["banks"][0]["length"].Int(), 22);
  // Twelve bytes in hex with spaces between take 12 * 3 - 1 = 35 characters, enough to show the
  // second message's F0 right behind the first one's F7.
  EXPECT_EQ(v["banks"][0]["bytes"].str.substr(0, 35), "F0 41 10 42 12 40 00 7F 00 41 F7 F0");
  std::string cut = m_t.File("cut.syx");
  // Five bytes keep the F0 but lose the F7, so the dump is incomplete and the command ends with
  // status 2. An unknown subcommand is a usage error instead, status 1.
  WriteFile(cut, kRoland.substr(0, 5));
  Result bad = m_t.Virivu({"sysex", "list", cut});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(bad.OneErrorLine()) << bad.err;
  EXPECT_EQ(m_t.Virivu({"sysex", "nonsense", cut}).status, 1);
}

TEST_F(CliSysex, SendIsPacedAsTheSettingsSay) {
  WriteFile(m_t.ConfigDir() + "/VIRIVU.INI",
            "[Options]\nSysxSendPacketSize=4\nSysxSendDelayMsecs=25\n");
  std::string dump = m_t.File("dump.syx");
  WriteFile(dump, kRoland + kRoland2);
  std::string log = m_t.File("sent.jsonl");
  std::map<std::string, std::string> env = {{"VIRIVU_VIRTUAL_OUTPUTS", "Module"},
                                            {"VIRIVU_VIRTUAL_CLOCK", "1"},
                                            {"VIRIVU_VIRTUAL_LOG", log}};
  Result r = m_t.Virivu({"sysex", "send", dump, "--out", "Module"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "bank 1: 22 bytes sent to Module\n");
  std::vector<Sent> sent = ReadSent(log);
  ASSERT_EQ(sent.size(), 6u);  // 4 + 4 + 4 + 4 + 4 + 2
  std::string all;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // Packets are cut by size alone, across message borders: the third one is 00 41 F7 F0, the end
    // of the first message and the start of the second. Joining them all must give back the dump.
    all += sent[i].bytes;
    EXPECT_EQ(sent[i].bytes.size(), i + 1 < sent.size() ? 4u : 2u);
    if (i) {
      EXPECT_NEAR(sent[i].ms - sent[i - 1].ms, 25.0, 1.0) << i;
    }
  }
  EXPECT_EQ(all, kRoland + kRoland2);

  // A packet ends after each F7 with SysxDelayAfterF7; --bank picks one bank of a song.
  WriteFile(m_t.ConfigDir() + "/VIRIVU.INI",
            "[Options]\nSysxSendDelayMsecs=0\nSysxDelayAfterF7=1\n");
  ASSERT_EQ(m_t.Virivu({"sysex", "send", dump, "--out", "Module"}, env).status, 0);
  sent = ReadSent(log);
  // No packet size is set now, so the only cut is the one after the first F7. The count also
  // relies on each run starting the log afresh, as the earlier run left six entries.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].bytes, kRoland2);
  ASSERT_EQ(
      m_t.Virivu({"sysex", "send", demo::NativePath(), "--bank", "1", "--out", "0"}, env).status,
      0);
  sent = ReadSent(log);
  ASSERT_EQ(sent.size(), 1u);
  // This literal needs no s suffix, as it contains no 00 byte.
  EXPECT_EQ(sent[0].bytes, std::string("\xF0\x7E\x7F\x09\x01\xF7"));

  // On a terminal the bytes sent are shown as they go.
  std::map<std::string, std::string> termEnv = env;
  // RunOnTerminal is a free function that knows nothing of m_t, so the folder with the settings
  // has to be passed in the environment.
  termEnv["VIRIVU_CONFIG_DIR"] = m_t.ConfigDir();
  Result term = RunOnTerminal({"sysex", "send", dump, "--out", "Module"}, termEnv);
  EXPECT_EQ(term.status, 0) << term.out;
  EXPECT_NE(term.out.find("sending bank 1: 22 of 22 bytes"), std::string::npos) << term.out;

  Result noBank =
      m_t.Virivu({"sysex", "send", demo::NativePath(), "--bank", "7", "--out", "Module"}, env);
  // A bank the song lacks gives status 2, like a bad file, while a device that cannot be found
  // gives 3.
  EXPECT_EQ(noBank.status, 2);
  EXPECT_TRUE(noBank.OneErrorLine()) << noBank.err;
  Result noDevice = m_t.Virivu({"sysex", "send", dump, "--out", "Nowhere"}, env);
  EXPECT_EQ(noDevice.status, 3);
  EXPECT_TRUE(noDevice.OneErrorLine()) << noDevice.err;
}

TEST_F(CliSysex, ReceivesADumpFromTheInput) {
  std::string script = m_t.File("input.txt");
  // Two messages of a dump with a note between them, which is no part of it.
  WriteFile(script, Script(kRoland, 10) + "20 0x90 60 100\n" + Script(kRoland2, 40));
  std::map<std::string, std::string> env = {{"VIRIVU_VIRTUAL_INPUTS", "Keys"},
                                            {"VIRIVU_VIRTUAL_CLOCK", "1"},
                                            {"VIRIVU_VIRTUAL_INPUT", script}};
  std::string out = m_t.File("got.syx");
  Result r = m_t.Virivu({"sysex", "receive", out, "--in", "Keys", "--seconds", "1"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(out), kRoland + kRoland2);
  EXPECT_EQ(r.out, out + ": 22 bytes from Keys in bank 1\n");

  std::map<std::string, std::string> termEnv = env;
  termEnv["VIRIVU_CONFIG_DIR"] = m_t.ConfigDir();
  Result term = RunOnTerminal(
      {"sysex", "receive", m_t.File("t.syx"), "--in", "Keys", "--seconds", "1"}, termEnv);
  EXPECT_EQ(term.status, 0) << term.out;
  EXPECT_NE(term.out.find("receiving from Keys: 22 bytes"), std::string::npos) << term.out;

  // Into a song: a new bank after the song's own, named; the song saved with both.
  std::string song = Song();
  Result into = m_t.Virivu({"sysex", "receive", "--into", song, "--name", "Patch dump", "--in",
                            "Keys", "--seconds", "1"},
                           env);
  ASSERT_EQ(into.status, 0) << into.err;
  // Listing in a second run checks what was saved to the song, not what the receiving run held in
  // memory.
  Result list = m_t.Virivu({"sysex", "list", song, "--json"});
  Json v;
  ASSERT_TRUE(ParseJson(list.out, &v)) << list.out;
  ASSERT_EQ(v["banks"].Size(), 2u);
  EXPECT_EQ(v["banks"][1]["number"].Int(), 2);
  EXPECT_EQ(v["banks"][1]["name"].str, "Patch dump");
  EXPECT_EQ(v["banks"][1]["length"].Int(), 22);

  // Nothing coming in writes nothing; a Standard MIDI File is not made to hold banks.
  env["VIRIVU_VIRTUAL_INPUT"] = "";
  std::string none = m_t.File("none.syx");
  Result nothing = m_t.Virivu({"sysex", "receive", none, "--in", "Keys", "--seconds", "1"}, env);
  EXPECT_EQ(nothing.status, 3);
  EXPECT_TRUE(nothing.OneErrorLine()) << nothing.err;
  EXPECT_FALSE(Exists(none));
  std::string midi = m_t.File("song.mid");
  WriteFile(midi, ReadFile(demo::MidiPath()));
  // The input is still silent, which alone would end in status 3 as above. Status 2 therefore
  // shows that the file's format is what decides here.
  Result smf =
      m_t.Virivu({"sysex", "receive", "--into", midi, "--in", "Keys", "--seconds", "1"}, env);
  EXPECT_EQ(smf.status, 2);
  EXPECT_EQ(ReadFile(midi), ReadFile(demo::MidiPath()));
  EXPECT_EQ(m_t.Virivu({"sysex", "receive", out, "--in", "Keys"}, env).status,
            1);  // virtual clock needs --seconds
}

TEST_F(CliSysex, TextFormAndParserRoundTrip) {
  std::string song = Song();
  Result text = m_t.Virivu({"sysex", "text", song, "--bank", "1"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "F0 7E 7F 09 01 F7\n");

  // A new bank from text: one or two digits a byte, any white space, lower case too.
  std::string t = m_t.File("bank.txt");
  WriteFile(t, "f0 41 10 42 12\r\n\t40 00 7F 00 41F7\n");
  // Bank numbers need not follow on: the song has only bank 1, yet the text goes into bank 5 and
  // stays there under that number.
  Result set = m_t.Virivu({"sysex", "text", song, "--bank", "5", "--from-text", t});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, song + ": bank 5 holds 11 bytes\n");
  EXPECT_EQ(m_t.Virivu({"sysex", "text", song, "--bank", "5"}).out,
            "F0 41 10 42 12 40 00 7F 00 41 F7\n");
  // Its own text form reads back to the same bytes.
  WriteFile(t, m_t.Virivu({"sysex", "text", song, "--bank", "5"}).out);
  // The text replaces the whole bank, so bank 1 grows from 6 bytes to 11.
  ASSERT_EQ(m_t.Virivu({"sysex", "text", song, "--bank", "1", "--from-text", t}).status, 0);
  EXPECT_EQ(m_t.Virivu({"sysex", "text", song, "--bank", "1"}).out,
            "F0 41 10 42 12 40 00 7F 00 41 F7\n");

  // Bad texts change nothing and say where.
  std::string before = ReadFile(song);
  // The second member is a part of the error message, searched for in it, not the full line.
  struct Bad {
    std::string text;
    std::string says;
  };
  // In the first text the G is the fifth character of the second line, after "10 4", hence 2:5.
  for (const Bad& b : {Bad{"F0 41\n10 4G F7\n", ":2:5: 'G'"}, Bad{"41 F7", "begin with F0"},
                       Bad{"F0 41", "end with F7"}, Bad{"", "begin with F0"}}) {
    WriteFile(t, b.text);
    Result r = m_t.Virivu({"sysex", "text", song, "--bank", "1", "--from-text", t});
    EXPECT_EQ(r.status, 2) << b.text;
    EXPECT_TRUE(r.OneErrorLine()) << r.err;
    EXPECT_NE(r.err.find(b.says), std::string::npos) << r.err;
  }
  // Compared once after the loop, so a change made by any of the bad texts would show.
  EXPECT_EQ(ReadFile(song), before);
  // Asking for a bank that does not exist is status 2, but leaving out --bank is a usage error,
  // status 1.
  EXPECT_EQ(m_t.Virivu({"sysex", "text", song, "--bank", "9"}).status, 2);
  EXPECT_EQ(m_t.Virivu({"sysex", "text", song}).status, 1);
}

}  // namespace
