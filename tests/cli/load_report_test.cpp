// What the front end says about a Standard MIDI File it had to repair or could not load: one
// line per warning on stderr, the same warnings in info --json, the place and cause of a
// failure, and a RIFF MIDI file written for a .rmi name.
#include <gtest/gtest.h>

#include "cli_fixture.h"
#include "demo_song.h"

using namespace clitest;

namespace {

std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

std::string Header(int format, int tracks) {
  return "MThd" + Bytes({0, 0, 0, 6, 0, format, 0, tracks, 0, 96});
}

TEST(CliLoadReport, WarningsGoToStderrAndIntoInfoJson) {
  CliTest t;
  // Two chunks declared, one held, whose declared length runs past the end of the file.
  const std::string path = t.File("song.mid");
  WriteFile(path, Header(1, 2) + "MTrk" + Bytes({0, 0, 0, 64, 0, 0x90, 60, 64, 96, 0x80, 60, 0}));
  Result r = t.Virivu({"info", path, "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "virivu info: " + path +
                ": track chunk 1 at byte 14: declared length runs past the end; 2 events read\n" +
                "virivu info: " + path +
                ": at byte 10: the header declares 2 track chunks; 1 read\n");
  Json v;
  ASSERT_TRUE(ParseJson(r.out, &v));
  ASSERT_EQ(v["warnings"].Size(), 2u);
  EXPECT_EQ(v["warnings"][0]["kind"].str, "truncated");
  EXPECT_EQ(v["warnings"][0]["byte"].Int(), 14);
  EXPECT_EQ(v["warnings"][0]["trackChunk"].Int(), 1);
  EXPECT_EQ(v["warnings"][1]["kind"].str, "trackCount");
  EXPECT_EQ(v["tracks"][0]["events"].Int(), 1);

  // A valid file gives none.
  Result demo = t.Virivu({"info", demo::MidiPath(), "--json"});
  ASSERT_EQ(demo.status, 0) << demo.err;
  EXPECT_EQ(demo.err, "");
  ASSERT_TRUE(ParseJson(demo.out, &v));
  EXPECT_EQ(v["warnings"].Size(), 0u);
}

TEST(CliLoadReport, AFailedLoadSaysWhereWhyAndWhatKindOfFile) {
  CliTest t;
  struct Case {
    std::string bytes;
    const char* message;
  } cases[] = {
      {"", "cannot load: the file is empty (FileReadError)"},
      {"MThd" + Bytes({0, 0, 0, 6, 0}),
       "cannot load: at byte 9: the file ends inside the header (FileReadError)"},
      {"RIFF" + Bytes({4, 0, 0, 0}) + "RMID",
       "cannot load (RIFF MIDI file): at byte 12: a RIFF MIDI file without a \"data\" chunk "
       "(FileNotSong)"},
  };
  const std::string path = t.File("bad.mid");
  for (const Case& c : cases) {
    WriteFile(path, c.bytes);
    Result r = t.Virivu({"info", path});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "virivu info: " + path + ": " + c.message + "\n");
  }
}

TEST(CliLoadReport, ConvertWritesRiffMidiForARmiName) {
  CliTest t;
  const std::string out = t.File("demo.rmi"), mid = t.File("demo.mid");
  Result r = t.Virivu({"convert", demo::MidiPath(), out});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(t.Virivu({"convert", demo::MidiPath(), mid}).status, 0);
  const std::string riff = ReadFile(out), smf = ReadFile(mid);
  ASSERT_GT(riff.size(), 20u);
  EXPECT_EQ(riff.substr(0, 4), "RIFF");
  EXPECT_EQ(riff.substr(8, 8), "RMIDdata");
  EXPECT_EQ(riff.substr(20, smf.size()), smf);
  // Read back as the song it holds, without a warning.
  Result a = t.Virivu({"info", out, "--json"}), b = t.Virivu({"info", mid, "--json"});
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.err, "");
  // The same song apart from the file's name, which info puts first.
  auto song = [](const std::string& json) { return json.substr(json.find(",\"fileType\"")); };
  EXPECT_EQ(song(a.out), song(b.out));
}

}  // namespace
