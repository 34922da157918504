// The settings file under allocation faults: a failed write leaves the old file as it was, a
// read that cannot get its memory gives the default.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/system/settings.h"
#include "support/fault_sweep.h"
#include "support/temp_dir.h"

namespace {

using sweep::Inject;
using sweep::Sweep;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes the file as another program would; the next read reads it.
void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  ProfileDropCopy();
}

const char kOld[] =
    "; settings\r\n[Options]\r\nTimerPeriod=2\r\nChase = 1\r\n[MIDI Output "
    "Devices]\r\nPort0=Synth\r\n";

TEST(SettingsSweep, WriteKeepsOldFileOnFailure) {
  TempDir dir;
  const std::string path = dir.File("VIRIVU.INI");
  WriteAll(path, kOld);
  ASSERT_TRUE(ProfileWriteString(path.c_str(), "Options", "Chase", "0"));
  ASSERT_TRUE(ProfileWriteString(path.c_str(), "New Section", "Key", "value"));
  const std::string expected = ReadAll(path);
  auto run = [&](long n) {
    WriteAll(path, kOld);
    int a = -1, b = -1;
    bool fired = Inject(n, [&] {
      a = ProfileWriteString(path.c_str(), "Options", "Chase", "0");
      b = a ? ProfileWriteString(path.c_str(), "New Section", "Key", "value") : -1;
    });
    if (a == 0) {
      EXPECT_EQ(ReadAll(path), kOld);
    } else if (b == 0) {
      EXPECT_EQ(ProfileReadInt(path.c_str(), "Options", "Chase", 9), 0);
      EXPECT_EQ(ProfileReadInt(path.c_str(), "New Section", "Key", 9), 9);
    } else {
      EXPECT_EQ(ReadAll(path), expected);
    }
    EXPECT_EQ(fired, a == 0 || b == 0);
    ProfileDropCopy();  // the run leaves no copy behind for the heap count
    return fired;
  };
  Sweep("settings_write", run);
}

TEST(SettingsSweep, ReadGivesValueOrDefault) {
  TempDir dir;
  const std::string path = dir.File("VIRIVU.INI");
  auto run = [&](long n) {
    WriteAll(path, kOld);
    int value = 0;
    char text[32] = "unset";
    bool fired = Inject(n, [&] {
      value = ProfileReadInt(path.c_str(), "Options", "TimerPeriod", -5);
      ProfileReadString(path.c_str(), "MIDI Output Devices", "Port0", "none", text, sizeof text);
    });
    EXPECT_TRUE(value == 2 || (fired && value == -5)) << value;
    EXPECT_TRUE(std::string(text) == "Synth" || (fired && std::string(text) == "none")) << text;
    ProfileDropCopy();
    return fired;
  };
  Sweep("settings_read", run);
}

}  // namespace
