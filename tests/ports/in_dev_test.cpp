// Input devices: time stamps, the callback's filtering, and the two rings.
#include "engine/registries.h"
#include "ports/midi_in_dev.h"
#include "ports_fixture.h"

namespace ports_test {
namespace {

namespace virt = sysmidi::virt;

// Drives an input device through a simulated driver and reads the results back from the two
// receive queues. Messages injected at driver index 0 pass through the device, which stamps or
// filters them, and land in CMidiInQueue for short messages or CSysxInQueue for long ones. SetUp
// opens "Keys" and leaves "Pads" closed, so the tests have a device in either state. The driver
// numbers inputs in the order they are added, and GetAt follows the same order here.
class InputTest : public PortsTest {
 protected:
  void SetUp() override {
    PortsTest::SetUp();
    virt::AddInput("Keys");
    virt::AddInput("Pads");
    Open("[MIDI Input Devices]\n0=Keys\n");
    m_dev = g_pTheMidiInDevices->GetAt(0);
    ASSERT_TRUE(m_dev->IsOpen());
  }
  CMidiInDev* m_dev = nullptr;
};

TEST_F(InputTest, ShortMessagesGetSystemTimes) {
  EXPECT_STREQ(m_dev->m_szName, "Keys");
  EXPECT_EQ(m_dev->m_dwStartTime, 10000u);
  EXPECT_TRUE(virt::InIsStarted(0));
  // The driver's stamp counts from the device's start, and the queue gets absolute time: 10000 +
  // 250 = 10250.
  ASSERT_EQ(virt::InjectShort(0, 0x00643C90, 250), sysmidi::kMidiOk);
  ASSERT_EQ(virt::InjectShort(0, 0x00003C80, 251), sysmidi::kMidiOk);
  DWORD time = 0, msg = 0;
  ASSERT_TRUE(CMidiInQueue::Peek(&time, &msg));
  EXPECT_EQ(time, 10250u);
  EXPECT_EQ(msg, 0x00643C90u);
  CMidiInQueue::Remove();
  ASSERT_TRUE(CMidiInQueue::Peek(&time, &msg));
  EXPECT_EQ(time, 10251u);
  CMidiInQueue::Remove();
  EXPECT_TRUE(CMidiInQueue::IsEmpty());

  // Restarting moves the base.
  VirtualClockAdvance(500);
  EXPECT_EQ(m_dev->Start(), 0);
  // Start takes the clock afresh, so the same device now adds 10500, and a stamp of 3 reads back
  // as 10503. A stale base would put later input 500 too early.
  EXPECT_EQ(m_dev->m_dwStartTime, 10500u);
  virt::InjectShort(0, 0xF8, 3);
  ASSERT_TRUE(CMidiInQueue::Peek(&time, &msg));
  EXPECT_EQ(time, 10503u);
  EXPECT_EQ(msg, 0xF8u);

  // Invalid messages are only counted.
  CMidiInQueue::Clear();
  virt::InjectError(0, 0x00000012, 4);
  virt::InjectError(0, 0x00000013, 5);
  EXPECT_EQ(m_dev->m_nErrors, 2);
  EXPECT_TRUE(CMidiInQueue::IsEmpty());

  // A stopped device delivers nothing; StartAll starts it again.
  CMidiInDev::StopAll();
  EXPECT_EQ(virt::InjectShort(0, 0x90, 1), sysmidi::kMidiErrNotReady);
  // "Keys" is the one open device. StartAll gives 1 once it runs and 0 below, when the driver
  // refuses the start.
  EXPECT_EQ(CMidiInDev::StartAll(), 1);
  EXPECT_EQ(virt::InjectShort(0, 0x90, 1), sysmidi::kMidiOk);
  virt::SetInFailures(0, virt::kOpStart);
  EXPECT_EQ(CMidiInDev::StartAll(), 0);
}

TEST_F(InputTest, OpenCloseAndFailures) {
  CMidiInDev* pads = g_pTheMidiInDevices->GetAt(1);
  EXPECT_FALSE(pads->IsOpen());
  pads->Close();  // not open: nothing
  virt::SetInFailures(1, virt::kOpOpen);
  EXPECT_EQ(pads->Open(), 0);
  EXPECT_FALSE(pads->IsOpen());
  virt::SetInFailures(1, 0);
  ASSERT_EQ(pads->Open(), 1);
  EXPECT_TRUE(virt::InIsStarted(1));
  pads->Close();
  EXPECT_FALSE(virt::InIsOpen(1));

  // Opening an open device keeps it open and delivering.
  auto* handle = m_dev->m_hMidiIn;
  // The test covers both halves of the rule: the handle stays the same, and a message still
  // arrives, so the device was not left stopped.
  EXPECT_EQ(m_dev->Open(), 1);
  EXPECT_EQ(m_dev->m_hMidiIn, handle);
  EXPECT_EQ(virt::InjectShort(0, 0x90, 1), sysmidi::kMidiOk);
  EXPECT_EQ(CMidiInQueue::GetCount(), 1);
}

TEST_F(InputTest, TheShortRingKeepsOrderAndRefusesWhenFull) {
  CMidiInQueue::Remove();  // empty: nothing happens
  EXPECT_TRUE(CMidiInQueue::IsEmpty());
  // From wherever earlier input left the indexes, so the entries also run across the wrap.
  for (DWORD i = 0; i < DWORD(CMidiInQueue::kSize); ++i) CMidiInQueue::Add(i, 0x90 + i);
  // The last of 1,024 found the ring full: the oldest entries are kept.
  EXPECT_EQ(CMidiInQueue::GetCount(), CMidiInQueue::kSize - 1);
  // Of the 1,024 slots one stays free, so 1,023 entries fit. The entry with i = 1023 is refused
  // and adds one to the overflow count.
  EXPECT_EQ(CMidiInQueue::m_dwOverflows.load(), 1u);
  for (DWORD i = 0; i < DWORD(CMidiInQueue::kSize - 1); ++i) {
    DWORD time, msg;
    ASSERT_TRUE(CMidiInQueue::Peek(&time, &msg));
    EXPECT_EQ(time, i);
    // The values run well past a byte, up to 0x90 + 1022 = 0x48E, so this also checks that the
    // ring keeps the full DWORD.
    EXPECT_EQ(msg, 0x90 + i);
    CMidiInQueue::Remove();
  }
  EXPECT_TRUE(CMidiInQueue::IsEmpty());
  // Having been full must leave no trace: a drained ring takes new entries again.
  CMidiInQueue::Add(7, 8);
  DWORD time, msg;
  ASSERT_TRUE(CMidiInQueue::Peek(&time, &msg));
  EXPECT_EQ(time, 7u);
}

// Covers the path of long-message buffers. The test allocates a block, hands it to the device, and
// gets the same block back through CSysxInQueue, at which point the taker must free it.
class SysxQueueTest : public InputTest {
 protected:
  // Empties the queue first, because Remove is how the test gets back the pointers it has to free.
  // The base class comes last, as the device and driver belong to it.
  void TearDown() override {
    BYTE* data;
    DWORD n;
    while (CSysxInQueue::Remove(&data, &n)) sysmem::Free(data);
    CSysxInQueue::Close();
    InputTest::TearDown();
  }
  // Gives the device a buffer of its own.
  BYTE* Give(DWORD size) {
    auto* b = static_cast<BYTE*>(sysmem::Alloc(size));
    // A non-fatal check, since the fatal ASSERT macros need a function returning void.
    EXPECT_EQ(m_dev->AddSysxReceiveBuffer(b, size), 1);
    return b;
  }
  // The next buffer from the queue: its bytes (freed here); false when there is none.
  static bool Take(Bytes* out) {
    BYTE* data = nullptr;
    DWORD n = 0;
    if (!CSysxInQueue::Remove(&data, &n)) return false;
    // The bytes are copied before the block is freed. A length of 0 gives an empty vector, which
    // is how discarded messages show up in the tests.
    out->assign(data, data + n);
    sysmem::Free(data);
    return true;
  }
};

TEST_F(SysxQueueTest, OpenOnlyOnce) {
  EXPECT_FALSE(CSysxInQueue::IsOpen());
  EXPECT_EQ(CSysxInQueue::Open(-1), 0);
  ASSERT_EQ(CSysxInQueue::Open(2), 1);
  auto* slots = CSysxInQueue::m_SysxQueue;
  // One slot more than asked for, as a ring keeps one free: with 3 slots it holds 2 buffers.
  EXPECT_EQ(CSysxInQueue::m_nQueueSize, 3);
  Give(16);
  ASSERT_EQ(virt::InjectLong(0, Bytes{0xF0, 1, 0xF7}.data(), 3, 9), sysmidi::kMidiOk);
  // A refused Open must not touch the live queue. The message injected before it is still there to
  // be taken afterwards, and the size stays 3 rather than becoming 6.
  EXPECT_EQ(CSysxInQueue::Open(5), 0);
  EXPECT_EQ(CSysxInQueue::m_SysxQueue, slots);
  EXPECT_EQ(CSysxInQueue::m_nQueueSize, 3);
  Bytes got;
  ASSERT_TRUE(Take(&got));
  EXPECT_EQ(got, (Bytes{0xF0, 1, 0xF7}));
  EXPECT_FALSE(Take(&got));
  CSysxInQueue::Close();
  EXPECT_FALSE(CSysxInQueue::IsOpen());
  EXPECT_FALSE(Take(&got));
  sysmem::FailNth(1);
  EXPECT_EQ(CSysxInQueue::Open(2), 0);
}

// Universal messages, with 0x7E or 0x7F after the 0xF0, come back with length 0, while the one
// with id 0x41 arrives whole. The buffers still pass through the queue, so their owner gets them
// back.
TEST_F(SysxQueueTest, UniversalAndResetBuffersArriveEmpty) {
  ASSERT_EQ(CSysxInQueue::Open(4), 1);
  for (int i = 0; i < 4; ++i) Give(32);
  const Bytes identity = {0xF0, 0x7E, 0x7F, 0x06, 0x02, 0xF7};
  const Bytes timecode = {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0xF7};
  const Bytes roland = {0xF0, 0x41, 0x10, 0x42, 0x12, 0xF7};
  virt::InjectLong(0, identity.data(), identity.size(), 10);
  virt::InjectLong(0, timecode.data(), timecode.size(), 11);
  virt::InjectLong(0, roland.data(), roland.size(), 12);
  Bytes got;
  ASSERT_TRUE(Take(&got));
  EXPECT_TRUE(got.empty());
  ASSERT_TRUE(Take(&got));
  EXPECT_TRUE(got.empty());
  ASSERT_TRUE(Take(&got));
  EXPECT_EQ(got, roland);
  // Three of the four buffers are used up. The last is still with the driver, waiting for the
  // partial message below.
  EXPECT_FALSE(Take(&got));

  // A reset hands back the last buffer, partly filled, with nothing kept.
  virt::InjectLong(0, roland.data(), 3, 13);
  CMidiInDev::ResetAll();
  ASSERT_TRUE(Take(&got));
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(virt::QueuedInBuffers(0), 0u);
}

TEST_F(SysxQueueTest, ReceiveBuffersThatCannotBeQueuedLeaveNothingBehind) {
  // This storage belongs to the vector, so after a failed call it must still be the caller's and
  // must not be freed by the device.
  Bytes buffer(8);
  virt::SetInFailures(0, virt::kOpAddBuffer);
  EXPECT_EQ(m_dev->AddSysxReceiveBuffer(buffer.data(), 8), 0);
  virt::SetInFailures(0, 0);
  // Fails the allocation the call makes for itself, as the buffer already exists.
  sysmem::FailNth(1);
  EXPECT_EQ(m_dev->AddSysxReceiveBuffer(buffer.data(), 8), 0);
  EXPECT_EQ(m_dev->AddSysxReceiveBuffer(buffer.data(), 0), 0);
  EXPECT_EQ(virt::QueuedInBuffers(0), 0u);
  // A closed device takes none.
  m_dev->Close();
  EXPECT_EQ(m_dev->AddSysxReceiveBuffer(buffer.data(), 8), 0);
}

// Close must hand back buffers that never received anything, or their owner could not free them.
// The queue is opened first so that it can take both.
TEST_F(SysxQueueTest, ClosingADeviceReturnsItsBuffers) {
  ASSERT_EQ(CSysxInQueue::Open(2), 1);
  Give(8);
  Give(8);
  m_dev->Close();
  Bytes got;
  EXPECT_TRUE(Take(&got));
  EXPECT_TRUE(Take(&got));
  EXPECT_FALSE(Take(&got));
}

}  // namespace
}  // namespace ports_test
