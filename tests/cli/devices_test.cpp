// virivu devices and virivu status: the device lists, their JSON form, driver failures.
#include <gtest/gtest.h>

#include <unistd.h>

#include "cli_fixture.h"

using namespace clitest;

namespace {

TEST(CliDevices, JsonListsTheDriverTheSynthesizerAndThePortsConfigured) {
  CliTest t;
  // A configuration naming an output and an input that the virtual driver does not have.
  WriteFile(t.ConfigDir() + "/VIRIVU.INI",
            "[MIDI Output Devices]\n0=Gone Synth\nMaxOutPort=0\n[MIDI Input Devices]\n0=Gone "
            "Keys\nMaxInPort=1\n");
  Result r = t.Virivu({"devices", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  Json v;
  std::string why;
  ASSERT_TRUE(ParseJson(r.out, &v, &why)) << why << "\n" << r.out;
  EXPECT_EQ(v["driver"].str, "virtual");
  // Timed output: the timer's look-ahead (its period), and nothing of the virtual driver's.
  EXPECT_EQ(v["lookAheadUs"].Int(), 2000);
  EXPECT_EQ(v["driverLatencyUs"].Int(), 0);
  EXPECT_EQ(v["outputLatencyUs"].Int(), 2000);
  EXPECT_EQ(v["outputs"].kind, Json::Array);
  EXPECT_EQ(v["outputs"].Size(), 0u);
  EXPECT_EQ(v["inputs"].Size(), 0u);
  EXPECT_EQ(v["ports"].Size(), 0u);
  EXPECT_EQ(v["mapper"].kind, Json::Null);
  const Json& synth = v["synthesizer"];
  EXPECT_EQ(synth["name"].str, "Virivu Synthesizer");
  EXPECT_EQ(synth["number"].Int(), 0);  // after the driver's (no) outputs
  EXPECT_EQ(synth["available"].kind, Json::Bool);
  EXPECT_EQ(synth["soundfont"].kind, synth["available"].b ? Json::String : Json::Null);
  ASSERT_EQ(v["missing"]["outputs"].Size(), 1u);
  EXPECT_EQ(v["missing"]["outputs"][0].str, "Gone Synth");
  ASSERT_EQ(v["missing"]["inputs"].Size(), 1u);
  EXPECT_EQ(v["missing"]["inputs"][0].str, "Gone Keys");
  EXPECT_EQ(v["audioPorts"].kind, Json::Array);
  for (const Json& p : v["audioPorts"].items) EXPECT_LT(p["port"].Int(), 0);
}

TEST(CliDevices, AHugeHighestPortKeyCostsNothing) {
  // The highest key as the largest number: each key was a read of the file, two billion of
  // them before any command ran. The ports configured still open.
  CliTest t;
  WriteFile(t.ConfigDir() + "/VIRIVU.INI",
            "[MIDI Output Devices]\n0=Out B\nMaxOutPort=2147483647\n"
            "[MIDI Input Devices]\n0=Keys\nMaxInPort=2147483647\n");
  std::map<std::string, std::string> env = {{"VIRIVU_VIRTUAL_OUTPUTS", "Out A,Out B"},
                                            {"VIRIVU_VIRTUAL_INPUTS", "Keys"}};
  Result r = t.Virivu({"devices"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("1: Out B [virtual] open, port 0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("0: Keys open, configured"), std::string::npos) << r.out;
  EXPECT_EQ(t.Virivu({"convert", SourcePath("examples/demo.vrv"), t.File("d.mid")}, env).status, 0);
}

TEST(CliDevices, TextListing) {
  CliTest t;
  Result r = t.Virivu({"devices"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("MIDI driver: virtual\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("outputs:\n"), std::string::npos);
  EXPECT_NE(r.out.find("0: Virivu Synthesizer [synth] built in"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("inputs:\n  (none)\n"), std::string::npos) << r.out;
  Result s = t.Virivu({"status"});
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_NE(s.out.find("MIDI driver: virtual"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("instruments: \"<default>\""), std::string::npos) << s.out;
}

TEST(CliDevices, ADriverThatCannotStartIsADeviceFailure) {
  CliTest t;
  // No server runs under this name, and the driver never starts one.
  std::map<std::string, std::string> env = {
      {"VIRIVU_MIDI", "jack"},
      {"JACK_DEFAULT_SERVER", "virivu-cli-none-" + std::to_string(::getpid())},
      {"JACK_NO_START_SERVER", "1"}};
  for (const char* command : {"devices", "status"}) {
    Result r = t.Virivu({command}, env);
    EXPECT_EQ(r.status, 3) << command << ": " << r.err;
    EXPECT_TRUE(r.OneErrorLine()) << "[" << r.err << "]";
    EXPECT_NE(r.err.find("jack"), std::string::npos) << r.err;
  }
  Result bad = t.Virivu({"devices"}, {{"VIRIVU_MIDI", "bogus"}});
  EXPECT_EQ(bad.status, 1) << bad.err;
  EXPECT_TRUE(bad.OneErrorLine()) << bad.err;
}

}  // namespace
