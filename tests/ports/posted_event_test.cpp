// Posted events: posting from rendering, processing in order, and the ring's limits.
#include <string>

#include "model/event.h"
#include "model/seq.h"
#include "model/sysx_bank.h"
#include "platform/system/interrupt_mask.h"
#include "platform/system/mci.h"
#include "ports/out_ports.h"
#include "ports_fixture.h"

namespace ports_test {
namespace {

namespace virt = sysmidi::virt;

// Checks when MCI commands and bank references that reach RenderEvent are carried out. With the
// transport stopped they run inside the call. While m_bPlay is set, or inside a CCritSection, they
// wait in CPostedEvent until DoAll takes them out in posting order. Commands end up in m_commands
// through the MCI sink, and bank bytes end up in the virtual driver's log, so each test reads its
// results from those two places. The transport flags and the ring are static state, which the
// fixtures reset around each test.
class PostedTest : public PortsTest {
 protected:
  void SetUp() override {
    PortsTest::SetUp();
    virt::AddOutput("Out");
    Open("[MIDI Output Devices]\n0=Out\n");
    // The sink receives this test object as its context, so TearDown has to unhook it before the
    // object goes away.
    SetMciSink(
        [](void* ctx, const char* c) { static_cast<PostedTest*>(ctx)->m_commands.push_back(c); },
        this);
    m_seq = CSeq::Create();
    ASSERT_NE(m_seq, nullptr);
    m_bank = CSysxBank::Create(m_seq, 7);
    ASSERT_NE(m_bank, nullptr);
    const BYTE data[] = {0xF0, 0x43, 0x10, 0x4C, 0xF7};
    ASSERT_TRUE(m_bank->AppendData(data, sizeof data));
  }
  void TearDown() override {
    SetMciSink(nullptr, nullptr);
    // The play song pointer must be dropped before the song it refers to is destroyed.
    CTransport::m_bPlay = 0;
    CTransport::m_pSeqPlay = nullptr;
    CSeq::Destroy(m_seq);
    PortsTest::TearDown();
  }
  static CEvent BankRef(int number) {
    CEvent e(CEvent::Sysx);
    e.SetSysxBank(number);
    return e;
  }
  std::vector<std::string> m_commands;
  CSeq* m_seq = nullptr;
  CSysxBank* m_bank = nullptr;
};

TEST_F(PostedTest, StoppedTransportRunsPostedEventsAtOnce) {
  CEvent mci(CEvent::MCICmd, "play cdaudio");
  CTheOutPorts::RenderEvent(0, mci, -1, 0, 1, 0, 0);
  EXPECT_EQ(m_commands, (std::vector<std::string>{"play cdaudio"}));
  EXPECT_TRUE(CPostedEvent::IsEmpty());

  // A bank reference sends the play song's bank; without a play song it is consumed.
  CEvent ref = BankRef(7);
  // m_pSeqPlay is still null here, so there is no song in which to look up bank 7.
  CTheOutPorts::RenderEvent(0, ref, -1, 0, 1, 0, 0);
  EXPECT_EQ(virt::LogSize(), 0u);
  CTransport::m_pSeqPlay = m_seq;
  CTheOutPorts::RenderEvent(0, ref, -1, 0, 1, 0, 0);
  auto log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].bytes, (Bytes{0xF0, 0x43, 0x10, 0x4C, 0xF7}));

  // A bank the song does not have: consumed without effect.
  CEvent missing = BankRef(8);
  CTheOutPorts::RenderEvent(0, missing, -1, 0, 1, 0, 0);
  EXPECT_EQ(virt::LogSize(), 1u);
  EXPECT_TRUE(CPostedEvent::IsEmpty());
}

TEST_F(PostedTest, PlayingTransportLeavesThemForDoAll) {
  CTransport::m_pSeqPlay = m_seq;
  CTransport::m_bPlay = 1;
  CEvent first(CEvent::MCICmd, "first");
  CEvent ref = BankRef(7);
  CEvent last(CEvent::MCICmd, "last");
  CEvent text(CEvent::Text, "not posted");
  CTheOutPorts::RenderEvent(0, first, -1, 0, 1, 0, 0);
  CTheOutPorts::RenderEvent(0, ref, -1, 0, 1, 0, 0);
  CTheOutPorts::RenderEvent(0, text, -1, 0, 1, 0, 0);
  CTheOutPorts::RenderEvent(0, last, -1, 0, 1, 0, 0);
  EXPECT_TRUE(m_commands.empty());
  EXPECT_EQ(virt::LogSize(), 0u);
  // Four events were rendered but only three were posted: the text event takes no slot. From an
  // emptied ring m_qIn therefore stands at 3.
  EXPECT_EQ(CPostedEvent::m_qIn.load(), 3);

  CPostedEvent::DoAll();
  EXPECT_EQ(m_commands, (std::vector<std::string>{"first", "last"}));
  EXPECT_EQ(virt::LogSize(), 1u);
  EXPECT_TRUE(CPostedEvent::IsEmpty());
  // A second pass finds the ring empty, so nothing runs twice.
  CPostedEvent::DoAll();
  EXPECT_EQ(m_commands.size(), 2u);
}

TEST_F(PostedTest, AtInterruptTimeNothingRunsEvenWhenStopped) {
  CEvent mci(CEvent::MCICmd, "later");
  {
    // The transport is stopped, so only this mask keeps the command from running inside
    // RenderEvent. The inner scope releases it before DoAll.
    CCritSection mask;
    CTheOutPorts::RenderEvent(0, mci, -1, 0, 1, 0, 0);
  }
  EXPECT_TRUE(m_commands.empty());
  CPostedEvent::DoAll();
  EXPECT_EQ(m_commands, (std::vector<std::string>{"later"}));
}

TEST_F(PostedTest, RemoveAllDiscardsAndAFullRingRefusesTheNewest) {
  CEvent events[3] = {CEvent(CEvent::MCICmd, "a"), CEvent(CEvent::MCICmd, "b"),
                      CEvent(CEvent::MCICmd, "c")};
  for (CEvent& e : events) CPostedEvent::Post(&e);
  CPostedEvent::RemoveAll();
  CPostedEvent::DoAll();
  EXPECT_TRUE(m_commands.empty());

  std::vector<CEvent> many;
  // The ring holds at most kSize - 1 events. Posting kSize of them refuses the last one and counts
  // one overflow, so the commands that run are "0" to kSize - 2.
  for (int i = 0; i < CPostedEvent::kSize; ++i)
    many.emplace_back(CEvent::MCICmd, std::to_string(i).c_str());
  for (CEvent& e : many) CPostedEvent::Post(&e);
  EXPECT_EQ(CPostedEvent::m_dwOverflows.load(), 1u);
  CPostedEvent::DoAll();
  ASSERT_EQ(m_commands.size(), size_t(CPostedEvent::kSize - 1));
  EXPECT_EQ(m_commands.front(), "0");
  EXPECT_EQ(m_commands.back(), std::to_string(CPostedEvent::kSize - 2));

  // The ring keeps going round.
  m_commands.clear();
  // Draining after every 100 posts keeps the ring below its limit while its indices move on. Three
  // rounds give 300 commands, and index 299 is the last of the third round, "99".
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 100; ++i) CPostedEvent::Post(&many[i]);
    CPostedEvent::DoAll();
  }
  EXPECT_EQ(m_commands.size(), 300u);
  EXPECT_EQ(m_commands[299], "99");
}

}  // namespace
}  // namespace ports_test
