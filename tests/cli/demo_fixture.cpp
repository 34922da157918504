/*
 * Gives each test an open engine and the demo song, and turns the virtual driver's log into
 * messages that can be compared. SetUp opens the engine in the test's own process before it builds
 * the song, and TearDown destroys the song before closing the engine. Env starts from RealTimeEnv,
 * so runs on either clock write the one log path that SentLog reads.
 */
#include "demo_fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "demo_song.h"
#include "engine/seq_open.h"
#include "model/seq.h"
#include "platform/system/midi.h"

namespace clitest {

bool Sent::Is(std::initializer_list<int> prefix) const {
  // The size test comes first, so a prefix longer than the message gives false instead of reading
  // past its bytes.
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

std::vector<Sent> ReadSent(const std::string& path) {
  std::vector<Sent> out;
  for (const std::string& line : Lines(ReadFile(path))) {
    Json j;
    std::string why;
    EXPECT_TRUE(ParseJson(line, &j, &why)) << why << ": " << line;
    Sent s{j["ms"].num, static_cast<int>(j["device"].Int()), {}};
    if (j["atMs"].kind == Json::Number) s.atMs = j["atMs"].num;
    for (const Json& b : j["bytes"].items) s.bytes.push_back(static_cast<int>(b.num));
    // Log lines without bytes are dropped here, so callers may index bytes[0].
    if (!s.bytes.empty()) out.push_back(s);
  }
  return out;
}

void DemoSongTest::SetUp() {
  if (!std::getenv("VIRIVU_CONFIG_DIR")) setenv("VIRIVU_CONFIG_DIR", m_t.ConfigDir().c_str(), 1);
  sysmidi::UseDriver("virtual");
  ASSERT_EQ(SeqOpen(nullptr), SEQOPEN_OK);
  m_pSeq = demo::Build();
  ASSERT_NE(m_pSeq, nullptr);
}

void DemoSongTest::TearDown() {
  if (m_pSeq) CSeq::Destroy(m_pSeq);
  SeqClose();
}

std::map<std::string, std::string> DemoSongTest::RealTimeEnv() const {
  std::remove(m_t.File("sent.jsonl").c_str());
  return {{"VIRIVU_VIRTUAL_OUTPUTS", "Out A,Out B"},
          {"VIRIVU_VIRTUAL_INPUTS", "Keys"},
          {"VIRIVU_VIRTUAL_LOG", m_t.File("sent.jsonl")}};
}

std::map<std::string, std::string> DemoSongTest::Env(const std::string& script) const {
  std::map<std::string, std::string> env = RealTimeEnv();
  env["VIRIVU_VIRTUAL_CLOCK"] = "1";
  if (!script.empty()) {
    WriteFile(m_t.File("input.txt"), script);
    env["VIRIVU_VIRTUAL_INPUT"] = m_t.File("input.txt");
  }
  return env;
}

}  // namespace clitest
