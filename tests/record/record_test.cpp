// Recording MIDI input into takes while the transport plays, on the virtual clock: loop takes,
// the record time filter, durations, the kinds recorded, and failures.
#include <gtest/gtest.h>

#include "play/play_fixture.h"
#include "record/rec_streams.h"
#include "record/step_recorder.h"

namespace {

using playtest::Msg;

class RecordTest : public playtest::PlayTest {
 protected:
  static constexpr int kRecTrack = 5;

  void SetUp() override {
    PlayTest::SetUp();
    m_seq->m_echo.m_nPort = 1;   // echo on Out B, playback on Out A
    CTransport::SetRecordTrack(kRecTrack);
  }

  // Starts playing and recording at the song's position; m_start is the time of the start.
  void StartRecording() {
    ASSERT_EQ(CTransport::StartRecord(), 1);
    ASSERT_EQ(CTransport::Start(), 1);
    m_start = Now();
  }
  // Plays on (calling Idle every millisecond) until ms after the start.
  void RunTo(DWORD ms) {
    while (Now() < m_start + ms) {
      Advance(1);
      ASSERT_EQ(CTransport::Idle(), CTransport::IDLE_NOTHING);
    }
  }
  // At 100 beats a minute and 120 ticks a quarter note a tick lasts 5 ms, and the tick at song
  // position k (from a start at 0) falls due on the timer period at or after 5k ms.
  static DWORD MsOfTick(long k) { return DWORD(k * 5 + (k * 5) % 2); }
  void PlayAt(long tick, DWORD msg) {
    RunTo(MsOfTick(tick));
    InjectNow(msg);
  }

  CTrack* RecTrack() const {
    CTrack* t = nullptr;
    m_seq->GetTracks().Lookup(kRecTrack, &t);
    return t;
  }
  static std::vector<CStream*> LastRecorded() {
    std::vector<CStream*> out;
    CStreamPtrList& list = CTransport::GetStreamsLastRecorded();
    for (long i = 0; i < list.GetCount(); ++i) out.push_back(list.GetAt(i));
    return out;
  }

  DWORD m_start = 0;
};

TEST_F(RecordTest, ThreeLoopPassesKeepThreeTakesThatPlayBackInLaterPasses) {
  m_seq->m_bRange = m_seq->m_bLoop = m_seq->m_bLoop2 = 1;
  m_seq->m_lLoopEnd = 480;
  StartRecording();
  // A pass is 481 ticks: the jump at 480 and the start again one tick later.
  const long pass = 481;
  for (int p = 0; p < 3; ++p) {
    PlayAt(p * pass + 100, Pack(0x90, 60 + p, 100));
    PlayAt(p * pass + 150, Pack(0x80, 60 + p, 0));
  }
  RunTo(MsOfTick(3 * pass + 50));
  ASSERT_EQ(CTransport::Stop(0), 1);

  std::vector<CStream*> takes = LastRecorded();
  ASSERT_EQ(takes.size(), 3u);
  CTrack* track = RecTrack();
  ASSERT_NE(track, nullptr);
  EXPECT_EQ(track->GetStreamCount(), 3);
  for (int p = 0; p < 3; ++p) {
    CStream* s = takes[size_t(p)];
    EXPECT_EQ(s->GetParentTrack(), track);
    EXPECT_EQ(s->GetIsRecordStream(), CStream::TrackStream);
    EXPECT_EQ(s->GetAutoShrink(), CStream::AutoShrink);
    EXPECT_EQ(s->GetIsBeingRecorded(), 0);
    EXPECT_EQ(s->GetPageLockCount(), 0);
    EXPECT_EQ(s->GetAlloc(), CStream::kGrain);
    ASSERT_EQ(s->GetCount(), 1) << p;
    const CEvent& e = s->GetAt(0);
    EXPECT_EQ(e.GetType(), CEvent::Note);
    EXPECT_EQ(e.GetKey(), 60 + p);
    EXPECT_EQ(e.GetTime(), 100);
    EXPECT_EQ(e.GetDuration(), 50);
  }
  // The takes of earlier passes played back on Out A in the later passes.
  int played[3] = {};
  for (const Msg& m : NoteOns())
    if (m.device == kOutA) ++played[m.d1 - 60];
  EXPECT_EQ(played[0], 2);
  EXPECT_EQ(played[1], 1);
  EXPECT_EQ(played[2], 0);
  EXPECT_TRUE(NothingSounds());
  EXPECT_EQ(m_seq->GetLockCount(), 0);
  EXPECT_EQ(track->GetLockCount(), 0);
}

TEST_F(RecordTest, CancellingATakeAfterTheSecondPassRemovesOnlyThatTake) {
  m_seq->m_bRange = m_seq->m_bLoop = m_seq->m_bLoop2 = 1;
  m_seq->m_lLoopEnd = 480;
  StartRecording();
  const long pass = 481;
  EXPECT_EQ(CTransport::CanCancelLoopRecordTake(), 0);
  for (int p = 0; p < 3; ++p) {
    if (p == 2) {
      RunTo(MsOfTick(p * pass + 10));   // the second take is complete now
      EXPECT_EQ(CTransport::CanCancelLoopRecordTake(), 1);
      CTransport::CancelLoopRecordTake();   // the second take
    }
    PlayAt(p * pass + 100, Pack(0x90, 60 + p, 100));
    PlayAt(p * pass + 150, Pack(0x80, 60 + p, 0));
  }
  RunTo(MsOfTick(3 * pass + 50));
  CTransport::Stop(0);
  std::vector<CStream*> takes = LastRecorded();
  ASSERT_EQ(takes.size(), 2u);
  EXPECT_EQ(takes[0]->GetAt(0).GetKey(), 60);
  EXPECT_EQ(takes[1]->GetAt(0).GetKey(), 62);
  EXPECT_TRUE(NothingSounds());
}

TEST_F(RecordTest, RecordTimeFilterKeepsItsInclusiveRange) {
  CTransport::EnableRecordTimeFilter(480, 960);
  long from = 0, thru = 0;
  EXPECT_EQ(CTransport::GetRecordTimeFilter(&from, &thru), 1);
  EXPECT_EQ(from, 480);
  EXPECT_EQ(thru, 960);
  StartRecording();
  PlayAt(479, Pack(0xB0, 20, 1));
  PlayAt(480, Pack(0xB0, 20, 2));
  PlayAt(900, Pack(0x90, 64, 90));   // held past the filter's end
  PlayAt(960, Pack(0xB0, 20, 3));
  PlayAt(961, Pack(0xB0, 20, 4));
  PlayAt(1000, Pack(0x80, 64, 0));
  RunTo(MsOfTick(1100));
  CTransport::Stop(0);
  std::vector<CStream*> takes = LastRecorded();
  ASSERT_EQ(takes.size(), 1u);
  CStream* s = takes[0];
  ASSERT_EQ(s->GetCount(), 3);
  EXPECT_EQ(s->GetAt(0).GetTime(), 480);
  EXPECT_EQ(s->GetAt(0).GetValue(), 2);
  EXPECT_EQ(s->GetAt(1).GetType(), CEvent::Note);
  EXPECT_EQ(s->GetAt(1).GetTime(), 900);
  EXPECT_EQ(s->GetAt(1).GetDuration(), 60);   // ended at the filter's thru time
  EXPECT_EQ(s->GetAt(2).GetTime(), 960);
  EXPECT_EQ(s->GetAt(2).GetValue(), 3);
  CTransport::DisableRecordTimeFilter();
  EXPECT_EQ(CTransport::GetRecordTimeFilter(nullptr, nullptr), 0);
}

TEST_F(RecordTest, RecordsTheKindsAskedForWithTheirDurations) {
  StartRecording();
  PlayAt(10, Pack(0x93, 60, 100));
  PlayAt(20, Pack(0x93, 60, 110));    // the same key again: the first ends here
  PlayAt(30, Pack(0x93, 60, 0));      // a note-on of velocity 0 ends the second
  PlayAt(40, Pack(0xB3, 123, 0));     // all notes off: never recorded
  PlayAt(50, Pack(0xA3, 61, 40));     // aftertouch: echoed, not recorded
  PlayAt(50, Pack(0xD3, 41));
  PlayAt(60, Pack(0xB3, 0, 1));       // bank 1 * 128 + 2, then program 5
  PlayAt(60, Pack(0xB3, 32, 2));
  PlayAt(62, Pack(0xC3, 5));
  PlayAt(70, Pack(0xE3, 0x00, 0x40));
  PlayAt(80, Pack(0x94, 72, 90));     // still held at the stop
  RunTo(MsOfTick(100));
  CTransport::Stop(0);
  std::vector<CStream*> takes = LastRecorded();
  ASSERT_EQ(takes.size(), 1u);
  CStream* s = takes[0];
  ASSERT_EQ(s->GetCount(), 5);
  EXPECT_EQ(s->GetAt(0).GetTime(), 10);
  EXPECT_EQ(s->GetAt(0).GetDuration(), 10);
  EXPECT_EQ(s->GetAt(0).GetChan(), 3);
  EXPECT_EQ(s->GetAt(1).GetVel(), 110);
  EXPECT_EQ(s->GetAt(1).GetDuration(), 10);
  EXPECT_EQ(s->GetAt(2).GetType(), CEvent::Patch);
  EXPECT_EQ(s->GetAt(2).GetPatch(), 5);
  EXPECT_EQ(s->GetAt(2).GetBank(), 130);
  EXPECT_EQ(s->GetAt(2).GetTime(), 62);
  EXPECT_EQ(s->GetAt(3).GetType(), CEvent::Wheel);
  EXPECT_EQ(s->GetAt(3).GetData1(), 0x00);
  EXPECT_EQ(s->GetAt(3).GetData2(), 0x40);
  EXPECT_EQ(s->GetAt(4).GetKey(), 72);
  // Ended at the stop: the position the pump last reached (it runs at least every 5 ticks).
  EXPECT_NEAR(double(s->GetAt(4).GetDuration()), 18.0, 3.0);
  // The aftertouch went to the echo all the same.
  EXPECT_EQ(OfStatus(0xA0).size(), 1u);
  EXPECT_EQ(OfStatus(0xD0).size(), 1u);
}

TEST_F(RecordTest, ANoteHeldBeyond65535TicksGetsTheLongestDuration) {
  StartRecording();
  PlayAt(10, Pack(0x90, 60, 100));
  Advance(MsOfTick(70000));
  InjectNow(Pack(0x80, 60, 0));
  Advance(4);
  CTransport::Stop(0);
  std::vector<CStream*> takes = LastRecorded();
  ASSERT_EQ(takes.size(), 1u);
  ASSERT_EQ(takes[0]->GetCount(), 1);
  EXPECT_EQ(takes[0]->GetAt(0).GetDuration(), 65535);
}

TEST_F(RecordTest, AnEmptyRunLeavesNothingAndARunStoppedAtOnceDropsTheCurrentTake) {
  StartRecording();
  RunTo(200);
  CTransport::Stop(0);
  EXPECT_TRUE(LastRecorded().empty());
  EXPECT_EQ(RecTrack(), nullptr);   // created for the run, destroyed with it
  EXPECT_EQ(CRecStreams::m_list.GetCount(), 0);

  // No-wait stop: the current take is dropped even with events.
  StartRecording();
  PlayAt(10, Pack(0x90, 60, 100));
  RunTo(100);
  CTransport::Stop(1);
  EXPECT_TRUE(LastRecorded().empty());
  EXPECT_EQ(RecTrack(), nullptr);

  // Not recording: a run keeps nothing either, and an existing track stays.
  ASSERT_NE(AddTrack(kRecTrack), nullptr);
  ASSERT_EQ(CTransport::Start(), 1);
  InjectNow(Pack(0x90, 60, 100));
  Advance(20);
  CTransport::Stop(0);
  EXPECT_TRUE(LastRecorded().empty());
  ASSERT_NE(RecTrack(), nullptr);
  EXPECT_EQ(RecTrack()->GetStreamCount(), 0);
}

TEST_F(RecordTest, PunchingInAndOutClosesTheTake) {
  Ctrl(AddStream(AddTrack(1)), 2000, 0, 7, 1);   // the song lasts
  ASSERT_EQ(CTransport::Start(), 1);
  m_start = Now();
  RunTo(MsOfTick(100));
  ASSERT_EQ(CTransport::StartRecord(), 1);
  EXPECT_EQ(CTransport::StartRecord(), 0);
  PlayAt(120, Pack(0x90, 60, 100));
  RunTo(MsOfTick(140));
  CStream* current = nullptr;
  ASSERT_EQ(CTransport::GetCurrentRecordStream(&current), 1);
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(current->GetCount(), 1);
  ASSERT_EQ(CTransport::StopRecord(), 1);
  EXPECT_EQ(CTransport::StopRecord(), 0);
  EXPECT_EQ(current->GetAt(0).GetDuration(), 20);   // ended where recording stopped
  PlayAt(160, Pack(0x80, 60, 0));
  RunTo(MsOfTick(200));
  CTransport::Stop(0);
  std::vector<CStream*> takes = LastRecorded();
  ASSERT_EQ(takes.size(), 1u);
  EXPECT_EQ(takes[0], current);
  EXPECT_EQ(takes[0]->GetAt(0).GetDuration(), 20);
}

TEST_F(RecordTest, ChangingTheRecordTrackWhileRecordingMovesTheTakes) {
  StartRecording();
  PlayAt(10, Pack(0x90, 60, 100));
  PlayAt(20, Pack(0x80, 60, 0));
  CTransport::SetRecordTrack(7);
  EXPECT_EQ(RecTrack(), nullptr);   // created for the run and holding no take: gone
  PlayAt(30, Pack(0x90, 61, 100));
  PlayAt(40, Pack(0x80, 61, 0));
  RunTo(MsOfTick(60));
  CTransport::Stop(0);
  CTrack* seven = nullptr;
  ASSERT_TRUE(m_seq->GetTracks().Lookup(7, &seven));
  ASSERT_EQ(seven->GetStreamCount(), 1);
  EXPECT_EQ(seven->GetStream(0)->GetCount(), 2);
  EXPECT_EQ(seven->GetLockCount(), 0);
}

TEST_F(RecordTest, AStartWhoseTakesCannotBeMadeLeavesNothingBehind) {
  ASSERT_EQ(CTransport::StartRecord(), 1);
  int failures = 0;
  for (long n = 1; n <= 12; ++n) {
    sysmem::FailNth(n);
    int started = CTransport::Start();
    sysmem::StopFailing();
    if (started) {
      CTransport::Stop(0);
      ASSERT_EQ(CTransport::StartRecord(), 1);
      continue;
    }
    ++failures;
    EXPECT_FALSE(CTransport::m_bPlay) << n;
    EXPECT_EQ(RecTrack(), nullptr) << n;
    EXPECT_EQ(CRecStreams::m_list.GetCount(), 0) << n;
    EXPECT_EQ(m_seq->GetLockCount(), 0) << n;
    EXPECT_EQ(CTransport::m_pPlayingList->GetLockCount(), 0) << n;
  }
  EXPECT_GE(failures, 3);
}

// Step recording --------------------------------------------------------------------------------

TEST_F(RecordTest, StepRecorderEntersAChordAtTheStepTime) {
  CStream* s = AddStream(AddTrack(2));
  ClearAppMessages();
  ASSERT_EQ(CTransport::StartStepRecording(s, 55), 1);
  EXPECT_EQ(CTransport::StartStepRecording(s, 55), 0);
  EXPECT_EQ(CTransport::IsStepRecording(), 1);
  CTransport::SetStepRecordProps(240, 60, 100);
  for (int key : {60, 64, 67}) InjectNow(Pack(0x90, key, 30));
  InjectNow(Pack(0xB0, 123, 0));
  InjectNow(Pack(0xB0, 7, 90));
  Advance(2);
  AppMessage msg{};
  for (int key : {60, 64, 67}) {
    EXPECT_FALSE(PeekAppMessage(&msg)) << key;
    InjectNow(Pack(0x80, key, 0));
    Advance(2);
  }
  ASSERT_TRUE(PeekAppMessage(&msg));   // one message, when the last key went up
  EXPECT_EQ(msg.window, 55u);
  EXPECT_EQ(msg.message, CStepRecorder::kStepMessage);
  EXPECT_FALSE(PeekAppMessage(&msg));
  ASSERT_EQ(s->GetCount(), 4);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(s->GetAt(i).GetTime(), 240);
    EXPECT_EQ(s->GetAt(i).GetDuration(), 60);
    EXPECT_EQ(s->GetAt(i).GetVel(), 100);
  }
  EXPECT_EQ(s->GetAt(3).GetController(), 7);
  EXPECT_EQ(s->GetAt(3).GetValue(), 90);
  EXPECT_EQ(CTransport::StopStepRecording(), 1);
  EXPECT_EQ(CTransport::StopStepRecording(), 0);
  EXPECT_EQ(CTransport::StartStepRecording(nullptr, 55), 0);
}

}  // namespace
