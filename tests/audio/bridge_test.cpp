// The bridge between a song's tracks and the audio engine's tracks: audio tracks coming and
// going with Wave events, sample positions, the move to an audio port, property copying,
// renumbering, moving between songs, and the hand-over to the audio transport.
#include "audio_fixture.h"
#include "support/fault_inject.h"

using namespace audtest;

namespace {

class BridgeTest : public AudioTest {
 protected:
  CSeqAudBridge& Bridge(CSeq* s = nullptr) { return *CSeqAudBridge::Of(s ? s : seq); }
};

TEST_F(BridgeTest, TheFirstWaveEventMakesAnAudioTrackPlacedOnTheTempoMap) {
  SetTempo(seq, 9000);  // 90 BPM
  CTrack* t = NewTrack(seq, 3);
  CStream* s = NewStream(t);
  Put(s, NoteAt(0));
  EXPECT_EQ(t->GetAudTrack(), nullptr);  // MIDI events make no audio track
  CAudEvent* a = Put(s, Wave(240, 100, 500));
  CAudTrack* audio = t->GetAudTrack();
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(Bridge().GetAudTrack(3), audio);
  ASSERT_EQ(audio->GetLength(), 1);
  EXPECT_EQ(audio->GetAt(0), a);  // the stream's own copy, not the event it was made from
  // 240 ticks at 90 BPM and 120 PPQ are 4/3 s; the offset reaches back before the event's time.
  EXPECT_EQ(a->m_lStart, 58800 - 500);
  EXPECT_EQ(t->GetPort(), 0);  // the stream held a note already: no move

  CAudEvent* b = Put(s, Wave(0));
  ASSERT_EQ(audio->GetLength(), 2);
  EXPECT_EQ(audio->GetAt(0), b);  // in order of start samples
  EXPECT_EQ(audio->GetAt(1), a);
}

// The first Wave event of an empty stream on a MIDI port moves the track to the audio port of
// the input that records into it, panned by the input's bus.
TEST_F(BridgeTest, TheFirstWaveEventOfAStreamMovesAMidiTrackToItsAudioPort) {
  struct Case {
    const char* what;
    int track, port, input;  // input: mapped to the track, or -1
    int audioPorts;
    int pan;  // the track's pan before
    int wantPort, wantPan;
  } cases[] = {
      {"right input", 3, 2, kInRight, 2, -1, -1, 127},  // channel 1: port (1 mod 2) - 2
      {"left input", 3, 2, kInLeft, 2, 90, -2, 0},
      {"mono input", 3, 2, kInMono, 2, 90, -2, 90},  // channel 2: port (2 mod 2) - 2
      {"no input: the track number is the channel", 1, 2, -1, 2, 90, -1, 127},  // input 1 is right
      {"no input, track 4", 4, 0, -1, 2, 90, -2, 90},       // no input 4: pan stays
      {"negative track number", -3, 5, -1, 2, 90, -1, 90},  // -3 counts as channel 1 of 2
      {"already on an audio port", 3, -2, kInRight, 2, 90, -2, 90},
      {"no audio outputs", 3, 2, kInRight, 0, 90, 2, 90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CSeq* s = NewSong();
    CTheOutPorts::m_nAudioPorts = c.audioPorts;
    CAudioRecordMapper::ClearAll();
    if (c.input >= 0) CAudioRecordMapper::SetDestinationTrackForInput(c.input, c.track);
    CTrack* t = NewTrack(s, c.track, c.port);
    t->m_nPan = c.pan;
    t->m_lTimePlus = 30;
    CStream* st = NewStream(t);
    Put(st, Wave(10));
    EXPECT_EQ(t->GetPort(), c.wantPort);
    EXPECT_EQ(t->GetPan(), c.wantPan);
    if (c.wantPort < 0 && c.port >= 0) {
      EXPECT_EQ(t->GetTimePlus(), 0);  // audio tracks have no offset
    }
    CAudTrack* audio = t->GetAudTrack();
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->GetOutputChannel(), c.wantPort < 0 ? c.wantPort + c.audioPorts : -1);
    if (c.wantPan != -1) {
      EXPECT_EQ(audio->m_nPan, c.wantPan);
    }

    // A second Wave event leaves the port alone, even when it is a MIDI port again.
    t->SetPort(7);
    Put(st, Wave(20));
    EXPECT_EQ(t->GetPort(), 7);
    EXPECT_EQ(audio->GetOutputChannel(), -1);
  }
}

TEST_F(BridgeTest, TheAudioTrackGoesWithTheLastWaveEvent) {
  CTrack* t = NewTrack(seq, 2, -1);
  CStream* s1 = NewStream(t);
  CStream* s2 = NewStream(t);
  Put(s1, Wave(0));
  Put(s1, NoteAt(5));
  CAudEvent* b = Put(s2, Wave(50));
  CAudTrack* audio = t->GetAudTrack();
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(audio->GetLength(), 2);
  s1->RemoveAt(0);
  ASSERT_EQ(t->GetAudTrack(), audio);
  EXPECT_EQ(audio->GetLength(), 1);
  EXPECT_EQ(audio->GetAt(0), b);
  s1->RemoveAll();  // a note: no change
  EXPECT_EQ(t->GetAudTrack(), audio);
  // Replacing the last Wave event by a note.
  s2->SetAt(0, NoteAt(50));
  EXPECT_EQ(t->GetAudTrack(), nullptr);
  EXPECT_EQ(Bridge().GetAudTracks().GetCount(), 0);

  // Destroying the stream, and the track, take their audio along.
  Put(s2, Wave(60));
  ASSERT_NE(t->GetAudTrack(), nullptr);
  CStream::Destroy(s2);
  EXPECT_EQ(Bridge().GetAudTrack(2), nullptr);
  Put(s1, Wave(70));
  ASSERT_NE(Bridge().GetAudTrack(2), nullptr);
  CTrack::Destroy(t);
  EXPECT_EQ(Bridge().GetAudTracks().GetCount(), 0);
}

TEST_F(BridgeTest, RetimingAndShiftingPlaceTheAudioAgain) {
  CTrack* t = NewTrack(seq, 1, -1);
  CStream* s = NewStream(t);
  CAudEvent* a = Put(s, Wave(120));
  EXPECT_EQ(a->m_lStart, SampleAt(seq, 120));
  s->RetimeAt(0, 360);
  EXPECT_EQ(s->GetAt(0).GetAudEvent()->m_lStart, SampleAt(seq, 360));
  s->TimeShift(0, -240);
  EXPECT_EQ(s->GetAt(0).GetAudEvent()->m_lStart, SampleAt(seq, 120));
  EXPECT_EQ(t->GetAudTrack()->GetLength(), 1);
}

TEST_F(BridgeTest, RenumberingATrackKeepsItsAudioTrack) {
  CTrack* t = NewTrack(seq, 3, -1);
  Put(NewStream(t), Wave(0));
  CAudTrack* audio = t->GetAudTrack();
  ASSERT_NE(audio, nullptr);
  t->SetTrackNumber(7);
  EXPECT_EQ(Bridge().GetAudTrack(3), nullptr);
  EXPECT_EQ(Bridge().GetAudTrack(7), audio);
  EXPECT_EQ(t->GetAudTrack(), audio);
  // A number without an audio track moves nothing.
  Bridge().OnTrackNumberChanged(9, 10);
  EXPECT_EQ(Bridge().GetAudTracks().GetCount(), 1);
}

TEST_F(BridgeTest, ATempoChangeMovesEveryAudioEventAndSortsTheTracks) {
  CTrack* t = NewTrack(seq, 1, -1);
  CStream* s1 = NewStream(t);
  CStream* s2 = NewStream(t);
  // At 100 BPM the first plays at 5000 and the second at 48 ticks = 10584; at 250 BPM the
  // second comes first (4234).
  SetTempo(seq, 10000);
  CAudEvent* a = Put(s1, Wave(0, 44100, -5000));
  CAudEvent* b = Put(s2, Wave(48));
  Put(s2, NoteAt(30));
  CAudTrack* audio = t->GetAudTrack();
  ASSERT_EQ(audio->GetAt(0), a);
  EXPECT_EQ(a->m_lStart, 5000);
  EXPECT_EQ(b->m_lStart, 10584);
  const long endBefore = s1->GetEndTime();  // one second of audio: 200 ticks at 100 BPM

  SetTempo(seq, 25000);
  EXPECT_EQ(a->m_lStart, 5000);
  EXPECT_EQ(b->m_lStart, 4234);
  EXPECT_EQ(audio->GetAt(0), b);
  EXPECT_EQ(audio->GetAt(1), a);
  EXPECT_EQ(s2->GetAt(0).GetTime(), 30);  // the note is untouched
  EXPECT_EQ(s2->GetAt(0).GetType(), CEvent::Note);
  EXPECT_EQ(endBefore, 200);
  EXPECT_EQ(s1->GetEndTime(), 500);  // the same second is 500 ticks at 250 BPM
}

TEST_F(BridgeTest, TrackPropertiesReachTheAudioTrack) {
  CTrack* t = NewTrack(seq, 1, -2);
  t->m_nVolume = 90;
  t->m_nPan = 20;
  t->m_nVelPlus = 5;
  t->m_bMute = 1;
  Put(NewStream(t), Wave(0));
  CAudTrack* audio = t->GetAudTrack();
  ASSERT_NE(audio, nullptr);
  // Everything copied when the audio track is made.
  EXPECT_EQ(audio->m_bMute, 1);
  EXPECT_EQ(audio->GetOutputChannel(), 0);
  EXPECT_EQ(audio->m_nVelPlus, 5);
  EXPECT_EQ(audio->m_nVolume, 90);
  EXPECT_EQ(audio->m_nPan, 20);

  t->SetIsMute(0);
  EXPECT_EQ(audio->m_bMute, 0);
  t->SetIsArchived(1);
  EXPECT_EQ(audio->m_bMute, 1);
  t->SetIsArchived(0);
  EXPECT_EQ(audio->m_bMute, 0);
  t->SetPort(-1);
  EXPECT_EQ(audio->GetOutputChannel(), 1);
  t->SetPort(-5);  // no such output
  EXPECT_EQ(audio->GetOutputChannel(), -3);
  EXPECT_FALSE(audio->IsAudible());
  t->SetPort(4);
  EXPECT_EQ(audio->GetOutputChannel(), -1);
  t->SetVelPlus(-12);
  EXPECT_EQ(audio->m_nVelPlus, -12);
  // Volume and pan: -1 leaves the audio track's value.
  t->m_nVolume = 33;
  Bridge().OnTrackVolumeChanged(*t);
  EXPECT_EQ(audio->m_nVolume, 33);
  t->m_nVolume = -1;
  Bridge().OnTrackVolumeChanged(*t);
  EXPECT_EQ(audio->m_nVolume, 33);
  t->m_nPan = 127;
  Bridge().OnTrackPanChanged(*t);
  EXPECT_EQ(audio->m_nPan, 127);
  t->m_nPan = -1;
  Bridge().OnTrackPanChanged(*t);
  EXPECT_EQ(audio->m_nPan, 127);

  // CopyPropsTo brings mute, port and velocity offset to another audio track.
  CTrack* u = NewTrack(seq, 2, -1);
  Put(NewStream(u), Wave(0));
  t->SetIsMute(1);
  t->SetPort(-2);
  t->CopyPropsTo(u);
  CAudTrack* other = u->GetAudTrack();
  EXPECT_EQ(other->m_bMute, 1);
  EXPECT_EQ(other->GetOutputChannel(), 0);
  EXPECT_EQ(other->m_nVelPlus, -12);

  // A track without an audio track: nothing to do.
  CTrack* midi = NewTrack(seq, 9, 3);
  midi->SetIsMute(1);
  midi->SetPort(-1);
  EXPECT_EQ(Bridge().GetAudTrack(9), nullptr);
}

// A track that moves to another song takes its audio track along, placed by that song's tempo.
TEST_F(BridgeTest, AMovedTrackTakesItsAudioTrackToTheOtherSong) {
  CSeq* other = NewSong();
  SetTempo(seq, 12000);
  SetTempo(other, 6000);
  CTrack* t = NewTrack(seq, 4, -1);
  CAudEvent* a = Put(NewStream(t), Wave(120));
  CAudTrack* audio = t->GetAudTrack();
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(a->m_lStart, 22050);  // half a second at 120 BPM

  ASSERT_TRUE(t->SetParentSeq(other));
  EXPECT_EQ(Bridge().GetAudTrack(4), nullptr);
  EXPECT_EQ(Bridge(other).GetAudTrack(4), audio);
  EXPECT_EQ(t->GetAudTrack(), audio);
  EXPECT_EQ(a->m_lStart, 44100);  // a second at 60 BPM

  // Moving it out of every song drops the audio track; the events stay with their streams.
  ASSERT_TRUE(t->SetParentSeq(nullptr));
  EXPECT_EQ(Bridge(other).GetAudTracks().GetCount(), 0);
  EXPECT_EQ(t->GetStream(0)->GetAt(0).GetAudEvent(), a);
  CTrack::Destroy(t);
}

TEST_F(BridgeTest, ACloneHasAudioTracksOfItsOwn) {
  SetTempo(seq, 9000);
  CTrack* t = NewTrack(seq, 1, -1);
  CAudEvent* a = Put(NewStream(t), Wave(60));
  CSeq* clone = seq->CreateClone();
  ASSERT_NE(clone, nullptr);
  m_songs.push_back(clone);
  CAudTrack* theirs = Bridge(clone).GetAudTrack(1);
  ASSERT_NE(theirs, nullptr);
  EXPECT_NE(theirs, t->GetAudTrack());
  ASSERT_EQ(theirs->GetLength(), 1);
  EXPECT_NE(theirs->GetAt(0), a);
  EXPECT_EQ(theirs->GetAt(0)->m_lStart, a->m_lStart);
}

// A song that borrows another's tempo map places its audio by it, and by its own again after.
TEST_F(BridgeTest, ABorrowedTempoMapPlacesTheAudio) {
  CSeq* lender = NewSong();
  SetTempo(lender, 6000);
  CTrack* t = NewTrack(seq, 1, -1);
  CAudEvent* a = Put(NewStream(t), Wave(120));
  const LONG own = a->m_lStart;
  seq->ShareTempoMap(lender->GetTempoMap());
  EXPECT_EQ(a->m_lStart, 44100);  // a beat at 60 BPM
  ASSERT_TRUE(seq->UnshareTempoMap());
  EXPECT_EQ(a->m_lStart, own);
}

TEST_F(BridgeTest, ThePlaySongHandsItsAudioTracksToTheAudioTransport) {
  Bridge().OnSetPlaySeq();
  EXPECT_EQ(CAudTransport::m_pTracks, &Bridge().GetAudTracks());
  CSeqAudBridge::OnSetPlaySeqToNull();
  EXPECT_EQ(CAudTransport::m_pTracks, nullptr);
  Bridge().OnSetPlaySeq();
  CSeqAudBridge::OnClose();
  EXPECT_EQ(CAudTransport::m_pTracks, nullptr);

  // A song that goes while the audio transport holds its tracks withdraws them.
  CSeq* other = NewSong();
  Bridge(other).OnSetPlaySeq();
  CSeq::Destroy(other);
  m_songs.pop_back();
  EXPECT_EQ(CAudTransport::m_pTracks, nullptr);
  // Another song's going leaves the play song's tracks alone.
  Bridge().OnSetPlaySeq();
  CSeq::Destroy(NewSong());
  m_songs.pop_back();
  EXPECT_EQ(CAudTransport::m_pTracks, &Bridge().GetAudTracks());
}

// Out of memory while listing: the stream keeps the event (it does not act on the bridge's
// answer); the audio is listed when the song next becomes the play song.
TEST_F(BridgeTest, AudioThatCouldNotBeListedIsListedWhenTheSongIsPlayedNext) {
  int unlisted = 0;
  for (long n = 1; n < 50; ++n) {
    CSeq* s = NewSong();
    CTrack* t = NewTrack(s, 1, -1);
    CStream* st = NewStream(t);
    CEvent wave = Wave(30);
    int inserted = 0;
    const bool fired = sweep::Inject(n, [&] { inserted = st->InsertAt(0, wave, 1); });
    if (!fired) break;
    if (!inserted) continue;  // the stream's own copy failed: the stream is as it was
    CAudEvent* a = st->GetAt(0).GetAudEvent();
    if (Lists(t->GetAudTrack(), a)) continue;
    ++unlisted;
    EXPECT_EQ(Bridge(s).GetListingFailures(), 1) << n;
    EXPECT_EQ(Bridge(s).GetAudTracks().GetCount(), 0) << n;  // no empty audio track is left
    Bridge(s).OnSetPlaySeq();
    EXPECT_TRUE(Lists(t->GetAudTrack(), a)) << n;
    EXPECT_EQ(a->m_lStart, SampleAt(s, 30));
    CSeqAudBridge::OnSetPlaySeqToNull();
  }
  EXPECT_GE(unlisted, 2);  // the audio track, and the room for the event in it
}

}  // namespace
