// The Standard MIDI File writer: flattening of track properties, the merge of maps, events and
// note-offs, running status, banks, failures, and reading back what was written.
#include "smf_fixture.h"
#include "support/fault_inject.h"
#include "support/song_equal.h"

using namespace smftest;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Not;

namespace {

class SmfWriterTest : public SmfTest {
 protected:
  // With channel -1 the events keep their own channels; any other value given here replaces them
  // in the file. The function returns a value, so it cannot use ASSERT and hands back null after a
  // failed EXPECT.
  CTrack* NewTrack(int number, int channel = -1) {
    CTrack* t = CTrack::Create(seq, number);
    EXPECT_NE(t, nullptr);
    if (!t) return nullptr;
    EXPECT_NE(CStream::Create(t, 1, CStream::AutoShrink, CStream::TrackStream), nullptr);
    t->SetChan(channel);
    return t;
  }
  // The event goes in front of the first later one, so the stream stays in time order whatever the
  // order of the calls, and events of equal time keep the order in which they were added.
  static void Add(CTrack* t, const CEvent& e, int stream = 0) {
    CStream* s = t->GetStream(stream);
    ASSERT_TRUE(s->InsertAt(s->IndexForTimeGT(e.GetTime()), e));
  }
  // The events of a chunk after the conductor's fixed start (meter, key and tempo at 0).
  static std::vector<std::string> Body(const std::vector<std::string>& chunk, std::size_t skip) {
    // Tests skip 3 for the conductor or a format 0 chunk and 1 for a format 1 track, whose first
    // event is its port. The chunk must hold at least skip events.
    return std::vector<std::string>(chunk.begin() + static_cast<long>(skip), chunk.end());
  }
};

// The song of a new CSeq: 4/4, key 0, 100.00 BPM at tick 0.
const char* const kMeter44 = "0: FF 58 04 04 02 18 08";
const char* const kKeyC = "0: FF 59 02 00 00";
// 100.00 BPM is 60,000,000 / 100 = 600,000 microseconds a quarter note, or 09 27 C0 in hex.
const char* const kTempo100 = "0: FF 51 03 09 27 C0";

// The track's channel 2 replaces the notes' channel 0, hence C2, B2 and 92. Note-offs are written
// as note-ons with velocity 0, which lets one status byte serve to the end: after 92 3C 5A, the
// note-off at 120 is just 3C 00 and the next note just 3E 5B.
TEST_F(SmfWriterTest, Format0FlattensTrackPropertiesAndUsesRunningStatus) {
  CTrack* t = NewTrack(1, 2);
  t->SetPatch(5);
  t->SetVolume(100);
  Add(t, Note(0, 0, 60, 90, 120));
  Add(t, Note(120, 0, 62, 91, 10));
  CSeqFile::FILERESULT r;
  auto chunks = Chunks(Save(seq, 0, &r));
  ASSERT_EQ(r, CSeqFile::FileOk);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_THAT(chunks[0], ElementsAre("MThd 0 1 120"));
  EXPECT_THAT(chunks[1],
              ElementsAre(kMeter44, kKeyC, kTempo100, "0: C2 05", "0: B2 07 64", "0: 92 3C 5A",
                          "120: 3C 00", "120: 3E 5B", "130: 3E 00", "130: FF 2F 00"));
}

// Tracks made in the order 7, 3, 5 must come out as 3, 5, 7, and the header counts the conductor
// too, giving 4. The notes are on channel 9 but leave on their tracks' channels, 0 and 1. Track 5
// is empty and still gets a chunk with its port and end.
TEST_F(SmfWriterTest, Format1HasAConductorAndOneChunkPerTrackInNumberOrder) {
  CTrack* b = NewTrack(7, 1);
  CTrack* a = NewTrack(3, 0);
  NewTrack(5);
  a->SetName("Lead");
  a->SetPort(2);
  b->SetPort(-2);  // an audio port: no port event
  Add(a, Note(0, 9, 60, 100, 10));
  Add(b, Note(5, 9, 61, 100, 10));
  CMarker m(240, 0, "Chorus");
  ASSERT_TRUE(seq->GetMarkerMap()->Add(m));
  CSeqFile::FILERESULT r;
  auto chunks = Chunks(Save(seq, 1, &r));
  ASSERT_EQ(r, CSeqFile::FileOk);
  ASSERT_EQ(chunks.size(), 5u);
  EXPECT_THAT(chunks[0], ElementsAre("MThd 1 4 120"));
  EXPECT_THAT(chunks[1], ElementsAre(kMeter44, kKeyC, kTempo100, "240: FF 06 06 43 68 6F 72 75 73",
                                     "240: FF 2F 00"));
  EXPECT_THAT(chunks[2], ElementsAre("0: FF 21 01 02", "0: FF 03 04 4C 65 61 64", "0: 90 3C 64",
                                     "10: 3C 00", "10: FF 2F 00"));
  EXPECT_THAT(chunks[3], ElementsAre("0: FF 21 01 00", "0: FF 2F 00"));
  EXPECT_THAT(chunks[4], ElementsAre("5: 91 3D 64", "15: 3D 00", "15: FF 2F 00"));
}

// At 120 ticks a quarter a 4/4 measure has 480, so measure 5 starts at 1920 and measure 7 at 2880.
// The first key changes just the key signature, so no meter is written there; the second keeps key
// 1, so no key signature is. A beat unit of 3 means 2^3, an eighth note, with 0C = 12 clocks to
// the click.
TEST_F(SmfWriterTest, MeterMapWritesTimeSignaturesOnlyWhenTheMeterChanges) {
  CMeterMap* meters = seq->GetMeterMap();
  CMeterKey g;
  g.m_nMeasure = 5;
  g.m_nKey = 1;
  ASSERT_TRUE(meters->Add(g));
  CMeterKey waltz;
  waltz.m_nMeasure = 7;
  waltz.m_nKey = 1;
  waltz.m_nBeats = 6;
  waltz.m_nBeatUnit = 3;
  ASSERT_TRUE(meters->Add(waltz));
  auto chunks = Chunks(Save(seq, 1));
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_THAT(chunks[1], ElementsAre(kMeter44, kKeyC, kTempo100, "1920: FF 59 02 01 00",
                                     "2880: FF 58 04 06 03 0C 08", "2880: FF 2F 00"));
}

// Tempo is kept in hundredths of a BPM: 12000 is 120.00, or 500,000 microseconds, 07 A1 20. The
// locked marker is placed by tick through SetTickTime and is written as a cue point, type 07,
// where an ordinary marker is type 06. At the same tick the tempo goes first.
TEST_F(SmfWriterTest, TempoChangesAndLockedMarkersAreWrittenInTimeOrder) {
  CTempo fast;
  fast.m_lTime = 480;
  fast.m_wTempo = 12000;
  ASSERT_TRUE(seq->GetTempoMap()->Add(fast));
  CMarker cue(0, 1, "Cue");
  seq->GetMarkerMap()->SetTickTime(&cue, 480);
  ASSERT_TRUE(seq->GetMarkerMap()->Add(cue));
  auto chunks = Chunks(Save(seq, 1));
  EXPECT_THAT(Body(chunks[1], 3),
              ElementsAre("480: FF 51 03 07 A1 20", "480: FF 07 03 43 75 65", "480: FF 2F 00"));
}

// Velocity 90 - 100 would be below zero and is held at 1, because 0 would turn the note-on into a
// note-off; 127 - 100 gives 27, hex 1B. The note-offs must carry the shifted key as well, or the
// notes would never end: 6C and 48 appear in both halves of their pairs.
TEST_F(SmfWriterTest, KeyAndVelocityOffsetsApplyInBothFormats) {
  CTrack* t = NewTrack(1, 0);
  t->SetKeyPlus(12);
  t->SetVelPlus(-100);
  Add(t, Note(0, 0, 120, 90, 10));  // 132 lands in the top octave: 108
  Add(t, Note(20, 0, 60, 127, 10));
  const std::vector<std::string> expected = {"0: 90 6C 01", "10: 6C 00", "20: 48 1B", "30: 48 00",
                                             "30: FF 2F 00"};
  auto format0 = Chunks(Save(seq, 0));
  EXPECT_THAT(Body(format0[1], 3), ElementsAreArray(expected));
  auto format1 = Chunks(Save(seq, 1));
  EXPECT_THAT(Body(format1[2], 1), ElementsAreArray(expected));
}

// The MCI command, the expression text and the chord leave no trace in the file. A wheel value is
// split into seven bits low and seven high, so 0x2001 becomes 01 40. The four events at tick 100
// keep the order in which they were added.
TEST_F(SmfWriterTest, OnlyWhatTheFormatCarriesIsWritten) {
  CTrack* t = NewTrack(1, 0);
  Add(t, TextEvent(CEvent::Text, 50, ""));  // empty, and written all the same
  Add(t, TextEvent(CEvent::MCICmd, 60, "play cdaudio"));
  Add(t, TextEvent(CEvent::Expression, 60, "dolce"));
  CEvent chord(CEvent::Chord);
  chord.SetTime(70);
  Add(t, chord);
  Add(t, TextEvent(CEvent::Lyric, 80, "la"));
  Add(t, TextEvent(CEvent::Text, 90, "hi"));
  CEvent aft(CEvent::ChanAft, 0x85);  // data bytes keep bit 7 clear
  aft.SetTime(100);
  Add(t, aft);
  CEvent wheel(CEvent::Wheel, 0x2001);
  wheel.SetTime(100);
  Add(t, wheel);
  Add(t, Event(CEvent::KeyAft, 100, 0, 61, 5));
  Add(t, Event(CEvent::Control, 100, 0, 64, 127));
  auto chunks = Chunks(Save(seq, 1));
  EXPECT_THAT(Body(chunks[2], 1),
              ElementsAre("50: FF 01 00", "80: FF 05 02 6C 61", "90: FF 01 02 68 69", "100: D0 05",
                          "100: E0 01 40", "100: A0 3D 05", "100: B0 40 7F", "100: FF 2F 00"));
}

// The auto-send bank goes to the conductor ahead of the meter, between a port event for its own
// port 1 and one that goes back to 0. Bank 9 is sent at the tick of the event that refers to it.
// The reference to bank 10 writes nothing and does not even move the end of the track, which stays
// at 480.
TEST_F(SmfWriterTest, BanksAreCutIntoMessagesWithPortEvents) {
  CSysxBank* setup = CSysxBank::Create(seq, 4);
  ASSERT_NE(setup, nullptr);
  const unsigned char reset[] = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
  ASSERT_TRUE(setup->AppendData(reset, sizeof reset));
  setup->SetAutoSend(1);
  setup->SetPort(1);
  CSysxBank* bank = CSysxBank::Create(seq, 9);
  ASSERT_NE(bank, nullptr);
  // Two whole messages, F0 41 10 F7 and F0 43 F7, become two events of lengths 3 and 2, as the F0
  // is not counted. The tail F0 01 has no F7 and is left out.
  const unsigned char data[] = {0xF0, 0x41, 0x10, 0xF7, 0xF0,
                                0x43, 0xF7, 0xF0, 0x01};  // the last is unfinished
  ASSERT_TRUE(bank->AppendData(data, sizeof data));
  bank->SetPort(3);
  CTrack* t = NewTrack(1);
  t->SetPort(-1);
  CEvent ref(CEvent::Sysx, 9);
  ref.SetTime(480);
  Add(t, ref);
  CEvent missing(CEvent::Sysx, 10);  // no such bank
  missing.SetTime(490);
  Add(t, missing);
  auto chunks = Chunks(Save(seq, 1));
  EXPECT_THAT(chunks[1], ElementsAre("0: FF 21 01 01", "0: F0 05 7E 7F 09 01 F7", "0: FF 21 01 00",
                                     kMeter44, kKeyC, kTempo100, "0: FF 2F 00"));
  EXPECT_THAT(chunks[2], ElementsAre("480: FF 21 01 03", "480: F0 03 41 10 F7", "480: F0 02 43 F7",
                                     "480: FF 21 01 03", "480: FF 2F 00"));
}

TEST_F(SmfWriterTest, CopyrightAndMarkMidiStartTheConductor) {
  seq->m_strCopyright = "(c) 1994";
  seq->SetMarkMidi(1);
  auto chunks = Chunks(Save(seq, 0));
  EXPECT_THAT(chunks[1], ElementsAre("0: FF 02 08 28 63 29 20 31 39 39 34", "0: FF 7F 03 00 00 41",
                                     kMeter44, kKeyC, kTempo100, "0: FF 2F 00"));
}

// The author goes out as an ordinary text event with a label in front, ten bytes spelling "Author:
// Me". Key -1 is the signed byte FF, followed by 01 for minor. The end mark, and no event, puts
// the end of the track at 960.
TEST_F(SmfWriterTest, SongTextsSmpteStartKeyModeAndEndGoToTheConductor) {
  seq->m_strTitle = "Tune";
  seq->m_strAuthor = "Me";
  seq->m_strSubtitle = "";  // empty texts are left out
  seq->GetTempoMap()->SetSmpteFormat(CTempoMap::SMPTE_25);
  // The offset counts frames: one hour at 25 a second is 90,000, plus 2. In the file the hour byte
  // also carries the frame rate in bits 5 and 6, so hour 1 at 25 frames is 21 hex.
  seq->GetTempoMap()->SetFrameOffset(25 * 3600 + 2);  // 01:00:00:02
  CMeterKey dminor;
  dminor.m_nKey = -1;
  dminor.m_bMinor = 1;
  seq->GetMeterMap()->SetAt(0, dminor, 1);
  seq->SetEndMark(960);
  auto chunks = Chunks(Save(seq, 1));
  EXPECT_THAT(chunks[1],
              ElementsAre("0: FF 03 04 54 75 6E 65", "0: FF 01 0A 41 75 74 68 6F 72 3A 20 4D 65",
                          "0: FF 54 05 21 00 00 02 00", kMeter44, "0: FF 59 02 FF 01", kTempo100,
                          "960: FF 2F 00"));
  // Read back, the texts, the SMPTE start, the mode and the end come back.
  const Bytes file = Save(seq, 1);
  CSeq* back = CSeq::Create();
  ASSERT_EQ(smftest::Load(file, back), CSeqFile::FileOk);
  EXPECT_STREQ(back->m_strTitle.GetText(), "Tune");
  EXPECT_STREQ(back->m_strAuthor.GetText(), "Me");
  // The title, author and SMPTE start must go back to their own fields and not turn into markers.
  EXPECT_EQ(back->GetMarkerMap()->GetCount(), 0);
  EXPECT_EQ(back->GetTempoMap()->GetSmpteFormat(), CTempoMap::SMPTE_25);
  EXPECT_EQ(back->GetTempoMap()->GetFrameOffset(), 25 * 3600 + 2);
  EXPECT_EQ(back->GetMeterMap()->GetAt(0).m_bMinor, 1);
  EXPECT_EQ(back->GetEndTime(), 960);
  CSeq::Destroy(back);
}

TEST_F(SmfWriterTest, EmptyLyricsAndTextsAreWrittenBack) {
  // A karaoke file marks syllable breaks with empty lyrics: every one comes back.
  CTrack* t = NewTrack(1, 0);
  // Odd steps are lyrics and even ones texts, and just steps 0 and 3 have content, so both kinds
  // occur empty and filled. Written track 1 is read back as track 0, since reading format 1
  // numbers the tracks from 0.
  for (int i = 0; i < 6; ++i)
    Add(t, TextEvent(i % 2 ? CEvent::Lyric : CEvent::Text, 10 * i, i % 3 ? "" : "la"));
  CSeq* back = CSeq::Create();
  ASSERT_EQ(smftest::Load(Save(seq, 1), back), CSeqFile::FileOk);
  EXPECT_THAT(Events(StreamOf(back, 0)), ElementsAre("text@0 la", "lyric@10 ", "text@20 ",
                                                     "lyric@30 la", "text@40 ", "lyric@50 "));
  CSeq::Destroy(back);
}

// A bank is split by 128: 130 gives 1 for controller 0 and 2 for controller 32 (hex 20), both
// ahead of the program change. The event with bank 3 gives 0 and 3, and bank -1 sends the program
// change alone.
TEST_F(SmfWriterTest, BanksBecomeBankSelectMessagesBeforeTheirProgramChange) {
  CTrack* t = NewTrack(1, 0);
  t->SetBank(130);
  t->SetPatch(5);
  t->SetPan(64);
  Add(t, Event(CEvent::Patch, 100, 0, 3, 7));
  Add(t, Event(CEvent::Control, 100, 0, 1, 10));  // at the same time, after the patch
  Add(t, Event(CEvent::Patch, 200, 0, -1, 8));
  auto chunks = Chunks(Save(seq, 1));
  EXPECT_THAT(Body(chunks[2], 1), ElementsAre("0: B0 00 01", "0: 20 02", "0: C0 05", "0: B0 0A 40",
                                              "100: 00 00", "100: 20 03", "100: C0 07",
                                              "100: B0 01 0A", "200: C0 08", "200: FF 2F 00"));

  // An instrument whose method cannot send the bank: neither it nor its patch change is written.
  CInstrument* gm = CInstrument::Create("GM");
  ASSERT_NE(gm, nullptr);
  // With controller 0 alone a bank must fit in seven bits. Bank 200 does not, so patch 5 goes too,
  // while bank 3 of the later event fits and is sent as 00 03.
  gm->m_nBankSelMethod = CInstrument::BankSelCtrl0;
  CInstrument* saved = g_pTheDefaultInstrument;
  g_pTheDefaultInstrument = gm;
  t->SetBank(200);
  auto limited = Chunks(Save(seq, 1));
  // The global is put back before the instrument is destroyed and before the check, so neither a
  // failure nor TearDown meets a dead pointer.
  g_pTheDefaultInstrument = saved;
  CInstrument::Destroy(gm);
  EXPECT_THAT(Body(limited[2], 1), ElementsAre("0: B0 0A 40", "100: 00 03", "100: C0 07",
                                               "100: B0 01 0A", "200: C0 08", "200: FF 2F 00"));
}

// Note i starts at tick i and lasts 1000 - i, so all 200 end together at 1000 and are all held
// from tick 199 on. Notes 0 and 128 share channel and key, but with one common end it makes no
// difference to the durations which note-off is matched to which.
TEST_F(SmfWriterTest, EveryHeldNoteGetsItsNoteOffBeyond127) {
  CTrack* t = NewTrack(1);
  for (int i = 0; i < 200; ++i) Add(t, Note(i, i % 16, i % 128, 100, 1000 - i));
  CSeqFile::FILERESULT r;
  CSeq* back = CSeq::Create();
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(smftest::Load(Save(seq, 1, &r), back), CSeqFile::FileOk);
  ASSERT_EQ(r, CSeqFile::FileOk);
  CStream* s = StreamOf(back, 0);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->GetCount(), 200);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(s->GetAt(i).GetDuration(), 1000 - i) << i;
  CSeq::Destroy(back);
}

// Few held notes and many: the note-offs come in time order, equal times in the order of their
// notes, each before an event of its time, whether the pending ones are a handful or hundreds,
// in a short track and a long one.
TEST_F(SmfWriterTest, NoteOffsComeInTimeOrderHoweverManyAreHeld) {
  // Notes start 10 ticks apart, so durations up to 25 leave a few pending at a time, while
  // durations up to 3000 can leave hundreds. Each round replaces the fixture's song.
  for (auto [notes, longest] : {std::pair{400, 25}, {400, 3000}, {60, 25}, {60, 3000}}) {
    SCOPED_TRACE(testing::Message() << notes << " notes of up to " << longest);
    CSeq::Destroy(seq);
    seq = CSeq::Create();
    ASSERT_NE(seq, nullptr);
    CTrack* t = NewTrack(1, 0);
    struct Item {
      long time;
      int order;  // note-offs first at equal times, then by note
      int key, vel;
    };
    std::vector<Item> want;
    unsigned rng = 12345;
    for (int i = 0; i < notes; ++i) {
      // A fixed seed gives the same durations in every run, so a failure can be repeated; unsigned
      // arithmetic makes the overflow well defined. The result is a multiple of 5 from 5 to
      // longest: 5, 10, 15, 20 or 25 when longest is 25.
      rng = rng * 1103515245u + 12345u;
      // Durations in steps of 5 so that many note-offs meet each other and the note-ons.
      const int duration =
          5 * (1 + static_cast<int>((rng >> 16) % static_cast<unsigned>(longest / 5)));
      Add(t, Note(10L * i, 0, i % 128, 1 + i % 127, duration));
      // Note-ons get 1000 + i and note-offs i, so at equal times each note-off sorts before the
      // note-ons. This holds while there are no more than 1000 notes; the rounds here go up to
      // 400.
      want.push_back({10L * i, 1000 + i, i % 128, 1 + i % 127});
      want.push_back({10L * i + duration, i, i % 128, 0});
    }
    std::stable_sort(want.begin(), want.end(), [](const Item& a, const Item& b) {
      return a.time != b.time ? a.time < b.time : a.order < b.order;
    });
    CSeqFile::FILERESULT r;
    auto chunks = Chunks(Save(seq, 1, &r));
    ASSERT_EQ(r, CSeqFile::FileOk);
    ASSERT_EQ(chunks.size(), 3u);
    std::vector<std::string> got, expected;
    // Port and end events are dropped. Cutting to the last five characters makes an event with a
    // status byte and one under running status look alike: "0: 90 3C 64" becomes "0: 3C 64".
    for (const std::string& e : chunks[2]) {
      // "TIME: [STATUS] KEY VEL" of the channel messages; the last two bytes are key and velocity.
      if (e.find(" FF ") != std::string::npos || e.find(": FF") != std::string::npos) continue;
      got.push_back(e.substr(0, e.find(':')) + ": " + e.substr(e.size() - 5));
    }
    for (const Item& i : want) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%ld: %02X %02X", i.time, i.key, i.vel);
      expected.push_back(buf);
    }
    EXPECT_THAT(got, ElementsAreArray(expected));
  }
}

// At one tick in format 0: the tempo change first, then the held note's note-off, then the
// events; a note of length 0 gets its note-off right after itself, never before.
TEST_F(SmfWriterTest, NoteOffsAtOneTickGoAfterTheMapsAndNeverBeforeTheirNote) {
  CTempo fast;
  fast.m_lTime = 480;
  fast.m_wTempo = 12000;
  ASSERT_TRUE(seq->GetTempoMap()->Add(fast));
  CTrack* t = NewTrack(1, 0);
  Add(t, Note(0, 0, 60, 100, 480));
  Add(t, Note(480, 0, 62, 90, 0));
  Add(t, Event(CEvent::Control, 480, 0, 7, 100));
  // Same key as the earlier note of length 0, told apart by velocity 91 (5B) against 90 (5A). The
  // first pair must be closed before this one opens. The status 90 is written anew after the tempo
  // event, as a meta event ends running status.
  Add(t, Note(480, 0, 62, 91, 0));
  CSeqFile::FILERESULT r;
  auto chunks = Chunks(Save(seq, 0, &r));
  ASSERT_EQ(r, CSeqFile::FileOk);
  EXPECT_THAT(
      Body(chunks[1], 3),
      ElementsAre("0: 90 3C 64", "480: FF 51 03 07 A1 20", "480: 90 3C 00", "480: 3E 5A",
                  "480: 3E 00", "480: B0 07 64", "480: 90 3E 5B", "480: 3E 00", "480: FF 2F 00"));
}

// The first note would start at 10 - 30 = -20 and is held at 0, but keeps its length: it ends at
// 50, not at 30. The second simply moves from 100 to 70 and ends at 80. The volume from the
// track's settings stays at 0.
TEST_F(SmfWriterTest, TimeOffsetMovesTheTrackWithoutGoingBeforeTheStart) {
  CTrack* t = NewTrack(1, 0);
  t->SetTimePlus(-30);
  t->SetVolume(80);
  Add(t, Note(10, 0, 60, 100, 50));
  Add(t, Note(100, 0, 62, 100, 10));
  auto chunks = Chunks(Save(seq, 1));
  EXPECT_THAT(Body(chunks[2], 1), ElementsAre("0: B0 07 50", "0: 90 3C 64", "50: 3C 00",
                                              "70: 3E 64", "80: 3E 00", "80: FF 2F 00"));
}

// A track of one stream in time order is written straight from its records, any other one
// through the general merge: both write the same bytes, whatever the track's settings. The same
// events go as one stream, with an empty second stream beside it (the merge), and with the last
// event put first (out of order: sorted first).
TEST_F(SmfWriterTest, OneOrderedStreamIsWrittenAsTheMergeWritesIt) {
  struct Setting {
    const char* name;
    int channel, keyPlus, velPlus;
    long timePlus;
  };
  // The offsets reach the limits on purpose. Going up, key 120 + 7 = 127 just fits and velocity
  // 127 + 20 does not; going down, key 60 - 70 and velocity 1 - 100 fall below zero, and events at
  // tick 0 would land at -50.
  const Setting settings[] = {{"as it is", 0, 0, 0, 0},
                              {"own channels", -1, 0, 0, 0},
                              {"offsets up", 3, 7, 20, 100},
                              {"offsets down", 5, -70, -100, -50}};
  const long end = CEvent::kMaxTime;
  const std::vector<CEvent> events = {Note(0, 0, 60, 100, 480),
                                      Note(0, 1, 64, 90, 480),  // ending together
                                      Note(0, 0, 67, 1, 0),     // length 0
                                      Event(CEvent::Control, 0, 0, 7, 100),
                                      Note(120, 2, 120, 127, 360),
                                      Event(CEvent::KeyAft, 120, 0, 60, 5),
                                      Event(CEvent::ChanAft, 130, 4, 0x85, 0),
                                      Event(CEvent::Patch, 240, 0, 1, 10),   // with its bank
                                      Event(CEvent::Patch, 250, 0, -1, 11),  // without
                                      TextEvent(CEvent::Text, 300, "hi"),
                                      TextEvent(CEvent::Lyric, 300, "la"),
                                      TextEvent(CEvent::MCICmd, 310, "play"),  // not written
                                      Event(CEvent::Sysx, 400, 0, 2, 0),       // a bank of the song
                                      Event(CEvent::Sysx, 410, 0, 9, 0),       // none
                                      Event(CEvent::Wheel, 480, 6, 0x01, 0x40),
                                      Note(480, 0, 62, 80, 0),
                                      Note(40000, 0, 50, 70, 20000),  // deltas of three bytes
                                      Note(end - 1000, 0, 55, 60, 5000),
                                      Event(CEvent::Control, end - 500, 0, 1, 2)};
  for (const Setting& setting : settings) {
    SCOPED_TRACE(setting.name);
    Bytes files[3];
    for (int way = 0; way < 3; ++way) {
      CSeq::Destroy(seq);
      seq = CSeq::Create();
      ASSERT_NE(seq, nullptr);
      CSysxBank* bank = CSysxBank::Create(seq, 2);
      ASSERT_NE(bank, nullptr);
      const unsigned char data[] = {0xF0, 0x43, 0x10, 0xF7};
      ASSERT_TRUE(bank->AppendData(data, sizeof data));
      CTrack* t = NewTrack(1, setting.channel);
      t->SetKeyPlus(setting.keyPlus);
      t->SetVelPlus(setting.velPlus);
      t->SetTimePlus(setting.timePlus);
      t->SetPatch(5);
      t->SetVolume(90);
      t->SetPort(1);
      CStream* s = t->GetStream(0);
      for (const CEvent& e : events) {
        ASSERT_TRUE(s->InsertAt(s->GetCount(), e));
      }
      if (way == 1) {
        ASSERT_NE(CStream::Create(t, 1, CStream::AutoShrink, CStream::TrackStream), nullptr);
      }
      if (way == 2) {
        // The last event is copied to the front and its old place removed, so the count stays the
        // same. It alone has the latest time, so sorting by time must bring back exactly the order
        // of the other two ways.
        ASSERT_TRUE(s->InsertAt(0, events.back()));
        s->RemoveAt(s->GetCount() - 1);
      }
      CSeqFile::FILERESULT r;
      files[way] = Save(seq, 1, &r);
      ASSERT_EQ(r, CSeqFile::FileOk);
    }
    EXPECT_EQ(files[0], files[1]);
    EXPECT_EQ(files[0], files[2]);
  }
}

// Two tracks of 20,000 notes give 80,000 note-ons and note-offs, plus the three map events and the
// end. Each note starts on an even tick and ends on the next odd one, so none overlaps another of
// its own track.
TEST_F(SmfWriterTest, Format0HoldsMoreEventsThanOneStream) {
  for (int n = 1; n <= 2; ++n) {
    CTrack* t = NewTrack(n, n);
    CStream* s = t->GetStream(0);
    for (int i = 0; i < 20000; ++i)
      ASSERT_TRUE(s->InsertAt(s->GetCount(), Note(i * 2L, 0, 60, 100, 1)));
  }
  CSeqFile::FILERESULT r;
  Bytes file = Save(seq, 0, &r);
  ASSERT_EQ(r, CSeqFile::FileOk);
  auto chunks = Chunks(file);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].size(), 3u + 80000u + 1u);
  // Equal times keep the order of the tracks.
  EXPECT_EQ(chunks[1][3], "0: 91 3C 64");
  EXPECT_EQ(chunks[1][4], "0: 92 3C 64");
}

// The entry point used for a whole song must choose by m_nFileType and produce the same bytes as
// calling the format's writer directly.
TEST_F(SmfWriterTest, SongSaveWritesTheFormatItsFileTypeNames) {
  CTrack* t = NewTrack(1, 0);
  Add(t, Note(0, 0, 60, 90, 120));
  for (int type : {CSeqFile::TypeMidi0, CSeqFile::TypeMidi1}) {
    seq->m_nFileType = type;
    CMemFile file;
    ASSERT_EQ(CSeqFile::Save(*seq, file), CSeqFile::FileOk);
    EXPECT_EQ(Bytes(file.GetData(), file.GetData() + file.GetSize()),
              Save(seq, type == CSeqFile::TypeMidi0 ? 0 : 1));
  }
}

// Failures
// ------------------------------------------------------------------------------------------

TEST_F(SmfWriterTest, ShortWritesGiveWriteFailureAtEveryLength) {
  CTrack* t = NewTrack(1, 0);
  t->SetName("T");
  for (int i = 0; i < 30; ++i) Add(t, Note(i * 10L, 0, 40 + i, 100, 5));
  for (int format : {0, 1}) {
    // The full size sets the range: each limit tried is below it, so each save has to fail. Steps
    // of 7 let the cut fall in headers, lengths and events without trying every byte.
    const std::size_t full = Save(seq, format).size();
    for (std::size_t limit = 0; limit < full; limit += 7) {
      CMemFile file;
      file.SetWriteLimit(static_cast<long>(limit));
      // Starts as success, so the error checked below can only come from the writer.
      CSeqFile::FILERESULT r = CSeqFile::FileOk;
      if (format == 0)
        SaveHalvorinMid0(file, *seq, &r);
      else
        SaveHalvorinMid1(file, *seq, &r);
      EXPECT_EQ(r, CSeqFile::FileWriteError) << "format " << format << ", limit " << limit;
    }
  }
}

TEST_F(SmfWriterTest, OutOfMemoryGivesNoMemoryWithoutLeaking) {
  CTrack* t = NewTrack(1, 0);
  t->SetPatch(3);
  Add(t, Note(0, 0, 60, 100, 5));
  Add(t, Note(0, 0, 62, 100, 2));  // ends first: the note-offs are sorted
  Add(t, TextEvent(CEvent::Text, 1, "text"));
  Add(t, Event(CEvent::Patch, 2, 0, 5, 9));
  for (int format : {0, 1}) {
    bool succeeded = false;
    // Each turn makes the next allocation fail, the first, then the second, and so on. Once the
    // save finishes with nothing injected, every allocation has had its turn and the sweep ends.
    // The bound of 200 keeps a writer that never gets there from looping on, and the check after
    // the loop reports it.
    for (long n = 1; n < 200 && !succeeded; ++n) {
      // A file with room already, so that only the writer's own allocations can fail.
      CMemFile file;
      const Bytes room(65536, 0);
      ASSERT_EQ(file.Write(room.data(), static_cast<DWORD>(room.size())), room.size());
      // Back to the start, so that the save writes over the room made above and the file need not
      // grow while allocations fail.
      ASSERT_EQ(file.Seek(0, CFile::begin), 0);
      CSeqFile::FILERESULT r = CSeqFile::FileOk;
      const bool injected = sweep::Inject(n, [&] {
        if (format == 0)
          SaveHalvorinMid0(file, *seq, &r);
        else
          SaveHalvorinMid1(file, *seq, &r);
      });
      if (!injected) {
        EXPECT_EQ(r, CSeqFile::FileOk);
        succeeded = true;
      } else {
        EXPECT_EQ(r, CSeqFile::FileNoMemory) << "format " << format << ", allocation " << n;
      }
    }
    EXPECT_TRUE(succeeded);
  }
}

// Reading back
// --------------------------------------------------------------------------------------

TEST_F(SmfWriterTest, WrittenSongReadsBackWithItsContent) {
  seq->SetPPQ(480);
  seq->m_strCopyright = "me";
  CTempo slow;
  slow.m_lTime = 960;
  // 90.00 BPM is 666,666.67 microseconds, which the file can only hold as a whole number. Getting
  // exactly 9000 back therefore also tests the rounding on both sides.
  slow.m_wTempo = 9000;
  ASSERT_TRUE(seq->GetTempoMap()->Add(slow));
  CMarker m(1920, 0, "B");
  ASSERT_TRUE(seq->GetMarkerMap()->Add(m));
  CTrack* a = NewTrack(1, 3);
  a->SetName("Piano");
  a->SetBank(2);
  a->SetPatch(1);
  a->SetVolume(99);
  Add(a, Note(0, 3, 60, 100, 480));
  Add(a, Note(480, 3, 64, 90, 240));
  Add(a, TextEvent(CEvent::Lyric, 480, "word"));
  CTrack* b = NewTrack(2, 9);
  b->SetPan(10);
  Add(b, Note(0, 9, 36, 127, 30));

  for (int format : {0, 1}) {
    CSeq* back = CSeq::Create();
    ASSERT_NE(back, nullptr);
    CSeqFile::FILERESULT r;
    ASSERT_EQ(smftest::Load(Save(seq, format, &r), back), CSeqFile::FileOk);
    ASSERT_EQ(r, CSeqFile::FileOk);
    EXPECT_EQ(back->GetPPQ(), 480);
    EXPECT_STREQ(back->m_strCopyright.GetText(), "me");
    ASSERT_EQ(back->GetTempoMap()->GetCount(), 2);
    EXPECT_EQ(back->GetTempoMap()->GetAt(1).m_wTempo, 9000);
    ASSERT_EQ(back->GetMarkerMap()->GetCount(), 1);
    EXPECT_STREQ(back->GetMarkerMap()->GetAt(0).m_strName.GetText(), "B");
    // Format 0 puts every channel on a track of that number; format 1 numbers tracks from 0.
    CTrack* piano = TrackOf(back, format == 0 ? 3 : 0);
    CTrack* drums = TrackOf(back, format == 0 ? 9 : 1);
    ASSERT_TRUE(piano && drums) << format;
    EXPECT_EQ(piano->GetChan(), 3);
    // Bank, patch, volume and pan were written as events at tick 0 and must return as track
    // properties. The event lists checked below hold no trace of them, which shows they were taken
    // out of the stream.
    EXPECT_EQ(piano->GetBank(), 2);
    EXPECT_EQ(piano->GetPatch(), 1);
    EXPECT_EQ(piano->GetVolume(), 99);
    EXPECT_EQ(drums->GetPan(), 10);
    if (format == 1) {
      EXPECT_STREQ(piano->GetName(), "Piano");
    }
    // Format 0 puts lyrics on the track of channel 0.
    if (format == 1) {
      EXPECT_THAT(
          Events(piano->GetStream(0)),
          ElementsAre("note@0 c3 k60 v100 d480", "note@480 c3 k64 v90 d240", "lyric@480 word"));
    } else {
      EXPECT_THAT(Events(piano->GetStream(0)),
                  ElementsAre("note@0 c3 k60 v100 d480", "note@480 c3 k64 v90 d240"));
      EXPECT_THAT(Events(StreamOf(back, 0)), ElementsAre("lyric@480 word"));
    }
    EXPECT_THAT(Events(drums->GetStream(0)), ElementsAre("note@0 c9 k36 v127 d30"));
    CSeq::Destroy(back);
  }
}

TEST_F(SmfWriterTest, ReadingWhatWasWrittenFromAReadFileChangesNothing) {
  Track conductor, a, b;
  conductor.Tempo(0, 400000)
      .Meta(0, 0x58, {3, 2, 24, 8})
      .Text(0, 0x06, "Intro")
      .Text(100, 0x07, "Hit");
  // The key change lies at 100 + 700 = 800, inside the second 3/4 measure (576 to 1151 at 192
  // ticks a quarter) and not on a bar line. Wherever the first reading puts it, the second must
  // agree.
  conductor.Meta(700, 0x59, {2, 0}).Meta(0, 0x7F, {0, 0, 0x41}).End();
  a.Text(0, 0x03, "Strings")
      .Meta(0, 0x21, {2})
      .Sysx(0, 0xF0, {0x43, 0x10, 0xF7})
      .Ev(0, {0xB0, 0, 1})
      .Ev(0, {0xC0, 48})
      .Ev(0, {0xB0, 7, 90});
  // Two notes on the same key overlap, with velocities 80 and 81 and ends at 100 and 120, so the
  // matching of note-offs to notes has to come out the same both times.
  a.Ev(0, {0x90, 60, 80}).Ev(0, {0x90, 60, 81}).Ev(100, {0x80, 60, 0}).Ev(20, {0x80, 60, 0});
  a.Ev(0, {0xE0, 0, 0x40}).Sysx(10, 0xF0, {0x41, 0x10, 0xF7}).Text(0, 0x05, "ah").End();
  b.Meta(0, 0x21, {1}).Ev(0, {0x99, 36, 100}).Ev(10, {0x89, 36, 0}).Ev(0, {0xB9, 10, 3}).End();
  CSeq* first = CSeq::Create();
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(smftest::Load(File(1, 192, {conductor, a, b}), first), CSeqFile::FileOk);
  CSeq* second = CSeq::Create();
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(smftest::Load(Save(first, 1), second), CSeqFile::FileOk);
  // Songs are compared, not bytes: the input uses real note-off messages (80 and 89), while the
  // writer puts out note-ons with velocity 0.
  EXPECT_TRUE(SongsEqual(*first, *second));
  CSeq::Destroy(first);
  CSeq::Destroy(second);
}

}  // namespace
