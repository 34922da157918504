// The engine opened on the virtual MIDI driver and the virtual clock, with a settings file of
// the test's own.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine/seq_open.h"
#include "platform/system/clock.h"
#include "platform/system/memory.h"
#include "platform/system/midi_virtual.h"
#include "play/transport.h"
#include "ports/midi_in_queue.h"
#include "ports/note_off_queue.h"
#include "ports/posted_event.h"
#include "ports/sysx_send.h"
#include "support/temp_dir.h"

namespace ports_test {

using Bytes = std::vector<BYTE>;

class PortsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VIRIVU_CONFIG_DIR", m_dir.Path().c_str(), 1);
    ASSERT_EQ(sysmidi::UseDriver("virtual"), sysmidi::kMidiOk);
    sysmidi::virt::Reset();
    SetClockDriver(ClockDriver::VIRTUAL);
    VirtualClockSet(10000);
    CSysxSendSettings::m_bRead = false;
    ResetQueues();
  }
  void TearDown() override {
    // Tests that pretend to play set the flag only: nothing is running to stop.
    CTransport::m_bPlay = 0;
    CTransport::m_pSeqPlay = nullptr;
    sysmem::StopFailing();
    ResetQueues();  // pending note-offs point at devices that SeqClose destroys
    SeqClose();
    sysmidi::virt::Reset();
    SetClockDriver(ClockDriver::REAL);
    CSysxSendSettings::m_bRead = false;
  }
  static void ResetQueues() {
    CPostedEvent::RemoveAll();
    CPostedEvent::m_dwOverflows = 0;
    CMidiInQueue::Clear();
    CMidiInQueue::m_dwOverflows = 0;
    while (CNoteOffQueue::m_nSize > 0) CNoteOffQueue::SendAndRemoveAll();
  }

  void WriteConfig(const std::string& text) const {
    std::ofstream(m_dir.File("VIRIVU.INI")) << text;
  }
  // Opens the engine with these ports (Local Control off is not sent) and empties the log.
  void Open(const std::string& config) {
    WriteConfig("[Options]\nSendLocalOff=0\n" + config);
    ASSERT_EQ(SeqOpen(nullptr), SEQOPEN_OK);
    sysmidi::virt::ClearLog();
  }

  static std::vector<sysmidi::virt::Sent> Log() { return sysmidi::virt::Log(); }
  // The bytes of every logged message, one vector each.
  static std::vector<Bytes> LoggedBytes() {
    std::vector<Bytes> out;
    for (auto& m : Log()) out.push_back(m.bytes);
    return out;
  }

  TempDir m_dir;
};

}  // namespace ports_test
