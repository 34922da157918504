// The transport's start sequence, chase, sync output, count-in, stopping, idle results and song
// chaining, and the timer manager's input dispatch.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "instr/inst_map.h"
#include "instr/instrument.h"
#include "platform/system/notify.h"
#include "play/timer_manager.h"
#include "play_fixture.h"
#include "ports/out_ports.h"
#include "record/rec_streams.h"

namespace {

using playtest::Msg;

class TransportTest : public playtest::PlayTest {};

TEST_F(TransportTest, ChaseSendsTheLatestStateOfEachControllerBeforeTheStart) {
  m_seq->m_bChase = 1;
  CStream* a = AddStream(AddTrack(1, 0, -1));
  CStream* b = AddStream(AddTrack(2, 0, -1));
  Ctrl(a, 100, 0, 7, 64);
  Ctrl(a, 500, 0, 7, 80);   // the latest volume of channel 0 before 1,000
  Ctrl(a, 200, 0, 121, 0);  // channel mode messages are never chased
  Ctrl(a, 300, 1, 7, 90);
  Ctrl(a, 1500, 1, 7, 10);  // after the start
  Ctrl(b, 600, 2, 10, 20);  // equal times on one key: the first stream found wins
  Ctrl(a, 600, 2, 10, 30);
  Ctrl(b, 700, 3, 11, 5);  // the later event wins across streams
  Ctrl(a, 650, 3, 11, 6);
  CEvent patch(CEvent::Patch, -1, 42);
  patch.SetChan(4);
  Put(a, patch, 400);
  CEvent wheel(CEvent::Wheel, 0x2345);
  wheel.SetChan(4);
  Put(a, wheel, 800);
  m_seq->SetNow(1000);
  ASSERT_EQ(CTransport::Start(), 1);

  std::vector<Msg> log = Log();
  auto count = [&](int status, int d1, int d2) {
    int n = 0;
    for (const Msg& m : log) n += m.status == status && m.d1 == d1 && m.d2 == d2;
    return n;
  };
  EXPECT_EQ(count(0xB0, 7, 80), 1);
  EXPECT_EQ(count(0xB0, 7, 64), 0);
  EXPECT_EQ(count(0xB0, 121, 0), 0);
  EXPECT_EQ(count(0xB1, 7, 90), 1);
  EXPECT_EQ(count(0xB1, 7, 10), 0);
  EXPECT_EQ(count(0xB2, 10, 30) + count(0xB2, 10, 20), 1);
  EXPECT_EQ(count(0xB2, 10, 30), 1);  // stream a is first on the playing list (track 1)
  EXPECT_EQ(count(0xB3, 11, 5), 1);
  EXPECT_EQ(count(0xC4, 42, 0), 1);
  EXPECT_EQ(count(0xE4, 0x45, 0x46), 1);
  EXPECT_EQ(m_seq->m_bNowChanged, 0);

  // A start again at the same place (now not moved by the application) chases nothing.
  CTransport::Stop(0);
  {
    CCritSection mask;
    m_seq->m_lNow = 1000;
    m_seq->m_bNowChanged = 0;
  }
  sysmidi::virt::ClearLog();
  ASSERT_EQ(CTransport::Start(), 1);
  EXPECT_TRUE(Log().empty());
}

TEST_F(TransportTest, NotesOfAnInstrumentWithNoteControllersAreChased) {
  m_seq->m_bChase = 1;
  CInstrument* keys = CInstrument::Create("switches");
  ASSERT_NE(keys, nullptr);
  keys->m_bUsesNotesAsControllers = 1;
  ASSERT_EQ(CTheInstrMap::Set(0, 6, keys), 1);
  CStream* s = AddStream(AddTrack(1, 0, 6));
  Note(s, 10, 0, 24, 100, 5);
  Note(s, 20, 0, 26, 100, 5);
  Note(s, 30, 0, 24, 90, 5);
  m_seq->SetNow(100);
  ASSERT_EQ(CTransport::Start(), 1);
  std::vector<Msg> ons = NoteOns();
  ASSERT_EQ(ons.size(), 2u);
  EXPECT_EQ(ons[0].status, 0x96);
  CTransport::Stop(0);
  CTheInstrMap::Set(0, 6, nullptr);
  CInstrument::Destroy(keys);
}

TEST_F(TransportTest, TracksSendPatchVolumeAndPanAtTheStart) {
  CTrack* fixed = AddTrack(1, 1, 2);
  fixed->m_nPatch = 5;
  fixed->m_nVolume = 100;
  fixed->m_nPan = 30;
  CTrack* own = AddTrack(2, 0, -1);  // no fixed channel: nothing sent
  own->m_nVolume = 50;
  CTrack* muted = AddTrack(3, 0, 3);
  muted->m_nVolume = 50;
  muted->m_bMute = 1;
  AddTrack(4, 0, 4)->m_bArchived = 1;
  ASSERT_EQ(CTransport::Start(), 1);
  std::vector<Msg> log = Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].status, 0xC2);
  EXPECT_EQ(log[0].d1, 5);
  EXPECT_EQ(log[1].status, 0xB2);
  EXPECT_EQ(log[1].d1, 7);
  EXPECT_EQ(log[2].d1, 10);
  for (const Msg& m : log) EXPECT_EQ(m.device, kOutB);
}

TEST_F(TransportTest, SendsSongPositionAndSyncMessages) {
  m_seq->m_bSyncOut = 1;
  m_seq->m_bSongPosOut = 1;
  m_seq->m_nSyncOutPort = 1;
  m_seq->SetNow(1000);
  long startedAt = 0;
  ASSERT_EQ(CTransport::Start(nullptr, &startedAt), 1);
  // Position 33 (1000 / 30), the start moved back to the sixteenth note at 990.
  EXPECT_EQ(startedAt, 990);
  std::vector<Msg> spp = OfStatus(0xF2);
  ASSERT_EQ(spp.size(), 1u);
  EXPECT_EQ(spp[0].d1, 0x21);
  EXPECT_EQ(spp[0].d2, 0x00);
  EXPECT_EQ(spp[0].device, kOutB);
  Advance(1000);
  EXPECT_EQ(OfStatus(0xFA).size(), 1u);  // not at 0, but continue is not asked for
  // A MIDI clock every 5 ticks from the start: 200 ticks in a second at 100 beats a minute.
  EXPECT_NEAR(double(OfStatus(0xF8).size()), 41.0, 1.0);
  CTransport::Stop(0);
  EXPECT_EQ(OfStatus(0xFC).size(), 1u);

  m_seq->m_bSendContinue = 1;
  sysmidi::virt::ClearLog();
  ASSERT_EQ(CTransport::Start(), 1);
  Advance(10);
  EXPECT_EQ(OfStatus(0xFB).size(), 1u);
  CTransport::Stop(0);

  // With a song position delay the start waits for it (3 x 54 ms).
  m_seq->m_nSongPosDelay = 3;
  const DWORD before = Now();
  ASSERT_EQ(CTransport::Start(), 1);
  EXPECT_GE(Now() - before, 162u);
}

// Song position, Continue, the clocks and Stop on one time line: in order, the clocks at the
// tempo map's times from the first, which Continue shares, and each sent before its time.
TEST_F(TransportTest, SyncOutputFromALaterStartIsTimedInOrderWithTheClocks) {
  m_seq->m_bSyncOut = 1;
  m_seq->m_bSongPosOut = 1;
  m_seq->m_bSendContinue = 1;
  m_seq->m_nSyncOutPort = 1;
  m_seq->m_nSongPosDelay = 2;
  AddTempo(1100, 15000);
  AddTempo(1300, 5000);
  m_seq->SetNow(1000);
  long startedAt = 0;
  ASSERT_EQ(CTransport::Start(nullptr, &startedAt), 1);
  ASSERT_EQ(startedAt, 990);
  Advance(1500);
  const DWORD stopMs = Now();
  ASSERT_EQ(CTransport::Stop(0), 1);

  // The song position, clocks while stopped, then Continue and the run's clocks.
  std::vector<Msg> sync;
  for (const Msg& m : Log())
    if (m.device == kOutB) sync.push_back(m);
  ASSERT_GT(sync.size(), 30u);
  EXPECT_EQ(sync[0].status, 0xF2);
  EXPECT_EQ(sync.back().status, 0xFC);
  for (size_t i = 0; i < sync.size(); ++i) {
    ASSERT_NE(sync[i].atUs, 0u) << "message " << i;
    EXPECT_LE(QWORD(sync[i].timeMs) * 1000, sync[i].atUs) << "message " << i;
    if (i > 0) {
      EXPECT_LE(sync[i - 1].atUs, sync[i].atUs) << "message " << i;
    }
  }
  auto cont = std::find_if(sync.begin(), sync.end(), [](const Msg& m) { return m.status == 0xFB; });
  ASSERT_NE(cont, sync.end());
  EXPECT_EQ(std::count_if(sync.begin(), sync.end(), [](const Msg& m) { return m.status == 0xFB; }),
            1);
  std::vector<Msg> clocks;
  std::copy_if(cont + 1, sync.end(), std::back_inserter(clocks),
               [](const Msg& m) { return m.status == 0xF8; });
  ASSERT_EQ(cont[1].status, 0xF8);
  EXPECT_EQ(cont->atUs, clocks[0].atUs);
  // The song position delay (2 x 54 ms) lies between the song position and the run's first clock.
  EXPECT_GE(clocks[0].atUs - sync[0].atUs, 108000u);
  // Through both tempo changes, every clock at its time from the first (5 ticks a clock).
  ASSERT_GT(990 + 5 * long(clocks.size()), 1300);
  for (size_t n = 0; n < clocks.size(); ++n)
    EXPECT_NEAR(double(clocks[n].atUs - clocks[0].atUs),
                double(UsAt(990 + 5 * long(n)) - UsAt(990)), 1.0)
        << "clock " << n;
  // Stop at the time the run stopped, a look-ahead after the stop on the ticks' time line.
  EXPECT_EQ(sync.back().atUs, QWORD(stopMs) * 1000 + CTimer::LookAheadUs());
  EXPECT_EQ(sysmidi::virt::LateSends(), 0u);
}

// A stop while notes sound, on the port that carries the sync output: their note-offs leave
// before the sync Stop, both at the stop's place on the ticks' time line, never before a message
// of the run.
TEST_F(TransportTest, AStopEndsTheHeldNotesBeforeTheSyncStopOnTheSameTimeLine) {
  m_seq->m_bSyncOut = 1;
  m_seq->m_nSyncOutPort = 1;
  CStream* s = AddStream(AddTrack(1, 1, 0));
  Note(s, 0, 0, 60, 100, 1000);
  Note(s, 50, 0, 64, 100, 1000);
  ASSERT_EQ(CTransport::Start(), 1);
  Advance(400);
  const DWORD stopMs = Now();
  ASSERT_EQ(CTransport::Stop(0), 1);

  std::vector<Msg> out;
  for (const Msg& m : Log())
    if (m.device == kOutB) out.push_back(m);
  auto stop = std::find_if(out.begin(), out.end(), [](const Msg& m) { return m.status == 0xFC; });
  ASSERT_NE(stop, out.end());
  const QWORD stopUs = QWORD(stopMs) * 1000 + CTimer::LookAheadUs();
  EXPECT_EQ(stop->atUs, stopUs);
  int offs = 0;
  QWORD latest = 0;
  for (auto m = out.begin(); m != stop; ++m) {
    if (m->status == 0x80 || (m->status == 0x90 && m->d2 == 0)) {
      ++offs;
      EXPECT_EQ(m->atUs, stopUs) << "note-off of key " << m->d1;
    }
    EXPECT_LE(latest, m->atUs) << "message " << (m - out.begin());
    latest = std::max(latest, m->atUs);
  }
  EXPECT_EQ(offs, 2) << "note-offs before the sync Stop";
  for (auto m = stop + 1; m != out.end(); ++m)
    EXPECT_EQ(m->status & 0xF0, 0xF0) << "after the Stop";
}

TEST_F(TransportTest, ZeroesControllersOnStopWhenAsked) {
  m_seq->m_bZeroCtrls = 1;
  ASSERT_EQ(CTransport::Start(), 1);
  sysmidi::virt::ClearLog();
  CTransport::Stop(0);
  std::vector<Msg> log = Log();
  ASSERT_EQ(log.size(), 2u * 16 * 4);
  EXPECT_EQ(log[0].status, 0xE0);
  EXPECT_EQ(log[0].d2, 0x40);
  EXPECT_EQ(log[3].status, 0xB0);
  EXPECT_EQ(log[3].d1, 121);
  EXPECT_EQ(log[64].device, kOutB);
}

class CountInAdvise : public ISeqStartPlayAdvise {
 public:
  int OnCountIn(int beats) override {
    if (seen.empty() || seen.back() != beats) seen.push_back(beats);
    return cancelAt != 0 && beats == cancelAt;
  }
  int OnWaitForMidiSync() override { return 0; }
  int OnWaitForSmpteSync(int) override { return 0; }
  int OnSmpteTime(int, int, int, int) override { return 0; }
  int OnWaiting() override { return 0; }
  std::vector<int> seen;
  int cancelAt = 0;
};

TEST_F(TransportTest, CountInRunsOneMeasureBeforeRecording) {
  m_seq->m_metronome.m_nCountInMeasures = 1;
  m_seq->m_metronome.m_bUseMidiNote = 1;
  m_seq->m_metronome.m_nPort = 1;
  CountInAdvise advise;
  ASSERT_EQ(CTransport::StartRecord(), 1);
  const DWORD before = Now();
  ASSERT_EQ(CTransport::Start(&advise), 1);
  EXPECT_EQ(advise.seen, (std::vector<int>{4, 3, 2, 1}));
  // 480 ticks at 5 ms a tick.
  EXPECT_NEAR(double(Now() - before), 2400.0, 25.0);
  EXPECT_EQ(CTransport::m_nCtrCountIn.load(), 0);
  EXPECT_TRUE(CTransport::m_bRec);
  EXPECT_EQ(CTransport::m_pTimerManager->m_bTakeInput.load(), 0);
  EXPECT_EQ(m_seq->m_metronome.m_bOn, 1);  // on while recording
  // The count-in clicked: four beats on Out B.
  std::vector<Msg> clicks = NoteOns();
  EXPECT_GE(clicks.size(), 4u);
  for (const Msg& m : clicks) EXPECT_EQ(m.device, kOutB);
  CTransport::Stop(0);
  EXPECT_EQ(m_seq->m_metronome.m_bOn, 0);

  // Cancelled by the advise object: no start.
  CountInAdvise cancel;
  cancel.cancelAt = 2;
  ASSERT_EQ(CTransport::StartRecord(), 1);
  EXPECT_EQ(CTransport::Start(&cancel), 0);
  EXPECT_FALSE(CTransport::m_bPlay);
  EXPECT_EQ(m_seq->GetLockCount(), 0);
}

TEST_F(TransportTest, MetronomeFollowsTheMeterAndClicksOnTheBeats) {
  CMeterKey threeFour;
  threeFour.m_nMeasure = 2;
  threeFour.m_nBeats = 3;
  ASSERT_EQ(m_seq->GetMeterMap()->Add(threeFour), 1);
  Ctrl(AddStream(AddTrack(1)), 2000, 0, 7, 1);  // the song lasts
  CMetronome& m = m_seq->m_metronome;
  m.m_bOnWhilePlaying = 1;
  m.m_bUseMidiNote = 1;
  m.m_nPort = 1;
  m.m_nChan = 9;
  m_seq->SetNow(60);  // half a beat into the first measure
  const DWORD start = Now();
  ASSERT_EQ(CTransport::Start(), 1);
  EXPECT_EQ(m.m_bOn, 1);
  Advance(5 * (900 - 60));
  EXPECT_EQ(m.m_nBeatsPerMeasure, 3);
  EXPECT_EQ(m.m_nClocksPerBeat, 24);
  struct Click {
    long tick;
    int key;
  } want[] = {{120, 38}, {240, 38}, {360, 38}, {480, 36}, {600, 38}, {720, 38}, {840, 36}};
  std::vector<Msg> ons = NoteOns();
  ASSERT_EQ(ons.size(), std::size(want));
  for (size_t i = 0; i < ons.size(); ++i) {
    EXPECT_EQ(ons[i].status, 0x99);
    EXPECT_EQ(ons[i].d1, want[i].key) << i;
    const long long ideal = (UsAt(want[i].tick) - UsAt(60)) / 1000;
    EXPECT_GE(static_cast<long long>(ons[i].timeMs - start), ideal) << i;
    EXPECT_LE(static_cast<long long>(ons[i].timeMs - start), ideal + 2) << i;
  }
  CTransport::Stop(0);
  EXPECT_EQ(m.m_bOn, 0);
  EXPECT_TRUE(NothingSounds());
}

TEST_F(TransportTest, ThePumpRunsAtLeastEveryMidiClock) {
  Ctrl(AddStream(AddTrack(1)), 3000, 0, 7, 1);
  ASSERT_EQ(CTransport::Start(), 1);
  const DWORD start = Now();
  long worst = 0;
  for (int ms = 0; ms < 2000; ++ms) {
    Advance(1);
    // Ticks due by now (5 ms each, the start's on the first period), against the position.
    long due = long(Now() - start) / 5;
    worst = std::max(worst, due - SongNow());
  }
  EXPECT_LE(worst, 5);
  EXPECT_GE(worst, 4);
}

TEST_F(TransportTest, EngineCloseStopsAPlayingSong) {
  CStream* s = AddStream(AddTrack(1));
  Note(s, 0, 0, 60, 100, 1000);
  ASSERT_EQ(CTransport::Start(), 1);
  Advance(20);
  SeqClose();
  EXPECT_FALSE(CTransport::m_bPlay);
  EXPECT_FALSE(CTimer::IsOpen());
  EXPECT_EQ(CTransport::m_pPlayingList, nullptr);
  EXPECT_TRUE(NothingSounds());
  Advance(20);  // nothing runs any more
}

TEST_F(TransportTest, IdleStopsAtTheRangeEndOrTheSongEnd) {
  CStream* s = AddStream(AddTrack(1));
  Note(s, 100, 0, 60, 100, 400);
  // A range too short to loop (end < start + 2 quarter notes): parks at the end, Idle stops.
  m_seq->m_bRange = m_seq->m_bLoop = m_seq->m_bLoop2 = 1;
  m_seq->m_lLoopEnd = 200;
  ASSERT_EQ(CTransport::Start(), 1);
  EXPECT_EQ(RunIdle(3000), CTransport::IDLE_STOPPED);
  EXPECT_EQ(m_seq->GetNow(), 200);
  EXPECT_TRUE(NothingSounds());

  // Without the range: on after the last event until its note-off has gone out.
  m_seq->m_bRange = 0;
  m_seq->Rewind();
  sysmidi::virt::ClearLog();
  ASSERT_EQ(CTransport::Start(), 1);
  EXPECT_EQ(RunIdle(5000), CTransport::IDLE_STOPPED);
  std::vector<Msg> log = Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_GT(m_seq->GetNow(), 500);
  EXPECT_EQ(CTransport::Idle(), CTransport::IDLE_NOTHING);
}

TEST_F(TransportTest, EventsForTheApplicationAndTheRangeEndWakeItsLoop) {
  CStream* s = AddStream(AddTrack(1));
  Put(s, CEvent(CEvent::MCICmd, "stop"), 100);  // the pump posts it to the application
  Note(s, 150, 0, 60, 100, 10);
  m_seq->m_bRange = 1;
  m_seq->m_lLoopEnd = 300;
  ASSERT_EQ(CTransport::Start(), 1);
  WaitAppWake(0);
  // The loop is woken in the millisecond the pump reaches each of them, and only then.
  std::vector<long> wokenAt;
  for (int ms = 0; ms < 5000 && SongNow() < 300; ++ms) {
    Advance(1);
    if (!WaitAppWake(0)) continue;
    wokenAt.push_back(SongNow());
    EXPECT_EQ(CTransport::Idle(),
              wokenAt.size() == 1 ? CTransport::IDLE_NOTHING : CTransport::IDLE_STOPPED);
  }
  EXPECT_EQ(wokenAt, (std::vector<long>{100, 300}));
}

TEST_F(TransportTest, ChainsTheNextSongAndReportsSwitches) {
  CStream* s = AddStream(AddTrack(1));
  Note(s, 0, 0, 60, 100, 10);
  CSeq* next = CSeq::Create();
  ASSERT_NE(next, nullptr);
  m_extraSongs.push_back(next);
  CStream* n = AddStream(AddTrack(1, 1, -1, next));
  Note(n, 0, 0, 72, 100, 10);
  next->SetNow(500);  // rewound when it starts
  CTransport::SetNextSeq(next);
  ASSERT_EQ(CTransport::Start(), 1);
  EXPECT_EQ(RunIdle(2000), CTransport::IDLE_NEXT_STARTED);
  EXPECT_EQ(CTransport::m_pSeqPlay, next);
  EXPECT_TRUE(CTransport::m_bPlay);
  EXPECT_EQ(CTransport::m_pSeqNext, nullptr);
  EXPECT_EQ(RunIdle(2000), CTransport::IDLE_STOPPED);
  std::vector<Msg> ons = NoteOns();
  ASSERT_EQ(ons.size(), 2u);
  EXPECT_EQ(ons[1].d1, 72);
  EXPECT_EQ(ons[1].device, kOutB);

  // Switching with no next song: Idle says "stopped" exactly once.
  ASSERT_EQ(CTransport::SetPlaySeq(m_seq), 1);
  ASSERT_EQ(CTransport::Start(), 1);
  EXPECT_EQ(CTransport::SwitchToNextSeq(), 0);
  EXPECT_FALSE(CTransport::m_bPlay);
  EXPECT_EQ(CTransport::Idle(), CTransport::IDLE_STOPPED);
  EXPECT_EQ(CTransport::Idle(), CTransport::IDLE_NOTHING);
  EXPECT_EQ(CTransport::SwitchToNextSeq(), 0);  // nothing playing
  EXPECT_EQ(CTransport::Idle(), CTransport::IDLE_NOTHING);
}

TEST_F(TransportTest, RefusalsAndTheManagerTable) {
  EXPECT_EQ(CTimerManager::GetTimerManager(4), nullptr);
  EXPECT_EQ(CTimerManager::GetTimerManager(-1), nullptr);
  struct Row {
    int type, wait, loop, countIn, sync;
  } rows[] = {{0, 0, 1, 1, 1}, {1, 1, 0, 0, 0}, {2, 1, 0, 0, 1}, {3, 0, 0, 1, 1}};
  for (const Row& r : rows) {
    CTimerManager* m = CTimerManager::GetTimerManager(r.type);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->MustWaitForStart(), r.wait) << r.type;
    EXPECT_EQ(m->CanHardLoop(), r.loop) << r.type;
    EXPECT_EQ(m->ShouldDoCountIn(), r.countIn) << r.type;
    EXPECT_EQ(m->ShouldSendMidiSync(), r.sync) << r.type;
    EXPECT_EQ(m->ShouldDoMetronome(), 1) << r.type;
  }

  // A clock source per manager; audio without audio hardware falls back to the internal clock.
  struct Clock {
    CSeq::CLOCK clock;
    int type;
  } clocks[] = {
      {CSeq::ClockMidi, 1}, {CSeq::ClockSmpte, 2}, {CSeq::ClockAudio, 0}, {CSeq::ClockInternal, 0}};
  for (const Clock& c : clocks) {
    m_seq->SetClockSource(c.clock);
    ASSERT_EQ(CTransport::SetPlaySeq(m_seq), 1);
    EXPECT_EQ(CTransport::m_pTimerManager, CTimerManager::GetTimerManager(c.type)) << c.clock;
    EXPECT_TRUE(CTimer::IsOpen());
  }
  ASSERT_EQ(CTransport::Start(), 1);
  EXPECT_EQ(CTransport::Start(), 0);              // already playing
  EXPECT_EQ(CTransport::SetPlaySeq(nullptr), 0);  // refused while playing
  EXPECT_EQ(m_seq->GetLockCount(), 1);
  EXPECT_EQ(CTransport::Stop(0), 1);
  EXPECT_EQ(CTransport::Stop(0), 0);
  EXPECT_EQ(m_seq->GetLockCount(), 0);
  EXPECT_EQ(CTransport::m_pPlayingList->GetCount(), 0);

  // A song whose record track cannot be made does not start.
  ASSERT_NE(AddTrack(1), nullptr);
  sysmem::FailFrom(1);
  EXPECT_EQ(CTransport::Start(), 0);
  sysmem::StopFailing();
  EXPECT_FALSE(CTransport::m_bPlay);
  EXPECT_EQ(m_seq->GetLockCount(), 0);
  EXPECT_EQ(CTransport::m_pPlayingList->GetLockCount(), 0);
  EXPECT_EQ(m_seq->GetTracks().GetCount(), 1);
}

TEST_F(TransportTest, TranslatesFramesAndSongPositions) {
  EXPECT_EQ(CTransport::TranslateSppToTime(16383), 491490);
  EXPECT_EQ(CTransport::TranslateSppToTime(16), 480);
  // 30 fps with an offset of 90 frames: frame 90 is tick 0; frame 91 (1/30 s, 6.67 ticks) goes
  // up to the next sixteenth note.
  EXPECT_EQ(CTransport::TranslateFrameToTime(90), 0);
  EXPECT_EQ(CTransport::TranslateFrameToTime(91), 30);
  EXPECT_EQ(CTransport::TranslateFrameToTime(90 + 30), 210);  // 1 s = 200 ticks, up to 210
  CTransport::SetPlaySeq(nullptr);
  EXPECT_EQ(CTransport::TranslateSppToTime(16), 0);
  EXPECT_EQ(CTransport::TranslateFrameToTime(120), 0);
}

TEST_F(TransportTest, PauserStopsAndResumesThePlaySong) {
  ASSERT_EQ(CTransport::Start(), 1);
  ASSERT_EQ(CTransport::StartRecord(), 1);
  {
    CPauser pause(m_seq);
    EXPECT_FALSE(CTransport::m_bPlay);
    EXPECT_FALSE(CTransport::m_bRec);
  }
  EXPECT_TRUE(CTransport::m_bPlay);
  EXPECT_TRUE(CTransport::m_bRec);
  {
    CPauser pause(m_seq);
    pause.CancelPendingResumption();
  }
  EXPECT_FALSE(CTransport::m_bPlay);
  CSeq* other = CSeq::Create();
  m_extraSongs.push_back(other);
  ASSERT_EQ(CTransport::Start(), 1);
  {
    CPauser pause(other);  // not the play song: nothing happens
    EXPECT_TRUE(CTransport::m_bPlay);
  }
}

// Input dispatch
// ------------------------------------------------------------------------------------

class InputTest : public playtest::PlayTest {
 protected:
  void SetUp() override {
    PlayTest::SetUp();
    ClearAppMessages();
  }
  // Delivers what was injected: the timer hands input over on its next period.
  static void Deliver() { Advance(2); }
};

TEST_F(InputTest, MacroShiftKeyPostsTheNextNoteAndSwallowsAll) {
  CTransport::EnableMidiMacro(77, 36);
  InjectNow(Pack(0x90, 36, 100));
  InjectNow(Pack(0x90, 60, 100));
  InjectNow(Pack(0x80, 36, 0));
  Deliver();
  AppMessage msg{};
  ASSERT_TRUE(PeekAppMessage(&msg));
  EXPECT_EQ(msg.window, 77u);
  EXPECT_EQ(msg.message, 0x8065u);
  EXPECT_EQ(msg.wparam, 60u);
  EXPECT_EQ(msg.lparam, 0);
  EXPECT_FALSE(PeekAppMessage(&msg));
  EXPECT_TRUE(Log().empty());  // nothing echoed
  EXPECT_EQ(CTransport::GetLastMidiKeyPressed(nullptr), 0);

  // A controller as shift key: 64 on enters shift state, 64 off leaves it.
  CTransport::EnableMidiMacro(77, 128 + 64);
  InjectNow(Pack(0xB0, 64, 127));
  InjectNow(Pack(0x90, 61, 100));
  InjectNow(Pack(0xD0, 50));  // channel aftertouch swallowed in shift state
  InjectNow(Pack(0xB0, 64, 0));
  InjectNow(Pack(0x90, 62, 100));
  Deliver();
  ASSERT_TRUE(PeekAppMessage(&msg));
  EXPECT_EQ(msg.wparam, 61u);
  EXPECT_FALSE(PeekAppMessage(&msg));
  std::vector<Msg> log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].d1, 62);
  int key = -1;
  EXPECT_EQ(CTransport::GetLastMidiKeyPressed(&key), 1);
  EXPECT_EQ(key, 62);
  EXPECT_EQ(CTransport::GetLastMidiKeyPressed(&key), 0);
}

TEST_F(InputTest, EchoesAllowedChannelsAndPassesOnlyWhatIsTaken) {
  m_seq->m_nRecChanMask = 0xFFFF & ~(1 << 2);
  CTimerManager* manager = CTransport::m_pTimerManager;
  InjectNow(Pack(0x91, 60, 100));
  InjectNow(Pack(0x92, 61, 100));  // channel 2 not allowed: not even echoed
  InjectNow(Pack(0xF8));           // system messages go to the sync callbacks
  Deliver();
  std::vector<Msg> log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].status, 0x90);  // the echo's channel 0
  EXPECT_EQ(log[0].d1, 60);
  EXPECT_EQ(manager->m_nNotesDown, 0);  // neither running nor taking input

  manager->m_bTakeInput = 1;
  InjectNow(Pack(0x91, 60, 100));
  InjectNow(Pack(0x91, 61, 100));
  InjectNow(Pack(0x91, 60, 0));
  InjectNow(Pack(0xA1, 61, 10));  // aftertouch is not among the recorded kinds
  Deliver();
  EXPECT_EQ(manager->m_nNotesDown, 1);
  manager->m_bTakeInput = 0;

  // Input stamped after the timer's position waits for a later period.
  sysmidi::virt::ClearLog();
  Inject(Pack(0x90, 70, 1), Now() - sysmidi::virt::InStartTime(kKeys) + 9);
  Deliver();
  EXPECT_TRUE(Log().empty());
  Advance(8);
  EXPECT_EQ(Log().size(), 1u);
}

}  // namespace
