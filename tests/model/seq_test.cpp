/*
 * Exercises the song object as a whole: its defaults, rewinding, refusals during playback,
 * rescaling to a new PPQ, sharing a tempo map, copying and swapping properties, cloning, locking
 * and the patch tables. The fixture supplies a song, seq, holding one track, track, and the tests
 * add streams, maps and further songs to them. Two tests sweep over memory faults: they make a
 * later request fail on each pass and stop when the operation gets through. Several tests write
 * PPQ straight into the fields, which moves no times, while SetPPQ rescales what the song holds.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "audio/seq_aud_bridge.h"
#include "model/sysx_bank.h"
#include "model_fixture.h"
#include "platform/zavirev/util.h"
#include "support/fault_inject.h"
#include "timemaps/marker_map.h"
#include "timemaps/meter_map.h"
#include "timemaps/tempo_map.h"

namespace {

using SeqTest = SongTest;

TEST_F(SeqTest, NewSongDefaults) {
  EXPECT_EQ(seq->GetPPQ(), 120);
  // MIDI has 24 clocks to the quarter note, so 120 / 24 = 5.
  EXPECT_EQ(seq->GetTicksPerClock(), 5);
  EXPECT_EQ(seq->m_lLoopEnd, 0x7FFFFFFF);
  EXPECT_STREQ(seq->m_strTitle.GetText(), "untitled");
  EXPECT_EQ(seq->m_nRecKindMask, 0x005B);
  EXPECT_EQ(seq->m_nRecChanMask, 0xFFFF);
  EXPECT_EQ(seq->m_anAppValues[3], 128);
  EXPECT_EQ(seq->m_echo.m_eMode, 2);
  EXPECT_EQ(seq->m_metronome.m_nAccentKey, 36);
  EXPECT_NE(CSeqAudBridge::Of(seq), nullptr);
  EXPECT_NE(seq->GetTempoMap(), nullptr);
  EXPECT_NE(seq->GetMeterMap(), nullptr);
  EXPECT_NE(seq->GetMarkerMap(), nullptr);
  EXPECT_EQ(seq->IsTempoMapShared(), 0);
  EXPECT_EQ(seq->GetEndTime(), 0);
}

// Each pass makes one more step of Create succeed before the fault strikes, until n lies past the
// last request and a song comes back. That is the loop's only way out, so Create must return null
// for every fault it meets.
TEST(Seq, FailedCreateLeavesNothing) {
  int failures = 0;
  for (long n = 1;; ++n) {
    CSeq* s = nullptr;
    sweep::Inject(n, [&] { s = CSeq::Create(); });
    if (s) {
      CSeq::Destroy(s);
      break;
    }
    ++failures;  // the leak checker sees anything left behind
  }
  EXPECT_GE(failures, 5);  // the song, its bridge and three maps
}

TEST_F(SeqTest, RewindAndNow) {
  seq->SetNow(300);
  EXPECT_EQ(seq->m_bNowChanged, 1);
  // Cleared by hand, so that the check below shows Rewind raising the flag itself rather than
  // finding it left over from SetNow.
  seq->m_bNowChanged = 0;
  seq->Rewind();
  EXPECT_EQ(seq->GetNow(), 0);
  EXPECT_EQ(seq->m_bNowChanged, 1);
  // With looping on, Rewind has two stops: from 1000 it goes back to the loop start at 480, and
  // from 480 it goes on to 0.
  seq->m_bLoop = 1;
  seq->m_lLoopStart = 480;
  seq->SetNow(1000);
  seq->Rewind();
  EXPECT_EQ(seq->GetNow(), 480);
  seq->Rewind();  // at the loop start: to 0
  EXPECT_EQ(seq->GetNow(), 0);
}

TEST_F(SeqTest, RefusalsWhileTheSongPlays) {
  NewStream()->InsertAt(0, NoteAt(120, 60, 60));
  seq->SetNow(100);
  // Locked before playback begins, so that there is a count of 1 for the refused Unlock below to
  // leave standing.
  ASSERT_TRUE(seq->Lock());
  {
    PlayingScope playing(seq);
    seq->Rewind();
    EXPECT_EQ(seq->GetNow(), 100);
    seq->SetClockSource(CSeq::ClockMidi);
    EXPECT_EQ(seq->GetClockSource(), CSeq::ClockInternal);
    seq->SetPPQ(480);
    EXPECT_EQ(seq->GetPPQ(), 120);
    seq->Unlock();
    EXPECT_EQ(seq->GetLockCount(), 1);
    // The checks after this read through seq and track, so a Destroy that went ahead here would
    // leave both pointers dangling.
    CSeq::Destroy(seq);  // refused: the song stays intact
    EXPECT_EQ(seq->m_tracks.GetCount(), 1);
    EXPECT_EQ(track->GetStream(0)->GetAt(0).GetTime(), 120);
  }
  // Once the scope has ended, the calls that were refused take effect: the lock count drops to 0
  // and the clock source changes.
  seq->Unlock();
  EXPECT_EQ(seq->GetLockCount(), 0);
  seq->SetClockSource(CSeq::ClockMidi);
  EXPECT_EQ(seq->GetClockSource(), CSeq::ClockMidi);
  // Another song being played does not stop this one.
  CSeq* other = CSeq::Create();
  {
    PlayingScope playing(other);
    seq->SetPPQ(240);
    EXPECT_EQ(seq->GetPPQ(), 240);
  }
  CSeq::Destroy(other);
}

TEST_F(SeqTest, SetPPQScalesEveryTime) {
  CStream* s = NewStream();
  s->InsertAt(0, NoteAt(120, 60, 60));
  CEvent hp(CEvent::Hairpin);
  hp.SetTime(240);
  hp.SetDuration(30);
  s->InsertAt(1, hp);
  s->InsertAt(2, TextAt(241, "keep"));
  s->InsertAt(3, NoteAt(300, 60, 40000));  // would pass 16 bits
  s->SetStartTime(60, 0);
  // A negative offset scales like any other time: -30 * 4 = -120.
  track->SetTimePlus(-30);
  CTempo tempo;
  tempo.m_lTime = 960;
  tempo.m_wTempo = 12000;
  ASSERT_TRUE(seq->GetTempoMap()->Add(tempo));
  ASSERT_TRUE(seq->GetMarkerMap()->Add(CMarker(240, 0, "verse")));
  ASSERT_TRUE(seq->GetMarkerMap()->Add(CMarker(90, 1, "frame")));
  // From 120 to 480 is a factor of 4, so 120, 240, 241 and 300 become 480, 960, 964 and 1200.
  // Durations scale too, but they are held in 16 bits: 40000 * 4 = 160000 does not fit and stops
  // at 0xFFFF.
  seq->SetPPQ(480);
  EXPECT_EQ(seq->GetPPQ(), 480);
  EXPECT_EQ(seq->GetTicksPerClock(), 20);
  EXPECT_EQ(Times(*s), (std::vector<long>{480, 960, 964, 1200}));
  EXPECT_EQ(s->GetAt(0).GetDuration(), 240);
  EXPECT_EQ(s->GetAt(1).GetDuration(), 120);
  EXPECT_STREQ(s->GetAt(2).GetText(), "keep");
  EXPECT_EQ(s->GetAt(3).GetDuration(), 0xFFFF);
  EXPECT_EQ(s->GetStartTime(), 240);
  EXPECT_EQ(track->GetTimePlus(), -120);
  // Entry 0 is the tempo a new map already has at time 0, so the one added at 960 is entry 1, now
  // at 3840.
  EXPECT_EQ(seq->GetTempoMap()->GetAt(1).m_lTime, 3840);
  const CMarkerMap* mm = seq->GetMarkerMap();
  // Markers are looked up by name, not by position. The two flags make the test fail if either
  // marker is gone, which the loop alone would let pass.
  bool sawVerse = false, sawFrame = false;
  for (int i = 0; i < mm->GetCount(); ++i) {
    const CMarker& m = mm->GetAt(i);
    if (std::strcmp(m.m_strName.GetText(), "verse") == 0) {
      EXPECT_EQ(m.m_lTime, 960);
      sawVerse = true;
    } else if (std::strcmp(m.m_strName.GetText(), "frame") == 0) {
      EXPECT_EQ(m.m_lTime, 90);  // locked to SMPTE time: a frame number, unchanged
      sawFrame = true;
    }
  }
  EXPECT_TRUE(sawVerse && sawFrame);
  // The measure length kept in the meter map depends on PPQ and must be worked out again: four
  // beats of 480 ticks are 1920.
  EXPECT_EQ(seq->GetMeterMap()->GetAt(0).m_nTicksPerMeasure, 4 * 480);

  seq->SetPPQ(480);  // the same value changes nothing
  EXPECT_EQ(s->GetAt(0).GetTime(), 480);
  seq->SetPPQ(0);  // refused
  EXPECT_EQ(seq->GetPPQ(), 480);
}

TEST_F(SeqTest, SetPPQKeepsMapTimesPastThirtyTwoBitsInOrder) {
  // Map times are 32-bit: scaled past that they stay at the latest tick, after the start, and
  // tempo entries that meet there keep only the first.
  for (LONG t : {LONG(2000000000), LONG(2100000000)}) {
    CTempo tempo;
    tempo.m_lTime = t;
    tempo.m_wTempo = 12000;
    ASSERT_TRUE(seq->GetTempoMap()->Add(tempo));
  }
  ASSERT_TRUE(seq->GetMarkerMap()->Add(CMarker(2000000000, 0, "far")));
  ASSERT_TRUE(seq->GetMarkerMap()->Add(CMarker(240, 0, "near")));
  // A factor of 8 takes 2000000000 to 16000000000, far beyond 0x7FFFFFFF. Both added tempos end on
  // that last tick and the second is dropped, so with the entry at 0 two are left. Markers may
  // share a tick, and here only "far" reaches it.
  seq->SetPPQ(960);
  const CTempoMap* tm = seq->GetTempoMap();
  ASSERT_EQ(tm->GetCount(), 2);
  EXPECT_EQ(tm->GetAt(0).m_lTime, 0);
  EXPECT_EQ(tm->GetAt(1).m_lTime, 0x7FFFFFFF);
  const CMarkerMap* mm = seq->GetMarkerMap();
  ASSERT_EQ(mm->GetCount(), 2);
  // 240 * 8 = 1920. "near" was added after "far" but comes first, since the map is ordered by
  // time.
  EXPECT_EQ(mm->GetAt(0).m_lTime, 1920);
  EXPECT_EQ(mm->GetAt(1).m_lTime, 0x7FFFFFFF);
  // Scaling down rounds as the event times do.
  seq->SetPPQ(7);
  EXPECT_EQ(mm->GetAt(0).m_lTime, MulDiv32(1920, 7, 960));
}

TEST_F(SeqTest, SetPPQLeavesASharedTempoMapAlone) {
  CSeq* lender = CSeq::Create();
  CTempo tempo;
  tempo.m_lTime = 480;
  tempo.m_wTempo = 9000;
  ASSERT_TRUE(lender->GetTempoMap()->Add(tempo));
  seq->ShareTempoMap(lender->GetTempoMap());
  EXPECT_EQ(seq->IsTempoMapShared(), 1);
  EXPECT_EQ(seq->GetTempoMap(), lender->GetTempoMap());
  // The borrowed map also serves the lender, whose PPQ has not changed. Scaling it here would
  // shift the lender's tempo from 480 to 960.
  seq->SetPPQ(240);
  EXPECT_EQ(lender->GetTempoMap()->GetAt(1).m_lTime, 480);
  // A clone of a sharing song owns an independent copy.
  CSeq* clone = seq->CreateClone();
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->IsTempoMapShared(), 0);
  EXPECT_NE(clone->GetTempoMap(), lender->GetTempoMap());
  EXPECT_EQ(clone->GetTempoMap()->GetAt(1).m_lTime, 480);
  CSeq::Destroy(clone);
  // Unsharing has to make a copy. When memory runs out it returns 0 and the song goes on using the
  // lender's map, so it is never left without one.
  sysmem::FailFrom(1);
  EXPECT_EQ(seq->UnshareTempoMap(), 0);
  sysmem::StopFailing();
  EXPECT_EQ(seq->IsTempoMapShared(), 1);
  EXPECT_EQ(seq->UnshareTempoMap(), 1);
  EXPECT_EQ(seq->IsTempoMapShared(), 0);
  EXPECT_NE(seq->GetTempoMap(), lender->GetTempoMap());
  // A song that already owns its map reports success and keeps the same object, so pointers to it
  // stay good across a repeated call.
  CTempoMap* own = seq->GetTempoMap();
  EXPECT_EQ(seq->UnshareTempoMap(), 1);
  EXPECT_EQ(seq->GetTempoMap(), own);
  // The lender may go only now that seq has a map of its own; a song still sharing would be left
  // pointing into a destroyed one.
  CSeq::Destroy(lender);
}

TEST_F(SeqTest, CopyAndSwapProperties) {
  CSeq* other = CSeq::Create();
  seq->m_bLoop = 1;
  seq->m_lLoopStart = 10;
  seq->m_lLoopEnd = 20;
  seq->m_nRecChanMask = 3;
  seq->m_nSyncOutPort = 2;
  seq->m_metronome.m_nAccentKey = 40;
  seq->m_echo.m_nKeyPlus = 3;
  seq->SetNow(77);
  // Written directly, without SetPPQ, so the ticks per clock must be set to match by hand: 96 / 24
  // = 4.
  seq->m_nPPQ = 96;
  seq->m_nTicksPerClock = 4;
  seq->m_nMarkMidi = 6;
  seq->m_anAppValues[0] = 9;
  seq->m_strAuthor = "me";
  seq->m_strNotes = "notes";
  seq->m_bNotesFlag = 1;
  seq->m_nAppValue = 5;
  seq->m_abAppTable[0] = 1;
  seq->CopyPropsTo(other);
  EXPECT_EQ(other->m_bLoop, 1);
  EXPECT_EQ(other->m_lLoopStart, 10);
  EXPECT_EQ(other->m_lLoopEnd, 20);
  EXPECT_EQ(other->m_nRecChanMask, 3);
  EXPECT_EQ(other->m_nSyncOutPort, 2);
  EXPECT_EQ(other->m_metronome.m_nAccentKey, 40);
  EXPECT_EQ(other->m_echo.m_nKeyPlus, 3);
  EXPECT_EQ(other->GetNow(), 77);
  EXPECT_EQ(other->m_bNowChanged, 1);
  EXPECT_EQ(other->GetPPQ(), 96);
  EXPECT_EQ(other->GetTicksPerClock(), 4);
  EXPECT_EQ(other->GetMarkMidi(), 6);
  EXPECT_EQ(other->m_anAppValues[0], 9);
  EXPECT_STREQ(other->m_strAuthor.GetText(), "me");
  EXPECT_STREQ(other->m_strNotes.GetText(), "notes");
  EXPECT_STREQ(other->m_strTitle.GetText(), "untitled");
  EXPECT_EQ(other->m_bNotesFlag, 1);
  EXPECT_EQ(other->m_nAppValue, 0);  // not copied
  EXPECT_EQ(other->m_abAppTable[0], 0);

  other->m_strTitle = "B";
  other->m_lLoopEnd = 99;
  seq->m_strTitle = "A";
  // Both directions are checked: seq takes title "B" and loop end 99, while other gets back "A"
  // and 20.
  seq->SwapPropsWith(other);
  EXPECT_STREQ(seq->m_strTitle.GetText(), "B");
  EXPECT_STREQ(other->m_strTitle.GetText(), "A");
  EXPECT_EQ(seq->m_lLoopEnd, 99);
  EXPECT_EQ(other->m_lLoopEnd, 20);
  EXPECT_NE(seq->GetTempoMap(), other->GetTempoMap());
  CSeq::Destroy(other);
}

// A song with a bit of everything, for cloning.
void Populate(CSeq* s, CTrack* t) {
  t->SetName("one");
  CStream* a = CStream::Create(t, 1, CStream::AutoShrink, CStream::TrackStream);
  // Twenty notes at time 0; the text and the audio event then go in at indices 5 and 6, between
  // them. CloneIsADeepCopy relies on the text being at index 5, and the audio event gives the
  // bridge a clip to list.
  a->InsertAt(0, NoteAt(0), 20);
  a->InsertAt(5, TextAt(3, "lyric"));
  a->InsertAt(6, WaveAt(4));
  // Number 5 leaves a gap after the first track, so tracks have to be found by number and not by
  // counting.
  CTrack* t2 = CTrack::Create(s, 5);
  CStream::Create(t2, 1, CStream::AutoShrink, CStream::TrackStream)
      ->InsertAt(0, CEvent(CEvent::Chord, "F"));
  CSysxBank* b = CSysxBank::Create(s, 3);
  const unsigned char data[] = {0xF0, 1, 2, 0xF7};
  b->AppendData(data, sizeof data);
  b->SetName("reset");
  b->SetAutoSend(1);
  CTempo tempo;
  tempo.m_lTime = 100;
  tempo.m_wTempo = 5000;
  s->GetTempoMap()->Add(tempo);
  CMeterKey key;
  key.m_nMeasure = 3;
  key.m_nBeats = 3;
  s->GetMeterMap()->Add(key);
  s->GetMarkerMap()->Add(CMarker(50, 0, "m"));
  for (const char* name : {"LAYOUT", "FADERS"}) {
    CSeqBag* bag = CSeqBag::Create();
    bag->SetName(name);
    // Only four bytes are stored, "LAYO" and "FADE", with no terminating zero, so they have to be
    // compared by length.
    bag->SetData(reinterpret_cast<const unsigned char*>(name), 4);
    s->GetBags().Add(bag);
  }
  s->m_strTitle = "song";
  // Setting the fields directly leaves the times above as written, with the tempo at 100 and the
  // marker at 50; 240 / 24 = 10 clock ticks go with it.
  s->m_nPPQ = 240;
  s->m_nTicksPerClock = 10;
}

TEST_F(SeqTest, CloneIsADeepCopy) {
  Populate(seq, track);
  CSeq* c = seq->CreateClone();
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->m_tracks.GetCount(), 2);
  CTrack* ct = nullptr;
  ASSERT_TRUE(c->m_tracks.Lookup(1, &ct));
  EXPECT_STREQ(ct->GetName(), "one");
  EXPECT_EQ(StreamState(*ct->GetStream(0)), StreamState(*track->GetStream(0)));
  // Equal contents are not enough: the text must be a separate allocation, or destroying one song
  // would free the other's.
  EXPECT_NE(ct->GetStream(0)->GetAt(5).GetPayload(), track->GetStream(0)->GetAt(5).GetPayload());
  CSysxBank* cb = nullptr;
  ASSERT_TRUE(c->m_sysxBanks.Lookup(3, &cb));
  EXPECT_EQ(cb->GetLength(), 4u);
  EXPECT_STREQ(cb->GetName(), "reset");
  EXPECT_EQ(cb->GetAutoSend(), 1);
  // The bank's back pointer has to lead to the clone, not to the song it was copied from.
  EXPECT_EQ(cb->m_pSeq, c);
  EXPECT_NE(c->GetTempoMap(), seq->GetTempoMap());
  EXPECT_EQ(c->GetTempoMap()->GetCount(), 2);
  EXPECT_EQ(c->GetMeterMap()->GetCount(), 2);
  EXPECT_EQ(c->GetMeterMap()->GetAt(0).m_nTicksPerMeasure, 4 * 240);  // at the clone's PPQ
  EXPECT_EQ(c->GetMarkerMap()->GetCount(), 1);
  EXPECT_EQ(c->GetBags().GetCount(), 2);
  CSeqBag* bag = nullptr;
  ASSERT_TRUE(c->GetBags().Find("FADERS", &bag));
  EXPECT_EQ(std::memcmp(bag->GetData(), "FADE", 4), 0);
  EXPECT_STREQ(c->m_strTitle.GetText(), "song");
  EXPECT_EQ(c->GetPPQ(), 240);
  EXPECT_EQ(c->GetEndTime(), seq->GetEndTime());
  CSeq::Destroy(c);
}

TEST_F(SeqTest, FailedCloneLeavesNothingAndTheSourceAlone) {
  Populate(seq, track);
  // Taken once before the sweep, so a change made by any failed attempt shows up against the
  // untouched source.
  StreamState before(*track->GetStream(0));
  int failures = 0;
  for (long n = 1;; ++n) {
    CSeq* c = nullptr;
    const bool fired = sweep::Inject(n, [&] { c = seq->CreateClone(); });
    if (c) {
      // The clone's audio bridge may miss a clip for want of memory: the events are all there
      // and the bridge lists the clip again later, so that is the one fault a clone survives.
      bool bridgeMissedAClip = CSeqAudBridge::Of(c)->GetListingFailures() > 0;
      EXPECT_TRUE(!fired || bridgeMissedAClip) << n;
      CSeq::Destroy(c);
      // A clone that came through a fault does not end the sweep, as later requests still have to
      // be failed. Only a clone whose bridge missed nothing does, and the check above requires
      // that no fault fired for it.
      if (bridgeMissedAClip) continue;
      break;
    }
    ++failures;  // nothing may leak (the leak checker watches)
    ASSERT_EQ(StreamState(*track->GetStream(0)), before) << n;
  }
  // A lower bound that keeps the sweep meaningful: if faults stopped reaching CreateClone, the
  // first pass would succeed and nothing would have been tested.
  EXPECT_GE(failures, 20);
}

TEST_F(SeqTest, EndTimesAcrossTracks) {
  NewStream()->InsertAt(0, NoteAt(100, 60, 50));
  CTrack* t2 = CTrack::Create(seq, 2);
  CStream::Create(t2, 1, CStream::AutoShrink, CStream::TrackStream)
      ->InsertAt(0, NoteAt(120, 60, 10));
  // The two results come from different tracks: the first note ends latest, at 100 + 50 = 150
  // against 120 + 10 = 130, while the second starts latest, at 120.
  EXPECT_EQ(seq->GetEndTime(), 150);
  EXPECT_EQ(seq->GetLastEventStartTime(), 120);
}

TEST_F(SeqTest, LockTakesMapsTracksAndStreams) {
  CStream* s = NewStream();
  ASSERT_TRUE(seq->Lock());
  EXPECT_EQ(seq->GetLockCount(), 1);
  // One Lock on the song reaches down through the maps and the track list to each track and its
  // streams, and one Unlock has to release them all again.
  EXPECT_EQ(seq->GetTempoMap()->GetLockCount(), 1);
  EXPECT_EQ(seq->GetMeterMap()->GetLockCount(), 1);
  EXPECT_EQ(seq->m_tracks.GetLockCount(), 1);
  EXPECT_EQ(track->GetLockCount(), 1);
  EXPECT_EQ(s->GetPageLockCount(), 1);
  seq->Unlock();
  EXPECT_EQ(seq->GetLockCount(), 0);
  EXPECT_EQ(seq->GetTempoMap()->GetLockCount(), 0);
  EXPECT_EQ(seq->GetMeterMap()->GetLockCount(), 0);
  EXPECT_EQ(track->GetLockCount(), 0);
  EXPECT_EQ(s->GetPageLockCount(), 0);
}

TEST_F(SeqTest, PatchCacheTables) {
  track->m_nPort = 1;
  track->m_nChan = 2;
  track->m_nPatch = 5;
  CStream* s = NewStream();
  // A patch change inside a stream counts as well as the track's own patch, so both 5 and 9 are
  // marked for channel 2.
  s->InsertAt(0, CEvent(CEvent::Patch, 0, 9));
  CTrack* drums = CTrack::Create(seq, 2);
  drums->m_nPort = 1;
  drums->m_nChan = 9;
  drums->m_nPatch = 16;
  CStream* d = CStream::Create(drums, 1, CStream::AutoShrink, CStream::TrackStream);
  d->InsertAt(0, NoteAt(0, 38));
  d->InsertAt(1, NoteAt(0, 42));
  CTrack* omni = CTrack::Create(seq, 3);
  omni->m_nPort = 1;
  omni->m_nPatch = 7;  // channel -1: every channel
  CTrack* elsewhere = CTrack::Create(seq, 4);
  elsewhere->m_nPort = 0;
  elsewhere->m_nPatch = 8;
  seq->m_metronome.m_bUseMidiNote = 1;
  seq->m_metronome.m_nPort = 1;
  seq->m_metronome.m_nChan = 9;
  WORD patches[128], keys[128];
  // Starts at a value the call should not give back, so the checks show that it is written each
  // time.
  int drumPatch = -5;
  seq->GetPatchCacheTables(1, patches, keys, &drumPatch);
  // Each table entry is a mask with one bit per channel: channel 2 gives 1 << 2, channel 9 gives
  // 0x0200, and a track on every channel sets all sixteen bits.
  EXPECT_EQ(patches[5], 1 << 2);
  EXPECT_EQ(patches[9], 1 << 2);
  EXPECT_EQ(patches[16], 0);  // the drum track's own patch is not a melodic patch
  EXPECT_EQ(patches[7], 0xFFFF);
  EXPECT_EQ(patches[8], 0);
  EXPECT_EQ(keys[36], 0x0200);  // the metronome's keys
  EXPECT_EQ(keys[38], 0x0200);
  EXPECT_EQ(keys[42], 0x0200);
  EXPECT_EQ(keys[60], 0);
  // The drum track's patch 16 is reported as 17, one higher, which keeps 0 free for a port without
  // a drum patch, as port 0 shows below.
  EXPECT_EQ(drumPatch, 17);
  // The same arrays are passed again, so entries left from port 1 must be cleared: key 36 goes
  // back to 0. Patch 8 now fills all channels because its track was never given one.
  seq->GetPatchCacheTables(0, patches, keys, &drumPatch);
  EXPECT_EQ(patches[8], 0xFFFF);
  EXPECT_EQ(keys[36], 0);
  EXPECT_EQ(drumPatch, 0);
}

}  // namespace
