// Playback on the virtual clock: every message handed to its device with its exact time from the
// tempo map (one constant after the start), and sent within the look-ahead (one timer period)
// before that time, across tempo changes, speed ratios, loops and starts in mid-song.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "play_fixture.h"

namespace {

using playtest::Msg;

struct Expected {
  long tick;
  int status, d1, d2;
};

class PlaybackTest : public playtest::PlayTest {
 protected:
  static constexpr long long kPeriodUs = 2000;

  // The channel messages of the log, without clocks and the like.
  static std::vector<Msg> ChannelMessages() {
    std::vector<Msg> out;
    for (const Msg& m : Log())
      if (m.status >= 0x80 && m.status < 0xF0) out.push_back(m);
    return out;
  }

  // Checks that the log holds exactly the expected messages, each timed at base + idealUs(tick)
  // and sent within one timer period before that, where base, the time of the song's start,
  // lies a look-ahead after the end of the first period after startMs. Messages of one tick may
  // come in any order.
  static void CheckSchedule(const std::vector<Expected>& expected, DWORD startMs,
                            const std::function<long long(long)>& idealUs) {
    CheckSchedule(ChannelMessages(), expected, startMs, idealUs);
  }
  static void CheckSchedule(const std::vector<Msg>& got, const std::vector<Expected>& expected,
                            DWORD startMs, const std::function<long long(long)>& idealUs) {
    ASSERT_EQ(got.size(), expected.size());
    ASSERT_FALSE(got.empty());
    // Group both by tick, in order.
    std::map<long, std::vector<Expected>> byTick;
    for (const Expected& e : expected) byTick[e.tick].push_back(e);
    const long long base = static_cast<long long>(got[0].atUs) - idealUs(byTick.begin()->first);
    const long long startUs = static_cast<long long>(startMs) * 1000;
    EXPECT_GT(base, startUs + kPeriodUs);
    EXPECT_LE(base, startUs + 2 * kPeriodUs);
    size_t i = 0;
    for (auto& [tick, list] : byTick) {
      const long long ideal = base + idealUs(tick);
      std::vector<std::tuple<int, int, int>> want, have;
      for (const Expected& e : list) want.emplace_back(e.status, e.d1, e.d2);
      for (size_t k = 0; k < list.size(); ++k, ++i) {
        const Msg& m = got[i];
        have.emplace_back(m.status, m.d1, m.d2);
        const long long at = static_cast<long long>(m.atUs);
        EXPECT_NEAR(at, ideal, 1) << "tick " << tick << " message " << i;
        const long long sent = static_cast<long long>(m.timeMs) * 1000;
        EXPECT_LT(sent, at) << "tick " << tick << " message " << i;
        EXPECT_GE(sent, at - kPeriodUs) << "tick " << tick << " message " << i;
      }
      std::sort(want.begin(), want.end());
      std::sort(have.begin(), have.end());
      EXPECT_EQ(have, want) << "at tick " << tick;
    }
  }

  // A note-on and, dur ticks later, its note-off.
  static void Both(std::vector<Expected>& out, long t, int chan, int key, int vel, int dur) {
    out.push_back({t, 0x90 | chan, key, vel});
    out.push_back({t + dur, 0x80 | chan, key, 0});
  }
};

TEST_F(PlaybackTest, PlaysEveryEventOnTimeAcrossTempoChanges) {
  CStream* s = AddStream(AddTrack(1, 0, -1));
  AddTempo(480, 15000);  // 150.00 BPM
  AddTempo(960, 6000);   // 60.00 BPM
  AddTempo(1100, 12345);
  std::vector<Expected> want;
  for (long t = 0, k = 0; t < 1500; t += 97, ++k) {
    Note(s, t, int(k % 3), 40 + int(k), 100, 50);
    Both(want, t, int(k % 3), 40 + int(k), 100, 50);
  }
  Ctrl(s, 1001, 2, 7, 99);
  want.push_back({1001, 0xB2, 7, 99});
  // Notes shorter than a MIDI clock end at their own tick, not at the pump's next call.
  for (int d : {1, 2, 3}) {
    Note(s, 1200 + 10 * d, 3, 90 + d, 80, d);
    Both(want, 1200 + 10 * d, 3, 90 + d, 80, d);
  }

  const DWORD start = Now();
  long startedAt = -1;
  ASSERT_EQ(CTransport::Start(nullptr, &startedAt), 1);
  EXPECT_EQ(startedAt, 0);
  EXPECT_EQ(RunIdle(10000), CTransport::IDLE_STOPPED);
  EXPECT_FALSE(CTransport::m_bPlay);
  CheckSchedule(want, start, [&](long t) { return UsAt(t) - UsAt(0); });
}

TEST_F(PlaybackTest, StartsInMidSongFromTheSongPosition) {
  CStream* s = AddStream(AddTrack(1, 1, 5));
  AddTempo(300, 24000);
  std::vector<Expected> want;
  for (long t = 0; t < 1200; t += 60) {
    Note(s, t, 0, 60, 90, 30);
    if (t >= 700) Both(want, t, 5, 60, 90, 30);  // the track plays on channel 5
  }
  m_seq->SetNow(700);
  const DWORD start = Now();
  ASSERT_EQ(CTransport::Start(), 1);
  EXPECT_EQ(RunIdle(4000), CTransport::IDLE_STOPPED);
  for (const Msg& m : ChannelMessages()) EXPECT_EQ(m.device, kOutB);
  CheckSchedule(want, start, [&](long t) { return UsAt(t) - UsAt(700); });
}

TEST_F(PlaybackTest, SpeedRatioScalesTheScheduleAndChangesWhilePlaying) {
  CStream* s = AddStream(AddTrack(1));
  std::vector<Expected> want;
  for (long t = 0; t < 600; t += 40) {
    Note(s, t, 0, 70, 100, 20);
    Both(want, t, 0, 70, 100, 20);
  }
  m_seq->GetTempoMap()->SetWhichTempoRatioInEffect(CTempoMap::RATIO_FAST);  // 128: double speed
  const DWORD start = Now();
  ASSERT_EQ(CTransport::Start(), 1);
  EXPECT_EQ(RunIdle(3000), CTransport::IDLE_STOPPED);
  CheckSchedule(want, start, [&](long t) { return (UsAt(t) - UsAt(0)) / 2; });

  // Slowed to half speed while playing: the note-ons after the change come twice as far apart.
  m_seq->GetTempoMap()->SetWhichTempoRatioInEffect(CTempoMap::RATIO_NORMAL);
  m_seq->Rewind();
  sysmidi::virt::ClearLog();
  ASSERT_EQ(CTransport::Start(), 1);
  Advance(500);  // 100 ticks at 5 ms a tick
  m_seq->GetTempoMap()->SetWhichTempoRatioInEffect(CTempoMap::RATIO_SLOW);
  EXPECT_EQ(RunIdle(8000), CTransport::IDLE_STOPPED);
  std::vector<Msg> ons = NoteOns();
  ASSERT_EQ(ons.size(), 15u);
  for (size_t i = 1; i < ons.size(); ++i) {
    const long gap = long(ons[i].timeMs - ons[i - 1].timeMs);
    if (i <= 2) {
      EXPECT_NEAR(gap, 200, 2) << i;
    } else if (i >= 4) {
      EXPECT_NEAR(gap, 400, 2) << i;
    }
  }
  EXPECT_TRUE(NothingSounds());
}

TEST_F(PlaybackTest, LoopsJumpAtTheRangeEndAndReleaseHeldNotes) {
  CStream* s = AddStream(AddTrack(1));
  AddTempo(600, 14000);
  Note(s, 0, 0, 60, 100, 100);
  Note(s, 301, 0, 62, 100, 100);
  Note(s, 703, 0, 64, 100, 100);
  Note(s, 900, 0, 65, 100, 200);  // still sounding at the loop end
  Note(s, 1200, 0, 67, 100, 10);  // after the range: never played
  m_seq->m_bRange = m_seq->m_bLoop = m_seq->m_bLoop2 = 1;
  m_seq->m_lLoopStart = 0;
  m_seq->m_lLoopEnd = 960;

  // A pass lasts from tick 0 to the jump at 960 and one more tick at the start's tempo, after
  // which the start plays again.
  const long long pass = UsAt(960) - UsAt(0) + (UsAt(1) - UsAt(0));
  std::vector<Expected> want;
  const int passes = 3;
  for (int p = 0; p < passes; ++p) {
    std::vector<Expected> one;
    Both(one, 0, 0, 60, 100, 100);
    Both(one, 301, 0, 62, 100, 100);
    Both(one, 703, 0, 64, 100, 100);
    one.push_back({900, 0x90, 65, 100});
    one.push_back({960, 0x80, 65, 0});              // sent at the jump
    for (Expected& e : one) e.tick += 100000L * p;  // a key per pass for the ideal time
    want.insert(want.end(), one.begin(), one.end());
  }
  const DWORD start = Now();
  ASSERT_EQ(CTransport::Start(), 1);
  // Three passes, stopping during the fourth before it plays anything but its first note.
  const long long total = passes * pass + (UsAt(50) - UsAt(0));
  EXPECT_EQ(RunIdle(DWORD(total / 1000)), CTransport::IDLE_NOTHING);
  EXPECT_TRUE(CTransport::m_bPlay);
  EXPECT_GE(SongNow(), 0);
  EXPECT_LT(SongNow(), 960);
  CTransport::Stop(0);
  std::vector<Msg> got = ChannelMessages();
  // Then the fourth pass's first note-on, and its note-off sent by the stop.
  ASSERT_EQ(got.size(), want.size() + 2);
  EXPECT_EQ(got[want.size()].status, 0x90);
  EXPECT_EQ(got[want.size()].d1, 60);
  EXPECT_EQ(got[want.size() + 1].status, 0x80);
  EXPECT_TRUE(NothingSounds());
  got.resize(want.size());
  CheckSchedule(got, want, start, [&](long key) {
    const long p = key / 100000, t = key % 100000;
    return p * pass + UsAt(t) - UsAt(0);
  });
}

}  // namespace
