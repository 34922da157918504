// Output devices: the device list, Open and Close, SendSysx and its wait, patch caching.
#include <cstring>

#include "engine/registries.h"
#include "ports/midi_out_dev.h"
#include "ports/out_ports.h"
#include "ports_fixture.h"
#include "support/fault_inject.h"

namespace ports_test {
namespace {

namespace virt = sysmidi::virt;

TEST_F(PortsTest, WithoutOutputsTheListHoldsOnlyTheMapper) {
  ASSERT_EQ(SeqOpen(nullptr), SEQOPEN_OK);
  ASSERT_EQ(g_pTheMidiOutDevices->GetCount(), 1);
  CMidiOutDev* mapper = g_pTheMidiOutDevices->GetAt(0);
  EXPECT_EQ(mapper->m_uId, 0xFFFF);
  EXPECT_EQ(mapper->m_bCanCache, 0);
  EXPECT_EQ(mapper->m_hMidiOut, nullptr);
  // With nothing to map to it does not open.
  EXPECT_EQ(mapper->Open(), 0);
  EXPECT_EQ(mapper->m_hMidiOut, nullptr);
}

TEST_F(PortsTest, DevicesTakeNamesAndCachingFromTheirCapabilities) {
  virt::AddOutput("Plain");
  virt::AddOutput("A name far longer than thirty-one characters", sysmidi::kMidiCapsCache);
  ASSERT_EQ(SeqOpen(nullptr), SEQOPEN_OK);
  ASSERT_EQ(g_pTheMidiOutDevices->GetCount(), 3);
  EXPECT_EQ(g_pTheMidiOutDevices->GetAt(0)->m_bCanCache,
            0);  // the mapper, even over a caching device
  EXPECT_STREQ(g_pTheMidiOutDevices->GetAt(1)->m_szName, "Plain");
  EXPECT_EQ(g_pTheMidiOutDevices->GetAt(1)->m_bCanCache, 0);
  EXPECT_EQ(std::strlen(g_pTheMidiOutDevices->GetAt(2)->m_szName), 31u);
  EXPECT_EQ(
      std::strncmp(g_pTheMidiOutDevices->GetAt(2)->m_szName, "A name far longer than thirty-o", 31),
      0);
  EXPECT_EQ(g_pTheMidiOutDevices->GetAt(2)->m_bCanCache, 1);
}

TEST_F(PortsTest, OpenCloseAndDestroy) {
  virt::AddOutput("Out");
  ASSERT_EQ(SeqOpen(nullptr), SEQOPEN_OK);
  CMidiOutDev* dev = g_pTheMidiOutDevices->GetAt(1);
  dev->Close();  // not open: nothing
  EXPECT_EQ(virt::OutOpenCount(0), 0u);
  ASSERT_EQ(dev->Open(), 1);
  auto* handle = dev->m_hMidiOut;
  // A second Open keeps the handle it has rather than losing it.
  EXPECT_EQ(dev->Open(), 1);
  EXPECT_EQ(dev->m_hMidiOut, handle);
  EXPECT_EQ(virt::OutOpenCount(0), 1u);
  dev->Close();
  EXPECT_EQ(dev->m_hMidiOut, nullptr);
  EXPECT_EQ(virt::OutOpenCount(0), 0u);

  virt::SetOutFailures(0, virt::kOpOpen);
  EXPECT_EQ(dev->Open(), 0);
  EXPECT_EQ(dev->m_hMidiOut, nullptr);

  // A closed device leaves the list when it goes; an open one is closed first.
  virt::SetOutFailures(0, 0);
  ASSERT_EQ(dev->Open(), 1);
  delete dev;
  EXPECT_EQ(g_pTheMidiOutDevices->GetCount(), 1);
  EXPECT_EQ(virt::OutOpenCount(0), 0u);
}

class SysxTest : public PortsTest {
 protected:
  void SetUp() override {
    PortsTest::SetUp();
    virt::AddOutput("Out");
    Open("[MIDI Output Devices]\n0=Out\n");
    m_dev = CTheOutPorts::GetMidiOutDev(0);
    ASSERT_NE(m_dev, nullptr);
  }
  CMidiOutDev* m_dev = nullptr;
};

TEST_F(SysxTest, SendsTheBytesAsTheyAre) {
  const Bytes block = {0x41, 0x10, 0xF7, 0x00, 0xF0};  // no framing check
  EXPECT_EQ(m_dev->SendSysx(block.data(), DWORD(block.size())), 1);
  auto log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].isLong);
  EXPECT_EQ(log[0].bytes, block);
  EXPECT_EQ(log[0].timeMs, 10000u);

  // A block past 64 KB goes whole.
  Bytes big(70000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = BYTE(i * 7);
  EXPECT_EQ(m_dev->SendSysx(big.data(), DWORD(big.size())), 1);
  EXPECT_EQ(Log().back().bytes, big);
}

TEST_F(SysxTest, FailuresReportZero) {
  const Bytes block = {0xF0, 0x01, 0xF7};
  sweep::Inject(1, [&] { EXPECT_EQ(m_dev->SendSysx(block.data(), 3), 0); });  // the header
  EXPECT_EQ(m_dev->SendSysx(block.data(), 0), 0);                             // nothing to prepare
  virt::SetOutFailures(0, virt::kOpSendLong);
  EXPECT_EQ(m_dev->SendSysx(block.data(), 3), 0);
  EXPECT_EQ(virt::LogSize(), 0u);
  EXPECT_EQ(m_dev->GetStaleSysxCount(), 0);
  m_dev->Close();
  EXPECT_EQ(m_dev->SendSysx(block.data(), 3), 0);
}

TEST_F(SysxTest, WaitsForTheDriverUntilTheTimeOut) {
  const Bytes block = {0xF0, 0x01, 0x02, 0xF7};
  Bytes caller = block;
  virt::SetHoldLong(0, true);
  DWORD start = SysTimeMs();
  EXPECT_EQ(m_dev->SendSysx(caller.data(), 4), 0);
  EXPECT_EQ(SysTimeMs() - start, CMidiOutDev::SysxTimeoutMs(4));
  EXPECT_EQ(CMidiOutDev::SysxTimeoutMs(4), 2003u);
  // The driver still holds its copy; the caller's bytes are free again.
  EXPECT_EQ(virt::PendingLong(0), 1u);
  EXPECT_EQ(m_dev->GetStaleSysxCount(), 1);
  caller.assign(4, 0);

  // Kept until the driver finishes it, then freed by the next send.
  m_dev->SendSysx(caller.data(), 4);
  EXPECT_EQ(m_dev->GetStaleSysxCount(), 2);
  ASSERT_TRUE(virt::CompleteLong(0));
  virt::SetHoldLong(0, false);
  EXPECT_EQ(m_dev->SendSysx(block.data(), 4), 1);
  EXPECT_EQ(m_dev->GetStaleSysxCount(), 1);
  // Closing finishes the rest, and the device frees them.
  m_dev->Close();
  EXPECT_EQ(m_dev->GetStaleSysxCount(), 0);
  EXPECT_EQ(virt::PendingLong(0), 0u);
}

TEST_F(SysxTest, LongBlocksWaitLonger) {
  EXPECT_EQ(CMidiOutDev::SysxTimeoutMs(0), 2000u);
  EXPECT_EQ(CMidiOutDev::SysxTimeoutMs(100000), 2000u + 64000u);
  EXPECT_EQ(CMidiOutDev::SysxTimeoutMs(0xFFFFFFFFu), 0x7FFFFFFFu);
}

TEST_F(PortsTest, BestFitCachingIgnoresOnlyChannelTen) {
  virt::AddOutput("Cache", sysmidi::kMidiCapsCache);
  Open("[MIDI Output Devices]\n0=Cache\n");
  CMidiOutDev* dev = CTheOutPorts::GetMidiOutDev(0);
  WORD table[128] = {};
  table[5] = 0x0201;   // channels 1 and 10
  table[40] = 0x0004;  // channel 3

  // Only the channel-10 bit dropped: everything that counts was cached.
  virt::SetCacheDrops(0, false, 5, 0x0200);
  EXPECT_EQ(dev->CachePatches(0, table, sysmidi::kCacheBestFit), 1);
  EXPECT_EQ(table[5], 0x0001);

  // One patch on channel 3 dropped.
  table[5] = 0x0201;
  virt::SetCacheDrops(0, false, 40, 0x0004);
  EXPECT_EQ(dev->CachePatches(0, table, sysmidi::kCacheBestFit), 0);
  EXPECT_EQ(table[40], 0);

  // Best fit does not consult the driver's error code.
  WORD untouched[128] = {};
  virt::SetOutFailures(0, virt::kOpCache);
  EXPECT_EQ(dev->CachePatches(0, untouched, sysmidi::kCacheBestFit), 1);
  // The other modes report it.
  EXPECT_EQ(dev->CachePatches(0, untouched, sysmidi::kCacheAll), 0);
  virt::SetOutFailures(0, 0);
  EXPECT_EQ(dev->CachePatches(3, untouched, sysmidi::kCacheAll), 1);
  EXPECT_EQ(dev->CachePatches(0, untouched, sysmidi::kUncache), 1);

  auto calls = virt::CacheCalls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].flags, sysmidi::kCacheBestFit);
  EXPECT_EQ(calls[4].bankOrPatch, 3u);
  EXPECT_EQ(calls[5].flags, sysmidi::kUncache);
}

}  // namespace
}  // namespace ports_test
