// The port subsystem on a real JACK server: a private dummy server, the engine's devices opened
// by the names VIRIVU.INI gives, a capture client of the test that must receive exactly the bytes
// RenderEvent and SendSysx sent, and input from the test's client reaching CMidiInQueue in order
// with system times around the moment it was sent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine/registries.h"
#include "engine/seq_open.h"
#include "model/event.h"
#include "platform/system/clock.h"
#include "platform/system/interrupt_mask.h"
#include "platform/system/midi.h"
#include "ports/midi_in_dev.h"
#include "ports/midi_in_queue.h"
#include "ports/midi_out_dev.h"
#include "ports/note_off_queue.h"
#include "ports/out_ports.h"
#include "support/jack_test.h"
#include "support/temp_dir.h"

namespace {

using Bytes = std::vector<unsigned char>;

class PortsJack : public e2e::JackTest {
 protected:
  void SetUp() override {
    StartServer();
    if (!m_server) return;
    std::string why;
    setenv("VIRIVU_CONFIG_DIR", m_dir.Path().c_str(), 1);
    SetClockDriver(ClockDriver::REAL);
    m_client = std::make_unique<e2e::TestClient>(m_api);
    ASSERT_TRUE(m_client->Open(m_server->Name(), &why)) << why;
    // The engine's driver lists the server's ports as it starts: the test client is there.
    ASSERT_TRUE(e2e::UseJackDriver());
    ASSERT_STREQ(sysmidi::DriverName(), "jack");
    CMidiInQueue::Clear();
  }

  void TearDown() override {
    SeqClose();
    sysmidi::Shutdown();
    m_client.reset();
    JackTest::TearDown();
    CMidiInQueue::Clear();
  }

  // Opens the engine with the test client's capture port as MIDI port 0, or with its source
  // port as an input. (Not both: the two connections would make a loop in the server's graph.)
  void OpenEngine(bool output, const std::string& options) {
    std::ofstream ini(m_dir.File("VIRIVU.INI"));
    if (output)
      ini << "[MIDI Output Devices]\n0=" << m_client->CaptureName() << "\n";
    else
      ini << "[MIDI Input Devices]\n0=" << m_client->SourceName() << "\n";
    ini << "[Options]\n" << options;
    ini.close();
    ASSERT_EQ(SeqOpen(nullptr), SEQOPEN_OK);
    if (output) {
      ASSERT_EQ(CTheOutPorts::GetMidiPortCount(), 1);
      ASSERT_STREQ(CTheOutPorts::GetName(0), m_client->CaptureName().c_str());
    }
  }

  // Sends a little through the capture port and lets it arrive, before the engine opens. Under
  // the thread sanitizer the first accesses to the server's port buffers are reported (and
  // suppressed) slowly enough to make a client miss its cycle and lose what it sent in it; after
  // this the reports are known and cheap. Without a sanitizer it changes nothing.
  void WarmUp() {
    unsigned id = ~0u;
    for (unsigned i = 0; i < sysmidi::OutCount(); ++i) {
      sysmidi::MidiOutCaps caps;
      if (sysmidi::GetOutCaps(i, &caps) == sysmidi::kMidiOk &&
          m_client->CaptureName() == caps.szName)
        id = i;
    }
    ASSERT_NE(id, ~0u);
    sysmidi::HMidiOut h = nullptr;
    ASSERT_EQ(sysmidi::OpenOut(id, &h), sysmidi::kMidiOk);
    BYTE sysx[] = {0xF0, 0x7D, 0x01, 0xF7};
    sysmidi::LongHeader hdr{};
    hdr.pData = sysx;
    hdr.dwBufferLength = sizeof sysx;
    for (int i = 0; i < 4; ++i) {
      sysmidi::SendShort(h, sysmidi::PackShort(0xFE));
      e2e::SleepMs(20);
    }
    if (sysmidi::PrepareOut(h, &hdr) == sysmidi::kMidiOk &&
        sysmidi::SendLong(h, &hdr) == sysmidi::kMidiOk)
      e2e::WaitFor([&] { return sysmidi::HeaderDone(hdr); });
    sysmidi::UnprepareOut(h, &hdr);
    e2e::SleepMs(200);
    sysmidi::CloseOut(h);
    m_client->Take();
  }

  // Everything captured until the bytes add up to want (or five seconds pass).
  std::vector<e2e::Captured> CaptureBytes(std::size_t want) {
    std::vector<e2e::Captured> all;
    std::size_t have = 0;
    e2e::WaitFor([&] {
      for (e2e::Captured& c : m_client->Take()) {
        have += c.bytes.size();
        all.push_back(std::move(c));
      }
      return have >= want;
    });
    return all;
  }

  jack_nframes_t Now() const { return m_api->frame_time(m_client->Client()); }

  // Exactly the messages expected, in order, but for those lost in cycles the capture client
  // missed since `from`.
  void ExpectInOrder(const std::vector<Bytes>& expected, const std::vector<e2e::Captured>& got,
                     jack_nframes_t from) {
    const e2e::Lineup lineup = e2e::LineUpBytes(m_client->Missed(), expected, got, from, Now());
    std::string seen;
    for (const e2e::Captured& c : got)
      for (unsigned char b : c.bytes) seen += " " + std::to_string(b);
    EXPECT_TRUE(lineup.ok) << got.size() << " of " << expected.size() << " messages:" << seen;
    RecordProperty("left_out", std::to_string(lineup.leftOut));
  }

  static CEvent Note(int chan, int key, int vel, int duration) {
    CEvent e(CEvent::Note);
    e.SetChan(chan);
    e.SetData1(key);
    e.SetData2(vel);
    e.SetDuration(static_cast<WORD>(duration));
    return e;
  }

  TempDir m_dir;
  std::unique_ptr<e2e::TestClient> m_client;
};

TEST_F(PortsJack, TheCaptureClientReceivesExactlyWhatWasRendered) {
  WarmUp();
  const jack_nframes_t from = Now();
  OpenEngine(true, "SendLocalOff=1\n");
  // Local Control Off on the 16 channels comes first.
  std::vector<Bytes> expected;
  for (int ch = 0; ch < 16; ++ch) expected.push_back({BYTE(0xB0 | ch), 122, 0});

  CEvent control(CEvent::Control);
  control.SetChan(2);
  control.SetData1(7);
  control.SetData2(90);
  CEvent patch(CEvent::Patch);
  patch.SetChan(2);
  patch.SetPatch(19);
  patch.SetBank(-1);
  CTheOutPorts::RenderEvent(0, control, -1, 0, 0, 0, 0);
  CTheOutPorts::RenderEvent(0, patch, -1, 0, 0, 0, 0);
  CTheOutPorts::RenderEvent(0, Note(2, 127, 100, 0), -1, 0, 1, 3, 40);  // folds to 118, vel 127
  CTheOutPorts::RenderEvent(0, Note(2, 60, 80, 24), 5, 100, 1, 0, 0);   // the end is queued
  expected.push_back({0xB2, 7, 90});
  expected.push_back({0xC2, 19});
  expected.push_back({0x92, 118, 127});
  expected.push_back({0x92, 118, 0});
  expected.push_back({0x95, 60, 80});
  CNoteOffQueue::SendAndRemoveAll();
  expected.push_back({0x85, 60, 0});

  std::size_t shortBytes = 0;
  for (const Bytes& b : expected) shortBytes += b.size();
  std::vector<e2e::Captured> got = CaptureBytes(shortBytes);
  ExpectInOrder(expected, got, from);

  // A system-exclusive block arrives whole, in order, possibly over several events.
  Bytes block(3000);
  block.front() = 0xF0;
  for (std::size_t i = 1; i + 1 < block.size(); ++i) block[i] = BYTE(i % 0x7F);
  block.back() = 0xF7;
  CMidiOutDev* dev = CTheOutPorts::GetMidiOutDev(0);
  const jack_nframes_t sysxFrom = Now();
  ASSERT_EQ(dev->SendSysx(block.data(), DWORD(block.size())), 1);
  Bytes sysx;
  for (e2e::Captured& c : CaptureBytes(block.size()))
    sysx.insert(sysx.end(), c.bytes.begin(), c.bytes.end());
  if (sysx.size() < block.size() && m_client->Missed().Between(sysxFrom, Now()))
    GTEST_SKIP() << block.size() - sysx.size()
                 << " bytes of the block lost in cycles the capture client missed";
  EXPECT_EQ(sysx, block);
  EXPECT_EQ(dev->GetStaleSysxCount(), 0);
}

// Local Control On goes out as the engine closes, just before the device closes: the JACK
// driver's close lets the process callback send what is still queued, once (the port's last
// buffer is not sent again while the port goes).
TEST_F(PortsJack, LocalControlOnReachesTheWireAtClose) {
  WarmUp();
  OpenEngine(true, "SendLocalOff=0\nSendLocalOn=1\n");
  const jack_nframes_t from = Now();
  SeqClose();
  std::vector<e2e::Captured> got = CaptureBytes(16 * 3);
  e2e::SleepMs(100);
  for (e2e::Captured& c : m_client->Take()) got.push_back(std::move(c));
  std::vector<Bytes> expected;
  for (int ch = 0; ch < 16; ++ch) expected.push_back({BYTE(0xB0 | ch), 122, 127});
  ExpectInOrder(expected, got, from);
}

TEST_F(PortsJack, InputReachesTheQueueInOrderWithSystemTimes) {
  OpenEngine(false, "");
  CMidiInDev* in = nullptr;
  for (long i = 0; i < g_pTheMidiInDevices->GetCount(); ++i)
    if (m_client->SourceName() == g_pTheMidiInDevices->GetAt(i)->m_szName)
      in = g_pTheMidiInDevices->GetAt(i);
  ASSERT_NE(in, nullptr);
  ASSERT_TRUE(in->IsOpen());

  const std::vector<Bytes> sent = {
      {0x90, 60, 100}, {0xB0, 64, 127}, {0x80, 60, 0}, {0xE0, 0x00, 0x40}, {0xF8}};
  const DWORD before = SysTimeMs();
  for (const Bytes& b : sent) {
    ASSERT_TRUE(m_client->Send(b));
    e2e::SleepMs(10);  // one event per cycle or so, so arrival times rise
  }
  ASSERT_TRUE(e2e::WaitFor([&] {
    CCritSection mask;
    return CMidiInQueue::GetCount() >= int(sent.size());
  }));
  const DWORD after = SysTimeMs();

  // A message the client writes at the start of a cycle that began just before the send may be
  // stamped up to a period (5.3 ms here) early.
  DWORD last = before - 20;
  for (const Bytes& b : sent) {
    DWORD time = 0, msg = 0;
    {
      CCritSection mask;
      ASSERT_TRUE(CMidiInQueue::Peek(&time, &msg));
      CMidiInQueue::Remove();
    }
    DWORD want = 0;
    for (std::size_t k = 0; k < b.size(); ++k) want |= DWORD(b[k]) << (8 * k);
    EXPECT_EQ(msg, want);
    // Stamped on the system clock, by the first send and the last arrival, never earlier
    // than the message before it.
    EXPECT_GE(static_cast<LONG>(time - last), 0) << std::hex << msg;
    EXPECT_LE(static_cast<LONG>(time - after), 0) << std::hex << msg;
    last = time;
  }
  CCritSection mask;
  EXPECT_TRUE(CMidiInQueue::IsEmpty());
  EXPECT_EQ(in->m_nErrors, 0);
}

}  // namespace
