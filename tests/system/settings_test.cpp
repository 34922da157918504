/*
 * Exercises the Profile functions, which read and write settings in an INI-style text file, on
 * real files in a directory made afresh for each test. A typical test puts known text on disk with
 * WriteText, calls the functions, and checks their results or the bytes that ReadText finds. The
 * functions keep a copy of the text they read, so a change made behind their back shows only after
 * ProfileDropCopy or a write; WriteText drops the copy itself. Further tests make allocations
 * fail, let several processes write at once, feed in junk and random files, and check how the
 * settings path is chosen.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "platform/system/file_lock.h"
#include "platform/system/memory.h"
#include "platform/system/settings.h"
#include "platform/zavirev/util.h"
#include "support/fault_inject.h"
#include "support/temp_dir.h"

namespace {

// Writes the file as another program would; the next read reads it.
void WriteText(const std::string& path, const std::string& text) {
  {
    // The inner block closes the stream, and so flushes it, before the copy is dropped; a read can
    // then never pick up half-written text.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
  }
  ProfileDropCopy();
}

// Goes past the Profile functions and their copy, so it shows what is really on disk. A missing
// file gives an empty string, the same as an empty one.
std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The default "<absent>" tells a missing key from one whose value is empty. Values are cut at 511
// characters, so the tests with longer ones call ProfileReadString themselves.
std::string ReadStr(const std::string& path, const char* section, const char* key,
                    const char* def = "<absent>") {
  char buf[512];
  ProfileReadString(path.c_str(), section, key, def, buf, sizeof buf);
  return buf;
}

// A string literal with its NUL bytes.
template <size_t N>
std::string Bytes(const char (&text)[N]) {
  // N counts the literal's closing NUL, hence N - 1; passing the length keeps the constructor from
  // stopping at a NUL inside.
  return std::string(text, N - 1);
}

// Lets a test notice a temporary file that a write has left beside the settings file.
size_t FilesIn(const std::string& dir) {
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) (void)e, ++n;
  return n;
}

class Settings : public ::testing::Test {
 protected:
  // Must stay ahead of ini, whose initializer uses it: members are initialized in the order they
  // are declared. The file itself does not exist until a test writes it.
  TempDir dir;
  std::string ini = dir.File("VIRIVU.INI");
};

TEST_F(Settings, ReadsClassicFormat) {
  const std::string text =
      "top=outside\n"
      "[Options]\n"
      "; TimerPeriod=9\n"
      "  TimerPeriod = 4  \n"
      "Name=  two words here \r\n"
      "Empty=\n"
      "noequals line\n"
      "=nokey\n"
      "Dup=first\n"
      "dup=second\n"
      "[  MIDI Output Devices  ] trailing text\n"
      "0=Synth A\n"
      "[Broken\n"
      "broken=1\n"
      "[options]\n"
      "Late=yes\n"
      "Dup=third\n"
      "\tTabbed\t=\tx\t";  // no final newline
  // The commented-out TimerPeriod=9 stands before the real entry, so 4 comes back only if comment
  // lines are passed over.
  WriteText(ini, text);
  struct Case {
    const char* section;
    const char* key;
    const char* want;
  } cases[] = {
      {"Options", "TimerPeriod", "4"},
      {"OPTIONS", "timerperiod", "4"},           // names match without case
      {"Options", "Name", "two words here"},     // blanks and the CR trimmed, inner blanks kept
      {"Options", "Empty", ""},                  // present but empty: "" rather than the default
      {"Options", "noequals line", "<absent>"},  // a line without '=' is no key
      {"Options", "Dup", "first"},               // first occurrence wins, across repeated sections
      {"Options", "Late", "yes"},                // a repeated section reads as one
      {"Options", "Tabbed", "x"},                // last line without a newline
      {"MIDI Output Devices", "0", "Synth A"},   // header trimmed, text after ']' ignored
      {"MIDI Output Devices", "broken", "1"},    // "[Broken" is no header: still in the section
      {"Broken", "broken", "<absent>"},
      {"", "top", "<absent>"},  // lines before the first header are in no section
      {"Nowhere", "TimerPeriod", "<absent>"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ReadStr(ini, c.section, c.key), c.want) << c.section << "/" << c.key;
  EXPECT_EQ(ReadStr(dir.File("missing.ini"), "Options", "TimerPeriod", "dflt"), "dflt");
}

// An optional sign and the digits after it are read up to the first other character, so "0x10"
// gives 0. Text without a leading number also gives 0; the default is for a value that is empty or
// absent. Numbers beyond the range of int stop at its ends.
TEST_F(Settings, ReadsIntegersLikeTheClassicReader) {
  struct Case {
    const char* value;
    int want;
  } cases[] = {
      {"12", 12},
      {"  -5 ", -5},
      {"+7", 7},
      {"12abc", 12},
      {"abc", 0},
      {"-", 0},
      {"0x10", 0},
      {"007", 7},
      {"1 2", 1},
      {"", 99},  // empty: default
      {"99999999999", INT_MAX},
      {"-99999999999", INT_MIN},
      {"-2147483648", INT_MIN},
      {"2147483647", INT_MAX},
  };
  for (const Case& c : cases) {
    WriteText(ini, std::string("[Options]\nKey=") + c.value + "\n");
    EXPECT_EQ(ProfileReadInt(ini.c_str(), "Options", "Key", 99), c.want) << '"' << c.value << '"';
  }
  EXPECT_EQ(ProfileReadInt(ini.c_str(), "Options", "Absent", -42), -42);
  EXPECT_EQ(ProfileReadInt(dir.File("none").c_str(), "Options", "Key", -1), -1);
  EXPECT_EQ(ProfileReadInt(nullptr, "Options", "Key", 3), 3);
}

TEST_F(Settings, ReadStringTruncatesToTheBuffer) {
  WriteText(ini, "[S]\nk=abcdef\n");
  // Filled with x so that a missing terminator would show. The return value counts the characters
  // stored without the NUL: of "abcdef" a buffer of 4 takes 3, a buffer of 1 takes none.
  char buf[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(ProfileReadString(ini.c_str(), "S", "k", "", buf, 4), 3);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(ProfileReadString(ini.c_str(), "S", "k", "", buf, 1), 0);
  EXPECT_STREQ(buf, "");
  // The default is cut to the buffer just like a stored value, and a null default counts as "".
  EXPECT_EQ(ProfileReadString(ini.c_str(), "S", "none", "defaults", buf, 4), 3);
  EXPECT_STREQ(buf, "def");
  EXPECT_EQ(ProfileReadString(ini.c_str(), "S", "none", nullptr, buf, 4), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(ProfileReadString(ini.c_str(), "S", "k", "", nullptr, 4), 0);
}

TEST_F(Settings, WritesChangeOnlyWhatTheyMust) {
  // Each case gives the file before, an operation, and the exact bytes expected after it. The
  // operations are plain function pointers, so the lambdas can capture nothing and get the path as
  // their argument.
  struct Case {
    const char* name;
    const char* before;  // null: no file
    void (*op)(const char* path);
    const char* after;  // null: still no file
  } cases[] = {
      {"creates the file", nullptr,
       [](const char* p) { ProfileWriteString(p, "Options", "A", "1"); }, "[Options]\nA=1\n"},
      {"adds a section after a blank line", "[One]\nx=1\n",
       [](const char* p) { ProfileWriteString(p, "Two", "y", "2"); }, "[One]\nx=1\n\n[Two]\ny=2\n"},
      {"adds after the last key, before trailing comments", "[S]\na=1\n; about T\n\n[T]\n",
       [](const char* p) { ProfileWriteString(p, "s", "b", "2"); },
       "[S]\na=1\nb=2\n; about T\n\n[T]\n"},
      {"adds right after an empty section's header", "[S]\n; note\n[T]\n",
       [](const char* p) { ProfileWriteString(p, "S", "k", "v"); }, "[S]\nk=v\n; note\n[T]\n"},
      {"replaces in place, keeps spelling and comments",
       "; head\n[Opt]\n ; c\n  KeY = old ;x\nz=1\n",
       [](const char* p) { ProfileWriteString(p, "OPT", "key", "new"); },
       "; head\n[Opt]\n ; c\nKeY=new\nz=1\n"},
      {"replacing drops later duplicates", "[S]\nk=1\n[T]\nk=t\n[s]\nK=2\n",
       [](const char* p) { ProfileWriteString(p, "S", "k", "3"); }, "[S]\nk=3\n[T]\nk=t\n[s]\n"},
      {"keeps CR LF and uses it for new lines", "[S]\r\na=1\r\n",
       [](const char* p) {
         // Covers both ways a line is written: b is a new line and a a replaced one, and each must
         // end in CR LF.
         ProfileWriteString(p, "S", "b", "2");
         ProfileWriteString(p, "S", "a", "9");
       },
       "[S]\r\na=9\r\nb=2\r\n"},
      {"file without final newline: new key", "[S]\na=1",
       [](const char* p) { ProfileWriteString(p, "S", "b", "2"); }, "[S]\na=1\nb=2\n"},
      {"file without final newline: replaced key stays unterminated", "[S]\na=1",
       [](const char* p) { ProfileWriteString(p, "S", "a", "22"); }, "[S]\na=22"},
      {"file without final newline: new section", "[S]\na=1",
       [](const char* p) { ProfileWriteString(p, "T", "b", "2"); }, "[S]\na=1\n\n[T]\nb=2\n"},
      {"null value deletes every occurrence", "[S]\nk=1\nj=0\n[s]\nK=2\n",
       [](const char* p) { ProfileWriteString(p, "S", "k", nullptr); }, "[S]\nj=0\n[s]\n"},
      {"deleting an absent key changes nothing", "[S]\nj=0",
       [](const char* p) { ProfileWriteString(p, "S", "k", nullptr); }, "[S]\nj=0"},
      {"deleting from a missing file creates nothing", nullptr,
       [](const char* p) {
         ProfileWriteString(p, "S", "k", nullptr);
         ProfileDeleteSection(p, "S");
       },
       nullptr},
      {"section delete takes all occurrences and their lines",
       "a=0\n[D]\nx=1\n; c\n[K]\ny=2\n[d]\nz=3\n",
       [](const char* p) { ProfileDeleteSection(p, "D"); }, "a=0\n[K]\ny=2\n"},
      {"delete then rewrite, as a device list is saved",
       "[MIDI Output Devices]\n0=Old\n1=Gone\nMaxOutPort=1\n[Options]\nA=1\n",
       [](const char* p) {
         // The delete takes the section's header too, so the first write makes the section anew at
         // the end of the file, behind [Options]; the second write finds it there.
         ProfileDeleteSection(p, "MIDI Output Devices");
         ProfileWriteString(p, "MIDI Output Devices", "0", "New");
         ProfileWriteInt(p, "MIDI Output Devices", "MaxOutPort", 0);
       },
       "[Options]\nA=1\n\n[MIDI Output Devices]\n0=New\nMaxOutPort=0\n"},
      {"negative integers", nullptr,
       [](const char* p) {
         ProfileWriteInt(p, "Options", "LocalOnPort", -1);
         ProfileWriteInt(p, "Options", "Min", INT_MIN);
       },
       "[Options]\nLocalOnPort=-1\nMin=-2147483648\n"},
  };
  for (const Case& c : cases) {
    // Removes the previous case's result, so a case with a null before starts without a file.
    // Nothing drops the copy for such a case; that works because the operations are writes, which
    // read the file afresh.
    std::filesystem::remove(ini);
    if (c.before) WriteText(ini, c.before);
    c.op(ini.c_str());
    if (!c.after) {
      EXPECT_FALSE(std::filesystem::exists(ini)) << c.name;
    } else {
      EXPECT_EQ(ReadText(ini), c.after) << c.name;
    }
    EXPECT_EQ(FilesIn(dir.Path()), c.after ? 1u : 0u) << c.name << ": a temporary file was left";
  }
  // Reads the file left by the last case in the table, so "negative integers" has to stay last.
  // The default is 5, to tell the stored -1 from a missing key.
  EXPECT_EQ(ProfileReadInt(ini.c_str(), "Options", "LocalOnPort", 5), -1);
}

// Names and values that would not read back as written are turned down with 0. A line break would
// split the value, a final CR would be trimmed, a=b would be read as key a, a key starting with ;
// would be a comment, and S] would close its header early.
TEST_F(Settings, RefusesWhatTheFormatCannotHold) {
  const std::string before = "[S]\nk=1\n";
  WriteText(ini, before);
  const char* p = ini.c_str();
  EXPECT_EQ(ProfileWriteString(p, "S", "k", "two\nlines"), 0);
  EXPECT_EQ(ProfileWriteString(p, "S", "k", "cr\r"), 0);
  EXPECT_EQ(ProfileWriteString(p, "S", "a=b", "1"), 0);
  EXPECT_EQ(ProfileWriteString(p, "S", ";k", "1"), 0);
  EXPECT_EQ(ProfileWriteString(p, "S", "[k", "1"), 0);
  EXPECT_EQ(ProfileWriteString(p, "S", "  ", "1"), 0);
  EXPECT_EQ(ProfileWriteString(p, "S", nullptr, "1"), 0);
  EXPECT_EQ(ProfileWriteString(p, "S]", "k", "1"), 0);
  EXPECT_EQ(ProfileWriteString(p, "", "k", "1"), 0);
  EXPECT_EQ(ProfileWriteString(p, nullptr, "k", "1"), 0);
  EXPECT_EQ(ProfileWriteString(nullptr, "S", "k", "1"), 0);
  EXPECT_EQ(ProfileDeleteSection(p, nullptr), 0);
  // After all these refusals the file must still hold the same bytes, so the checks have to come
  // before anything is written.
  EXPECT_EQ(ReadText(ini), before);
  // The folder must exist: nothing is made on the way.
  EXPECT_EQ(ProfileWriteString(dir.File("no/such/dir/x.ini").c_str(), "S", "k", "1"), 0);
}

TEST_F(Settings, FailedWriteLeavesTheFileIntact) {
  const std::string before = "[S]\nk=1\n; keep me\n";
  WriteText(ini, before);
  // Fails the first allocation of the write, then the second, each time from the same file
  // contents. Either failure must return 0 and leave neither a changed file nor a temporary one.
  for (long n = 1; n <= 2; ++n) {
    int ok = 0;
    const bool injected =
        sweep::Inject(n, [&] { ok = ProfileWriteString(ini.c_str(), "S", "k", "2"); });
    // If nothing was injected the write ran normally and may have stored 2, so the checks for a
    // failed write do not apply.
    if (!injected) continue;
    EXPECT_EQ(ok, 0) << "allocation " << n;
    EXPECT_EQ(ReadText(ini), before) << "allocation " << n;
    EXPECT_EQ(FilesIn(dir.Path()), 1u);
  }
  // Without memory a read gives the default.
  ProfileDropCopy();
  // The copy was dropped just before, so this read has to load the file again; a kept copy could
  // still answer 1. The result is checked only after StopFailing, when memory is available again.
  sysmem::FailFrom(1);
  int v = ProfileReadInt(ini.c_str(), "S", "k", 77);
  sysmem::StopFailing();
  EXPECT_EQ(v, 77);
}

TEST_F(Settings, ReadsUseOneCopyThatWritesKeepTrue) {
  // The default -1 is used by none of the files here, so it stands for an absent key.
  auto read = [](const std::string& path, const char* key) {
    return ProfileReadInt(path.c_str(), "S", key, -1);
  };
  // Unlike WriteText this leaves the copy alone, which is what lets the test see whether a read
  // used the copy or the file. The temporary stream is closed at the end of the statement.
  auto change = [](const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  };
  const std::string other = dir.File("other.ini");
  WriteText(ini, "[S]\na=1\n");
  WriteText(other, "[S]\na=9\n");
  // Both files have a key a in section S, so going back and forth shows that one file's text is
  // never used to answer for the other.
  EXPECT_EQ(read(ini, "a"), 1);
  EXPECT_EQ(read(other, "a"), 9);
  EXPECT_EQ(read(ini, "a"), 1);

  // Another program's change is not read until a write or a drop.
  change(ini, "[S]\na=2\nb=3\n");
  EXPECT_EQ(read(ini, "a"), 1);
  // A write reads the file afresh; the copy then holds its text with the other's change.
  ASSERT_EQ(ProfileWriteInt(ini.c_str(), "S", "c", 4), 1);
  // The values 2 and 3 come from the other program's text and 4 from the write itself. Had the
  // write started from the old copy, a would still be 1 and b would be lost.
  EXPECT_EQ(read(ini, "a"), 2);
  EXPECT_EQ(read(ini, "b"), 3);
  EXPECT_EQ(read(ini, "c"), 4);
  ASSERT_EQ(ProfileDeleteSection(ini.c_str(), "S"), 1);
  EXPECT_EQ(read(ini, "a"), -1);

  // A write that fails drops the copy: the next read reads the file.
  change(ini, "[S]\na=5\n");
  int ok = 1;
  ASSERT_TRUE(sweep::Inject(1, [&] { ok = ProfileWriteInt(ini.c_str(), "S", "a", 6); }));
  EXPECT_EQ(ok, 0);
  // The old copy had no section S and would give -1, and 6 would mean that the failed write had
  // got into the copy; 5 can come only from the file.
  EXPECT_EQ(read(ini, "a"), 5);

  change(ini, "[S]\na=7\n");
  ProfileDropCopy();
  EXPECT_EQ(read(ini, "a"), 7);
  // A missing file is kept as empty until a write makes it.
  const std::string fresh = dir.File("fresh.ini");
  // This read finds no file and gives the default; the write after it must also replace what was
  // remembered, or the next read would give -1 again.
  EXPECT_EQ(read(fresh, "a"), -1);
  ASSERT_EQ(ProfileWriteInt(fresh.c_str(), "S", "a", 8), 1);
  EXPECT_EQ(read(fresh, "a"), 8);
}

TEST_F(Settings, KeepsPermissionsAndWritesThroughLinks) {
  WriteText(ini, "[S]\nk=1\n");
  // 0640 differs from both the 0600 of a private temporary file and the usual 0644, so a write
  // that puts a new file in place without carrying the mode over is noticed.
  ASSERT_EQ(::chmod(ini.c_str(), 0640), 0);
  ASSERT_EQ(ProfileWriteString(ini.c_str(), "S", "k", "2"), 1);
  struct stat st {};
  ASSERT_EQ(::stat(ini.c_str(), &st), 0);
  // The mask 07777 takes in the set-user, set-group and sticky bits, so none of those may appear
  // either.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  std::string link = dir.File("link.ini");
  ASSERT_EQ(::symlink(ini.c_str(), link.c_str()), 0);
  ASSERT_EQ(ProfileWriteString(link.c_str(), "S", "k", "3"), 1);
  // Putting a new file in place under the link's own name would turn the link into a regular file
  // and leave the target at k=2. The write has to follow the link first.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadText(ini), "[S]\nk=3\n");
}

// Every write reads the whole file, changes the text and stores it again. Unless writers take
// turns over all three steps, two that start from the same text would each store it without the
// other's key, and the final count of 160 values would fall short.
TEST_F(Settings, WritersRunningAtOnceKeepEachOthersValues) {
  // Eight processes each write twenty keys of their own into one file at the same time; a
  // reader meanwhile always finds the first key it saw again (the file is never seen in part).
  const std::string path = dir.File("shared.ini");
  ASSERT_TRUE(ProfileWriteInt(path.c_str(), "S", "Start", 1));
  std::vector<pid_t> children;
  for (int w = 0; w < 8; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // A child reports through its exit status, 1 for a failed write and 2 for a lost Start key,
    // since a failed EXPECT would be recorded only in its own copy of the process. It leaves by
    // _exit, so it neither runs the parent's exit handlers nor destroys the fixture, which would
    // delete the directory under the others.
    if (pid == 0) {
      for (int k = 0; k < 20; ++k) {
        std::string key = "W" + std::to_string(w) + "K" + std::to_string(k);
        if (!ProfileWriteInt(path.c_str(), "S", key.c_str(), w * 100 + k)) _exit(1);
        ProfileDropCopy();  // the read goes to the file while the others replace it
        if (ProfileReadInt(path.c_str(), "S", "Start", 0) != 1) _exit(2);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit status, so WIFEXITED is asked first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // The parent's copy dates from its write of Start, before the children ran, and would show none
  // of their keys.
  ProfileDropCopy();
  for (int w = 0; w < 8; ++w)
    for (int k = 0; k < 20; ++k) {
      std::string key = "W" + std::to_string(w) + "K" + std::to_string(k);
      // The numbers tell the writers apart: writer 3 stores 307 under W3K7, so a value filed under
      // the wrong key shows as well.
      EXPECT_EQ(ProfileReadInt(path.c_str(), "S", key.c_str(), -1), w * 100 + k) << key;
    }
}

TEST_F(Settings, AWriteUnderAnotherLockOfTheSameFolderGoesOn) {
  // Two files missing from one folder both lock the folder: the inner lock shares the outer.
  CFileLock outer(dir.File("library.ins").c_str());
  EXPECT_TRUE(outer.Held());
  EXPECT_TRUE(ProfileWriteInt(dir.File("new.ini").c_str(), "S", "K", 5));
  EXPECT_EQ(ProfileReadInt(dir.File("new.ini").c_str(), "S", "K", 0), 5);
}

TEST_F(Settings, LongLinesAndJunk) {
  const std::string longValue(200000, 'v');
  const std::string longJunk(100000, '\xff');
  std::string junk;
  // The 256 values include one newline, so this makes two junk lines, the second with an = and
  // brackets in the middle.
  for (int i = 0; i < 256; ++i) junk += static_cast<char>(i);
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"long value", "[S]\nk=" + longValue + "\nother=1\n"},
      {"long junk line", "[S]\n" + longJunk + "\nother=1\n"},
      {"every byte", "[S]\n" + junk + "\nother=1\n"},
      {"NUL bytes and lone CRs", Bytes("[S]\nnul=a\0b\nother=1\r\r\n\rx=\r")},
      {"long section name", "[" + std::string(70000, 's') + "]\n[S]\nother=1"},
      {"no newline at all", "[S]other=0\n[S]\nother=1"},
  };
  // In the last case other=0 follows the ] of a header and is ignored, so 1 is the right answer
  // there too.
  for (const Case& c : cases) {
    WriteText(ini, c.text);
    EXPECT_EQ(ReadStr(ini, "S", "other"), "1") << c.name;
    ASSERT_EQ(ProfileWriteString(ini.c_str(), "S", "added", "yes"), 1) << c.name;
    EXPECT_EQ(ReadStr(ini, "S", "added"), "yes") << c.name;
    EXPECT_EQ(ReadStr(ini, "S", "other"), "1") << c.name;
    // Everything that was there is still there, byte for byte: without the added line the file
    // is what it was (with a newline now ending its last line).
    std::string out = ReadText(ini);
    size_t at = out.find("added=yes\n");
    ASSERT_NE(at, std::string::npos) << c.name;
    // Ten is the length of "added=yes\n". Where the text ended in other=1 without a newline, the
    // write had to end that line first, and so one extra newline remains.
    out.erase(at, 10);
    EXPECT_TRUE(out == c.text || out == c.text + "\n") << c.name;
  }
  WriteText(ini, "[S]\nk=" + longValue + "\n");
  char small[16];
  EXPECT_EQ(ProfileReadString(ini.c_str(), "S", "k", "", small, sizeof small), 15);
  ASSERT_EQ(ProfileWriteString(ini.c_str(), "S", "k", longValue.c_str()), 1);
  // One more than the 200000 characters, for the closing NUL; the whole value has to come back
  // without being cut.
  std::string big(longValue.size() + 1, '\0');
  EXPECT_EQ(ProfileReadString(ini.c_str(), "S", "k", "", big.data(), static_cast<int>(big.size())),
            static_cast<int>(longValue.size()));
  WriteText(ini, Bytes("[S]\nnul=a\0b\n"));
  EXPECT_EQ(ReadStr(ini, "S", "nul"), "a");  // a value holding NUL ends there
}

// Random files built from pieces of the format and junk: every write must do exactly what it
// says, and leave every other value as it read before.
TEST_F(Settings, RandomFilesKeepEveryOtherValue) {
  const char* pieces[] = {"[A]",  "[b]", "[ C ]", "[A", "a=1",      "B = 2", " c=3 ",
                          ";a=4", "a=5", "=6",    "b",  "\xff\xfe", "\r",    " ",
                          "\t",   "]",   "=",     "[",  ";"};
  const char* sections[] = {"A", "B", "C"};
  const char* keys[] = {"a", "b", "c"};
  // The fixed seed gives the same files on each run, so a failing round can be repeated.
  std::mt19937 rng(12345);
  // Reads all nine combinations of section and key, with "<absent>" where there is none. A file
  // has at most 39 pieces of no more than 5 characters, each with up to 3 more, so no value
  // reaches the 511 that ReadStr can return.
  auto snapshot = [&](std::string out[3][3]) {
    for (int s = 0; s < 3; ++s)
      for (int k = 0; k < 3; ++k) out[s][k] = ReadStr(ini, sections[s], keys[k]);
  };
  for (int round = 0; round < 300; ++round) {
    std::string text;
    int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      text += pieces[rng() % (sizeof pieces / sizeof *pieces)];
      // Only about one piece in three is followed by a line end, so the others run together into
      // lines such as "a=1]b" that no one would write by hand.
      if (rng() % 3 == 0) text += (rng() % 4 == 0) ? "\r\n" : "\n";
      if (rng() % 20 == 0) text += static_cast<char>(rng() % 256);
    }
    WriteText(ini, text);
    int s = static_cast<int>(rng() % 3), k = static_cast<int>(rng() % 3);
    std::string before[3][3], after[3][3];
    snapshot(before);
    // 0 writes a value, 1 deletes the key, 2 deletes the section. Each one returns 1 even if there
    // was nothing to delete.
    int op = static_cast<int>(rng() % 3);
    std::string value = "v" + std::to_string(round);
    int ok = op == 0   ? ProfileWriteString(ini.c_str(), sections[s], keys[k], value.c_str())
             : op == 1 ? ProfileWriteString(ini.c_str(), sections[s], keys[k], nullptr)
                       : ProfileDeleteSection(ini.c_str(), sections[s]);
    ASSERT_EQ(ok, 1) << "round " << round;
    snapshot(after);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        // Starts from the old reading and changes only what the operation covers: the whole row s
        // for a section delete, otherwise the one cell s, k. With op 1 on B/c, just that cell
        // becomes "<absent>" and the other eight must read as before.
        std::string want = before[i][j];
        if (i == s && (op == 2 || j == k)) want = op == 0 ? value : "<absent>";
        ASSERT_EQ(after[i][j], want)
            << "round " << round << " op " << op << " on " << sections[s] << "/" << keys[k]
            << ", reading " << sections[i] << "/" << keys[j] << "\nfile was:\n"
            << text;
      }
  }
}

TEST(SettingsPath, FolderFromTheEnvironment) {
  TempDir dir;
  const char* old = std::getenv(kSettingsFolderVariable);
  std::string saved = old ? old : "";
  // Neither of the two folder levels exists yet, and the name ends in a slash, which must not be
  // doubled in the result.
  std::string folder = dir.File("config/virivu/");
  ::setenv(kSettingsFolderVariable, folder.c_str(), 1);
  char buf[256];
  EXPECT_EQ(ProfileMakeSettingsPath(nullptr, buf, sizeof buf, "VIRIVU.INI"), 1);
  EXPECT_EQ(std::string(buf), dir.File("config/virivu/VIRIVU.INI"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.File("config/virivu")));
  // A write makes no folders of its own, so this succeeds only because ProfileMakeSettingsPath has
  // made them.
  EXPECT_EQ(ProfileWriteInt(buf, "Options", "X", 1), 1);
  // Too small for the file name alone, which has 10 characters; the call must fail and leave an
  // empty string, not a cut path.
  char small[8];
  EXPECT_EQ(ProfileMakeSettingsPath(nullptr, small, sizeof small, "VIRIVU.INI"), 0);
  EXPECT_STREQ(small, "");

  ::unsetenv(kSettingsFolderVariable);
  static int anchor;  // any address inside the test program
  // With the variable unset, the folder is that of the module containing the given address.
  // MakeExePathName is asked for the same thing below, so the test need not know where the program
  // lies.
  EXPECT_EQ(ProfileMakeSettingsPath(&anchor, buf, sizeof buf, "VIRIVU.INI"), 1);
  char exe[256];
  ASSERT_EQ(MakeExePathName(&anchor, exe, sizeof exe, "VIRIVU.INI"), 1);
  EXPECT_STREQ(buf, exe);  // the module's own folder
  // If the variable was not set before, the unsetenv above has already restored that state.
  if (old) ::setenv(kSettingsFolderVariable, saved.c_str(), 1);
}

}  // namespace
