// Paced transmission of banks and capture of dumps into banks.
#include <functional>

#include "engine/registries.h"
#include "engine/settings.h"
#include "model/seq.h"
#include "model/sysx_bank.h"
#include "ports/midi_in_dev.h"
#include "ports/midi_out_dev.h"
#include "ports/out_ports.h"
#include "ports_fixture.h"

namespace ports_test {
namespace {

namespace virt = sysmidi::virt;

// Tests sending a bank to an output in paced packets and collecting incoming dumps into a bank.
// Sending is watched through an advise object that logs the running byte count and can cancel,
// while the virtual clock gives exact packet times. Receiving is driven by a Script, whose steps
// inject input or change conditions from inside the progress callback, since ReceiveSysxBank does
// not return until its loop ends. BankTest supplies the ports, song and bank, and ReceiveTest adds
// an open input device.
class Advise : public ISysxSend {
 public:
  // The count is logged before the hook runs and is included in the comparison. With stopAfter 0
  // the very first call cancels; with 2 the third call does, after two packets have gone out.
  int OnSysxSendProgress(DWORD sent) override {
    calls.push_back(sent);
    if (onCall) onCall(sent);
    return calls.size() <= stopAfter ? 1 : 0;
  }
  std::vector<DWORD> calls;
  size_t stopAfter = 1000;
  std::function<void(DWORD)> onCall;
};

class BankTest : public PortsTest {
 protected:
  // The options go last in the settings text, so a test's own lines land in the [Options] section.
  // The devices must be added before Open, which looks them up by these names.
  void Start(const std::string& options) {
    virt::AddOutput("Out");
    virt::AddOutput("Other");
    virt::AddInput("Dump In");
    Open("[MIDI Output Devices]\n0=Out\n1=Other\n[MIDI Input Devices]\n0=Dump In\n[Options]\n" +
         options);
    m_seq = CSeq::Create();
    ASSERT_NE(m_seq, nullptr);
    m_bank = CSysxBank::Create(m_seq, 1);
    ASSERT_NE(m_bank, nullptr);
  }
  void SetUp() override { PortsTest::SetUp(); }
  void TearDown() override {
    CSeq::Destroy(m_seq);
    PortsTest::TearDown();
  }
  // Replaces the bank's contents instead of adding to them, so a test can call it again midway.
  void Fill(const Bytes& b) {
    m_bank->RemoveAll();
    ASSERT_TRUE(m_bank->AppendData(b.data(), b.size()));
  }
  // Packets logged: size and time, device 0 only.
  std::vector<std::pair<size_t, DWORD>> Packets() {
    std::vector<std::pair<size_t, DWORD>> out;
    for (auto& m : Log())
      if (m.isLong) out.emplace_back(m.bytes.size(), m.timeMs);
    return out;
  }
  Bytes AllSent() {
    Bytes all;
    for (auto& m : Log()) all.insert(all.end(), m.bytes.begin(), m.bytes.end());
    return all;
  }
  CSeq* m_seq = nullptr;
  CSysxBank* m_bank = nullptr;
};

// Builds one complete message of n bytes, with n at least 2. The body counts up modulo 0x70 and so
// stays below 0x80, which means no data byte can pass for a status byte. Dump(10) is F0, 1 to 8,
// F7.
Bytes Dump(size_t n) {
  Bytes b(n, 0x11);
  for (size_t i = 1; i + 1 < n; ++i) b[i] = BYTE(i % 0x70);
  b.front() = 0xF0;
  b.back() = 0xF7;
  return b;
}

TEST_F(BankTest, DefaultPacingSendsPacketsWithPausesBetween) {
  Start("");
  const Bytes data = Dump(2500);
  Fill(data);
  Advise advise;
  EXPECT_EQ(SendSysxBank(*m_bank, &advise), CSysxBank::SendOk);
  // 2500 bytes split into 1024 + 1024 + 452, with 60 ms between packets.
  EXPECT_EQ(Packets(),
            (std::vector<std::pair<size_t, DWORD>>{{1024, 10000}, {1024, 10060}, {452, 10120}}));
  EXPECT_EQ(SysTimeMs(), 10120u);  // no pause after the last packet
  // Progress is reported before each packet with the bytes sent so far, and once more at the end
  // with the total.
  EXPECT_EQ(advise.calls, (std::vector<DWORD>{0, 1024, 2048, 2500}));
  EXPECT_EQ(AllSent(), data);
  for (auto& m : Log()) EXPECT_EQ(m.device, 0u);

  // Without an advise object, on the bank's port.
  virt::ClearLog();
  m_bank->SetPort(3);  // wraps to port 1
  EXPECT_EQ(SendSysxBank(*m_bank, nullptr), CSysxBank::SendOk);
  EXPECT_EQ(Log().size(), 3u);
  EXPECT_EQ(Log()[0].device, 1u);
}

TEST_F(BankTest, SettingsComeFromTheOptions) {
  Start("SysxSendPacketSize=100\nSysxSendDelayMsecs=5\nSysxDelayAfterF7=1\n");
  // Three whole messages of 10 bytes each, then a 250-byte one split by the packet size.
  Bytes data;
  for (int m = 0; m < 3; ++m) {
    Bytes one = Dump(10);
    // Numbers the three short messages, so that AllSent would show them swapped or repeated.
    one[5] = BYTE(m);
    data.insert(data.end(), one.begin(), one.end());
  }
  Bytes big = Dump(250);
  data.insert(data.end(), big.begin(), big.end());
  Fill(data);
  EXPECT_EQ(SendSysxBank(*m_bank, nullptr), CSysxBank::SendOk);
  // Each short message ends its packet at F7 although 100 bytes would be allowed. The 250-byte
  // message splits into 100, 100 and 50. Five pauses of 5 ms put the last packet at 10025.
  EXPECT_EQ(Packets(),
            (std::vector<std::pair<size_t, DWORD>>{
                {10, 10000}, {10, 10005}, {10, 10010}, {100, 10015}, {100, 10020}, {50, 10025}}));
  EXPECT_EQ(AllSent(), data);
  EXPECT_EQ(CSysxSendSettings::m_wPacketSize, 100);

  // Read once per process: a changed file is not seen.
  WriteConfigInt("SysxSendPacketSize", 7);
  CSysxSendSettings::ReadOnce();
  EXPECT_EQ(CSysxSendSettings::m_wPacketSize, 100);
}

TEST_F(BankTest, UnusableSettingsFallBack) {
  Start("SysxSendPacketSize=0\nSysxSendDelayMsecs=-5\n");
  Fill(Dump(1500));
  EXPECT_EQ(SendSysxBank(*m_bank, nullptr), CSysxBank::SendOk);
  // A packet size of 0 falls back to 1024, and a negative delay becomes no delay: both packets
  // carry the same time.
  EXPECT_EQ(Packets(), (std::vector<std::pair<size_t, DWORD>>{{1024, 10000}, {476, 10000}}));
}

TEST_F(BankTest, PacketsStopAtSixtyFourKilobyteBoundaries) {
  Start("SysxSendPacketSize=60000\nSysxSendDelayMsecs=0\n");
  const Bytes data = Dump(140000);
  Fill(data);
  EXPECT_EQ(SendSysxBank(*m_bank, nullptr), CSysxBank::SendOk);
  std::vector<size_t> sizes;
  for (auto& p : Packets()) sizes.push_back(p.first);
  // A packet never crosses a multiple of 65536 bytes in the bank. After 60000 bytes only 5536 are
  // left before the first boundary. The same pair repeats up to 131072, and the remaining 8928
  // follow.
  EXPECT_EQ(sizes, (std::vector<size_t>{60000, 5536, 60000, 5536, 8928}));
  EXPECT_EQ(AllSent(), data);
}

TEST_F(BankTest, CancelRefusalAndMissingPorts) {
  Start("");
  Fill(Dump(2500));
  Advise cancel;
  // The first progress call comes before any packet, so refusing it leaves the log empty.
  cancel.stopAfter = 0;
  EXPECT_EQ(SendSysxBank(*m_bank, &cancel), CSysxBank::SendCancelled);
  EXPECT_EQ(virt::LogSize(), 0u);

  // Cancelling later keeps what went out.
  Advise later;
  later.stopAfter = 2;
  EXPECT_EQ(SendSysxBank(*m_bank, &later), CSysxBank::SendCancelled);
  EXPECT_EQ(Packets().size(), 2u);

  // The device refuses the second packet: nothing after it, nothing repeated.
  virt::ClearLog();
  Advise refuse;
  refuse.onCall = [](DWORD sent) {
    // The hook runs between the first and second packets, so the failure hits exactly the second
    // one.
    if (sent == 1024) virt::SetOutFailures(0, virt::kOpSendLong);
  };
  EXPECT_EQ(SendSysxBank(*m_bank, &refuse), CSysxBank::SendRefused);
  EXPECT_EQ(Packets().size(), 1u);
  EXPECT_EQ(refuse.calls, (std::vector<DWORD>{0, 1024}));
  virt::SetOutFailures(0, 0);

  m_bank->SetPort(-1);
  EXPECT_EQ(SendSysxBank(*m_bank, nullptr), CSysxBank::SendNoPort);
  m_bank->SetPort(0);
  // The bank's port number is valid again, but no ports are left to send on.
  CTheOutPorts::RemoveAllMidiOutPorts();
  EXPECT_EQ(SendSysxBank(*m_bank, nullptr), CSysxBank::SendNoPort);
}

TEST_F(BankTest, AnEmptyBankHasNothingToSend) {
  Start("");
  Advise advise;
  EXPECT_EQ(SendSysxBank(*m_bank, &advise), CSysxBank::SendOk);
  // Even with no data the advise object is asked once, at 0 bytes.
  EXPECT_EQ(advise.calls, (std::vector<DWORD>{0}));
  EXPECT_EQ(virt::LogSize(), 0u);
}

// ---- receiving --------------------------------------------------------------------------------

// A scripted progress object: step i runs before the i-th call returns.
struct Script {
  std::vector<std::function<int(int* result)>> steps;
  std::vector<unsigned long> received;
  size_t next = 0;
  // Logs the received count before running the step, so an injection shows up only in the next
  // call's count. When the steps run out it returns 0, which ends the receive loop, and leaves
  // *result alone so that the receiver's own outcome stands.
  static int Call(void* ctx, int* result, unsigned long received, unsigned long) {
    auto* s = static_cast<Script*>(ctx);
    s->received.push_back(received);
    if (s->next >= s->steps.size()) return 0;
    return s->steps[s->next++](result);
  }
};

class ReceiveTest : public BankTest {
 protected:
  void SetUp() override {
    BankTest::SetUp();
    Start("");
    m_in = g_pTheMidiInDevices->GetAt(0);
    ASSERT_TRUE(m_in->IsOpen());
  }
  // The default of four 16-byte buffers is small on purpose, so that a modest dump has to span
  // several of them. An empty request is passed as null.
  int Receive(Script& s, const Bytes& request = {}, int buffers = 4, unsigned size = 16) {
    return ReceiveSysxBank(*m_bank, m_in, Script::Call, &s,
                           request.empty() ? nullptr : request.data(), unsigned(request.size()),
                           buffers, size);
  }
  // The bytes are captured by copy, because the step runs later, when a temporary passed in here
  // is already gone.
  static std::function<int(int*)> Inject(const Bytes& b) {
    return [b](int*) {
      EXPECT_EQ(virt::InjectLong(0, b.data(), b.size(), 20), sysmidi::kMidiOk);
      return 1;
    };
  }
  // A step that only keeps the loop going, giving the receiver another pass to collect what
  // arrived.
  static std::function<int(int*)> Go() {
    return [](int*) { return 1; };
  }
  CMidiInDev* m_in = nullptr;
};

TEST_F(ReceiveTest, ADumpSpreadOverBuffersLandsInTheBank) {
  const Bytes dump = Dump(40);  // three buffers of 16
  const Bytes second = {0xF0, 0x41, 0x01, 0xF7};
  const Bytes request = {0xF0, 0x41, 0x10, 0x11, 0xF7};
  Script s;
  s.steps = {Inject(dump), Go(), Inject(second), Go()};
  EXPECT_EQ(Receive(s, request), SysxReceiveOk);
  Bytes all = dump;
  all.insert(all.end(), second.begin(), second.end());
  ASSERT_EQ(m_bank->GetLength(), all.size());
  EXPECT_EQ(Bytes(m_bank->GetData(), m_bank->GetData() + m_bank->GetLength()), all);
  // The first call sees 0 and injects 40 bytes. The second sees 40 and does nothing, and the
  // third, still at 40, injects 4 more. The fourth and fifth see 44, and the fifth finds no step
  // left and ends the loop.
  EXPECT_EQ(s.received, (std::vector<unsigned long>{0, 40, 40, 44, 44}));

  // The request went to every MIDI port in port order.
  auto log = Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].device, 0u);
  EXPECT_EQ(log[1].device, 1u);
  EXPECT_EQ(log[0].bytes, request);
  // Every buffer came back and the device was started again.
  EXPECT_EQ(virt::QueuedInBuffers(0), 0u);
  EXPECT_TRUE(virt::InIsStarted(0));
  EXPECT_FALSE(CSysxInQueue::IsOpen());
}

TEST_F(ReceiveTest, ExistingDataStaysInFront) {
  Fill({0xF0, 0x01, 0xF7});
  const Bytes more = {0xF0, 0x02, 0xF7};
  Script s;
  s.steps = {Inject(more), Go()};
  EXPECT_EQ(Receive(s), SysxReceiveOk);
  EXPECT_EQ(Bytes(m_bank->GetData(), m_bank->GetData() + m_bank->GetLength()),
            (Bytes{0xF0, 0x01, 0xF7, 0xF0, 0x02, 0xF7}));
}

TEST_F(ReceiveTest, NothingReceivedOrNotAWholeMessage) {
  Script none;
  EXPECT_EQ(Receive(none), SysxReceiveNothing);
  EXPECT_EQ(m_bank->GetLength(), 0u);
  EXPECT_EQ(none.received, (std::vector<unsigned long>{0}));

  // A dump cut short stays in the buffer the reset hands back: nothing is kept.
  Script cut;
  // Three bytes without F7 neither fill a 16-byte buffer nor end a message.
  cut.steps = {Inject({0xF0, 0x41, 0x10})};
  EXPECT_EQ(Receive(cut), SysxReceiveNothing);

  // Bytes that do not end a message: the bank goes back to what it had.
  Fill({0xF0, 0x05, 0xF7});
  Script broken;
  // Twenty bytes are more than one 16-byte buffer holds, so unlike the short dump above, data does
  // come back to be judged.
  broken.steps = {Inject(Bytes(20, 0x22)), Go()};
  EXPECT_EQ(Receive(broken), SysxReceiveNotSysx);
  EXPECT_EQ(m_bank->GetLength(), 3u);
  EXPECT_EQ(m_bank->GetData()[1], 0x05);
}

TEST_F(ReceiveTest, UniversalMessagesAreNeverKept) {
  // The 0x7E after F0 marks a universal message. It is dropped, while the 0x43 dump that follows
  // is kept.
  const Bytes identity = {0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7};
  const Bytes voice = {0xF0, 0x43, 0x00, 0x09, 0xF7};
  Script s;
  s.steps = {Inject(identity), Inject(voice), Go()};
  EXPECT_EQ(Receive(s), SysxReceiveOk);
  EXPECT_EQ(Bytes(m_bank->GetData(), m_bank->GetData() + m_bank->GetLength()), voice);
}

TEST_F(ReceiveTest, TheProgressObjectsResultWinsAndCutsBack) {
  Fill({0xF0, 0x09, 0xF7});
  Script s;
  s.steps = {Inject(Dump(10)), [](int* result) {
               *result = 9;
               return 0;
             }};
  // Ten bytes of a valid dump had arrived, yet the 9 set by the script is returned and the bank is
  // cut back to its original 3 bytes.
  EXPECT_EQ(Receive(s), 9);
  EXPECT_EQ(m_bank->GetLength(), 3u);
}

TEST_F(ReceiveTest, MissingBuffersOrMemoryGiveFour) {
  Script never;
  EXPECT_EQ(ReceiveSysxBank(*m_bank, nullptr, Script::Call, &never, nullptr, 0, 4, 16),
            SysxReceiveNoBuffer);
  EXPECT_EQ(Receive(never, {}, 4, 0), SysxReceiveNoBuffer);
  virt::SetInFailures(0, virt::kOpAddBuffer);
  EXPECT_EQ(Receive(never), SysxReceiveNoBuffer);
  EXPECT_TRUE(never.received.empty());  // it never got to the loop
  virt::SetInFailures(0, 0);

  // The queue exists already.
  ASSERT_EQ(CSysxInQueue::Open(1), 1);
  // Only one input queue can exist at a time. The one opened above makes the receive fail before
  // its loop, so it must be closed again for the cases that follow.
  EXPECT_EQ(Receive(never), SysxReceiveNoBuffer);
  CSysxInQueue::Close();

  // Fewer buffers than asked are fine; none at a refill is not.
  Script refill;
  refill.steps = {Inject(Dump(16)),
                  [](int*) {
                    virt::SetInFailures(0, virt::kOpAddBuffer);
                    return 1;
                  },
                  Inject(Dump(16)), Go()};
  // Two buffers are queued. The first dump uses one, which cannot be replaced once the second step
  // makes adding fail. The third step's dump uses the other, so no buffer is left and the loop
  // stops after three calls. The 32 bytes received are not kept.
  EXPECT_EQ(Receive(refill, {}, 2, 16), SysxReceiveNoBuffer);
  EXPECT_EQ(m_bank->GetLength(), 0u);
  EXPECT_EQ(refill.received.size(), 3u);
  virt::SetInFailures(0, 0);

  // An append that runs out of memory.
  Fill({0xF0, 0x01, 0xF7});
  Script append;
  append.steps = {[](int*) {
    const Bytes dump = Dump(12);
    EXPECT_EQ(virt::InjectLong(0, dump.data(), dump.size(), 20), sysmidi::kMidiOk);
    // Memory starts failing only here, after the receiver has set up its buffers, so it is the
    // append to the bank that fails.
    sysmem::FailFrom(1);
    return 1;
  }};
  EXPECT_EQ(Receive(append), SysxReceiveNoBuffer);
  sysmem::StopFailing();
  EXPECT_EQ(m_bank->GetLength(), 3u);
  // The error path must also take back every buffer queued on the device.
  EXPECT_EQ(virt::QueuedInBuffers(0), 0u);
}

}  // namespace
}  // namespace ports_test
