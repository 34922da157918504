// The timer while nothing is to be serviced: the timer's thread dozes (stopped, or playing between
// the song's events), the periods it sleeps through count exactly as if they had run, and input,
// a setter or MIDI clock output keep or make it awake.
#include <gtest/gtest.h>

#include <time.h>

#include <functional>
#include <vector>

#include "platform/system/drivers/virtual/virtual_timer.h"
#include "platform/system/notify.h"
#include "play/timer_manager.h"
#include "play_fixture.h"

namespace {

using playtest::Msg;

// The clock's whole state, and the internal manager's counters that its ticks move.
struct Snapshot {
  DWORD clk, due, parallel;
  int clockCountdown, deltaCountdown, moreTicksCountdown, moreTicksLast;
  DWORD deltaTicks;
  WORD ticksOld;
  bool operator==(const Snapshot&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Snapshot& s) {
  return os << "clk " << s.clk << " due " << s.due << " parallel " << s.parallel << " countdowns "
            << s.clockCountdown << "/" << s.deltaCountdown << "/" << s.moreTicksCountdown
            << " last " << s.moreTicksLast << " delta " << s.deltaTicks << " ticksOld "
            << s.ticksOld;
}

CTimerManager* Internal() { return CTimerManager::GetTimerManager(CTimerManager::TmInternal); }

// ticksOld: the ticks since `since`, a time after the timer's open (the rate history before it
// holds other runs' records).
Snapshot Take(DWORD since) {
  Snapshot s{};
  s.clk = CTimer::GetClockCount();
  s.ticksOld = CTimer::TicksOld(since);
  CCritSection mask;
  CTimerManager* m = Internal();
  s.due = CTimer::m_dwDueCnt;
  s.parallel = CTimer::m_dwTimeParallelMs;
  s.clockCountdown = m->m_nClockCountdown;
  s.deltaCountdown = m->m_nDeltaCountdown;
  s.moreTicksCountdown = m->m_nMoreTicksCountdown;
  s.moreTicksLast = m->m_nMoreTicksLast;
  s.deltaTicks = m->m_dwDeltaTicks;
  return s;
}

class TimerDozeTest : public playtest::PlayTest {
 protected:
  struct Case {
    int ppq;
    DWORD usecs;
    int ratio;
    DWORD before, slept, after;  // ms run, slept through, run again
  };

  // The stopped transport's timer from a fresh open: runs `before`, then the clock jumps by
  // `slept` with the timer away (a doze, or a callback that comes late), the next callback comes,
  // and the timer runs `after` more.
  void Run(const Case& c, bool doze, Snapshot* woken, Snapshot* later) {
    VirtualClockSet(kStartMs);
    Internal()->Close();
    ASSERT_EQ(Internal()->Open(), 1);
    CTimer::SetTicksPerQuarterNote(c.ppq);
    CTimer::SetTempoAsUsecsPerQuarterNote(c.usecs);
    CTimer::SetClockRatio(c.ratio);
    Internal()->ResetCounters();
    Advance(c.before);
    if (doze) {
      CTimer::DozeForTest();
      ASSERT_TRUE(CTimer::IsDozing());
    }
    VirtualClockSet(Now() + c.slept);
    CTimer::Callback(0, nullptr);
    EXPECT_FALSE(CTimer::IsDozing());
    *woken = Take(kStartMs + c.before);
    Advance(c.after);
    *later = Take(kStartMs + c.before);
  }
};

TEST_F(TimerDozeTest, PeriodsSleptThroughCountAsIfTheyHadRun) {
  const Case cases[] = {
      {120, 600000, 64, 7, 1234, 50},    // 100 BPM: ticks of every countdown wrap
      {960, 250000, 128, 3, 5001, 9},    // many ticks a period, double speed
      {96, 1000000, 32, 11, 3, 4},       // less than a tick slept, half speed
      {480, 500000, 64, 1, 1, 1},        // less than a period slept
      {120, 500000, 64, 0, 600000, 20},  // ten minutes: the 32-bit count wraps many times
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "ppq " << c.ppq << " usecs " << c.usecs << " ratio "
                                      << c.ratio << " slept " << c.slept);
    Snapshot plainWoken, plainLater, dozeWoken, dozeLater;
    Run(c, false, &plainWoken, &plainLater);
    Run(c, true, &dozeWoken, &dozeLater);
    EXPECT_EQ(dozeWoken, plainWoken);
    EXPECT_EQ(dozeLater, plainLater);
  }
}

TEST_F(TimerDozeTest, ReadersAndSettersSeeThePeriodsOfADozeSoFar) {
  Snapshot plain, doze, unused;
  const Case c{120, 600000, 64, 5, 0, 0};
  Run(c, false, &unused, &unused);
  VirtualClockSet(Now() + 777);
  CTimer::Callback(0, nullptr);
  CTimer::SetClockRatio(128);  // after the periods, at the old ratio
  CTimer::Callback(0, nullptr);
  plain = Take(kStartMs + 5);

  Run(c, true, &unused, &unused);
  CTimer::DozeForTest();
  const DWORD before = CTimer::GetClockCount();
  VirtualClockSet(Now() + 300);
  const DWORD midway = CTimer::GetClockCount();  // a reader: counts the periods, still dozes
  EXPECT_TRUE(CTimer::IsDozing());
  VirtualClockSet(Now() + 477);
  CTimer::SetClockRatio(128);  // a setter: counts them and ends the doze
  EXPECT_FALSE(CTimer::IsDozing());
  CTimer::Callback(0, nullptr);
  doze = Take(kStartMs + 5);
  EXPECT_EQ(doze, plain);
  EXPECT_EQ(midway - before, 150 * (2000u * 120));  // 300 ms at 2 ms a period, 240,000 counts each
}

TEST_F(TimerDozeTest, SyncOutputSwitchedOnDuringADozeSendsNoBurstOfClocks) {
  // Sync output switched on by a plain store while the timer dozes: the clocks of the periods
  // slept through are not sent all at once after it; the clock goes on from the period due.
  Advance(50);
  CTimer::DozeForTest();
  {
    CCritSection mask;
    m_seq->m_bSyncOut = 1;
    m_seq->m_nSyncOutPort = 0;
  }
  sysmidi::virt::ClearLog();
  VirtualClockSet(Now() + 1000);  // 40 clocks at 100 BPM
  CTimer::Callback(0, nullptr);
  EXPECT_LE(OfStatus(0xF8).size(), 1u);
  Advance(250);
  EXPECT_NEAR(static_cast<double>(OfStatus(0xF8).size()), 10, 1);
}

// ---- dozing while playing ----------------------------------------------------------------------

// The same song played with the virtual timer periodic and dozing: the timer dozes through the
// gaps between the song's events, and whatever wakes it, every message keeps its time.
class PlayingDozeTest : public playtest::PlayTest {
 protected:
  // A message relative to the start of its run.
  struct Sent {
    unsigned device;
    int status, d1, d2;
    long long atUs, sentMs;
    bool operator==(const Sent&) const = default;
  };
  struct Result {
    std::vector<Sent> log;
    long now = 0;     // the song position at the end
    int dozedMs = 0;  // milliseconds the timer dozed through
  };
  static constexpr DWORD kRunMs = 4000;

  // Plays the song from its start for kRunMs (from a time on the timer's grid, as every run),
  // calling act at actMs; dozing says whether the timer may doze.
  Result Run(bool dozing, DWORD actMs, const std::function<void()>& act) {
    CTransport::Stop(1);
    m_seq->SetNow(0);
    systimer::virt::SetDozes(dozing);
    Advance(DWORD(2 - (Now() - kStartMs) % 2));
    sysmidi::virt::ClearLog();
    const DWORD startMs = Now();
    Result r;
    EXPECT_EQ(CTransport::Start(), 1);
    for (DWORD ms = 0; ms < kRunMs; ++ms) {
      if (ms == actMs) {
        EXPECT_EQ(CTimer::IsDozing(), dozing) << "acting at " << ms << " ms";
        act();
      }
      Advance(1);
      r.dozedMs += CTimer::IsDozing() ? 1 : 0;
    }
    r.now = SongNow();
    CTransport::Stop(1);
    for (const Msg& m : Log())
      r.log.push_back({m.device, m.status, m.d1, m.d2,
                       m.atUs ? static_cast<long long>(m.atUs) - startMs * 1000LL : 0,
                       static_cast<long long>(m.timeMs) - startMs});
    return r;
  }

  // Notes a beat apart at 100 BPM and 120 ticks a beat (600 ms), one shorter than a MIDI clock,
  // a controller and a tempo change in the gaps.
  void SparseSong() {
    CStream* s = AddStream(AddTrack(1, kOutA, 0));
    for (int i = 0; i < 6; ++i) Note(s, 120L * i, 0, 60 + i, 100, i == 2 ? 3 : 50);
    Ctrl(s, 333, 0, 7, 90);
    AddTempo(420, 8000);
  }
};

TEST_F(PlayingDozeTest, ASparseSongDozesThroughItsGapsAndKeepsEveryTime) {
  SparseSong();
  const Result periodic = Run(false, kRunMs, [] {});
  const Result dozing = Run(true, kRunMs, [] {});
  EXPECT_EQ(dozing.log, periodic.log);
  EXPECT_EQ(dozing.now, periodic.now);
  EXPECT_EQ(periodic.dozedMs, 0);
  // Awake only around the events: most of the run passes in dozes.
  EXPECT_GT(dozing.dozedMs, int(kRunMs) * 8 / 10);
}

TEST_F(PlayingDozeTest, WhatWakesTheTimerLeavesEveryMessageAtItsTime) {
  struct Case {
    const char* what;
    std::function<void(CSeq*)> prepare;
    DWORD actMs;
    std::function<void(CSeq*)> act;
  };
  const Case cases[] = {
      {"a speed change", [](CSeq*) {}, 900,
       [](CSeq* seq) { seq->GetTempoMap()->SetWhichTempoRatioInEffect(CTempoMap::RATIO_FAST); }},
      {"a tempo set by the application", [](CSeq*) {}, 1000,
       [](CSeq*) { CTimer::SetTempoAsUsecsPerQuarterNote(300000); }},
      {"a loop's end in a gap",
       [](CSeq* seq) {
         seq->m_bRange = seq->m_bLoop = seq->m_bLoop2 = 1;
         seq->m_lLoopStart = 60;
         seq->m_lLoopEnd = 410;
       },
       2100, [](CSeq*) {}},
      {"a stop while a note sounds", [](CSeq*) {}, 1230, [](CSeq*) { CTransport::Stop(0); }},
  };
  SparseSong();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result runs[2];
    for (bool dozing : {false, true}) {
      m_seq->m_bRange = 0;
      m_seq->GetTempoMap()->SetWhichTempoRatioInEffect(CTempoMap::RATIO_NORMAL);
      c.prepare(m_seq);
      runs[dozing] = Run(dozing, c.actMs, [&] { c.act(m_seq); });
    }
    EXPECT_EQ(runs[1].log, runs[0].log);
    EXPECT_EQ(runs[1].now, runs[0].now);
  }
}

TEST_F(PlayingDozeTest, InputWakesTheTimerAtOnceAndTheSongKeepsItsTimes) {
  SparseSong();
  m_seq->m_echo.m_nPort = kOutB;
  auto songOnly = [](std::vector<Sent> log) {
    std::erase_if(log, [](const Sent& m) { return m.device != kOutA; });
    return log;
  };
  const Result periodic = Run(false, 1500, [] { InjectNow(Pack(0x90, 40, 70)); });
  DWORD injectedMs = 0;
  const Result dozing = Run(true, 1500, [&] {
    injectedMs = Now();
    InjectNow(Pack(0x90, 40, 70));
  });
  EXPECT_EQ(songOnly(dozing.log), songOnly(periodic.log));
  // The echo goes out in the first callback after the input, however long the doze would last.
  std::vector<Msg> echo;
  for (const Msg& m : Log())
    if (m.device == kOutB && m.status == 0x90) echo.push_back(m);
  ASSERT_EQ(echo.size(), 1u);
  EXPECT_LE(echo[0].timeMs - injectedMs, 2u);
}

// ---- the real timer ----------------------------------------------------------------------------

template <class Pred>
bool Eventually(Pred pred, long timeoutMs = 5000) {
  for (long t = 0; t < timeoutMs; ++t) {
    if (pred()) return true;
    ClockSleepMs(1);
  }
  return pred();
}

class RealTimerDozeTest : public playtest::PlayTest {
 protected:
  bool UseRealClock() const override { return true; }
  void TearDown() override {
    CTimer::SetDozeMsForTest(0);
    PlayTest::TearDown();
  }
  // A doze far longer than any test waits: whatever ends it early was a wake.
  static constexpr unsigned kLongDozeMs = 30000;
  static bool Dozing() { return CTimer::IsDozing(); }
};

TEST_F(RealTimerDozeTest, InputWhileDozingIsEchoedAtOnceAndTheTimerDozesAgain) {
  CTimer::SetDozeMsForTest(kLongDozeMs);
  m_seq->m_echo.m_nPort = kOutB;
  // The doze in force from before the long one is set ends by itself.
  ASSERT_TRUE(Eventually([] { return Dozing(); }, 2000));
  for (int round = 0; round < 3; ++round) {
    ClockSleepMs(50);
    ASSERT_TRUE(Dozing());
    sysmidi::virt::ClearLog();
    const DWORD sent = Now();
    InjectNow(Pack(0x90, 60 + round, 100));
    ASSERT_TRUE(Eventually([] { return !OfStatus(0x90).empty(); })) << "round " << round;
    const Msg echo = OfStatus(0x90)[0];
    EXPECT_EQ(echo.device, kOutB);
    EXPECT_LT(static_cast<LONG>(echo.timeMs - sent), 1000) << "round " << round;
    EXPECT_TRUE(Eventually([] { return Dozing(); }, 2000)) << "round " << round;
  }
}

TEST_F(RealTimerDozeTest, StartWakesTheTimerAtOnceAndItDozesAgainWhilePlaying) {
  CTimer::SetDozeMsForTest(kLongDozeMs);
  CStream* s = AddStream(AddTrack(1, 0, 0));
  Note(s, 0, 0, 64, 100, 30);
  ASSERT_TRUE(Eventually([] { return Dozing(); }, 2000));
  ClockSleepMs(50);
  const DWORD start = Now();
  ASSERT_EQ(CTransport::Start(), 1);
  ASSERT_TRUE(Eventually([] { return !NoteOns().empty(); }));
  EXPECT_LT(static_cast<LONG>(NoteOns()[0].timeMs - start), 1000);
  EXPECT_TRUE(Eventually([] { return Dozing(); }, 2000));
  EXPECT_TRUE(CTransport::m_bPlay);
}

TEST_F(RealTimerDozeTest, StepRecordingDozesAndInputWakesTheTimerToRecordTheStep) {
  CTimer::SetDozeMsForTest(kLongDozeMs);
  CStream* s = AddStream(AddTrack(3));
  ClearAppMessages();
  ASSERT_EQ(CTransport::StartStepRecording(s, 77), 1);
  CTransport::SetStepRecordProps(480, 120, 0);
  ASSERT_TRUE(Eventually([] { return Dozing(); }, 2000));
  ClockSleepMs(50);
  ASSERT_TRUE(Dozing());
  InjectNow(Pack(0x90, 60, 100));
  InjectNow(Pack(0x80, 60, 0));
  // The release posts the step at once, well before the doze would end.
  AppMessage msg{};
  ASSERT_TRUE(Eventually([&] { return PeekAppMessage(&msg); }));
  EXPECT_EQ(msg.message, 0x8064u);
  {
    CCritSection mask;
    ASSERT_EQ(s->GetCount(), 1);
    EXPECT_EQ(s->GetAt(0).GetTime(), 480);
  }
  EXPECT_TRUE(Eventually([] { return Dozing(); }, 2000));
  CTransport::StopStepRecording();
}

TEST_F(RealTimerDozeTest, AStoppedSongWithSyncOutputKeepsTheTimerAwake) {
  {
    CCritSection mask;
    m_seq->m_bSyncOut = 1;
    m_seq->m_nSyncOutPort = 0;
  }
  // Switched on by a plain store: in force once a doze already begun has ended.
  ClockSleepMs(CTimer::kDozeMs + 50);
  sysmidi::virt::ClearLog();
  bool dozed = false;
  for (int i = 0; i < 40; ++i) {
    dozed = dozed || Dozing();
    ClockSleepMs(10);
  }
  EXPECT_FALSE(dozed);
  // 400 ms at 100 BPM: 16 clocks, however late the thread ran.
  EXPECT_GE(OfStatus(0xF8).size(), 12u);
}

}  // namespace
