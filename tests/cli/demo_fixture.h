// Front end tests on the demo song: the engine opened in the test's own process (to build songs
// and to read what a run should give) while the built binary runs on the virtual MIDI driver,
// whose log of what the outputs were sent is read back message by message.
#pragma once
#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "cli_fixture.h"

class CSeq;

namespace clitest {

// One message of the virtual driver's log.
struct Sent {
  double ms;  // when it was sent
  int device;
  std::vector<int> bytes;
  double atMs = -1;  // a timed send: when it is to sound
  bool NoteOn() const { return bytes.size() == 3 && (bytes[0] & 0xF0) == 0x90 && bytes[2] > 0; }
  bool NoteOff() const {
    return bytes.size() == 3 &&
           ((bytes[0] & 0xF0) == 0x80 || ((bytes[0] & 0xF0) == 0x90 && bytes[2] == 0));
  }
  bool Is(std::initializer_list<int> prefix) const;
};

// The messages with bytes of the log at path, in the order sent.
std::vector<Sent> ReadSent(const std::string& path);

class DemoSongTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The environment of one run: outputs "Out A" and "Out B", input "Keys", the scripted input
  // given (if any), on the virtual clock. The log of an earlier run goes, so that a run that
  // writes none is never judged by another's.
  std::map<std::string, std::string> Env(const std::string& script = "") const;
  // The same on the real clock, without scripted input.
  std::map<std::string, std::string> RealTimeEnv() const;
  std::vector<Sent> SentLog() const { return ReadSent(m_t.File("sent.jsonl")); }

  CliTest m_t;
  CSeq* m_pSeq = nullptr;  // the demo song
};

}  // namespace clitest
