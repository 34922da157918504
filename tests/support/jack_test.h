// The base of the tests on a private JACK server: StartServer loads libjack and starts the
// server, and makes it the default server of this process (JACK_DEFAULT_SERVER), so that the
// engine's clients and the programs the test runs find it; TearDown stops it and puts the
// variable back. Where no server can start the test skips with the reason (fails when CI is set).
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "support/jack_fixture.h"

namespace e2e {

class JackTest : public ::testing::Test {
 protected:
  // Call from SetUp, and return from it when m_server is still null.
  void StartServer(int rate = 48000, int period = 256, int waitUsec = 0) {
    std::string why;
    m_api = JackApi::Get(&why);
    if (!m_api) JACK_SKIP_OR_FAIL("no JACK client library: " + why);
    m_server = JackServer::Start(&why, rate, period, waitUsec);
    if (!m_server) JACK_SKIP_OR_FAIL("no JACK server could start: " + why);
    if (const char* old = std::getenv("JACK_DEFAULT_SERVER")) m_oldServer = old, m_hadServer = true;
    setenv("JACK_DEFAULT_SERVER", m_server->Name().c_str(), 1);
  }

  // Derived fixtures close their own clients first, then call this.
  void TearDown() override {
    m_server.reset();
    if (m_hadServer)
      setenv("JACK_DEFAULT_SERVER", m_oldServer.c_str(), 1);
    else
      unsetenv("JACK_DEFAULT_SERVER");
  }

  const JackApi* m_api = nullptr;
  std::unique_ptr<JackServer> m_server;

 private:
  std::string m_oldServer;
  bool m_hadServer = false;
};

}  // namespace e2e
