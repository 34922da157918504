// Interoperability with an independent implementation of the format, Debian's midicsv: files
// that csvmidi makes from the CSV fixtures load with what they hold, and files the writer
// writes read in midicsv as the events expected.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "smf_fixture.h"
#include "support/temp_dir.h"

using namespace smftest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// The path starts from the VIRIVU_SOURCE_DIR macro, not the working directory, so the tests find
// their fixtures wherever they are started from.
std::string Fixture(const char* name) {
  return std::string(VIRIVU_SOURCE_DIR) + "/tests/smf/fixtures/" + name;
}

// Binary mode and istreambuf_iterator keep every byte as it is: an istream_iterator would skip
// bytes that look like white space, such as 0x0A or 0x20. A file that can't be opened gives an
// empty result, not an error.
Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// True only if the command ran and exited with 0; a tool that isn't installed gives false just as
// a failing one does.
bool RunCommand(const std::string& command) { return std::system(command.c_str()) == 0; }

// A carriage return at the end of a line is dropped, so that the lists compare equal with either
// kind of line ending. A missing file gives no lines, which then fails the comparison in the
// caller.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Each helper joins one direction of the library to one external tool. Both return a value, so
// their checks are EXPECT and not ASSERT, which needs a void function: after a failed step they
// carry on, and the caller must look at the result or the lines.
class MidicsvTest : public SmfTest {
 protected:
  // csvmidi's file for a fixture, loaded into the song.
  CSeqFile::FILERESULT LoadFixture(const char* name) {
    const std::string mid = m_dir.File("fixture.mid");
    // With -z csvmidi gives up on a bad record instead of skipping it, so a mistake in a fixture
    // shows here and not as a missing event later. The quotes keep a path with spaces in one
    // argument.
    EXPECT_TRUE(RunCommand("csvmidi -z '" + Fixture(name) + "' '" + mid + "'")) << name;
    return Load(ReadAll(mid));
  }
  // midicsv's reading of what the writer writes.
  std::vector<std::string> WriteAndList(int format) {
    const std::string mid = m_dir.File("written.mid"), csv = m_dir.File("written.csv");
    CBufDiskFile file;
    EXPECT_TRUE(file.Open(mid.c_str(), CBufDiskFile::modeWrite));
    CSeqFile::FILERESULT r = CSeqFile::FileOk;
    // Any format other than 0 is written as format 1.
    if (format == 0)
      SaveHalvorinMid0(file, *seq, &r);
    else
      SaveHalvorinMid1(file, *seq, &r);
    EXPECT_EQ(r, CSeqFile::FileOk);
    // The file must be closed before midicsv opens it by name, so that the tool reads it complete;
    // a failure on closing counts as a failed write.
    EXPECT_TRUE(file.Close());
    EXPECT_TRUE(RunCommand("midicsv '" + mid + "' '" + csv + "'"));
    return Lines(csv);
  }

  // The file names within it are fixed, so a second call of a helper in the same test uses the
  // same files again. Test objects are made anew for each test, and this member with them.
  TempDir m_dir;
};

TEST_F(MidicsvTest, Format1FileFromCsvmidiLoadsWithItsContent) {
  SMF_REQUIRE_MIDICSV();
  ASSERT_EQ(LoadFixture("format1.csv"), CSeqFile::FileOk);
  EXPECT_EQ(seq->m_nFileType, CSeqFile::TypeMidi1);
  EXPECT_EQ(seq->GetPPQ(), 480);
  EXPECT_STREQ(seq->m_strCopyright.GetText(), "(c) Nobody");

  CTempoMap* tempos = seq->GetTempoMap();
  ASSERT_EQ(tempos->GetCount(), 2);
  // Tempos are held in hundredths of a beat per minute: 12000 is 120 beats per minute, or 500,000
  // microseconds for a quarter note.
  EXPECT_EQ(tempos->GetAt(0).m_wTempo, 12000);
  EXPECT_EQ(tempos->GetAt(1).m_lTime, 1920);
  EXPECT_EQ(tempos->GetAt(1).m_wTempo, 15000);

  CMeterMap* meters = seq->GetMeterMap();
  ASSERT_EQ(meters->GetCount(), 2);
  EXPECT_EQ(meters->GetAt(0).m_nBeats, 4);
  // Keys count sharps as positive and flats as negative, so -2 has two flats and the 1 below has
  // one sharp.
  EXPECT_EQ(meters->GetAt(0).m_nKey, -2);
  EXPECT_EQ(meters->GetAt(1).m_nMeasure, 3);
  EXPECT_EQ(meters->GetAt(1).m_nBeats, 3);
  EXPECT_EQ(meters->GetAt(1).m_nBeatUnit, 2);
  EXPECT_EQ(meters->GetAt(1).m_nKey, 1);

  CMarkerMap* markers = seq->GetMarkerMap();
  EXPECT_STREQ(seq->m_strTitle.GetText(), "Tempo map");
  ASSERT_EQ(markers->GetCount(), 3);
  std::vector<std::string> names;
  // GetTickTime puts every marker on the tick scale, the locked one too, so all three can be
  // compared in one list.
  for (int i = 0; i < markers->GetCount(); ++i)
    names.push_back(std::string(markers->GetAt(i).m_strName.GetText()) + "@" +
                    std::to_string(markers->GetTickTime(markers->GetAt(i))) +
                    (markers->GetAt(i).m_bSmpteLocked ? " locked" : ""));
  EXPECT_THAT(names, ElementsAre("Intro@0", "Verse@3840", "Hit@4800 locked"));

  CTrack* piano = TrackOf(seq, 0);
  ASSERT_NE(piano, nullptr);
  EXPECT_STREQ(piano->GetName(), "Piano");
  EXPECT_EQ(piano->GetChan(), 0);
  // Volume, pan and patch are held by the track itself. That is why the event list below has no
  // controller 7 or 10 and no patch.
  EXPECT_EQ(piano->GetVolume(), 96);
  EXPECT_EQ(piano->GetPan(), 40);
  EXPECT_EQ(piano->GetPatch(), 1);
  EXPECT_THAT(Events(piano->GetStream(0)),
              ElementsAre("note@0 c0 k60 v100 d480", "note@0 c0 k64 v90 d480", "lyric@480 one",
                          "wheel@960 c0 8192", "chanaft@960 c0 30", "ctrl@960 c0 64=127",
                          "note@960 c0 k67 v80 d960", "text@1920 pedal up", "ctrl@1920 c0 64=0"));

  CTrack* drums = TrackOf(seq, 1);
  ASSERT_NE(drums, nullptr);
  EXPECT_STREQ(drums->GetName(), "Drums");
  EXPECT_EQ(drums->GetChan(), 9);
  EXPECT_EQ(drums->GetPort(), 1);
  EXPECT_THAT(
      Events(drums->GetStream(0)),
      ElementsAre("note@0 c9 k36 v127 d120", "keyaft@240 c9 k38 p50", "note@240 c9 k38 v110 d120"));
  CSysxBank* bank = BankOf(seq, 0);
  ASSERT_NE(bank, nullptr);
  EXPECT_TRUE(bank->GetAutoSend());
  EXPECT_EQ(bank->GetPort(), 1);
  // The bank keeps the whole message, with both the leading F0 and the closing F7.
  EXPECT_EQ(BankData(bank), (Bytes{0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}));
}

TEST_F(MidicsvTest, Format0FileFromCsvmidiLoadsWithItsContent) {
  SMF_REQUIRE_MIDICSV();
  ASSERT_EQ(LoadFixture("format0.csv"), CSeqFile::FileOk);
  EXPECT_EQ(seq->m_nFileType, CSeqFile::TypeMidi0);
  EXPECT_EQ(seq->GetPPQ(), 96);
  EXPECT_EQ(seq->GetTempoMap()->GetAt(0).m_wTempo, 10000);
  EXPECT_EQ(seq->GetMeterMap()->GetAt(0).m_nBeats, 6);
  EXPECT_EQ(seq->GetMeterMap()->GetAt(0).m_nBeatUnit, 3);
  EXPECT_STREQ(seq->m_strTitle.GetText(), "Song");
  ASSERT_EQ(seq->GetMarkerMap()->GetCount(), 1);
  EXPECT_STREQ(seq->GetMarkerMap()->GetAt(0).m_strName.GetText(), "B");
  // One track for each channel used, 2 and 9, although the file has a single chunk. The track's
  // number is its channel here, whereas in the format 1 test the drums on channel 9 are track 1,
  // after the piano's 0.
  EXPECT_EQ(seq->GetTracks().GetCount(), 2);
  CTrack* melody = TrackOf(seq, 2);
  ASSERT_NE(melody, nullptr);
  EXPECT_EQ(melody->GetChan(), 2);
  EXPECT_EQ(melody->GetPatch(), 20);
  EXPECT_THAT(Events(melody->GetStream(0)),
              ElementsAre("note@0 c2 k50 v70 d96", "note@96 c2 k52 v71 d96"));
  EXPECT_THAT(Events(StreamOf(seq, 9)), ElementsAre("note@0 c9 k42 v80 d48"));
}

// Builds one song that both writer tests share, so the two expected lists differ only by format. A
// change to an event, time or port here has to be carried into both lists.
class MidicsvWriterTest : public MidicsvTest {
 protected:
  void SetUp() override {
    // Comes first, as the lines after it already work on seq.
    MidicsvTest::SetUp();
    seq->SetPPQ(240);
    seq->m_strCopyright = "(c) Us";
    seq->SetMarkMidi(1);
    CTempo faster;
    faster.m_lTime = 960;
    // 150 beats per minute: 60,000,000 / 150 gives the 400000 microseconds in the expected lists.
    // The song's own first tempo reads as 600000, or 100 beats per minute.
    faster.m_wTempo = 15000;
    ASSERT_TRUE(seq->GetTempoMap()->Add(faster));
    CMeterKey waltz;
    // Measures count from 1, so measure 2 starts after one measure of 4/4: 4 x 240 = tick 960, the
    // time of the faster tempo and of the marker as well.
    waltz.m_nMeasure = 2;
    waltz.m_nBeats = 3;
    waltz.m_nKey = -1;
    ASSERT_TRUE(seq->GetMeterMap()->Add(waltz));
    CMarker verse(960, 0, "Verse");
    ASSERT_TRUE(seq->GetMarkerMap()->Add(verse));

    CSysxBank* bank = CSysxBank::Create(seq, 0);
    ASSERT_NE(bank, nullptr);
    // midicsv leaves out the leading F0 and gives a length first, so these six bytes read as 5,
    // 65, 16, 66, 18, 247.
    const unsigned char gs[] = {0xF0, 0x41, 0x10, 0x42, 0x12, 0xF7};
    ASSERT_TRUE(bank->AppendData(gs, sizeof gs));
    bank->SetPort(2);

    CTrack* lead = CTrack::Create(seq, 1);
    ASSERT_NE(lead, nullptr);
    CStream* s = CStream::Create(lead, 1, CStream::AutoShrink, CStream::TrackStream);
    ASSERT_NE(s, nullptr);
    lead->SetName("Lead");
    lead->SetChan(0);
    lead->SetPatch(5);
    lead->SetVolume(100);
    // Note takes time, channel, key, velocity and length. The first one sounds from 0 to 240 and
    // so gives two lines in the lists.
    const CEvent events[] = {Note(0, 0, 60, 90, 240),
                             Note(240, 0, 62, 91, 240),
                             TextEvent(CEvent::Lyric, 240, "hey"),
                             Event(CEvent::Control, 480, 0, 64, 127),
                             Note(480, 0, 64, 92, 480),
                             TextEvent(CEvent::Text, 960, "end")};
    // Inserting at the count appends, so the array has to be in time order already.
    for (const CEvent& e : events) ASSERT_TRUE(s->InsertAt(s->GetCount(), e));
    CEvent wheel(CEvent::Wheel, 10000);
    wheel.SetTime(720);
    // Tick 720 falls between the note at 480 and the text at 960, so the event goes in at index 5,
    // ahead of the last one, and the stream stays in time order.
    ASSERT_TRUE(s->InsertAt(s->IndexForTimeGT(720), wheel));

    CTrack* drums = CTrack::Create(seq, 2);
    ASSERT_NE(drums, nullptr);
    CStream* d = CStream::Create(drums, 1, CStream::AutoShrink, CStream::TrackStream);
    ASSERT_NE(d, nullptr);
    drums->SetChan(9);
    drums->SetPort(1);
    ASSERT_TRUE(d->InsertAt(0, Note(0, 9, 36, 120, 60)));
    // The event holds only the bank's number, 0, and the writer puts the bank's bytes in its
    // place. They go out under the bank's port 2, not the drum track's port 1.
    CEvent ref(CEvent::Sysx, 0);
    ref.SetTime(240);
    ASSERT_TRUE(d->InsertAt(1, ref));
  }
};

TEST_F(MidicsvWriterTest, Format1ReadsAsTheEventsOfTheSong) {
  SMF_REQUIRE_MIDICSV();
  // Three tracks: the conductor with tempo, meter and markers, then lead and drums. A note's end
  // is written as a note-on with velocity 0, and at a shared tick it comes before what starts
  // there: at 240 key 60 ends before key 62 begins. Patch and volume, held by the track, are
  // written at time 0 ahead of its first note.
  EXPECT_THAT(WriteAndList(1), ElementsAreArray({
                                   "0, 0, Header, 1, 3, 240",
                                   "1, 0, Start_track",
                                   "1, 0, Copyright_t, \"(c) Us\"",
                                   "1, 0, Sequencer_specific, 3, 0, 0, 65",
                                   "1, 0, Time_signature, 4, 2, 24, 8",
                                   "1, 0, Key_signature, 0, \"major\"",
                                   "1, 0, Tempo, 600000",
                                   "1, 960, Time_signature, 3, 2, 24, 8",
                                   "1, 960, Key_signature, -1, \"major\"",
                                   "1, 960, Tempo, 400000",
                                   "1, 960, Marker_t, \"Verse\"",
                                   "1, 960, End_track",
                                   "2, 0, Start_track",
                                   "2, 0, MIDI_port, 0",
                                   "2, 0, Title_t, \"Lead\"",
                                   "2, 0, Program_c, 0, 5",
                                   "2, 0, Control_c, 0, 7, 100",
                                   "2, 0, Note_on_c, 0, 60, 90",
                                   "2, 240, Note_on_c, 0, 60, 0",
                                   "2, 240, Note_on_c, 0, 62, 91",
                                   "2, 240, Lyric_t, \"hey\"",
                                   "2, 480, Note_on_c, 0, 62, 0",
                                   "2, 480, Control_c, 0, 64, 127",
                                   "2, 480, Note_on_c, 0, 64, 92",
                                   "2, 720, Pitch_bend_c, 0, 10000",
                                   "2, 960, Note_on_c, 0, 64, 0",
                                   "2, 960, Text_t, \"end\"",
                                   "2, 960, End_track",
                                   "3, 0, Start_track",
                                   "3, 0, MIDI_port, 1",
                                   "3, 0, Note_on_c, 9, 36, 120",
                                   "3, 60, Note_on_c, 9, 36, 0",
                                   "3, 240, MIDI_port, 2",
                                   "3, 240, System_exclusive, 5, 65, 16, 66, 18, 247",
                                   "3, 240, MIDI_port, 2",
                                   "3, 240, End_track",
                                   "0, 0, End_of_file",
                               }));
}

TEST_F(MidicsvWriterTest, Format0ReadsAsOneTrackWithEveryChannel) {
  SMF_REQUIRE_MIDICSV();
  // All tracks are merged by time into one. At equal times the conductor's events come first, then
  // the lead's, then the drums': at 960 the new meter, tempo and marker precede the end of key 64.
  // The lead's name and the tracks' ports 0 and 1 don't appear, so only the channel, 0 or 9, tells
  // the two apart.
  EXPECT_THAT(WriteAndList(0), ElementsAreArray({
                                   "0, 0, Header, 0, 1, 240",
                                   "1, 0, Start_track",
                                   "1, 0, Copyright_t, \"(c) Us\"",
                                   "1, 0, Sequencer_specific, 3, 0, 0, 65",
                                   "1, 0, Time_signature, 4, 2, 24, 8",
                                   "1, 0, Key_signature, 0, \"major\"",
                                   "1, 0, Tempo, 600000",
                                   "1, 0, Program_c, 0, 5",
                                   "1, 0, Control_c, 0, 7, 100",
                                   "1, 0, Note_on_c, 0, 60, 90",
                                   "1, 0, Note_on_c, 9, 36, 120",
                                   "1, 60, Note_on_c, 9, 36, 0",
                                   "1, 240, Note_on_c, 0, 60, 0",
                                   "1, 240, Note_on_c, 0, 62, 91",
                                   "1, 240, Lyric_t, \"hey\"",
                                   "1, 240, MIDI_port, 2",
                                   "1, 240, System_exclusive, 5, 65, 16, 66, 18, 247",
                                   "1, 240, MIDI_port, 2",
                                   "1, 480, Note_on_c, 0, 62, 0",
                                   "1, 480, Control_c, 0, 64, 127",
                                   "1, 480, Note_on_c, 0, 64, 92",
                                   "1, 720, Pitch_bend_c, 0, 10000",
                                   "1, 960, Time_signature, 3, 2, 24, 8",
                                   "1, 960, Key_signature, -1, \"major\"",
                                   "1, 960, Tempo, 400000",
                                   "1, 960, Marker_t, \"Verse\"",
                                   "1, 960, Note_on_c, 0, 64, 0",
                                   "1, 960, Text_t, \"end\"",
                                   "1, 960, End_track",
                                   "0, 0, End_of_file",
                               }));
}

}  // namespace
