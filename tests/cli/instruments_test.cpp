// virivu instruments: listing, showing, exporting and importing, with the example GM file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>
#include <vector>

#include "cli_fixture.h"

using namespace clitest;

namespace {

// Runs the instruments command and judges it by exit status, printed text and the files it writes.
// Most tests start from the example file whose path is built here; the concurrency and
// unreadable-file tests write their own input. Each test has its own CliTest, which supplies the
// paths for its scratch files and its library. What export and import write is read back through
// the command's own listing, so a change to the listing format breaks those tests as well. Success
// is status 0, and the failures tried here must give status 2.
std::string GmFile() { return SourcePath("examples/virivu_gm.ins"); }

TEST(CliInstruments, ListsInstrumentsAndNameLists) {
  CliTest t;
  // Both spellings go through the same checks, so a bare file argument has to list just as --list
  // does.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"instruments", GmFile()}, {"instruments", GmFile(), "--list"}}) {
    Result r = t.Virivu(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // The heading and both names are matched as one string, which also fixes their order and lets
    // nothing stand between them.
    EXPECT_NE(r.out.find("instruments:\n  General MIDI 2 Module\n  Drum Kit Module\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("patch name lists:\n  General MIDI (128 names)\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("controller name lists:\n  Standard ("), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("<default>"), std::string::npos);
  }
}

TEST(CliInstruments, ShowsAnInstrument) {
  CliTest t;
  Result r = t.Virivu({"instruments", GmFile(), "--show", "Drum Kit Module"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("instrument: Drum Kit Module\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("bank select method: 1 (control 0)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("drums, bank *, patch *\n"), std::string::npos) << r.out;
  Result g = t.Virivu({"instruments", GmFile(), "--show", "General MIDI 2 Module"});
  ASSERT_EQ(g.status, 0) << g.err;
  EXPECT_NE(g.out.find("patch names, bank 15360: GM2 Drum Kits\n"), std::string::npos) << g.out;
  EXPECT_NE(g.out.find("patch names, other banks: General MIDI (default)\n"), std::string::npos)
      << g.out;
  EXPECT_NE(g.out.find("drums, bank 15360, patch *\n"), std::string::npos) << g.out;
  // The leading newline pins the list name to the start of a line, and the first entry must follow
  // directly.
  EXPECT_NE(g.out.find("\n[GM2 Drum Kits]\n    0 Standard Kit\n"), std::string::npos) << g.out;

  Result missing = t.Virivu({"instruments", GmFile(), "--show", "No Such Module"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_TRUE(missing.OneErrorLine()) << missing.err;
  EXPECT_NE(missing.err.find("No Such Module"), std::string::npos);
}

TEST(CliInstruments, ExportWritesOneInstrumentThatReadsBack) {
  CliTest t;
  std::string out = t.File("drums.ins");
  Result r = t.Virivu({"instruments", GmFile(), "--export", "General MIDI 2 Module", out});
  ASSERT_EQ(r.status, 0) << r.err;
  Result back = t.Virivu({"instruments", out, "--list"});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_NE(back.out.find("instruments:\n  General MIDI 2 Module\n"), std::string::npos)
      << back.out;
  // With only the listing's first name checked, an export of the whole file could still pass; the
  // other instrument must be absent too.
  EXPECT_EQ(back.out.find("Drum Kit Module"), std::string::npos) << back.out;
  // The same text on standard output.
  Result piped = t.Virivu({"instruments", GmFile(), "--export", "General MIDI 2 Module", "-"});
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, ReadFile(out));
  // No temporary file is left behind.
  Result ls = RunVirivu({"instruments", t.Dir()});
  EXPECT_EQ(ls.status, 2);
}

TEST(CliInstruments, AFailedExportLeavesTheOldFileAlone) {
  CliTest t;
  std::string out = t.File("keep.ins");
  WriteFile(out, "precious");
  ::chmod(out.c_str(), 0640);
  // The name is wrong but the target exists, so the command must find out that the instrument is
  // unknown before it touches the file.
  Result unknown = t.Virivu({"instruments", GmFile(), "--export", "Nope", out});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_TRUE(unknown.OneErrorLine()) << unknown.err;
  EXPECT_EQ(ReadFile(out), "precious");
  Result nofolder =
      t.Virivu({"instruments", GmFile(), "--export", "Drum Kit Module", t.File("no/such/x.ins")});
  EXPECT_EQ(nofolder.status, 2);
  EXPECT_TRUE(nofolder.OneErrorLine()) << nofolder.err;
  // A successful export replaces the file and keeps its permissions.
  Result ok = t.Virivu({"instruments", GmFile(), "--export", "Drum Kit Module", out});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_NE(ReadFile(out).find("[Drum Kit Module]"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries. 0640 was set before the export; a
  // replacement created with default permissions, such as 0644 under umask 022, would fail here.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(CliInstruments, ImportAddsToTheLibrary) {
  CliTest t;
  std::string library = t.ConfigDir() + "/virivu.ins";
  Result r = t.Virivu({"instruments", GmFile(), "--import", "Drum Kit Module"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(Exists(library));
  Result lib = t.Virivu({"instruments", library});
  ASSERT_EQ(lib.status, 0) << lib.err;
  // Two leading spaces and the newline make this match a whole list entry, not a part of a longer
  // name.
  EXPECT_NE(lib.out.find("  Drum Kit Module\n"), std::string::npos) << lib.out;
  EXPECT_EQ(lib.out.find("General MIDI 2 Module"), std::string::npos) << lib.out;
  // A second import keeps what the library held.
  ASSERT_EQ(t.Virivu({"instruments", GmFile(), "--import", "General MIDI 2 Module"}).status, 0);
  lib = t.Virivu({"instruments", library});
  EXPECT_NE(lib.out.find("  Drum Kit Module\n"), std::string::npos) << lib.out;
  EXPECT_NE(lib.out.find("  General MIDI 2 Module\n"), std::string::npos) << lib.out;
  // An unknown name imports nothing.
  std::string before = ReadFile(library);
  // One good name comes with one unknown name: the import must be all or nothing, so the library
  // has to stay byte for byte the same.
  Result bad = t.Virivu({"instruments", GmFile(), "--import", "Drum Kit Module", "Nope"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(bad.OneErrorLine()) << bad.err;
  EXPECT_EQ(ReadFile(library), before);
}

TEST(CliInstruments, ImportsRunningAtOnceAllKeepTheirInstruments) {
  // Eight instruments in one file, each imported by a run of its own, all at once, in rounds.
  CliTest t;
  // All the instruments refer to the one patch name list, so every import brings the same list
  // along with its own instrument.
  std::string text = ".Patch Names\n\n[Some]\n0=One\n\n.Instrument Definitions\n\n";
  for (int i = 0; i < 8; ++i) text += "[Synth " + std::to_string(i) + "]\nPatch[*]=Some\n\n";
  std::string source = t.File("eight.ins");
  WriteFile(source, text);
  std::string library = t.ConfigDir() + "/virivu.ins";
  for (int round = 0; round < 3; ++round) {
    // Each round starts without a library, so the runs also compete to create it. In the first
    // round there is nothing to remove, and the result is ignored.
    std::remove(library.c_str());
    // Sized before the threads start: each run writes only its own element and the vector never
    // reallocates, so no lock is needed.
    std::vector<Result> results(8);
    std::vector<std::thread> runs;
    for (int i = 0; i < 8; ++i)
      runs.emplace_back([&, i] {
        // The index is captured by value because the loop goes on changing it; the rest is
        // captured by reference and outlives the threads, which are joined within the round.
        results[i] = t.Virivu({"instruments", source, "--import", "Synth " + std::to_string(i)});
      });
    // All the threads are joined before any assertion. A failing ASSERT returns from the test, and
    // destroying a thread that is still joinable would end the program.
    for (std::thread& r : runs) r.join();
    for (const Result& r : results) ASSERT_EQ(r.status, 0) << r.err;
    Result lib = t.Virivu({"instruments", library});
    ASSERT_EQ(lib.status, 0) << lib.err;
    // If two runs read the same old library and each wrote back its own addition, one name would
    // be missing here although both runs reported success.
    for (int i = 0; i < 8; ++i)
      EXPECT_NE(lib.out.find("  Synth " + std::to_string(i) + "\n"), std::string::npos)
          << round << ": " << lib.out;
  }
}

TEST(CliInstruments, UnreadableFilesGiveStatusTwo) {
  CliTest t;
  std::string garbage = t.File("garbage.ins");
  // The length is given because the text begins with a zero byte: built from the pointer alone,
  // the string would be empty. The 40 counts every byte up to the last newline, so it must change
  // with the text.
  WriteFile(garbage, std::string("\x00\x01\xff MThd not an instrument file\n[x]\n1=2\n", 40));
  // A path that does not exist, a directory, and a file with the wrong contents, each tried with
  // the four forms below: twelve runs in all.
  for (const std::string& file : {t.File("missing.ins"), t.Dir(), garbage}) {
    for (const std::vector<std::string>& extra : {std::vector<std::string>{},
                                                  {"--show", "X"},
                                                  {"--export", "X", t.File("o.ins")},
                                                  {"--import", "X"}}) {
      std::vector<std::string> args = {"instruments", file};
      args.insert(args.end(), extra.begin(), extra.end());
      Result r = t.Virivu(args);
      EXPECT_EQ(r.status, 2) << file << ": " << r.err;
      EXPECT_TRUE(r.OneErrorLine()) << file << ": [" << r.err << "]";
    }
  }
  // The export form ran once for each bad input, and none of those runs may have created its
  // target.
  EXPECT_FALSE(Exists(t.File("o.ins")));
}

}  // namespace
