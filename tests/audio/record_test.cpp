// The end of a recording run: the audio each input recorded becomes a new stream of the input's
// destination track.
#include "audio_fixture.h"
#include "support/fault_inject.h"
#include "support/sample_time_master.h"

using namespace audtest;

namespace {

class RecordRunTest : public AudioTest {
 protected:
  void SetUp() override {
    AudioTest::SetUp();
    m_source = Ramp(3000);
    WriteWave(m_dir.File("take.wav"), m_source);
    for (int i = 0; i < CAudChannels::GetInputCount(); ++i)
      ASSERT_TRUE(CAudChannels::SetRecordSource(i, m_dir.File("take.wav").c_str()));
  }
  void TearDown() override {
    CAudTransport::SetTimeMaster(nullptr);
    AudioTest::TearDown();
  }
  // The armed inputs record `frames` frames from sample `from` on the audio transport's clock.
  static void Record(LONG from, DWORD frames) {
    ASSERT_TRUE(CAudTransport::SetPosition(from));
    ASSERT_TRUE(CAudTransport::StartRecord());
    ASSERT_TRUE(CAudTransport::Start());
    CAudTransport::AdvanceFrames(frames);
    ASSERT_TRUE(CAudTransport::Stop());
  }
  static std::vector<std::int16_t> SamplesOf(const CAudEvent* e) {
    const SHORT* p = e->GetSamples();
    return p ? std::vector<std::int16_t>(p, p + e->GetDuration()) : std::vector<std::int16_t>{};
  }
  std::vector<std::int16_t> Head(size_t n) const {
    return {m_source.begin(), m_source.begin() + long(n)};
  }
  static long LastRecordedCount() { return CRecStreams::GetStreamsLastRecorded().GetCount(); }

  std::vector<std::int16_t> m_source;
};

TEST_F(RecordRunTest, TwoInputsIntoAMissingTrackMakeItOnceWithTwoStreams) {
  SetTempo(seq, 12000);
  CAudioRecordMapper::SetDestinationTrackForInput(kInLeft, 5);
  CAudioRecordMapper::SetDestinationTrackForInput(kInRight, 5);
  // 22057 is not on a tick: half a second and seven samples.
  Record(22057, 1000);
  CSeqAudBridge::OnStop(seq, 0);

  CTrack* t = nullptr;
  ASSERT_TRUE(seq->GetTracks().Lookup(5, &t));
  EXPECT_EQ(seq->GetTracks().GetCount(), 1);
  EXPECT_EQ(t->GetIsMute(), 0);
  ASSERT_EQ(t->GetStreamCount(), 2);
  ASSERT_EQ(LastRecordedCount(), 2);
  for (int i = 0; i < 2; ++i) {
    CStream* s = t->GetStream(i);
    EXPECT_TRUE(CRecStreams::GetStreamsLastRecorded().Find(s, nullptr));
    ASSERT_EQ(s->GetCount(), 1);
    const CEvent& e = s->GetAt(0);
    ASSERT_EQ(e.GetType(), CEvent::Wave);
    EXPECT_EQ(e.GetTime(), 120);  // the nearest tick
    const CAudEvent* a = e.GetAudEvent();
    EXPECT_EQ(a->m_lStart, 22057) << "the recorded audio plays where it was recorded";
    EXPECT_EQ(a->m_lOffset, 22050 - 22057);
    EXPECT_EQ(SamplesOf(a), Head(1000));
  }
  // The first input into the track moved it to its audio port, hard left.
  EXPECT_EQ(t->GetPort(), CTheOutPorts::ConvertAudioChannelToPortNumber(kInLeft));
  EXPECT_EQ(t->GetPan(), 0);
  CAudTrack* audio = t->GetAudTrack();
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(audio->GetLength(), 2);
  EXPECT_EQ(audio->m_nPan, 0);

  // Handed over once: a second stop has nothing to add.
  CSeqAudBridge::OnStop(seq, 0);
  EXPECT_EQ(t->GetStreamCount(), 2);
}

TEST_F(RecordRunTest, AnExistingTrackGetsANewStreamAndKeepsItsSettings) {
  CTrack* t = NewTrack(seq, 2, -1);
  t->SetIsMute(1);
  CStream* old = NewStream(t);
  Put(old, NoteAt(0));
  CAudioRecordMapper::SetDestinationTrackForInput(kInMono, 2);
  Record(0, 500);
  CSeqAudBridge::OnStop(seq, 0);
  ASSERT_EQ(t->GetStreamCount(), 2);
  EXPECT_EQ(t->GetStream(0), old);
  EXPECT_EQ(t->GetIsMute(), 1);
  EXPECT_EQ(t->GetPort(), -1);
  ASSERT_EQ(t->GetStream(1)->GetCount(), 1);
  EXPECT_EQ(SamplesOf(t->GetStream(1)->GetAt(0).GetAudEvent()), Head(500));
}

// Every take of an input (a loop of the master's song starts a new one) lands in the input's one
// new stream, in time order.
TEST_F(RecordRunTest, TheTakesOfALoopShareTheInputsStream) {
  SampleTimeMaster m;
  CAudTransport::SetTimeMaster(&m);
  CAudioRecordMapper::SetDestinationTrackForInput(kInMono, 1);
  m.t = 8000;
  ASSERT_TRUE(CAudTransport::SetPosition(8000));
  ASSERT_TRUE(CAudTransport::StartRecord());
  ASSERT_TRUE(CAudTransport::Start());
  m.t = 9000;
  ASSERT_TRUE(CAudTransport::PumpData());
  m.t = 4000;  // the loop goes back
  ASSERT_TRUE(CAudTransport::PumpData());
  m.t = 4600;
  ASSERT_TRUE(CAudTransport::Stop());
  CSeqAudBridge::OnStop(seq, 0);
  CTrack* t = nullptr;
  ASSERT_TRUE(seq->GetTracks().Lookup(1, &t));
  ASSERT_EQ(t->GetStreamCount(), 1);
  CStream* s = t->GetStream(0);
  ASSERT_EQ(s->GetCount(), 2);
  EXPECT_EQ(s->GetAt(0).GetAudEvent()->m_lStart, 4000);
  EXPECT_EQ(s->GetAt(0).GetAudEvent()->GetDuration(), 600);
  EXPECT_EQ(s->GetAt(1).GetAudEvent()->m_lStart, 8000);
  EXPECT_EQ(s->GetAt(1).GetAudEvent()->GetDuration(), 1000);
  EXPECT_LT(s->GetAt(0).GetTime(), s->GetAt(1).GetTime());
}

// An aborted run keeps no audio; an input without a destination keeps none either. Both leave
// nothing behind in the audio engine for a later run.
TEST_F(RecordRunTest, AnAbortedRunAndInputsWithoutDestinationKeepNoAudio) {
  CAudioRecordMapper::SetDestinationTrackForInput(kInLeft, 3);
  ASSERT_TRUE(CAudChannels::ArmRecord(kInRight, 1));  // armed, but into no track
  Record(0, 400);
  CSeqAudBridge::OnStop(seq, 1);
  EXPECT_EQ(seq->GetTracks().GetCount(), 0);
  EXPECT_EQ(LastRecordedCount(), 0);

  CAudioRecordMapper::SetDestinationTrackForInput(kInLeft, -1);
  Record(1000, 300);
  CSeqAudBridge::OnStop(seq, 0);  // right: no destination
  EXPECT_EQ(seq->GetTracks().GetCount(), 0);
  EXPECT_EQ(seq->GetTracks().Lookup(-1, nullptr), 0);

  // Nothing of the two runs is still waiting in the engine.
  CAudTrack left;
  for (int i = 0; i < CAudChannels::GetInputCount(); ++i) {
    ASSERT_TRUE(CAudChannels::GetRecordEvents(i, left));
    EXPECT_EQ(left.GetLength(), 0) << i;
  }
}

TEST_F(RecordRunTest, OutOfMemoryLosesOnlyWhatFoundNoPlace) {
  bool sawPartial = false;
  for (long n = 1; n < 200; ++n) {
    CSeq* s = NewSong();
    CAudioRecordMapper::ClearAll();
    CAudioRecordMapper::SetDestinationTrackForInput(kInLeft, 4);
    CAudioRecordMapper::SetDestinationTrackForInput(kInMono, 6);
    for (int i : {kInLeft, kInMono})
      ASSERT_TRUE(CAudChannels::SetRecordSource(i, m_dir.File("take.wav").c_str()));
    Record(0, 200);
    CRecStreams::GetStreamsLastRecorded().RemoveAll();
    const bool fired = sweep::Inject(n, [&] { CSeqAudBridge::OnStop(s, 0); });
    // Whatever was made is whole: every new stream holds its audio, and no track was made for
    // nothing. Takes the engine could not hand over wait there; they go before the next run.
    long streams = 0;
    for (long i = 0; i < s->GetTracks().GetCount(); ++i) {
      CTrack* t = s->GetTracks().GetAt(i);
      ASSERT_GT(t->GetStreamCount(), 0) << n;
      for (int k = 0; k < t->GetStreamCount(); ++k) {
        ASSERT_EQ(t->GetStream(k)->GetCount(), 1) << n;
        EXPECT_EQ(SamplesOf(t->GetStream(k)->GetAt(0).GetAudEvent()), Head(200)) << n;
        ++streams;
      }
    }
    CStreamPtrList& listed = CRecStreams::GetStreamsLastRecorded();
    for (long i = 0; i < listed.GetCount(); ++i) {
      CTrack* owner = listed.GetAt(i)->GetParentTrack();
      ASSERT_NE(owner, nullptr);
      EXPECT_EQ(owner->GetParentSeq(), s) << n;
    }
    CAudTrack waiting;
    for (int i = 0; i < CAudChannels::GetInputCount(); ++i)
      ASSERT_TRUE(CAudChannels::GetRecordEvents(i, waiting));
    for (long i = 0; i < waiting.GetLength(); ++i) CAudEvent::Destroy(waiting.GetAt(i));
    if (!fired) {
      EXPECT_EQ(streams, 2);
      EXPECT_EQ(listed.GetCount(), 2);
      break;
    }
    if (streams == 1) sawPartial = true;
  }
  EXPECT_TRUE(sawPartial);
}

}  // namespace
