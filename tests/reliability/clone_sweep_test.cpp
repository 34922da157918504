// Cloning under allocation faults: every CreateClone returns null, leaves nothing behind in
// the target and leaks nothing, until it succeeds with an equal copy.
#include <gtest/gtest.h>

#include "model/seq.h"
#include "model/seq_bag.h"
#include "model/stream.h"
#include "model/sysx_bank.h"
#include "model/track.h"
#include "songs.h"
#include "support/dump.h"
#include "support/fault_sweep.h"
#include "timemaps/marker_map.h"
#include "timemaps/meter_map.h"
#include "timemaps/tempo_map.h"

namespace {

using sweep::Inject;
using sweep::Sweep;

// The clone goes into a second track of the same song, so one run can check both the source stream
// and everything else the target holds.
TEST(CloneSweep, Stream) {
  // Each run builds its own song, because a clone that succeeds changes the target track and would
  // spoil the comparison for the next n.
  auto run = [](long n) {
    CSeq* seq = songs::MakeRich();
    CTrack* source = seq->m_tracks.GetAt(0);
    CTrack* target = seq->m_tracks.GetAt(1);
    const CStream* stream = source->GetStream(1);
    // Both pictures are taken before Inject, so the allocations of the dumps themselves are not
    // the ones made to fail.
    std::string sourceBefore = dump::Stream(*stream), targetBefore = dump::Track(*target);
    CStream* clone = nullptr;
    bool fired = Inject(
        n, [&] { clone = stream->CreateClone(target, CStream::WithEvents, CStream::WithProps); });
    EXPECT_TRUE(sweep::Same(dump::Stream(*stream), sourceBefore));
    if (fired) {
      EXPECT_EQ(clone, nullptr);
      // The whole target track is compared, since a null result alone would not show a half-built
      // stream left in its list.
      EXPECT_TRUE(sweep::Same(dump::Track(*target), targetBefore));
    } else if (clone) {
      EXPECT_TRUE(sweep::Same(dump::Stream(*clone), sourceBefore));
      // The target starts with one stream, so the clone must be the second, at index 1.
      EXPECT_EQ(target->GetStreamCount(), 2);
      EXPECT_EQ(target->GetStream(1), clone);
    } else {
      ADD_FAILURE() << "clone failed without a fault";
    }
    // The clone is not destroyed separately: it sits in the target track and goes with the song.
    CSeq::Destroy(seq);
    return fired;
  };
  Sweep("stream_clone", run);
}

TEST(CloneSweep, Track) {
  auto run = [](long n) {
    CSeq* seq = songs::MakeRich();
    CSeq* other = CSeq::Create();
    const CTrack* track = seq->m_tracks.GetAt(0);
    // The plain dump compares the source with its own earlier state; the dump taken with true is
    // the form in which source and copy are compared.
    std::string before = dump::Track(*track), copyBefore = dump::Track(*track, true),
                otherBefore = dump::Seq(*other);
    CTrack* clone = nullptr;
    bool fired = Inject(n, [&] { clone = track->CreateClone(other, 1, 1); });
    EXPECT_TRUE(sweep::Same(dump::Track(*track), before));
    if (fired) {
      EXPECT_EQ(clone, nullptr);
      EXPECT_TRUE(sweep::Same(dump::Seq(*other), otherBefore));
    } else {
      EXPECT_NE(clone, nullptr);
      // EXPECT_NE does not end the run, so this check keeps a null clone from being dereferenced.
      if (clone) {
        EXPECT_TRUE(sweep::Same(dump::Track(*clone, true), copyBefore));
      }
    }
    CSeq::Destroy(other);
    CSeq::Destroy(seq);
    return fired;
  };
  Sweep("track_clone", run);
}

TEST(CloneSweep, Song) {
  auto run = [](long n) {
    CSeq* seq = songs::MakeRich();
    std::string before = dump::Seq(*seq), copyBefore = dump::Seq(*seq, true);
    CSeq* clone = nullptr;
    bool fired = Inject(n, [&] { clone = seq->CreateClone(); });
    EXPECT_TRUE(sweep::Same(dump::Seq(*seq), before));
    if (fired) {
      EXPECT_EQ(clone, nullptr);
    } else {
      EXPECT_NE(clone, nullptr);
      if (clone) {
        EXPECT_TRUE(sweep::Same(dump::Seq(*clone, true), copyBefore));
      }
    }
    // After a fault clone is still null, so this line relies on Destroy accepting null.
    CSeq::Destroy(clone);
    CSeq::Destroy(seq);
    return fired;
  };
  Sweep("song_clone", run);
}

TEST(CloneSweep, Maps) {
  auto run = [](long n) {
    CSeq* seq = songs::MakeRich();
    CSeq* other = CSeq::Create();
    // With equal PPQ a tick means the same in both songs, so the dumps can be compared directly.
    other->SetPPQ(seq->GetPPQ());
    std::string tempo = dump::TempoMap(*seq->m_pTempoMap),
                meter = dump::MeterMap(*seq->m_pMeterMap),
                markers = dump::MarkerMap(*seq->m_pMarkerMap);
    CTempoMap* t = nullptr;
    CMeterMap* m = nullptr;
    CMarkerMap* k = nullptr;
    // One n runs through all three calls: if the tempo clone made two allocations, n = 3 would
    // fall in the meter clone. A null from one call does not stop the next.
    bool fired = Inject(n, [&] {
      t = seq->m_pTempoMap->CreateClone(other);
      m = seq->m_pMeterMap->CreateClone(other);
      k = seq->m_pMarkerMap->CreateClone(other);
    });
    EXPECT_TRUE(sweep::Same(dump::TempoMap(*seq->m_pTempoMap), tempo));
    EXPECT_TRUE(sweep::Same(dump::MeterMap(*seq->m_pMeterMap), meter));
    EXPECT_TRUE(sweep::Same(dump::MarkerMap(*seq->m_pMarkerMap), markers));
    // The fault hits one of the three; the ones that were made are whole copies.
    if (t) {
      EXPECT_TRUE(sweep::Same(dump::TempoMap(*t), tempo));
    }
    if (m) {
      EXPECT_TRUE(sweep::Same(dump::MeterMap(*m), meter));
    }
    if (k) {
      EXPECT_TRUE(sweep::Same(dump::MarkerMap(*k), markers));
    }
    if (fired)
      EXPECT_TRUE(!t || !m || !k) << "a fault fired but every clone was made";
    else
      EXPECT_TRUE(t && m && k);
    // These clones are released by hand, before the song they were made for; whichever one the
    // fault hit is null here.
    CTempoMap::Destroy(t);
    CMeterMap::Destroy(m);
    CMarkerMap::Destroy(k);
    CSeq::Destroy(other);
    CSeq::Destroy(seq);
    return fired;
  };
  Sweep("map_clones", run);
}

TEST(CloneSweep, BankAndBag) {
  auto run = [](long n) {
    CSeq* seq = songs::MakeRich();
    CSeq* other = CSeq::Create();
    const CSysxBank* bank = seq->m_sysxBanks.GetAt(0);
    const CSeqBag* bag = seq->m_bags.GetAt(0);
    std::string bankBefore = dump::SysxBank(*bank), bagBefore = dump::Bag(*bag);
    CSysxBank* bankClone = nullptr;
    CSeqBag* bagClone = nullptr;
    bool fired = Inject(n, [&] {
      bankClone = bank->CreateClone(other);
      bagClone = bag->CreateClone();
    });
    if (bankClone) {
      EXPECT_TRUE(sweep::Same(dump::SysxBank(*bankClone), bankBefore));
    } else {
      // The other song starts without banks, so a count of 0 shows that the failed clone was taken
      // out again.
      EXPECT_EQ(other->m_sysxBanks.GetCount(), 0) << "a failed bank clone stayed in the song";
    }
    if (bagClone) {
      EXPECT_TRUE(sweep::Same(dump::Bag(*bagClone), bagBefore));
    }
    // This holds in both directions: a fault must cost at least one clone, and without a fault
    // both must exist.
    EXPECT_EQ(fired, !bankClone || !bagClone);
    // Only the bag needs its own Destroy; it was cloned without an owner, while the bank clone
    // goes with the other song.
    CSeqBag::Destroy(bagClone);
    CSeq::Destroy(other);
    CSeq::Destroy(seq);
    return fired;
  };
  Sweep("bank_bag_clones", run);
}

}  // namespace
