// No stuck notes: random songs played with random starts, stops, loop jumps, mutes,
// transpositions and speed changes; every note-on sent has its note-off.
#include <gtest/gtest.h>

#include <random>

#include "play_fixture.h"

namespace {

// Each seed builds a song and then draws 40 transport actions from the same generator, so the seed
// named in a failure replays that round. Actions can mute, transpose or change speed while notes
// sound. Silence is asserted after each stop, and at the end of a round the note-off queue must be
// empty too.
class StuckNotesTest : public playtest::PlayTest {
 protected:
  struct Song {
    std::vector<CTrack*> tracks;
  };

  Song MakeSong(std::mt19937& rng) {
    Song song;
    auto pick = [&](int lo, int hi) { return lo + int(rng() % unsigned(hi - lo + 1)); };
    const int tracks = pick(1, 4);
    for (int i = 0; i < tracks; ++i) {
      CTrack* t = AddTrack(i + 1, pick(0, 1), pick(0, 2) == 0 ? -1 : pick(0, 15));
      t->m_nKeyPlus = pick(0, 3) == 0 ? pick(-20, 20) : 0;
      t->m_nVelPlus = pick(0, 3) == 0 ? pick(-50, 50) : 0;
      t->m_lTimePlus = pick(0, 4) == 0 ? pick(-100, 100) : 0;
      song.tracks.push_back(t);
      const int streams = pick(1, 2);
      for (int j = 0; j < streams; ++j) {
        CStream* s = AddStream(t);
        const int notes = pick(5, 25);
        // Times and keys are drawn independently, so notes can overlap on one key; about one in
        // seven has velocity 0 and one in six has length 0.
        for (int n = 0; n < notes; ++n)
          Note(s, pick(0, 2400), pick(0, 3), pick(30, 90), pick(0, 6) == 0 ? 0 : pick(1, 127),
               pick(0, 5) == 0 ? 0 : pick(1, 700));
      }
    }
    for (int i = 0, n = pick(0, 3); i < n; ++i) AddTempo(pick(1, 2400), WORD(pick(4000, 24000)));
    m_seq->m_bRange = pick(0, 1);
    m_seq->m_bLoop = m_seq->m_bLoop2 = pick(0, 2) != 0;
    m_seq->m_lLoopStart = pick(0, 800);
    // The end lies at least 100 ticks after the start, so the loop is never empty.
    m_seq->m_lLoopEnd = m_seq->m_lLoopStart + pick(100, 1600);
    m_seq->m_bZeroCtrls = pick(0, 1);
    return song;
  }
};

TEST_F(StuckNotesTest, EveryNoteOnSentHasItsNoteOff) {
  size_t noteOns = 0;
  for (unsigned seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return lo + int(rng() % unsigned(hi - lo + 1)); };
    // A fresh song each round.
    CTransport::SetPlaySeq(nullptr);
    // The transport has let go of the song by now; destroying it first would leave the transport
    // holding a dead one.
    CSeq::Destroy(m_seq);
    m_seq = CSeq::Create();
    ASSERT_NE(m_seq, nullptr);
    ASSERT_EQ(CTransport::SetPlaySeq(m_seq), 1);
    sysmidi::virt::ClearLog();
    Song song = MakeSong(rng);

    for (int action = 0; action < 40; ++action) {
      int what = pick(0, 7);
      // While stopped, half the draws become a start, so the chance is 1/2 + 1/2 x 1/8 = 9/16 and
      // rounds don't idle away.
      if (!CTransport::m_bPlay && pick(0, 1)) what = 0;
      switch (what) {
        case 0:  // start somewhere
          if (!CTransport::m_bPlay) {
            // Notes begin at tick 2400 at the latest, so a start can also fall behind them all.
            m_seq->SetNow(pick(0, 2) == 0 ? 0 : pick(0, 2600));
            CTransport::Start();
          }
          break;
        case 1:
          if (CTransport::m_bPlay) {
            CTransport::Stop(pick(0, 1));
            ASSERT_TRUE(NothingSounds());
          }
          break;
        case 2: {
          CTrack* t = song.tracks[size_t(pick(0, int(song.tracks.size()) - 1))];
          t->SetIsMute(!t->GetIsMute());
          break;
        }
        case 3: m_seq->GetTempoMap()->SetWhichTempoRatioInEffect(pick(0, 2)); break;
        case 4: {
          CTrack* t = song.tracks[size_t(pick(0, int(song.tracks.size()) - 1))];
          CCritSection mask;  // the pump reads it
          // Notes already sounding went out under the old shift, and their note-offs must still
          // match them.
          t->m_nKeyPlus = pick(-30, 30);
          break;
        }
        default: {
          const DWORD ms = DWORD(pick(1, 1500));
          // Steps of 3 ms round the time up: 1000 ms takes 334 steps, 1002 ms.
          for (DWORD i = 0; i < ms; i += 3) {
            Advance(3);
            CTransport::Idle();
          }
          break;
        }
      }
    }
    CTransport::Stop(pick(0, 1));
    ASSERT_TRUE(NothingSounds());
    EXPECT_TRUE(CNoteOffQueue::IsEmpty());
    noteOns += NoteOns().size();
  }
  EXPECT_GT(noteOns, 1000u);  // the rounds did play
}

}  // namespace
