// The front end on the JACK MIDI driver: `devices` lists a private dummy server's MIDI ports and
// `play` sends a song to one of them in real time, as the test's own JACK client receives it.
//
// The server and the client are the JACK helpers of tests/support. Where no server can start the
// tests skip (they fail when CI is set).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "cli_fixture.h"
#include "demo_song.h"
#include "engine/seq_open.h"
#include "model/seq.h"
#include "platform/system/midi.h"
#include "support/jack_test.h"

using namespace clitest;

namespace {

class CliJack : public e2e::JackTest {
 protected:
  void SetUp() override {
    StartServer();
    if (!m_server) return;
    std::string why;
    m_client = std::make_unique<e2e::TestClient>(m_api);
    if (!m_client->Open(m_server->Name(), &why)) JACK_SKIP_OR_FAIL(why);
  }
  void TearDown() override {
    m_client.reset();
    JackTest::TearDown();
  }
  std::map<std::string, std::string> Env() const {
    return {{"VIRIVU_MIDI", "jack"},
            {"JACK_DEFAULT_SERVER", m_server->Name()},
            {"JACK_NO_START_SERVER", "1"}};
  }

  std::unique_ptr<e2e::TestClient> m_client;
  CliTest m_t;
};

TEST_F(CliJack, DevicesListsTheServersPortsAndPlayReachesOne) {
  Result r = m_t.Virivu({"devices", "--json"}, Env());
  ASSERT_EQ(r.status, 0) << r.err;
  Json v;
  ASSERT_TRUE(ParseJson(r.out, &v)) << r.out;
  EXPECT_EQ(v["driver"].str, "jack");
  EXPECT_EQ(v["driverLatencyUs"].Int(), 5333);  // one period of the server: 256 frames at 48 kHz
  // The test client's MIDI input is an output of ours (names are kept to 31 characters).
  std::string capture = m_client->CaptureName();
  long number = -1;
  for (const Json& o : v["outputs"].items)
    if (!o["name"].str.empty() && capture.compare(0, o["name"].str.size(), o["name"].str) == 0)
      number = o["number"].Int();
  ASSERT_GE(number, 0) << "no output for " << capture << ": " << r.out;

  // The last measure of the demo (three beats at 100 BPM), in real time.
  sysmidi::UseDriver("virtual");
  if (!std::getenv("VIRIVU_CONFIG_DIR")) setenv("VIRIVU_CONFIG_DIR", m_t.ConfigDir().c_str(), 1);
  ASSERT_EQ(SeqOpen(nullptr), SEQOPEN_OK);
  CSeq* seq = demo::Build();
  ASSERT_NE(seq, nullptr);
  const long from = demo::kWaltzTick + 3 * demo::kMeasure34;
  std::vector<demo::Note> notes = demo::Notes(*seq, from);
  std::vector<double> wanted;
  for (const demo::Note& n : notes) wanted.push_back(demo::Ms(*seq, n.tick, from));
  CSeq::Destroy(seq);
  SeqClose();

  m_client->Take();
  jack_client_t* jc = m_client->Client();
  const jack_nframes_t playFrom = m_api->frame_time(jc);
  Result play = m_t.Virivu(
      {"play", demo::NativePath(), "--out", std::to_string(number), "--from", "12:1:0"}, Env());
  ASSERT_EQ(play.status, 0) << play.err;
  std::vector<e2e::Captured> got;
  e2e::WaitFor(
      [&] {
        for (e2e::Captured& c : m_client->Take()) got.push_back(c);
        return false;
      },
      200);
  std::vector<jack_nframes_t> ons;
  int offs = 0;
  for (const e2e::Captured& c : got) {
    if (c.bytes.size() != 3 || (c.bytes[0] & 0xF0) < 0x80 || (c.bytes[0] & 0xF0) > 0x90) continue;
    if ((c.bytes[0] & 0xF0) == 0x90 && c.bytes[2] > 0)
      ons.push_back(c.frame);
    else
      ++offs;
  }
  // On time against each other: within a JACK period and two timer periods. A note lost in a
  // cycle the capture client missed is left out.
  constexpr jack_nframes_t kSlack = 256 + 4 * 48;
  std::vector<long> due;
  for (double ms : wanted) due.push_back(std::lround(ms * 48));
  const e2e::Lineup lineup = e2e::LineUpRelative(m_client->Missed(), due, kSlack, kSlack, ons);
  ASSERT_TRUE(lineup.ok) << ons.size() << " of " << notes.size() << " notes";
  // Note-offs lost in a missed cycle are not known: they are counted where none was missed.
  if (!m_client->Missed().Between(playFrom, m_api->frame_time(jc))) {
    EXPECT_GE(offs, static_cast<int>(notes.size()));
  }
  long first = -1;
  for (std::size_t i = 0; i < lineup.of.size(); ++i) {
    if (lineup.of[i] < 0) continue;
    if (first < 0) first = long(i);
    const double ms = static_cast<std::int32_t>(ons[std::size_t(lineup.of[i])] -
                                                ons[std::size_t(lineup.of[first])]) *
                      1000.0 / 48000.0;
    EXPECT_NEAR(ms, wanted[i] - wanted[std::size_t(first)], 256 * 1000.0 / 48000.0 + 4.0) << i;
  }
  RecordProperty("left_out", std::to_string(lineup.leftOut));
}

}  // namespace
