// The song model reaching the devices: track properties sent while playing, patch caching,
// and banks sent through their members.
#include "model/seq.h"
#include "model/stream.h"
#include "model/sysx_bank.h"
#include "model/track.h"
#include "ports/out_ports.h"
#include "ports_fixture.h"

namespace ports_test {
namespace {

// Drives the song model (CTrack, CStream and CSysxBank) and checks what arrives at a virtual
// output that supports patch caching. The calls made on the model go through the engine's ports to
// the driver, and the tests read the sent messages and the cache calls back from it. The output
// has to be added before Open, because the settings file refers to it by name.
class SongWiringTest : public PortsTest {
 protected:
  void SetUp() override {
    PortsTest::SetUp();
    sysmidi::virt::AddOutput("Cache", sysmidi::kMidiCapsCache);
    Open("[MIDI Output Devices]\n0=Cache\n");
    m_seq = CSeq::Create();
    ASSERT_NE(m_seq, nullptr);
  }
  void TearDown() override {
    CTransport::m_bPlay = 0;
    CTransport::m_pSeqPlay = nullptr;
    CSeq::Destroy(m_seq);
    PortsTest::TearDown();
  }
  CSeq* m_seq = nullptr;
};

TEST_F(SongWiringTest, TrackPropertiesAreSentOnlyWhilePlaying) {
  CTrack* track = CTrack::Create(m_seq, 1);
  ASSERT_NE(track, nullptr);
  track->SetChan(3);
  track->SetVolume(90);
  // Nothing is playing yet, so the values are only stored in the track.
  EXPECT_TRUE(Log().empty());

  CTransport::m_pSeqPlay = m_seq;
  CTransport::m_bPlay = 1;
  track->SetVolume(100);
  track->SetPan(20);
  track->SetPatch(5);
  // Channel 3 gives the status bytes 0xB3 and 0xC3. Volume is controller 7, pan is controller 10,
  // and the patch is a two-byte program change.
  EXPECT_EQ(LoggedBytes(), (std::vector<Bytes>{{0xB3, 7, 100}, {0xB3, 10, 20}, {0xC3, 5}}));
}

TEST_F(SongWiringTest, CachePatchesReleasesThenCachesWhatTheSongUses) {
  CTrack* piano = CTrack::Create(m_seq, 1);
  CTrack* drums = CTrack::Create(m_seq, 2);
  ASSERT_TRUE(piano && drums);
  piano->SetChan(0);
  piano->SetPatch(4);
  drums->SetChan(9);
  drums->SetPatch(16);
  CStream* s = CStream::Create(drums, 256, CStream::AutoShrink, CStream::TrackStream);
  ASSERT_NE(s, nullptr);
  CEvent snare(CEvent::Note);
  snare.SetKey(38);
  ASSERT_TRUE(s->InsertAt(0, snare));

  EXPECT_EQ(m_seq->CachePatches(), 1);
  auto calls = sysmidi::virt::CacheCalls();
  // The two release calls, melodic then drum, come before the two cache calls.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].flags, sysmidi::kUncache);
  EXPECT_EQ(calls[1].flags, sysmidi::kUncache);
  EXPECT_TRUE(calls[1].drum);
  EXPECT_EQ(calls[2].flags, sysmidi::kCacheBestFit);
  EXPECT_FALSE(calls[2].drum);
  // The table is indexed by patch and holds one bit per channel: patch 4 on channel 0 sets bit 0.
  EXPECT_EQ(calls[2].table[4], 1u << 0);
  EXPECT_TRUE(calls[3].drum);
  // The drum track's patch 16 is passed as 17, one higher.
  EXPECT_EQ(calls[3].bankOrPatch, 17u);
  // The drum table is indexed by key: the note on key 38 plays on channel 9, and 1 << 9 is 0x0200.
  EXPECT_EQ(calls[3].table[38], 0x0200u);

  // A patch the driver leaves out on a channel other than 10 is a refusal.
  sysmidi::virt::SetCacheDrops(0, false, 4, 1u << 0);
  EXPECT_EQ(m_seq->CachePatches(), 0);
}

TEST_F(SongWiringTest, BankSendGoesThroughItsPort) {
  CSysxBank* bank = CSysxBank::Create(m_seq, 1);
  ASSERT_NE(bank, nullptr);
  const unsigned char data[] = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
  ASSERT_TRUE(bank->AppendData(data, sizeof data));
  bank->SetPort(0);
  EXPECT_EQ(bank->Send(nullptr), CSysxBank::SendOk);
  auto log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].bytes, Bytes(data, data + sizeof data));
  bank->SetPort(-1);
  EXPECT_EQ(bank->Send(nullptr), CSysxBank::SendNoPort);
  CSysxBank::Destroy(bank);
}

}  // namespace
}  // namespace ports_test
