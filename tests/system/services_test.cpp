// The small services: temporary files, code pages, window rectangles, MCI command strings.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/system/codepage.h"
#include "platform/system/mci.h"
#include "platform/system/tempfile.h"
#include "platform/system/window.h"
#include "support/temp_dir.h"

namespace {

// The second call gives the folder with a trailing slash, so both spellings have to work. Each
// call must leave an empty file on disk, not just pick a free name, and mode 0600 keeps it to its
// owner.
TEST(TempFile, CreatesUniqueFilesSafely) {
  TempDir dir;
  char a[256], b[256];
  ASSERT_EQ(CreateTempFile(dir.Path().c_str(), "WAV", a, sizeof a), 1);
  ASSERT_EQ(CreateTempFile((dir.Path() + "/").c_str(), "WAV", b, sizeof b), 1);
  EXPECT_STRNE(a, b);
  std::string name = std::filesystem::path(a).filename().string();
  EXPECT_EQ(name.substr(0, 3), "WAV");
  EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
  EXPECT_EQ(std::filesystem::path(a).parent_path(), std::filesystem::path(dir.Path()));
  struct stat st {};
  ASSERT_EQ(::stat(a, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A null or empty folder name falls back to TMPDIR, which is pointed at this test's own directory
// so that the results can be checked and go away with it.
TEST(TempFile, DefaultFolderAndFailures) {
  TempDir dir;
  const char* old = std::getenv("TMPDIR");
  // Copied, because the setenv below may change the storage that getenv returned.
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", dir.Path().c_str(), 1);
  char buf[256];
  EXPECT_EQ(CreateTempFile(nullptr, nullptr, buf, sizeof buf), 1);
  EXPECT_EQ(std::filesystem::path(buf).parent_path(), std::filesystem::path(dir.Path()));
  EXPECT_EQ(CreateTempFile("", "x", buf, sizeof buf), 1);
  EXPECT_EQ(std::filesystem::path(buf).parent_path(), std::filesystem::path(dir.Path()));
  if (old)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");

  // Counting the entries around the three failing calls shows that none of them leaves a file
  // behind.
  size_t before = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.Path())) (void)e, ++before;
  EXPECT_EQ(CreateTempFile(dir.File("missing").c_str(), "x", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(CreateTempFile(dir.Path().c_str(), "../x", buf, sizeof buf), 0);
  // Twelve bytes cannot hold the path: the directory's last part alone, virivu-test- and six more
  // characters, takes 18.
  char small[12];
  EXPECT_EQ(CreateTempFile(dir.Path().c_str(), "x", small, sizeof small), 0);
  EXPECT_STREQ(small, "");
  size_t after = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.Path())) (void)e, ++after;
  EXPECT_EQ(after, before);
}

TEST(CodePage, AnsiAndOem) {
  struct Case {
    unsigned char ansi, oem;
  } both[] = {
      // characters both pages have
      {0xE9, 0x82}, {0xC4, 0x8E}, {0xFC, 0x81}, {0xA3, 0x9C},
      {0xDF, 0xE1}, {0xA2, 0x9B}, {0xF1, 0xA4},
  };
  // Each pair goes there and back in place: 0xE9 must become 0x82 and then 0xE9 again.
  for (const Case& c : both) {
    char s[2] = {static_cast<char>(c.ansi), 0};
    AnsiToOem(s, s);
    EXPECT_EQ(static_cast<unsigned char>(s[0]), c.oem) << std::hex << int(c.ansi);
    OemToAnsi(s, s);
    EXPECT_EQ(static_cast<unsigned char>(s[0]), c.ansi) << std::hex << int(c.oem);
  }
  // Without an equivalent: the nearest single character, else '?'.
  char near[] = "\xC0\xC8\x80\x81";  // À È € (undefined)
  AnsiToOem(near, near);
  EXPECT_STREQ(near, "AE??");
  char box[] = "\xC4\xB3\xDA\xB0";  // ─ │ ┌ ░
  OemToAnsi(box, box);
  EXPECT_STREQ(box, "-|+?");

  // Into another buffer; ASCII unchanged; the length kept.
  const char text[] = "Caf\xE9 au lait";
  char out[sizeof text];
  AnsiToOem(text, out);
  EXPECT_EQ(std::strlen(out), std::strlen(text));
  EXPECT_EQ(std::string(out), "Caf\x82 au lait");

  // The counted forms go through NUL bytes.
  char buf[4] = {'\xE9', 0, '\xE9', 'x'};
  AnsiToOemBuff(buf, buf, 4);
  // The length is passed because a std::string made from the bare literal would end at its first
  // NUL.
  EXPECT_EQ(std::string(buf, 4), std::string("\x82\0\x82x", 4));
  OemToAnsiBuff(buf, buf, 3);
  EXPECT_EQ(std::string(buf, 4), std::string("\xE9\0\xE9x", 4));
}

TEST(CodePage, Utf8) {
  char out[64];
  // Three ASCII bytes, two for é, a space and three for € make 9; the closing NUL is not counted.
  EXPECT_EQ(AnsiToUtf8("caf\xE9 \x80", out, sizeof out), 9);
  EXPECT_STREQ(out, "caf\xC3\xA9 \xE2\x82\xAC");
  // Of five bytes one goes to the NUL and three to caf; the two bytes of é do not fit in the one
  // left, so it is dropped whole.
  EXPECT_EQ(AnsiToUtf8("caf\xE9", out, 5), 3);  // no half characters
  EXPECT_STREQ(out, "caf");
  EXPECT_EQ(AnsiToUtf8("a\x81", out, sizeof out), 2);
  EXPECT_STREQ(out, "a?");

  EXPECT_EQ(Utf8ToAnsi("caf\xC3\xA9 \xE2\x82\xAC", out, sizeof out), 6);
  EXPECT_STREQ(out, "caf\xE9 \x80");
  struct Case {
    const char* in;
    const char* want;
  } bad[] = {
      {"\xE4\xB8\xAD!", "?!"},      // a character ANSI lacks
      {"x\xC3", "x?"},              // cut short at the end
      {"\xC0\xAF", "?"},            // overlong: one character
      {"\xED\xA0\x80", "?"},        // surrogate
      {"\xF0\x9F\x8E\xB9z", "?z"},  // four bytes, outside ANSI
      {"\xC3(", "?("},              // continuation missing
  };
  for (const Case& c : bad) {
    Utf8ToAnsi(c.in, out, sizeof out);
    EXPECT_STREQ(out, c.want) << c.in;
  }
  EXPECT_EQ(Utf8ToAnsi("abcdef", out, 4), 3);
  EXPECT_STREQ(out, "abc");
}

TEST(Window, RectanglesAndPoints) {
  CWindowRect w(10, 5, 40, 20);
  // The frame is given as left, top, right, bottom: the client area is 40-1-1 = 38 wide and 20-2-1
  // = 17 high.
  w.SetFrame(1, 2, 1, 1);  // a border and a title line
  EXPECT_EQ(GetClientCx(&w), 38);
  EXPECT_EQ(GetClientCy(&w), 17);
  SysRect c = GetClientRect(&w);
  EXPECT_EQ(c.left, 0);
  EXPECT_EQ(c.top, 0);
  EXPECT_EQ(c.right, 38);
  EXPECT_EQ(c.bottom, 17);
  SysRect r = GetWindowRect(&w);
  EXPECT_EQ(r.left, 10);
  EXPECT_EQ(r.top, 5);
  EXPECT_EQ(r.right, 50);
  EXPECT_EQ(r.bottom, 25);

  EXPECT_TRUE(PtInRect(r, 10, 5));
  EXPECT_TRUE(PtInRect(r, 49, 24));
  EXPECT_FALSE(PtInRect(r, 50, 24));  // right and bottom lie outside
  EXPECT_FALSE(PtInRect(r, 49, 25));
  EXPECT_FALSE(PtInRect(r, 9, 5));

  int x = 0, y = 0;
  // The client origin is at 10+1, 5+2 on the screen; after the move to 0, 0 below it is at 1, 2,
  // so 3, 4 maps to 4, 6.
  ClientToScreen(&w, &x, &y);
  EXPECT_EQ(x, 11);
  EXPECT_EQ(y, 7);
  ScreenToClient(&w, &x, &y);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 0);
  w.Move(0, 0);
  x = 3, y = 4;
  ClientToScreen(&w, &x, &y);
  EXPECT_EQ(x, 4);
  EXPECT_EQ(y, 6);

  // Client sizes stop at 0 rather than going negative (40-60), and a null window leaves the point
  // as it was.
  w.SetFrame(30, 30, 30, 30);  // frame larger than the window
  EXPECT_EQ(GetClientCx(&w), 0);
  EXPECT_EQ(GetClientCy(&w), 0);
  EXPECT_EQ(GetClientCx(nullptr), 0);
  ScreenToClient(nullptr, &x, &y);
  EXPECT_EQ(x, 4);
}

TEST(Mci, CommandsGoToTheSink) {
  std::vector<std::string> seen;
  EXPECT_EQ(SendMciCommand("play cd"), kMciNoSink);
  SetMciSink([](void* ctx,
                const char* cmd) { static_cast<std::vector<std::string>*>(ctx)->push_back(cmd); },
             &seen);
  EXPECT_EQ(SendMciCommand("play cd from 1"), kMciOk);
  // A null command is turned down before it reaches the sink, which would otherwise build a string
  // from it.
  EXPECT_EQ(SendMciCommand(nullptr), kMciNoCommand);
  // The sink holds the address of seen, so it is taken away before seen goes out of scope.
  SetMciSink(nullptr, nullptr);
  EXPECT_EQ(SendMciCommand("stop cd"), kMciNoSink);
  EXPECT_EQ(seen, std::vector<std::string>{"play cd from 1"});
}

}  // namespace
