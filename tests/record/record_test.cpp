// Recording MIDI input into takes while the transport plays, on the virtual clock: loop takes,
// the record time filter, durations, the kinds recorded, failures, and takes that fill up (the
// pass goes on in further pieces, and events are counted when nothing has room).
#include <gtest/gtest.h>

#include "play/play_fixture.h"
#include "record/rec_streams.h"
#include "record/step_recorder.h"
#include "support/alloc_counter.h"
#include "support/fault_inject.h"

namespace {

using playtest::Msg;

class RecordTest : public playtest::PlayTest {
 protected:
  static constexpr int kRecTrack = 5;

  void SetUp() override {
    PlayTest::SetUp();
    m_seq->m_echo.m_nPort = 1;  // echo on Out B, playback on Out A
    CTransport::SetRecordTrack(kRecTrack);
  }

  // Starts playing and recording at the song's position; m_start is the time of the start.
  void StartRecording() {
    ASSERT_EQ(CTransport::StartRecord(), 1);
    ASSERT_EQ(CTransport::Start(), 1);
    m_start = Now();
  }
  // Plays on (calling Idle every millisecond) until ms after the start. The allocations made
  // while the clock advances (the timer's callbacks, and with them the recorder, run then) are
  // added to m_timerAllocs.
  void RunTo(DWORD ms) {
    while (Now() < m_start + ms) {
      AdvanceCounting(1);
      ASSERT_EQ(CTransport::Idle(), CTransport::IDLE_NOTHING);
    }
  }
  void AdvanceCounting(DWORD ms) {
    const long n0 = alloc_counter::ThreadAllocations();
    sysmem::StopFailing();  // restarts the allocator's count of attempts
    Advance(ms);
    m_timerAllocs += alloc_counter::ThreadAllocations() - n0 + sysmem::AttemptsSinceArmed();
  }
  // At 100 beats a minute and 120 ticks a quarter note a tick lasts 5 ms, and the tick at song
  // position k (from a start at 0) falls due on the timer period at or after 5k ms after the end
  // of the first period (2 ms), where the start tick falls.
  static DWORD MsOfTick(long k) { return DWORD(k * 5 + (k * 5) % 2 + 2); }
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
  long m_timerAllocs = 0;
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
      RunTo(MsOfTick(p * pass + 10));  // the second take is complete now
      EXPECT_EQ(CTransport::CanCancelLoopRecordTake(), 1);
      CTransport::CancelLoopRecordTake();  // the second take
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
  PlayAt(900, Pack(0x90, 64, 90));  // held past the filter's end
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
  EXPECT_EQ(s->GetAt(1).GetDuration(), 60);  // ended at the filter's thru time
  EXPECT_EQ(s->GetAt(2).GetTime(), 960);
  EXPECT_EQ(s->GetAt(2).GetValue(), 3);
  CTransport::DisableRecordTimeFilter();
  EXPECT_EQ(CTransport::GetRecordTimeFilter(nullptr, nullptr), 0);
}

TEST_F(RecordTest, RecordsTheKindsAskedForWithTheirDurations) {
  StartRecording();
  PlayAt(10, Pack(0x93, 60, 100));
  PlayAt(20, Pack(0x93, 60, 110));  // the same key again: the first ends here
  PlayAt(30, Pack(0x93, 60, 0));    // a note-on of velocity 0 ends the second
  PlayAt(40, Pack(0xB3, 123, 0));   // all notes off: never recorded
  PlayAt(50, Pack(0xA3, 61, 40));   // aftertouch: echoed, not recorded
  PlayAt(50, Pack(0xD3, 41));
  PlayAt(60, Pack(0xB3, 0, 1));  // bank 1 * 128 + 2, then program 5
  PlayAt(60, Pack(0xB3, 32, 2));
  PlayAt(62, Pack(0xC3, 5));
  PlayAt(70, Pack(0xE3, 0x00, 0x40));
  PlayAt(80, Pack(0x94, 72, 90));  // still held at the stop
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
  EXPECT_EQ(RecTrack(), nullptr);  // created for the run, destroyed with it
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
  Ctrl(AddStream(AddTrack(1)), 2000, 0, 7, 1);  // the song lasts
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
  EXPECT_EQ(current->GetAt(0).GetDuration(), 20);  // ended where recording stopped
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
  EXPECT_EQ(RecTrack(), nullptr);  // created for the run and holding no take: gone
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
    int started = 0;
    sweep::Inject(n, [&] { started = CTransport::Start(); });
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
  ASSERT_TRUE(PeekAppMessage(&msg));  // one message, when the last key went up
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

// Takes that fill up
// -------------------------------------------------------------------------------

// What a recorded event says, for comparing runs of events across the pieces of a pass.
struct Rec {
  long time;
  int type, d1, d2, dur;
  bool operator==(const Rec&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Rec& r) {
  return os << "{t " << r.time << " type " << r.type << " " << r.d1 << " " << r.d2 << " dur "
            << r.dur << "}";
}

Rec RecOf(const CEvent& e) {
  switch (e.GetType()) {
    case CEvent::Note: return {e.GetTime(), CEvent::Note, e.GetKey(), e.GetVel(), e.GetDuration()};
    case CEvent::Control: return {e.GetTime(), CEvent::Control, e.GetController(), e.GetValue(), 0};
    case CEvent::Patch: return {e.GetTime(), CEvent::Patch, e.GetPatch(), e.GetBank(), 0};
    default: return {e.GetTime(), e.GetType(), e.GetData1(), e.GetData2(), 0};
  }
}

// Takes hold 256 events (the smallest capacity), so that a few hundred messages fill them.
class SmallTakeTest : public RecordTest {
 protected:
  static constexpr int kTake = CStream::kGrain;
  // A loop pass is 481 ticks: the jump at 480 and the start again one tick later.
  static constexpr long kPass = 481;

  void SetUp() override {
    RecordTest::SetUp();
    CRecStreams::SetInitialStreamSize(64);
  }
  void TearDown() override {
    RecordTest::TearDown();
    CRecStreams::SetInitialStreamSize(16384);
  }
  // Starts recording from tick 0.
  void StartAtZero() {
    {
      CCritSection mask;
      m_seq->SetNow(0);
    }
    StartRecording();
  }
  void StartLooping() {
    m_seq->m_bRange = m_seq->m_bLoop = m_seq->m_bLoop2 = 1;
    m_seq->m_lLoopEnd = 480;
    StartAtZero();
  }

  // Plays count messages one tick apart from song tick `from` on (a loop pass's offset in
  // `base`): every tenth a note-on of key, ended five messages later, the others controller 1.
  // Returns the events that are to be recorded, with their durations.
  std::vector<Rec> PlayMessages(long base, long from, int count, int key) {
    std::vector<Rec> expected;
    size_t pending = 0;
    for (int i = 0; i < count; ++i) {
      const long t = from + i;
      if (i % 10 == 0) {
        PlayAt(base + t, Pack(0x90, key, 64));
        pending = expected.size();
        expected.push_back({t, CEvent::Note, key, 64, 0});
      } else if (i % 10 == 5) {
        PlayAt(base + t, Pack(0x80, key, 0));
        expected[pending].dur = int(t - expected[pending].time);
      } else {
        PlayAt(base + t, Pack(0xB0, 1, i % 128));
        expected.push_back({t, CEvent::Control, 1, i % 128, 0});
      }
    }
    return expected;
  }
  static std::vector<Rec> EventsOf(const std::vector<CStream*>& streams, size_t first = 0,
                                   size_t n = SIZE_MAX) {
    std::vector<Rec> out;
    for (size_t i = first; i < streams.size() && i - first < n; ++i)
      for (int j = 0; j < streams[i]->GetCount(); ++j) out.push_back(RecOf(streams[i]->GetAt(j)));
    return out;
  }
  static int NoteOnsOfKey(unsigned device, int key) {
    int n = 0;
    for (const Msg& m : NoteOns())
      if (m.device == device && m.d1 == key) ++n;
    return n;
  }
};

TEST_F(SmallTakeTest, AFullTakeGoesOnInTheSpareAndKeepsEveryEventInOrder) {
  StartRecording();
  // 576 events to record: pieces of 256, 256 and 64, with notes held across the ends of pieces,
  // and one note (key 100) held from the first piece to the stop.
  std::vector<Rec> expected;
  PlayAt(5, Pack(0x90, 100, 1));
  expected.push_back({5, CEvent::Note, 100, 1, 0});
  for (const Rec& r : PlayMessages(0, 10, 640, 60)) expected.push_back(r);
  RunTo(MsOfTick(660));
  ASSERT_EQ(CTransport::Stop(0), 1);
  const long stop = SongNow();

  std::vector<CStream*> takes = LastRecorded();
  ASSERT_EQ(takes.size(), 3u);
  EXPECT_EQ(takes[0]->GetCount(), kTake);
  EXPECT_EQ(takes[1]->GetCount(), kTake);
  EXPECT_EQ(takes[2]->GetCount(), int(expected.size()) - 2 * kTake);
  CTrack* track = RecTrack();
  ASSERT_NE(track, nullptr);
  EXPECT_EQ(track->GetStreamCount(), 3);
  for (CStream* s : takes) {
    EXPECT_EQ(s->GetParentTrack(), track);
    EXPECT_EQ(s->GetIsRecordStream(), CStream::TrackStream);
    EXPECT_EQ(s->GetIsBeingRecorded(), 0);
    EXPECT_EQ(s->GetPageLockCount(), 0);
  }
  // Notes begun in a full piece ended in it: some ran past the start of the next piece.
  int crossing = 0;
  for (int p = 0; p < 2; ++p)
    for (int j = 0; j < kTake; ++j) {
      const CEvent& e = takes[size_t(p)]->GetAt(j);
      if (e.GetType() == CEvent::Note && e.GetKey() == 60 &&
          e.GetTime() + e.GetDuration() > takes[size_t(p) + 1]->GetAt(0).GetTime())
        ++crossing;
    }
  EXPECT_GE(crossing, 1);
  std::vector<Rec> got = EventsOf(takes);
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_EQ(got[0].dur, stop - 5);  // held to the stop, ended in the first piece
  got[0].dur = expected[0].dur = 0;
  EXPECT_EQ(got, expected);
  EXPECT_EQ(CRecStreams::GetDroppedCount(), 0);
  EXPECT_EQ(m_timerAllocs, 0);

  // A late note-off of the held note, in the next run, leaves the handed-out piece alone.
  const WORD held = takes[0]->GetAt(0).GetDuration();
  StartRecording();
  PlayAt(10, Pack(0x80, 100, 0));
  RunTo(MsOfTick(20));
  CTransport::Stop(0);
  EXPECT_EQ(takes[0]->GetAt(0).GetDuration(), held);
  EXPECT_TRUE(NothingSounds());
}

TEST_F(SmallTakeTest, APatchChangeAtTheEndOfATakeIsKept) {
  // Bank selects and a patch change arrive when the take holds `before` events: the fold fits,
  // only an unfolded patch fits, or nothing fits and the patch opens the next piece.
  struct Case {
    int before;     // events in the take when the patch comes
    bool folded;    // the patch carries the bank and the bank selects are gone
    size_t pieces;  // the controller after the patch needs a second piece once the first is full
  };
  for (const Case& c :
       {Case{kTake - 2, true, 1}, Case{kTake - 1, false, 2}, Case{kTake, false, 2}}) {
    StartAtZero();
    std::vector<Rec> expected;
    long t = 10;
    for (int i = 0; i < c.before - 2; ++i, ++t) {
      PlayAt(t, Pack(0xB0, 1, i % 128));
      expected.push_back({t, CEvent::Control, 1, i % 128, 0});
    }
    PlayAt(t, Pack(0xB0, 0, 1));
    PlayAt(t + 1, Pack(0xB0, 32, 2));
    PlayAt(t + 2, Pack(0xC0, 5));
    PlayAt(t + 3, Pack(0xB0, 7, 99));
    if (c.folded) {
      expected.push_back({t + 2, CEvent::Patch, 5, 130, 0});
    } else {
      expected.push_back({t, CEvent::Control, 0, 1, 0});
      expected.push_back({t + 1, CEvent::Control, 32, 2, 0});
      expected.push_back({t + 2, CEvent::Patch, 5, -1, 0});
    }
    expected.push_back({t + 3, CEvent::Control, 7, 99, 0});
    RunTo(MsOfTick(t + 10));
    CTransport::Stop(0);
    std::vector<CStream*> takes = LastRecorded();
    EXPECT_EQ(takes.size(), c.pieces) << c.before;
    EXPECT_EQ(EventsOf(takes), expected) << c.before;
    EXPECT_EQ(CRecStreams::GetDroppedCount(), 0) << c.before;
    EXPECT_EQ(m_timerAllocs, 0) << c.before;
  }
}

TEST_F(SmallTakeTest, LoopPassesOfSeveralPiecesStayTogetherAndPlayBack) {
  StartLooping();
  // 300 messages a pass, 270 events: two pieces each.
  std::vector<Rec> expected[3];
  for (int p = 0; p < 3; ++p) {
    expected[p] = PlayMessages(p * kPass, 10, 300, 40 + p);
    RunTo(MsOfTick(p * kPass + 400));
  }
  ASSERT_EQ(CTransport::Stop(0), 1);
  std::vector<CStream*> takes = LastRecorded();
  ASSERT_EQ(takes.size(), 6u);
  EXPECT_EQ(RecTrack()->GetStreamCount(), 6);
  for (int p = 0; p < 3; ++p) {
    EXPECT_EQ(takes[size_t(2 * p)]->GetCount(), kTake) << p;
    EXPECT_EQ(EventsOf(takes, size_t(2 * p), 2), expected[p]) << p;
  }
  // Both pieces of a pass played in every later pass: 30 notes a pass, the last ones in the
  // second piece.
  EXPECT_EQ(NoteOnsOfKey(kOutA, 40), 2 * 30);
  EXPECT_EQ(NoteOnsOfKey(kOutA, 41), 30);
  EXPECT_EQ(NoteOnsOfKey(kOutA, 42), 0);
  EXPECT_EQ(m_timerAllocs, 0);
  EXPECT_TRUE(NothingSounds());
}

TEST_F(SmallTakeTest, CancellingATakeRemovesEveryPieceOfTheLastPass) {
  StartLooping();
  std::vector<Rec> expected[3];
  expected[0] = PlayMessages(0, 10, 300, 40);
  // The first pass has closed a piece, but no pass is complete.
  EXPECT_EQ(CTransport::CanCancelLoopRecordTake(), 0);
  RunTo(MsOfTick(kPass + 5));
  EXPECT_EQ(CTransport::CanCancelLoopRecordTake(), 1);
  expected[1] = PlayMessages(kPass, 10, 300, 41);
  RunTo(MsOfTick(2 * kPass + 5));
  CTransport::CancelLoopRecordTake();                   // both pieces of the second pass
  EXPECT_EQ(CTransport::CanCancelLoopRecordTake(), 1);  // the first pass is left
  expected[2] = PlayMessages(2 * kPass, 10, 300, 42);
  RunTo(MsOfTick(2 * kPass + 400));
  CTransport::Stop(0);
  std::vector<CStream*> takes = LastRecorded();
  ASSERT_EQ(takes.size(), 4u);
  EXPECT_EQ(EventsOf(takes, 0, 2), expected[0]);
  EXPECT_EQ(EventsOf(takes, 2, 2), expected[2]);
  EXPECT_EQ(RecTrack()->GetStreamCount(), 4);
  EXPECT_EQ(NoteOnsOfKey(kOutA, 41), 0);  // gone from the playing list before it played
  EXPECT_EQ(NoteOnsOfKey(kOutA, 40), 2 * 30);
  EXPECT_TRUE(NothingSounds());
}

TEST_F(SmallTakeTest, AnAbortDropsEveryPieceOfThePassBeingRecorded) {
  // One pass of two pieces, stopped without waiting: nothing is kept.
  StartRecording();
  PlayMessages(0, 10, 300, 40);
  RunTo(MsOfTick(320));
  CTransport::Stop(1);
  EXPECT_TRUE(LastRecorded().empty());
  EXPECT_EQ(RecTrack(), nullptr);
  EXPECT_EQ(CRecStreams::m_list.GetCount(), 0);

  // Looping: the completed pass stays, the two pieces of the next one go.
  StartLooping();
  std::vector<Rec> first = PlayMessages(0, 10, 300, 40);
  RunTo(MsOfTick(kPass + 5));
  PlayMessages(kPass, 10, 300, 41);
  RunTo(MsOfTick(kPass + 320));
  CTransport::Stop(1);
  std::vector<CStream*> takes = LastRecorded();
  ASSERT_EQ(takes.size(), 2u);
  EXPECT_EQ(EventsOf(takes), first);
  EXPECT_EQ(RecTrack()->GetStreamCount(), 2);
  EXPECT_EQ(CRecStreams::m_list.GetCount(), 0);
}

TEST_F(SmallTakeTest, EventsWithNoRoomAndNoSpareAreDroppedAndCounted) {
  StartRecording();
  RunTo(10);
  // 700 controllers at once, handled before the idle processing can make a new spare: the
  // current take and the spare take 512 of them.
  for (int i = 0; i < 700; ++i) InjectNow(Pack(0xB0, 1, i % 128));
  AdvanceCounting(4);
  EXPECT_EQ(CRecStreams::GetDroppedCount(), 700 - 2 * kTake);
  EXPECT_EQ(m_timerAllocs, 0);
  // The idle processing makes a spare: recording goes on.
  ASSERT_EQ(CTransport::Idle(), CTransport::IDLE_NOTHING);
  for (int i = 0; i < 10; ++i) InjectNow(Pack(0xB0, 2, i));
  RunTo(40);
  CTransport::Stop(0);
  EXPECT_EQ(CRecStreams::GetDroppedCount(), 700 - 2 * kTake);
  std::vector<CStream*> takes = LastRecorded();
  ASSERT_EQ(takes.size(), 3u);
  std::vector<Rec> got = EventsOf(takes);
  ASSERT_EQ(got.size(), size_t(2 * kTake + 10));
  for (int i = 0; i < 2 * kTake; ++i) {  // the first ones in order, the last ones lost
    EXPECT_EQ(got[size_t(i)].d1, 1) << i;
    EXPECT_EQ(got[size_t(i)].d2, i % 128) << i;
  }
  for (int i = 0; i < 10; ++i) EXPECT_EQ(got[size_t(2 * kTake + i)].d1, 2) << i;

  // A new run starts counting again.
  StartRecording();
  EXPECT_EQ(CRecStreams::GetDroppedCount(), 0);
  CTransport::Stop(0);
}

// The same on the real timer: its thread fills takes and switches pieces while this thread idles
// and makes spares. Run under the thread sanitizer too.
class SmallTakeRealTimerTest : public SmallTakeTest {
 protected:
  bool UseRealClock() const override { return true; }
};

TEST_F(SmallTakeRealTimerTest, PiecesSwitchOnTheTimerThreadWithoutAllocating) {
  alloc_counter::MarkTestThread();
  alloc_counter::ResetOtherThreadAllocations();
  ASSERT_EQ(CTransport::StartRecord(), 1);
  ASSERT_EQ(CTransport::Start(), 1);
  int sent = 0;
  for (int step = 0; step < 200; ++step) {
    // Bursts of up to 400 messages, more than a take holds.
    const int burst = step % 3 == 0 ? 400 : 20;
    for (int i = 0; i < burst; ++i, ++sent) InjectNow(Pack(0xB0, 1, sent % 128));
    ClockSleepMs(1);
    ASSERT_EQ(CTransport::Idle(), CTransport::IDLE_NOTHING);
  }
  ClockSleepMs(20);
  ASSERT_EQ(CTransport::Stop(0), 1);
  EXPECT_EQ(alloc_counter::OtherThreadAllocations(), 0);
  std::vector<CStream*> takes = LastRecorded();
  EXPECT_GT(takes.size(), 10u);
  // What was not kept was counted; what was kept came in order.
  std::vector<Rec> got = EventsOf(takes);
  EXPECT_EQ(long(got.size()) + CRecStreams::GetDroppedCount(), sent);
  for (size_t i = 1; i < got.size(); ++i) ASSERT_LE(got[i - 1].time, got[i].time) << i;
}

}  // namespace
