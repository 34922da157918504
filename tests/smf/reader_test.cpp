// The Standard MIDI File reader: track numbering, note pairing, track properties, banks, the
// conductor's meta events, and damaged files.
#include <random>

#include "play/transport.h"
#include "smf_fixture.h"
#include "support/fault_inject.h"

using namespace smftest;
using ::testing::ElementsAre;

namespace {

// Builds small MIDI files byte by byte in memory, loads them into a song and compares the result.
// Events are compared as strings such as "note@0 c0 k60 v100 d120" (tick, channel, key, velocity,
// duration), and since a whole stream is listed, an event too many fails as well as one missing. A
// test that reads one file uses the fixture's seq; tests that read several create a CSeq for each
// further file and destroy it, so nothing carries over from one load to the next. Two pieces of
// static state outlive a song and have to be put back by the test that sets them: the transport's
// play state and the read queue.
class SmfReaderTest : public SmfTest {};

// Notes -------------------------------------------------------------------------------------------

TEST_F(SmfReaderTest, Format0SplitsChannelsIntoTracksWithTheirChannel) {
  Track t;
  // The low four bits of the status byte are the channel: 0x90 is a note on channel 0 and 0x99 one
  // on channel 9. Both notes start at tick 0 and end at tick 120, so only the channel tells them
  // apart.
  t.Ev(0, {0x90, 60, 100}).Ev(0, {0x99, 36, 90}).Ev(120, {0x80, 60, 0}).Ev(0, {0x89, 36, 0}).End();
  ASSERT_EQ(Load(File(0, 120, {t})), CSeqFile::FileOk);
  EXPECT_EQ(seq->m_nFileType, CSeqFile::TypeMidi0);
  // Two tracks, yet the loop below finds them under the numbers 0 and 9: in a format 0 file the
  // track number is the channel, and channels without messages leave no empty tracks between them.
  EXPECT_EQ(seq->GetTracks().GetCount(), 2);
  for (int n : {0, 9}) {
    CTrack* track = TrackOf(seq, n);
    ASSERT_NE(track, nullptr) << n;
    EXPECT_EQ(track->GetChan(), n);
    EXPECT_FALSE(track->GetIsMute());
  }
  EXPECT_THAT(Events(StreamOf(seq, 0)), ElementsAre("note@0 c0 k60 v100 d120"));
  EXPECT_THAT(Events(StreamOf(seq, 9)), ElementsAre("note@0 c9 k36 v90 d120"));
}

TEST_F(SmfReaderTest, NotesPairFirstInFirstOutAndVelocityZeroEndsANote) {
  Track t;
  // Deltas add up: key 60 starts at ticks 0 and 100 and is ended at 200 and 300. First in, first
  // out gives 200 - 0 and 300 - 100, both 200; pairing the latest note first would give 300 and
  // 100. Key 64 starts at 300 and the end of track lies 180 later, at 480, so it lasts 180.
  t.Ev(0, {0x90, 60, 80})
      .Ev(100, {60, 81})       // running status
      .Ev(100, {0x80, 60, 0})  // ends the note of tick 0
      .Ev(100, {0x90, 60, 0})  // velocity 0 ends the note of tick 100
      .Ev(0, {0x90, 64, 70})   // never ended: lasts to the track's end
      .End(180);
  ASSERT_EQ(Load(File(0, 120, {t})), CSeqFile::FileOk);
  EXPECT_THAT(Events(StreamOf(seq, 0)),
              ElementsAre("note@0 c0 k60 v80 d200", "note@100 c0 k60 v81 d200",
                          "note@300 c0 k64 v70 d180"));
}

TEST_F(SmfReaderTest, EveryChannelMessageKindBecomesItsEvent) {
  Track t;
  // The delta of 10 keeps these messages off tick 0, where a patch change would become a property
  // of the track instead of an event. The wheel's data bytes come low part first: 0x00 + 0x40 *
  // 128 = 8192, the centre position.
  t.Ev(10, {0xA1, 60, 33})
      .Ev(0, {0xB1, 64, 127})
      .Ev(0, {0xD1, 55})
      .Ev(0, {0xE1, 0x00, 0x40})
      .Ev(0, {0xC1, 9})
      .Ev(0, {0xF8})  // a real-time byte where none belongs: passed over
      .Ev(0, {0x91, 61, 1})
      .Ev(5, {0x81, 61, 64})
      .End();
  ASSERT_EQ(Load(File(1, 96, {t})), CSeqFile::FileOk);
  EXPECT_EQ(seq->GetPPQ(), 96);
  // The patch shows bank -1 because no bank select came before it. The real-time byte leaves no
  // event and does not disturb the note that follows it.
  EXPECT_THAT(Events(StreamOf(seq, 0)),
              ElementsAre("keyaft@10 c1 k60 p33", "ctrl@10 c1 64=127", "chanaft@10 c1 55",
                          "wheel@10 c1 8192", "patch@10 c1 p9 b-1", "note@10 c1 k61 v1 d5"));
  EXPECT_EQ(TrackOf(seq, 0)->GetChan(), 1);
}

TEST_F(SmfReaderTest, FileTicksAreScaledWhenTheSongKeepsItsResolution) {
  // A playing song refuses a new resolution; the reader then converts every time.
  CTransport::m_pSeqPlay = seq;
  // The play state is static, not part of the song, so it affects the load although only seq is
  // handed to the reader.
  CTransport::m_bPlay = 1;
  Track t;
  t.Ev(480, {0x90, 60, 100}).Ev(240, {0x80, 60, 0}).End();
  CSeqFile::FILERESULT r = Load(File(0, 480, {t}));
  // The transport is reset before the first assertion: a failing ASSERT leaves the test at once,
  // and later tests would then find a transport that plays a song of this test.
  CTransport::m_bPlay = 0;
  CTransport::m_pSeqPlay = nullptr;
  ASSERT_EQ(r, CSeqFile::FileOk);
  // The song stays at 120 ticks to the quarter while the file counts 480, so times and durations
  // are divided by 4: the start at 480 becomes 120 and the length of 240 becomes 60.
  EXPECT_EQ(seq->GetPPQ(), 120);
  EXPECT_THAT(Events(StreamOf(seq, 0)), ElementsAre("note@120 c0 k60 v100 d60"));
}

// Track numbering
// -----------------------------------------------------------------------------------

TEST_F(SmfReaderTest, ConductorWithoutChannelMessagesSharesTrackZeroWithTheNextChunk) {
  Track conductor, a, b;
  // Tempo and meter go into the song's maps and leave nothing for a track, so this chunk takes no
  // number of its own.
  conductor.Tempo(0, 500000).Meta(0, 0x58, {3, 2, 24, 8}).End();
  a.Ev(0, {0x92, 60, 100}).Ev(10, {0x82, 60, 0}).End();
  b.Ev(0, {0x93, 62, 100}).Ev(10, {0x83, 62, 0}).End();
  ASSERT_EQ(Load(File(1, 120, {conductor, a, b})), CSeqFile::FileOk);
  EXPECT_EQ(seq->m_nFileType, CSeqFile::TypeMidi1);
  // Three chunks give two tracks: chunk a takes number 0, which the conductor left free, and b
  // takes 1. In a format 1 file the number follows the chunks, not the channels, which are 2 and 3
  // here.
  EXPECT_EQ(seq->GetTracks().GetCount(), 2);
  EXPECT_THAT(Events(StreamOf(seq, 0)), ElementsAre("note@0 c2 k60 v100 d10"));
  EXPECT_THAT(Events(StreamOf(seq, 1)), ElementsAre("note@0 c3 k62 v100 d10"));
}

TEST_F(SmfReaderTest, ConductorWithANoteIsTrackZeroAndEveryDeclaredChunkIsRead) {
  Track conductor, a, b;
  // One note is enough to make the first chunk a track. The chunks after it then move up by one,
  // to numbers 1 and 2, and the last of them must not be lost by that.
  conductor.Ev(0, {0x90, 48, 100}).Ev(10, {0x80, 48, 0}).End();
  a.Ev(0, {0x92, 60, 100}).Ev(10, {0x82, 60, 0}).End();
  b.Ev(0, {0x93, 62, 100}).Ev(10, {0x83, 62, 0}).End();
  ASSERT_EQ(Load(File(1, 120, {conductor, a, b})), CSeqFile::FileOk);
  ASSERT_EQ(seq->GetTracks().GetCount(), 3);
  EXPECT_THAT(Events(StreamOf(seq, 0)), ElementsAre("note@0 c0 k48 v100 d10"));
  EXPECT_THAT(Events(StreamOf(seq, 1)), ElementsAre("note@0 c2 k60 v100 d10"));
  EXPECT_THAT(Events(StreamOf(seq, 2)), ElementsAre("note@0 c3 k62 v100 d10"));
}

TEST_F(SmfReaderTest, TrackOfOnlyMetaEventsIsMutedAndMultiChannelTrackHasNoChannel) {
  Track conductor, named, mixed;
  conductor.Tempo(0, 500000).End();
  // This chunk has no channel message either, but it is not the first one, so it still becomes a
  // track. It gets number 0 because the conductor before it did not use it.
  named.Text(0, 0x03, "Empty").End();
  // Both channels hold key 60 at the same time, so a note must be paired by channel as well as by
  // key.
  mixed.Ev(0, {0x90, 60, 1}).Ev(0, {0x91, 60, 1}).Ev(1, {0x80, 60, 0}).Ev(0, {0x81, 60, 0}).End();
  ASSERT_EQ(Load(File(1, 120, {conductor, named, mixed})), CSeqFile::FileOk);
  EXPECT_STREQ(TrackOf(seq, 0)->GetName(), "Empty");
  EXPECT_STREQ(StreamOf(seq, 0)->GetName(), "Empty");
  EXPECT_TRUE(TrackOf(seq, 0)->GetIsMute());
  EXPECT_FALSE(TrackOf(seq, 1)->GetIsMute());
  // -1 stands for no single channel: the events keep their own channels, 0 and 1.
  EXPECT_EQ(TrackOf(seq, 1)->GetChan(), -1);
}

// Track properties
// ----------------------------------------------------------------------------------

TEST_F(SmfReaderTest, VolumePanAndPatchAtTimeZeroBecomeTrackProperties) {
  Track t;
  // Properties are taken from tick 0 only, and only the first value of a kind: volume 90 is taken,
  // 91 at the same tick stays an event, and 92 and patch 6 at tick 1 are too late. Without the
  // events that stay, a change of value during the song would be lost.
  t.Ev(0, {0xB4, 7, 90})
      .Ev(0, {0xB4, 10, 30})
      .Ev(0, {0xB4, 7, 91})  // the volume is set already: an event
      .Ev(0, {0xC4, 5})
      .Ev(1, {0xB4, 7, 92})
      .Ev(0, {0xC4, 6})
      .End();
  ASSERT_EQ(Load(File(0, 120, {t})), CSeqFile::FileOk);
  // The file is format 0, so the track is found under its channel, 4.
  CTrack* track = TrackOf(seq, 4);
  ASSERT_NE(track, nullptr);
  EXPECT_EQ(track->GetVolume(), 90);
  EXPECT_EQ(track->GetPan(), 30);
  EXPECT_EQ(track->GetPatch(), 5);
  EXPECT_EQ(track->GetBank(), -1);
  EXPECT_THAT(Events(StreamOf(seq, 4)),
              ElementsAre("ctrl@0 c4 7=91", "ctrl@1 c4 7=92", "patch@1 c4 p6 b-1"));
}

TEST_F(SmfReaderTest, BankSelectFoldsIntoTheTrackPatchAndIntoLaterPatchChanges) {
  Track t;
  // Controllers 0 and 32 are the high and low part of a bank number. The first pair comes at tick
  // 0 and goes into the track's properties together with patch 7; the second pair is held until
  // the next patch change.
  t.Ev(0, {0xB0, 0, 1})
      .Ev(0, {0xB0, 32, 2})
      .Ev(0, {0xC0, 7})
      .Ev(480, {0xB0, 0, 0})
      .Ev(0, {0xB0, 32, 3})
      .Ev(10, {0xC0, 8})
      .Ev(0, {0xC0, 9})  // no bank select before it
      .End();
  ASSERT_EQ(Load(File(1, 120, {t})), CSeqFile::FileOk);
  CTrack* track = TrackOf(seq, 0);
  EXPECT_EQ(track->GetPatch(), 7);
  // The high part counts 128: 1 * 128 + 2 = 130.
  EXPECT_EQ(track->GetBank(), 1 * 128 + 2);
  // The second pair is sent at tick 480 and the patch 10 ticks later, so the bank has to be
  // remembered across ticks: 0 * 128 + 3 = 3. Patch 8 uses it up, which is why patch 9 at the same
  // tick has bank -1. The bank selects themselves leave no controller events.
  EXPECT_THAT(Events(StreamOf(seq, 0)), ElementsAre("patch@490 c0 p8 b3", "patch@490 c0 p9 b-1"));
}

TEST_F(SmfReaderTest, MultiChannelTrackKeepsItsTimeZeroPropertiesAsEvents) {
  Track t;
  // The patch and the volume of channel 0 come before the first message of channel 1, when the
  // chunk could still be a single-channel one. They must end up as events all the same, in file
  // order, since a property of the track would apply to both channels.
  t.Ev(0, {0xC0, 5})
      .Ev(0, {0xB0, 7, 100})
      .Ev(0, {0xB1, 10, 20})
      .Ev(0, {0x91, 60, 1})
      .Ev(5, {0x81, 60, 0})
      .End();
  ASSERT_EQ(Load(File(1, 120, {t})), CSeqFile::FileOk);
  CTrack* track = TrackOf(seq, 0);
  EXPECT_EQ(track->GetChan(), -1);
  // -1 means that the property is not set.
  EXPECT_EQ(track->GetPatch(), -1);
  EXPECT_EQ(track->GetVolume(), -1);
  EXPECT_EQ(track->GetPan(), -1);
  EXPECT_THAT(Events(StreamOf(seq, 0)), ElementsAre("patch@0 c0 p5 b-1", "ctrl@0 c0 7=100",
                                                    "ctrl@0 c1 10=20", "note@0 c1 k60 v1 d5"));
}

TEST_F(SmfReaderTest, PortEventAtTimeZeroSetsTheTrackPort) {
  Track conductor, t;
  // A port for the conductor's system-exclusive data does not make a track of the conductor.
  conductor.Tempo(0, 500000).Meta(0, 0x21, {5}).Sysx(0, 0xF0, {0x7E, 0xF7}).End();
  t.Meta(0, 0x21, {3}).Ev(0, {0x90, 60, 1}).Ev(1, {0x80, 60, 0}).End();
  ASSERT_EQ(Load(File(1, 120, {conductor, t})), CSeqFile::FileOk);
  // The conductor's port reaches its bank, checked below, without the conductor being counted as a
  // track; track 0 is the second chunk with its own port 3.
  EXPECT_EQ(seq->GetTracks().GetCount(), 1);
  EXPECT_EQ(TrackOf(seq, 0)->GetPort(), 3);
  EXPECT_EQ(BankOf(seq, 0)->GetPort(), 5);

  // A first chunk that is a track of its own keeps its port.
  CSeq* song = CSeq::Create();
  ASSERT_NE(song, nullptr);
  Track first;
  // The same port event as in the conductor above, but here a note follows it, which makes the
  // chunk track 0, and the port belongs to that track.
  first.Meta(0, 0x21, {4}).Ev(0, {0x90, 60, 1}).Ev(1, {0x80, 60, 0}).End();
  ASSERT_EQ(smftest::Load(File(1, 120, {first, t}), song), CSeqFile::FileOk);
  EXPECT_EQ(TrackOf(song, 0)->GetPort(), 4);
  EXPECT_EQ(TrackOf(song, 1)->GetPort(), 3);
  CSeq::Destroy(song);

  // A port byte with bit 7 set keeps its low seven bits: it stays a MIDI port.
  song = CSeq::Create();
  ASSERT_NE(song, nullptr);
  Track high;
  // 0x85 is 0x80 + 5, so port 5 remains.
  high.Meta(0, 0x21, {0x85}).Ev(0, {0x90, 60, 1}).Ev(1, {0x80, 60, 0}).End();
  ASSERT_EQ(smftest::Load(File(1, 120, {high, t}), song), CSeqFile::FileOk);
  EXPECT_EQ(TrackOf(song, 0)->GetPort(), 5);
  CSeq::Destroy(song);
}

// System exclusive
// ----------------------------------------------------------------------------------

TEST_F(SmfReaderTest, SysxMessagesGoIntoOneBankPerTime) {
  Track conductor, t;
  conductor.Tempo(0, 500000).End();
  // The first two messages share tick 0 and go into one bank; the third, at tick 480, opens a
  // second one. The byte lists leave out the leading 0xF0, which is given as the status, and the
  // reader has to put it back in front of each message.
  t.Meta(0, 0x21, {2})
      .Sysx(0, 0xF0, {0x41, 0x10, 0xF7})
      .Sysx(0, 0xF0, {0x43, 0xF7})
      .Ev(0, {0x93, 60, 100})
      .Ev(480, {0x83, 60, 0})
      .Sysx(0, 0xF0, {0x7E, 0xF7})
      .End();
  ASSERT_EQ(Load(File(1, 120, {conductor, t})), CSeqFile::FileOk);
  CSysxBank* first = BankOf(seq, 0);
  CSysxBank* second = BankOf(seq, 1);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(BankData(first), (Bytes{0xF0, 0x41, 0x10, 0xF7, 0xF0, 0x43, 0xF7}));
  // A bank of time 0 is marked to be sent automatically and gets no event; the later bank is sent
  // by the event "sysx@480 bank1" in the stream. With both, the data would go out twice.
  EXPECT_TRUE(first->GetAutoSend());
  EXPECT_EQ(first->GetPort(), 2);
  EXPECT_EQ(BankData(second), (Bytes{0xF0, 0x7E, 0xF7}));
  EXPECT_FALSE(second->GetAutoSend());
  EXPECT_THAT(Events(StreamOf(seq, 0)), ElementsAre("note@0 c3 k60 v100 d480", "sysx@480 bank1"));
}

TEST_F(SmfReaderTest, SplitSysxIsJoinedAndEscapesAreSkipped) {
  Track t;
  // The first message has no closing 0xF7, so the 0xF7 packets after it carry on its data until
  // one ends in 0xF7, at tick 20. Once a message is complete, a packet with status 0xF7 is an
  // escape and belongs to no message.
  t.Sysx(0, 0xF0, {0x43, 0x12})
      .Sysx(10, 0xF7, {0x00, 0x01})
      .Sysx(10, 0xF7, {0x02, 0xF7})
      .Sysx(0, 0xF7, {0xF8})  // an escape: not part of any bank
      .Sysx(0, 0xF0, {0x41})  // unfinished, then cut short by a channel message
      .Ev(0, {0x90, 60, 1})
      .Ev(1, {0x80, 60, 0})
      .End();
  ASSERT_EQ(Load(File(1, 120, {t})), CSeqFile::FileOk);
  EXPECT_EQ(BankData(BankOf(seq, 0)), (Bytes{0xF0, 0x43, 0x12, 0x00, 0x01, 0x02, 0xF7}));
  // The note cuts the message off after 0x41, and the reader closes it with an 0xF7, so a bank
  // does not hold an open message.
  EXPECT_EQ(BankData(BankOf(seq, 1)), (Bytes{0xF0, 0x41, 0xF7}));
  // No event refers to bank 0: its message began at tick 0, and that time counts, not tick 20
  // where its last packet stands. Bank 1 begins at tick 20 and has its event there, ahead of the
  // note that cut it off.
  EXPECT_THAT(Events(StreamOf(seq, 0)), ElementsAre("sysx@20 bank1", "note@20 c0 k60 v1 d1"));
}

TEST_F(SmfReaderTest, BankNumbersStopAt255) {
  Track t;
  // A delta of 1 gives each message a tick of its own, 0 to 299; at one common tick they would be
  // gathered in a single bank. Numbers 0 to 255 make 256 banks, so the messages from tick 256 on
  // find no free number and get no event.
  for (int i = 0; i < 300; ++i) t.Sysx(i == 0 ? 0 : 1, 0xF0, {0x7D, 0xF7});
  t.End();
  ASSERT_EQ(Load(File(1, 120, {t})), CSeqFile::FileOk);
  EXPECT_EQ(seq->GetSysxBanks().GetCount(), 256);
  EXPECT_EQ(StreamOf(seq, 0)->GetCount(),
            255);  // every bank after the first (time 0) is referred to
}

// The conductor and other meta events
// ---------------------------------------------------------------

TEST_F(SmfReaderTest, ConductorMetaEventsFillTheMaps) {
  Track conductor, t;
  // Several kinds of meta event share tick 0 and tick 360, so a mix-up between the maps would
  // show.
  conductor.Tempo(0, 500000)
      .Meta(0, 0x58, {3, 2, 24, 8})
      .Text(0, 0x03, "Song")
      .Text(0, 0x02, "(c) Someone")
      .Meta(0, 0x7F, {0x00, 0x00, 0x41})
      .Tempo(360, 400000)
      .Meta(0, 0x59, {0xFD, 0x01})  // E flat minor: -3
      .Text(0, 0x06, "Verse")
      .Text(120, 0x07, "Hit")
      .End();
  // With no track name event (0x03) in this chunk, its first text at tick 0 serves as the name;
  // texts after that stay events.
  t.Text(0, 0x01, "Bass").Text(10, 0x01, "remark").Text(0, 0x05, "la").End();
  ASSERT_EQ(Load(File(1, 120, {conductor, t})), CSeqFile::FileOk);

  CTempoMap* tempos = seq->GetTempoMap();
  ASSERT_EQ(tempos->GetCount(), 2);
  // The map holds beats per minute times 100, the file microseconds per quarter note: 60,000,000 /
  // 500,000 = 120 gives 12000, and 400,000 gives 150, or 15000.
  EXPECT_EQ(tempos->GetAt(0).m_wTempo, 12000);
  EXPECT_EQ(tempos->GetAt(1).m_lTime, 360);
  EXPECT_EQ(tempos->GetAt(1).m_wTempo, 15000);

  CMeterMap* meters = seq->GetMeterMap();
  ASSERT_EQ(meters->GetCount(), 2);
  EXPECT_EQ(meters->GetAt(0).m_nBeats, 3);
  // The beat unit is kept as a power of two, as in the file: 2 stands for a quarter note.
  EXPECT_EQ(meters->GetAt(0).m_nBeatUnit, 2);
  // A 3/4 measure has 3 * 120 = 360 ticks and measures count from 1, so tick 360 opens measure 2.
  // The key change there makes a new entry, which has to take over the 3 beats in force; its
  // sharps or flats byte is signed, 0xFD being -3.
  EXPECT_EQ(meters->GetAt(1).m_nMeasure, 2);
  EXPECT_EQ(meters->GetAt(1).m_nBeats, 3);
  EXPECT_EQ(meters->GetAt(1).m_nKey, -3);
  EXPECT_EQ(meters->GetAt(1).m_bMinor, 1);
  EXPECT_EQ(meters->GetAt(0).m_bMinor, 0);

  // The first chunk's sequence name is the title.
  EXPECT_STREQ(seq->m_strTitle.GetText(), "Song");
  CMarkerMap* markers = seq->GetMarkerMap();
  ASSERT_EQ(markers->GetCount(), 2);
  EXPECT_STREQ(markers->GetAt(0).m_strName.GetText(), "Verse");
  EXPECT_EQ(markers->GetTickTime(markers->GetAt(0)), 360);
  EXPECT_STREQ(markers->GetAt(1).m_strName.GetText(), "Hit");
  // A cue point (0x07) becomes a marker locked to SMPTE time. Its tick is 360 + 120 = 480.
  EXPECT_TRUE(markers->GetAt(1).m_bSmpteLocked);
  EXPECT_EQ(markers->GetTickTime(markers->GetAt(1)), 480);

  EXPECT_STREQ(seq->m_strCopyright.GetText(), "(c) Someone");
  EXPECT_EQ(seq->GetMarkMidi(), 1);
  EXPECT_STREQ(TrackOf(seq, 0)->GetName(), "Bass");
  EXPECT_THAT(Events(StreamOf(seq, 0)), ElementsAre("text@10 remark", "lyric@10 la"));
}

TEST_F(SmfReaderTest, SmpteDivisionIsReadAsRealTime) {
  // 25 frames of 40 ticks: 1000 ticks a second. At 120 BPM half a second is a quarter note, so
  // the song counts 500 ticks to the quarter and the file's ticks stay as they are; the tempo
  // meta event does not time such a file.
  Track t;
  t.Tempo(0, 1000000).Ev(500, {0x90, 60, 1}).Ev(1000, {0x80, 60, 0}).End();
  // The high byte of the division is a negative frame rate, 0xE7 being -25, and the low byte the
  // ticks in a frame, 0x28 being 40.
  ASSERT_EQ(Load(File(0, 0xE728, {t})), CSeqFile::FileOk);
  EXPECT_EQ(seq->GetPPQ(), 500);
  ASSERT_EQ(seq->GetTempoMap()->GetCount(), 1);
  // The tempo event in the file says 60 beats a minute; the map stays at 120 (12000), because the
  // 500 ticks to the quarter were worked out for that tempo.
  EXPECT_EQ(seq->GetTempoMap()->GetAt(0).m_wTempo, 12000);
  EXPECT_EQ(seq->GetTempoMap()->GetSmpteFormat(), CTempoMap::SMPTE_25);
  EXPECT_THAT(Events(StreamOf(seq, 0)), ElementsAre("note@500 c0 k60 v1 d1000"));

  // 29.97 frames of 100 ticks: 2997 ticks a second, read at 1499 ticks to the quarter.
  CSeq* drop = CSeq::Create();
  ASSERT_NE(drop, nullptr);
  Track d;
  d.Ev(2997, {0x90, 60, 1}).Ev(2997, {0x80, 60, 0}).End();
  // 0xE3 is -29, the code for 29.97 frames, and 0x64 is 100 ticks a frame.
  ASSERT_EQ(smftest::Load(File(1, 0xE364, {d}), drop), CSeqFile::FileOk);
  EXPECT_EQ(drop->GetPPQ(), 1499);
  EXPECT_EQ(drop->GetTempoMap()->GetSmpteFormat(), CTempoMap::SMPTE_30DROP);
  // Half of 2997 is 1498.5, rounded up to 1499. The note starts one second, or two quarters, into
  // the song: 2 * 1499 = 2998, one tick more than in the file. Ticks are therefore converted here
  // and not copied.
  EXPECT_THAT(Events(StreamOf(drop, 0)), ElementsAre("note@2998 c0 k60 v1 d2998"));
  CSeq::Destroy(drop);
}

// Headers and damaged files
// -------------------------------------------------------------------------

TEST_F(SmfReaderTest, HeaderAfter128BytesOfOtherDataIsFound) {
  Track t;
  t.Ev(0, {0x90, 60, 1}).Ev(1, {0x80, 60, 0}).End();
  Bytes file(128, 'x');
  Bytes smf = File(1, 120, {t});
  file.insert(file.end(), smf.begin(), smf.end());
  ASSERT_EQ(Load(file), CSeqFile::FileOk);
  EXPECT_EQ(StreamOf(seq, 0)->GetCount(), 1);
}

TEST_F(SmfReaderTest, SongLoadOpensWhatTheDirectCallAccepts) {
  Track t;
  t.Ev(0, {0x90, 60, 1}).Ev(1, {0x80, 60, 0}).End();
  Bytes prefixed(128, 'x');
  const Bytes smf = File(1, 120, {t});
  prefixed.insert(prefixed.end(), smf.begin(), smf.end());
  const Bytes format2 = File(2, 120, {t, t});
  // Both files load, but each draws one warning: the first for the 128 bytes skipped before its
  // header, the second for its format.
  for (const Bytes* bytes : std::vector<const Bytes*>{&prefixed, &format2}) {
    CSeq* song = CSeq::Create();
    ASSERT_NE(song, nullptr);
    CMemFile file(bytes->data(), static_cast<DWORD>(bytes->size()));
    CSeqLoadReport report;
    EXPECT_EQ(CSeqFile::Load(*song, file, nullptr, &report), CSeqFile::FileOk);
    // A format 2 file holds independent sequences; its two chunks become two tracks of one song,
    // and the song is typed as format 1.
    EXPECT_EQ(song->GetTracks().GetCount(), bytes == &format2 ? 2 : 1);
    ASSERT_EQ(report.GetCount(), 1);
    EXPECT_EQ(report.GetAt(0).m_eKind,
              bytes == &format2 ? CSeqLoadReport::Format : CSeqLoadReport::Skipped);
    CSeq::Destroy(song);
  }
  ASSERT_EQ(Load(format2), CSeqFile::FileOk);
  EXPECT_EQ(seq->m_nFileType, CSeqFile::TypeMidi1);
  EXPECT_EQ(seq->GetTracks().GetCount(), 2);

  CSeq* song = CSeq::Create();
  ASSERT_NE(song, nullptr);
  CMemFile file(smf.data(), static_cast<DWORD>(smf.size()));
  // Called without a report: the caller may leave it out and still gets the result.
  EXPECT_EQ(CSeqFile::Load(*song, file, nullptr), CSeqFile::FileOk);
  EXPECT_EQ(song->m_nFileType, CSeqFile::TypeMidi1);
  EXPECT_EQ(StreamOf(song, 0)->GetCount(), 1);
  CSeq::Destroy(song);
}

TEST_F(SmfReaderTest, LongerHeaderIsSkippedToItsEnd) {
  Track t;
  t.Ev(0, {0x90, 60, 1}).Ev(1, {0x80, 60, 0}).End();
  // The last argument declares a header of 10 bytes, 4 more than its three fields take. A reader
  // that went on right after the fields would look for the track chunk 4 bytes too early.
  Bytes file = Header(1, 1, 120, 10);
  PutChunk(file, t);
  ASSERT_EQ(Load(file), CSeqFile::FileOk);
  EXPECT_EQ(StreamOf(seq, 0)->GetCount(), 1);
}

TEST_F(SmfReaderTest, HeadersThatCannotBeReadGiveTheirResults) {
  // FileReadError stands for a file that ends too soon, FileNotSong for bytes that are there but
  // make no usable header. The 200 bytes of 'z' reach past offset 128, where a header would be
  // accepted too. Format 3 is refused here because no track chunk follows it.
  struct Case {
    const char* what;
    Bytes bytes;
    CSeqFile::FILERESULT result;
  } cases[] = {
      {"empty", {}, CSeqFile::FileReadError},
      {"short header", Bytes{'M', 'T', 'h', 'd', 0, 0}, CSeqFile::FileReadError},
      {"another file", Bytes(200, 'z'), CSeqFile::FileNotSong},
      {"header length 5", Header(1, 1, 120, 5), CSeqFile::FileNotSong},
      {"format 3", Header(3, 1, 120), CSeqFile::FileNotSong},
      {"division 0", Header(1, 1, 0), CSeqFile::FileNotSong},
      {"no ticks per frame", Header(1, 1, 0xE700), CSeqFile::FileNotSong},
      {"fields cut short", Bytes{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1}, CSeqFile::FileReadError},
  };
  for (const Case& c : cases) {
    CSeq* song = CSeq::Create();
    ASSERT_NE(song, nullptr);
    EXPECT_EQ(smftest::Load(c.bytes, song), c.result) << c.what;
    // A refused file must not leave tracks behind in the song.
    EXPECT_EQ(song->GetTracks().GetCount(), 0) << c.what;
    CSeq::Destroy(song);
  }
}

TEST_F(SmfReaderTest, TrackLengthTooShortIsReadOnToTheEndOfTrack) {
  Track a, b;
  a.Ev(0, {0x90, 60, 1}).Ev(10, {0x80, 60, 0}).Ev(0, {0x90, 62, 1}).Ev(10, {0x80, 62, 0}).End();
  b.Ev(0, {0x91, 64, 1}).Ev(10, {0x81, 64, 0}).End();
  Bytes file = Header(1, 2, 120);
  // The last two events take 4 bytes each, so a length 10 bytes short ends inside the second
  // note-on. The reader has to finish that message, go on to the end of track and look for the
  // next chunk there, not at the declared end; otherwise chunk b would be lost.
  PutChunk(file, a, -10);
  PutChunk(file, b);
  ASSERT_EQ(Load(file), CSeqFile::FileOk);
  EXPECT_THAT(Events(StreamOf(seq, 0)),
              ElementsAre("note@0 c0 k60 v1 d10", "note@10 c0 k62 v1 d10"));
  EXPECT_THAT(Events(StreamOf(seq, 1)), ElementsAre("note@0 c1 k64 v1 d10"));
}

TEST_F(SmfReaderTest, MissingEndOfTrackEndsAtTheDeclaredLength) {
  Track a, b;
  // Key 62 starts at tick 10 and the chunk has no later event, so the track ends at 10 too and the
  // note gets length 0. The declared length keeps the reader from taking the header of chunk b for
  // more events.
  a.Ev(0, {0x90, 60, 1}).Ev(10, {0x80, 60, 0}).Ev(0, {0x90, 62, 1});  // no end, a note left on
  b.Ev(0, {0x91, 64, 1}).Ev(10, {0x81, 64, 0});                       // last chunk, no end either
  ASSERT_EQ(Load(File(1, 120, {a, b})), CSeqFile::FileOk);
  EXPECT_THAT(Events(StreamOf(seq, 0)),
              ElementsAre("note@0 c0 k60 v1 d10", "note@10 c0 k62 v1 d0"));
  EXPECT_THAT(Events(StreamOf(seq, 1)), ElementsAre("note@0 c1 k64 v1 d10"));
}

TEST_F(SmfReaderTest, RunningStatusSurvivesMetaAndSysxEvents) {
  Track t;
  // The status 0x92 is given once. The two-byte messages after the text and after the
  // system-exclusive event still rely on it, and so do the three note-offs, which are note-ons
  // with velocity 0.
  t.Ev(0, {0x92, 60, 100})
      .Text(0, 0x01, "x")
      .Ev(0, {62, 100})
      .Sysx(0, 0xF0, {0x7D, 0xF7})
      .Ev(0, {64, 100});
  t.Ev(10, {60, 0}).Ev(0, {62, 0}).Ev(0, {64, 0}).End();
  ASSERT_EQ(Load(File(1, 120, {t})), CSeqFile::FileOk);
  EXPECT_THAT(
      Events(StreamOf(seq, 0)),
      ElementsAre("note@0 c2 k60 v100 d10", "note@0 c2 k62 v100 d10", "note@0 c2 k64 v100 d10"));
}

TEST_F(SmfReaderTest, DeltaTimesNearThe28BitLimitStayAtTheLastTick) {
  Track t;
  // Each long delta is 268,435,455 ticks, far past the last tick, 16,777,215 (0xFFFFFF). The time
  // stops there, and the first note's length stops at its own limit, 65,535. The second note
  // starts and ends at the last tick, so its length is 0.
  t.Ev(0, {0x90, 60, 1})
      .Ev(0x0FFFFFFF, {0x80, 60, 0})
      .Ev(0, {0x90, 61, 1})
      .Ev(0x0FFFFFFF, {0x80, 61, 0})
      .End();
  ASSERT_EQ(Load(File(1, 120, {t})), CSeqFile::FileOk);
  EXPECT_THAT(Events(StreamOf(seq, 0)),
              ElementsAre("note@0 c0 k60 v1 d65535", "note@16777215 c0 k61 v1 d0"));
}

TEST_F(SmfReaderTest, MeterChangesPastTheLastMeasureAreLeftOut) {
  // At 120 ticks to the quarter a 4/4 measure is 480 ticks: measure 32,767 starts at 15,727,680.
  Track t;
  // Measures count from 1, so measure 32,767 starts at 32,766 * 480 = 15,727,680. The next two
  // events come 480 ticks later, in measure 32,768, which the map cannot hold.
  t.Meta(15727680, 0x59, {1, 0}).Meta(480, 0x59, {2, 0}).Meta(0, 0x58, {3, 2, 24, 8}).End();
  ASSERT_EQ(Load(File(1, 120, {t})), CSeqFile::FileOk);
  CMeterMap* meters = seq->GetMeterMap();
  // One entry is the 4/4 the song starts with, the other the key change in the last measure, which
  // takes over its 4 beats.
  ASSERT_EQ(meters->GetCount(), 2);
  EXPECT_EQ(meters->GetAt(1).m_nMeasure, 32767);
  EXPECT_EQ(meters->GetAt(1).m_nKey, 1);
  EXPECT_EQ(meters->GetAt(1).m_nBeats, 4);
}

TEST_F(SmfReaderTest, DamagedFilesKeepWhatWasReadWithAWarning) {
  Track good, other;
  good.Ev(0, {0x90, 60, 1}).Ev(10, {0x80, 60, 0}).End();
  other.Ev(0, {0x91, 62, 1}).Ev(10, {0x81, 62, 0}).End();
  struct Case {
    const char* what;
    Bytes bytes;
    CSeqFile::FILERESULT result;
    int tracks;
    // The kind expected of the first warning. A file may draw more than one, so the others are not
    // looked at.
    CSeqLoadReport::KIND warning;  // None: no warning
    const char* text;
  };
  std::vector<Case> cases;
  {
    // A wrong count in the header costs no track in either direction: the chunks in the file
    // decide, and the count only leads to a warning.
    Bytes b = Header(1, 3, 120);  // says 3, holds 2
    PutChunk(b, good);
    PutChunk(b, other);
    cases.push_back({"more tracks declared than held", b, CSeqFile::FileOk, 2,
                     CSeqLoadReport::TrackCount, "declares 3 track chunks; 2 read"});
  }
  {
    Bytes b = Header(1, 1, 120);  // says 1, holds 2
    PutChunk(b, good);
    PutChunk(b, other);
    cases.push_back({"fewer tracks declared than held", b, CSeqFile::FileOk, 2,
                     CSeqLoadReport::TrackCount, "declares 1 track chunk; 2 read"});
  }
  {
    // A chunk of unknown type is passed over by its length, without a warning, and does not count
    // as one of the two declared tracks.
    Bytes b = Header(1, 2, 120);
    PutChunk(b, good);
    PutText(b, "JUNK");
    Put32(b, 3);
    Put(b, {1, 2, 3});
    PutChunk(b, other);
    cases.push_back(
        {"foreign chunk between tracks", b, CSeqFile::FileOk, 2, CSeqLoadReport::None, ""});
  }
  {
    // The 8 junk bytes are taken for a chunk header: four bytes of type, then the length
    // 0xFFFFFFF8. That runs past the end of the file, so there is no place to go on from and the
    // good chunk behind it is not reached: one track, not two.
    Bytes b = Header(1, 2, 120);
    PutChunk(b, good);
    Put(b, {0x12, 0x34, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF8});  // reads as a chunk of 4 GB
    PutChunk(b, other);
    cases.push_back({"junk bytes between tracks", b, CSeqFile::FileOk, 1, CSeqLoadReport::Skipped,
                     "runs past the end of the file"});
  }
  {
    // The text event declares a length of 0x8F 0xFF 0xFF 0x7F, seven bits to a byte, or 33,554,431
    // bytes, and nothing follows. The cut event is counted with the two note messages, hence 3.
    Bytes b = Header(1, 1, 120);
    Track big;
    big.Ev(0, {0x90, 60, 1}).Ev(10, {0x80, 60, 0}).Ev(0, {0xFF, 0x01, 0x8F, 0xFF, 0xFF, 0x7F});
    PutChunk(b, big, 100000);
    cases.push_back({"meta length past the end", b, CSeqFile::FileOk, 1, CSeqLoadReport::Truncated,
                     "declared length runs past the end; 3 events read"});
  }
  {
    // The message declares 5 bytes and has one, so it is a system-exclusive message, not a text,
    // that runs into the end of the file.
    Bytes b = Header(1, 1, 120);
    Track cut;
    cut.Ev(0, {0x90, 60, 1}).Ev(10, {0x80, 60, 0}).Ev(0, {0xF0, 0x05, 0x41});
    PutChunk(b, cut, 1000);
    cases.push_back({"chunk length past the end", b, CSeqFile::FileOk, 1, CSeqLoadReport::Truncated,
                     "declared length runs past the end; 3 events read"});
  }
  {
    // The note-off has its status but no data bytes. It counts as the second event read, and the
    // note it would have ended is still kept.
    Bytes b = Header(1, 1, 120);
    Track open;
    open.Ev(0, {0x90, 60, 1}).Ev(0, {0x80});  // the last message is cut off
    PutChunk(b, open, 50);
    cases.push_back({"file ends inside a message", b, CSeqFile::FileOk, 1,
                     CSeqLoadReport::Truncated,
                     "declared length runs past the end; 2 events read"});
  }
  for (const Case& c : cases) {
    CSeq* song = CSeq::Create();
    ASSERT_NE(song, nullptr);
    CSeqLoadReport report;
    CMemFile file(c.bytes.data(), static_cast<DWORD>(c.bytes.size()));
    EXPECT_EQ(CSeqFile::Load(*song, file, nullptr, &report), c.result) << c.what;
    if (c.warning == CSeqLoadReport::None) {
      EXPECT_EQ(report.GetCount(), 0) << c.what;
    } else {
      ASSERT_GE(report.GetCount(), 1) << c.what;
      EXPECT_EQ(report.GetAt(0).m_eKind, c.warning) << c.what;
      EXPECT_THAT(report.GetAt(0).m_szText, ::testing::HasSubstr(c.text)) << c.what;
    }
    EXPECT_EQ(song->GetTracks().GetCount(), c.tracks) << c.what;
    CTrack* first = TrackOf(song, 0);
    ASSERT_NE(first, nullptr) << c.what;
    // The good chunk or the damaged one comes first in each case, and both begin with key 60: what
    // stood before the damage must be there.
    EXPECT_EQ(first->GetStream(0)->GetAt(0).GetKey(), 60) << c.what;
    CSeq::Destroy(song);
  }
}

TEST_F(SmfReaderTest, EveryTruncationAndCorruptionEndsWithoutCrashing) {
  Track conductor, t;
  conductor.Tempo(0, 500000).Meta(0, 0x58, {4, 2, 24, 8}).Text(0, 0x06, "A").End();
  // The song has one event of many kinds, a split message and a port, so that the cuts and changed
  // bytes below fall into as many different places of the reader as possible.
  t.Meta(0, 0x21, {1}).Text(0, 0x03, "T").Sysx(0, 0xF0, {0x41, 0x10, 0xF7}).Ev(0, {0xB0, 7, 100});
  for (int i = 0; i < 20; ++i) t.Ev(i ? 10 : 0, {0x90, 40 + i, 90}).Ev(5, {0x80, 40 + i, 0});
  t.Sysx(3, 0xF0, {0x43, 0x01}).Sysx(0, 0xF7, {0x02, 0xF7}).Text(0, 0x05, "la").End();
  const Bytes good = File(1, 120, {conductor, t});
  ASSERT_EQ(Load(good), CSeqFile::FileOk);

  // Each length from 0 to one byte short of the whole file is tried. The header takes 8 + 6 = 14
  // bytes, so from 14 on the load succeeds, even at exactly 14, where no track chunk is left.
  for (std::size_t n = 0; n < good.size(); ++n) {
    CSeq* song = CSeq::Create();
    ASSERT_NE(song, nullptr);
    CSeqFile::FILERESULT r =
        smftest::Load(Bytes(good.begin(), good.begin() + static_cast<long>(n)), song);
    // Cut inside the header the file is refused; cut later it keeps what was read.
    if (n < 14)
      EXPECT_TRUE(r == CSeqFile::FileReadError || r == CSeqFile::FileNotSong)
          << n << " bytes gave " << r;
    else
      EXPECT_EQ(r, CSeqFile::FileOk) << n << " bytes gave " << r;
    CSeq::Destroy(song);
  }
  // A fixed seed makes the 400 rounds the same on each run, so a failing round number can be
  // looked up again.
  std::mt19937 random(7);
  for (int round = 0; round < 400; ++round) {
    Bytes bad = good;
    // One to eight bytes are overwritten, all of them from byte 14 on. The header stays whole, so
    // FileNotSong would be a wrong answer below.
    const int flips = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < flips; ++i)
      bad[14 + random() % (bad.size() - 14)] = static_cast<unsigned char>(random());
    CSeq* song = CSeq::Create();
    ASSERT_NE(song, nullptr);
    CSeqFile::FILERESULT r = smftest::Load(bad, song);
    EXPECT_TRUE(r == CSeqFile::FileOk || r == CSeqFile::FileReadError)
        << "round " << round << " gave " << r;
    CSeq::Destroy(song);
  }
}

TEST_F(SmfReaderTest, OutOfMemoryAnywhereEndsTheLoadWithoutLeaking) {
  Track conductor, t;
  // The events are chosen to touch as many places that need memory as possible: maps, strings, a
  // name, two banks and stream events.
  conductor.Tempo(0, 500000)
      .Meta(0, 0x58, {4, 2, 24, 8})
      .Text(0, 0x06, "A")
      .Text(0, 0x02, "c")
      .End();
  t.Text(0, 0x03, "T").Sysx(0, 0xF0, {0x41, 0xF7}).Ev(0, {0xC0, 1}).Ev(0, {0x90, 60, 90});
  t.Ev(5, {0x80, 60, 0})
      .Ev(1, {0xC0, 2})
      .Text(0, 0x05, "la")
      .Text(0, 0x01, "t")
      .Sysx(1, 0xF0, {0x42, 0xF7})
      .End();
  const Bytes file = File(1, 120, {conductor, t});
  bool succeeded = false;
  // Round n makes the nth allocation of the load fail. The first round in which none failed has
  // gone past the last allocation, and the load must then succeed. If that is not reached by n =
  // 499, the check after the loop fails.
  for (long n = 1; n < 500 && !succeeded; ++n) {
    // The song is created outside the injected call, so n counts the allocations of the load
    // alone.
    CSeq* song = CSeq::Create();
    ASSERT_NE(song, nullptr);
    CMemFile input(file.data(), static_cast<DWORD>(file.size()));
    // Starts as FileOk, so a load that gives up without setting its result fails the FileNoMemory
    // check.
    CSeqFile::FILERESULT r = CSeqFile::FileOk;
    const bool injected = sweep::Inject(n, [&] { LoadHalvorinMid(input, *song, &r); });
    if (!injected) {
      EXPECT_EQ(r, CSeqFile::FileOk);
      succeeded = true;
    } else {
      EXPECT_EQ(r, CSeqFile::FileNoMemory) << "allocation " << n;
    }
    CSeq::Destroy(song);
  }
  EXPECT_TRUE(succeeded);
  // The queue is static: one left behind by a load that broke off would be found by the next load.
  EXPECT_EQ(CReadQueue::s_pReadQueue, nullptr);
}

// The note table
// ------------------------------------------------------------------------------------

TEST_F(SmfReaderTest, ReadQueueChainsNotesPerChannelAndKey) {
  CTrack* track = CTrack::Create(seq, 1);
  CStream* s = CStream::Create(track, 1, CStream::AutoShrink, CStream::TrackStream);
  // This test creates the queue itself, as no load runs, and has to destroy it at the end.
  ASSERT_TRUE(track && s && CReadQueue::Create());
  // Adds a note at the end of the stream and queues it under its index. Appending keeps the
  // indexes already queued valid; an insertion further forward would shift them. A failing ASSERT
  // in here leaves only the lambda, not the test.
  auto note = [&](long t, int chan, int key) {
    CEvent e(CEvent::Note);
    e.SetTime(t);
    e.SetChan(chan);
    e.SetKey(key);
    ASSERT_TRUE(s->InsertAt(s->GetCount(), e));
    CReadQueue::Insert(s, t, chan, key, s->GetCount() - 1);
  };
  note(0, 0, 60);
  note(10, 1, 60);
  note(20, 0, 60);
  note(30, 0, 61);
  EXPECT_EQ(CReadQueue::GetCount(), 4);
  // Ends the oldest pending note of channel 0, key 60: index 0, with 50 - 0 = 50 ticks. The note
  // at tick 20 stays queued, and so does the same key on channel 1.
  CReadQueue::Remove(s, 50, 0, 60);
  CReadQueue::Remove(s, 55, 2, 60);  // nothing pending there
  EXPECT_EQ(CReadQueue::GetCount(), 3);
  // Ends what is still pending on channel 0, whatever its key: 100 - 20 = 80 ticks for index 2 and
  // 100 - 30 = 70 for index 3.
  CReadQueue::RemoveChannel(s, 100, 0);
  EXPECT_EQ(CReadQueue::GetCount(), 1);
  EXPECT_EQ(s->GetAt(0).GetDuration(), 50);
  EXPECT_EQ(s->GetAt(1).GetDuration(), CReadQueue::kEnd);  // channel 1 still pending
  EXPECT_EQ(s->GetAt(2).GetDuration(), 80);
  EXPECT_EQ(s->GetAt(3).GetDuration(), 70);
  // One note is still pending; the queue is given up with it, so that no static queue is left for
  // the tests that follow.
  CReadQueue::Destroy();
}

}  // namespace

TEST_F(SmfReaderTest, MapEventsOfEveryChunkCountAndTheFirstChunkWinsATie) {
  Track first, second, third;
  first.Tempo(0, 1000000)
      .Meta(0, 0x58, {3, 2, 24, 8})
      .Text(0, 0x06, "A")
      .Ev(0, {0x90, 60, 1})
      .Ev(10, {0x80, 60, 0})
      .End();
  // Ties at tick 0 with the first chunk: left out; the key, which the first chunk does not set,
  // and the later tempo are taken.
  // A marker of another name at the same tick is kept, one of the same name is not.
  second.Tempo(0, 250000)
      .Meta(0, 0x58, {6, 3, 24, 8})
      .Meta(0, 0x59, {0xFF, 1})
      .Text(0, 0x06, "B")
      .Text(0, 0x06, "A");
  // Tick 480 holds two tempos, this one and the one of the third chunk. The earlier chunk wins, so
  // the map gets 60,000,000 / 300,000 = 200 beats a minute (20000) and not 150.
  second.Tempo(480, 300000);
  second.End();
  third.Tempo(480, 400000).Text(960, 0x06, "C").End();
  ASSERT_EQ(Load(File(1, 120, {first, second, third})), CSeqFile::FileOk);
  const CTempoMap* tempos = seq->GetTempoMap();
  ASSERT_EQ(tempos->GetCount(), 2);
  EXPECT_EQ(tempos->GetAt(0).m_wTempo, 6000);
  EXPECT_EQ(tempos->GetAt(1).m_wTempo, 20000);
  const CMeterMap* meters = seq->GetMeterMap();
  // The meter of the first chunk and the key of the second meet in one entry: 3 beats from the
  // one, key -1 (0xFF) and minor from the other.
  ASSERT_EQ(meters->GetCount(), 1);
  EXPECT_EQ(meters->GetAt(0).m_nBeats, 3);
  EXPECT_EQ(meters->GetAt(0).m_nKey, -1);
  EXPECT_EQ(meters->GetAt(0).m_bMinor, 1);
  const CMarkerMap* markers = seq->GetMarkerMap();
  ASSERT_EQ(markers->GetCount(), 3);
  EXPECT_STREQ(markers->GetAt(0).m_strName.GetText(), "A");
  EXPECT_STREQ(markers->GetAt(1).m_strName.GetText(), "B");
  EXPECT_STREQ(markers->GetAt(2).m_strName.GetText(), "C");
}

TEST_F(SmfReaderTest, AnUnknownFormatBeforeTrackChunksIsReadAsFormat1) {
  Track t;
  t.Ev(0, {0x90, 60, 1}).Ev(10, {0x80, 60, 0}).End();
  // Format 7 is unknown, but a track chunk follows the header, which is enough to go on with a
  // warning. The same kind of header without a track chunk is refused.
  Bytes good = File(7, 120, {t});
  CSeqLoadReport report;
  CMemFile file(good.data(), static_cast<DWORD>(good.size()));
  ASSERT_EQ(CSeqFile::Load(*seq, file, nullptr, &report), CSeqFile::FileOk);
  EXPECT_EQ(seq->m_nFileType, CSeqFile::TypeMidi1);
  ASSERT_EQ(report.GetCount(), 1);
  EXPECT_EQ(report.GetAt(0).m_eKind, CSeqLoadReport::Format);
  // The format field comes after the type (4 bytes) and the length (4 bytes), at byte 8.
  EXPECT_EQ(report.GetAt(0).m_lOffset, 8);
  EXPECT_EQ(StreamOf(seq, 0)->GetCount(), 1);
}

TEST_F(SmfReaderTest, AFailedLoadSaysWhereAndWhy) {
  struct Case {
    const char* what;
    Bytes bytes;
    CSeqFile::FILERESULT result;
    // The place of the failure: where the file ends for a cut header (11), or the field at fault,
    // which is byte 8 for the format and 8 + 2 + 2 = 12 for the division.
    long offset;
    const char* text;
    const char* kind;
  };
  // "RIFF", a length of 4 and "RMID" make 12 bytes and nothing more, so offset 12 is where the
  // "data" chunk was expected. The file kind is reported even though the load fails.
  Bytes riff;
  PutText(riff, "RIFF");
  Put(riff, {4, 0, 0, 0});
  PutText(riff, "RMID");
  Bytes cut = Header(1, 1, 120);
  cut.resize(11);
  const Case cases[] = {
      {"empty", {}, CSeqFile::FileReadError, 0, "the file is empty", ""},
      {"cut in the header", cut, CSeqFile::FileReadError, 11, "the file ends inside the header",
       ""},
      {"another file", Bytes(200, 'z'), CSeqFile::FileNotSong, 0, "not a Standard MIDI File", ""},
      {"format 5 without tracks", Header(5, 1, 120), CSeqFile::FileNotSong, 8, "no known format",
       ""},
      {"division 0", Header(1, 1, 0), CSeqFile::FileNotSong, 12, "division", ""},
      {"RIFF without data", riff, CSeqFile::FileNotSong, 12, "without a \"data\" chunk",
       "RIFF MIDI file"},
  };
  for (const Case& c : cases) {
    CSeq* song = CSeq::Create();
    CSeqLoadReport report;
    CMemFile file(c.bytes.data(), static_cast<DWORD>(c.bytes.size()));
    EXPECT_EQ(CSeqFile::Load(*song, file, nullptr, &report), c.result) << c.what;
    // The failure is kept apart from the list of warnings, so it is asked for with GetFailure and
    // not by index.
    EXPECT_NE(report.GetFailure().m_eKind, CSeqLoadReport::None) << c.what;
    EXPECT_EQ(report.GetFailure().m_lOffset, c.offset) << c.what;
    EXPECT_THAT(report.GetFailure().m_szText, ::testing::HasSubstr(c.text)) << c.what;
    EXPECT_STREQ(report.GetFileKind(), c.kind) << c.what;
    CSeq::Destroy(song);
  }
}

TEST_F(SmfReaderTest, TheLatestEndOfTrackIsTheSongsEndAndFollowsItsResolution) {
  Track a, b;
  // The end of track has a delta of its own: 10 + 950 = 960 here and 10 + 470 = 480 in b. The
  // notes stop at tick 10, so the song's end must come from the end-of-track events, and from the
  // later of them.
  a.Ev(0, {0x90, 60, 1}).Ev(10, {0x80, 60, 0}).End(950);  // ends at 960
  b.Ev(0, {0x91, 60, 1}).Ev(10, {0x81, 60, 0}).End(470);  // ends at 480
  ASSERT_EQ(Load(File(1, 480, {a, b})), CSeqFile::FileOk);
  EXPECT_EQ(seq->GetEndMark(), 960);
  EXPECT_EQ(seq->GetEndTime(), 960);
  seq->SetPPQ(960);
  // Twice the ticks to the quarter puts the same moment at twice the tick: 960 becomes 1920. The
  // end would otherwise move to half its musical time. The clone has to carry the converted value.
  EXPECT_EQ(seq->GetEndTime(), 1920);
  CSeq* copy = seq->CreateClone();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->GetEndTime(), 1920);
  CSeq::Destroy(copy);
}

TEST_F(SmfReaderTest, SystemMessagesInATrackArePassedOverWithTheirDataBytes) {
  struct Case {
    // The status byte and its data bytes: one after 0xF1 and 0xF3, two after 0xF2, none after the
    // others. If a data byte were left over, it would be read as the next delta time and shift
    // what follows.
    std::initializer_list<int> bytes;
  } cases[] = {{{0xF1, 0x12}}, {{0xF2, 0x10, 0x20}},
               {{0xF3, 0x05}}, {{0xF4}},
               {{0xF5}},       {{0xF6}},
               {{0xF8}},       {{0xFA}},
               {{0xFE}}};
  for (const Case& c : cases) {
    CSeq* song = CSeq::Create();
    ASSERT_NE(song, nullptr);
    Track t;
    // The skipped message still counts with its delta: 5 + 5 puts the note-off at tick 10. Without
    // it the first note would last 5 ticks and the second would start at 5.
    t.Ev(0, {0x90, 60, 90})
        .Ev(5, c.bytes)
        .Ev(5, {0x80, 60, 0})
        .Ev(0, {0x90, 62, 91})
        .Ev(10, {0x80, 62, 0})
        .End();
    CSeqLoadReport report;
    const Bytes file = File(1, 120, {t});
    CMemFile in(file.data(), static_cast<DWORD>(file.size()));
    ASSERT_EQ(CSeqFile::Load(*song, in, nullptr, &report), CSeqFile::FileOk);
    const int first = *c.bytes.begin();
    EXPECT_THAT(Events(StreamOf(song, 0)),
                ElementsAre("note@0 c0 k60 v90 d10", "note@10 c0 k62 v91 d10"))
        << first;
    ASSERT_EQ(report.GetCount(), 1) << first;
    EXPECT_EQ(report.GetAt(0).m_eKind, CSeqLoadReport::Skipped) << first;
    // Header 14, chunk header 8, the first note-on 4 and one byte of delta: 27 is the offset of
    // the skipped status byte.
    EXPECT_EQ(report.GetAt(0).m_lOffset, 14 + 8 + 4 + 1) << first;  // the byte after its delta
    CSeq::Destroy(song);
  }
}
