// Files as other programs write them, read here and by an independent reader, Debian's mido:
// each case's notes start and end at the seconds expected and at those mido computes (within
// 1 ms), and a round trip through the native file and back to a Standard MIDI File keeps the
// notes, maps, texts and length.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include "smf_fixture.h"
#include "support/temp_dir.h"

using namespace smftest;

namespace {

constexpr const char* kPython = "/usr/bin/python3";

// The import alone is run, with its output thrown away; the exit status is 0 only if Python starts
// and finds the module.
bool HaveMido() { return std::system("/usr/bin/python3 -c 'import mido' >/dev/null 2>&1") == 0; }

// This is a macro because FAIL and GTEST_SKIP return from the function they stand in; in a helper
// they would leave the test running. With CI set in the environment a missing tool fails the test,
// so that the comparison cannot drop out there unnoticed; elsewhere the test is skipped.
#define SMF_REQUIRE_MIDO()                                                                         \
  do {                                                                                             \
    if (!HaveMido() || !HaveMidicsv()) {                                                           \
      if (std::getenv("CI"))                                                                       \
        FAIL() << "mido (python3-mido) and midicsv are needed (scripts/install-deps.sh)";          \
      GTEST_SKIP() << "mido (python3-mido) or midicsv is not installed (scripts/install-deps.sh)"; \
    }                                                                                              \
  } while (0)

struct Note {
  int channel, key, velocity;
  double start, end;
};

// What a song holds as notes, with the seconds its tempo map gives them.
struct View {
  std::vector<Note> notes;
  double length = 0;
};

// Starts from the clock stored with the tempo in force at the tick and adds the ticks since then
// at that tempo. The clock counts microseconds times PPQ, hence the two divisions. With PPQ 480,
// 1000000 us per quarter up to tick 960 and 250000 after it, tick 1440 gives (960 * 1000000 + 480
// * 250000) / 480 / 1e6 = 2.25 seconds.
double Seconds(const CSeq& seq, long tick) {
  const CTempoMap* tempo = seq.GetTempoMap();
  const CTempo& e = tempo->GetAt(tempo->IndexForTime(tick));
  const long double clock =
      static_cast<long double>(e.m_qwClock) +
      static_cast<long double>(tick - e.m_lTime) * TempoToUsecsPerQN(e.m_wTempo);
  return static_cast<double>(clock / seq.GetPPQ() / 1e6L);
}

// Flattens all streams of all tracks into one list of notes, so that songs whose notes are spread
// differently over tracks can still be compared.
View SongView(CSeq* seq) {
  View v;
  const CIntToTrackPtrDict& tracks = seq->GetTracks();
  for (long i = 0; i < tracks.GetCount(); ++i) {
    const CTrack* t = tracks.GetAt(i);
    for (int si = 0; si < t->GetStreamCount(); ++si) {
      const CStream* s = t->GetStream(si);
      for (int k = 0; k < s->GetCount(); ++k) {
        const CEvent& e = s->GetAt(k);
        if (e.GetType() != CEvent::Note) continue;
        const long at = e.GetTime() + t->GetTimePlus();
        // A track channel from 0 to 15 overrides the events' own; with any other value each event
        // keeps its channel.
        const int channel = t->GetChan() >= 0 && t->GetChan() <= 15 ? t->GetChan() : e.GetChan();
        // The end is converted from its own tick, not from a duration in seconds, so a tempo
        // change inside the note counts.
        v.notes.push_back({channel, e.GetKey(), e.GetVel(), Seconds(*seq, at),
                           Seconds(*seq, at + e.GetDuration())});
      }
    }
  }
  // MidoView sorts by the same keys. Without a common order the views could not be compared note
  // by note, as the tracks and the script list notes in orders of their own.
  std::sort(v.notes.begin(), v.notes.end(), [](const Note& a, const Note& b) {
    return std::tie(a.channel, a.key, a.start, a.velocity) <
           std::tie(b.channel, b.key, b.start, b.velocity);
  });
  v.length = Seconds(*seq, seq->GetEndTime());
  return v;
}

// mido's reading of a file.
bool MidoView(const std::string& path, View* v) {
  const std::string command = std::string(kPython) + " '" + VIRIVU_SOURCE_DIR +
                              "/tests/smf/fixtures/mido_notes.py' '" + path + "'";
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return false;
  char line[256];
  // Each line is tried as a note and then as the length; a line of neither form is passed over.
  while (std::fgets(line, sizeof line, p)) {
    Note n{};
    double length;
    if (std::sscanf(line, "note %d %d %d %lf %lf", &n.channel, &n.key, &n.velocity, &n.start,
                    &n.end) == 5)
      v->notes.push_back(n);
    else if (std::sscanf(line, "length %lf", &length) == 1)
      v->length = length;
  }
  std::sort(v->notes.begin(), v->notes.end(), [](const Note& a, const Note& b) {
    return std::tie(a.channel, a.key, a.start, a.velocity) <
           std::tie(b.channel, b.key, b.start, b.velocity);
  });
  // The script's exit status decides the result, so a script that breaks off after printing some
  // notes still counts as a failure.
  return ::pclose(p) == 0;
}

// Times are rounded to three decimals, so the expected strings in the cases hold to the
// millisecond and take no part in floating point noise.
std::string Text(const Note& n) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "c%d k%d v%d %.3f-%.3f", n.channel, n.key, n.velocity, n.start,
                n.end);
  return buf;
}

std::vector<std::string> Texts(const View& v) {
  std::vector<std::string> out;
  for (const Note& n : v.notes) out.push_back(Text(n));
  return out;
}

// The two views hold the same notes at the same seconds, within 1 ms.
void ExpectSameSeconds(const View& a, const View& b, const std::string& what) {
  // A difference in size ends the comparison here, since the loop indexes both lists by the length
  // of the first.
  ASSERT_EQ(a.notes.size(), b.notes.size()) << what;
  for (std::size_t i = 0; i < a.notes.size(); ++i) {
    const Note &x = a.notes[i], &y = b.notes[i];
    EXPECT_EQ(std::tie(x.channel, x.key, x.velocity), std::tie(y.channel, y.key, y.velocity))
        << what << " note " << i;
    EXPECT_NEAR(x.start, y.start, 0.001) << what << " note " << i;
    EXPECT_NEAR(x.end, y.end, 0.001) << what << " note " << i;
  }
  EXPECT_NEAR(a.length, b.length, 0.001) << what << " length";
}

void WriteBytes(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The song keeps the file type set here after the call. The bytes are copied out because the
// memory file ends with this function.
Bytes SaveAs(CSeq* seq, int type) {
  CMemFile file;
  seq->m_nFileType = type;
  EXPECT_EQ(CSeqFile::Save(*seq, file), CSeqFile::FileOk);
  return Bytes(file.GetData(), file.GetData() + file.GetSize());
}

// The song is returned even if the load failed, and the caller must destroy it; the outcome is
// passed on only when result is given.
CSeq* LoadBytes(const Bytes& b, CSeqLoadReport* report, CSeqFile::FILERESULT* result = nullptr) {
  CSeq* seq = CSeq::Create();
  CMemFile file(b.data(), static_cast<DWORD>(b.size()));
  CSeqFile::FILERESULT r = CSeqFile::Load(*seq, file, nullptr, report);
  if (result) *result = r;
  return seq;
}

struct Case {
  const char* name;
  Bytes file;
  std::vector<std::string> notes;  // as Text gives them
  double length;                   // seconds
  // The exact number of entries the load report must hold, so an unexpected warning fails the case
  // too.
  int warnings;
  Bytes forMido;  // what mido reads instead of the file (its own conventions)
  // Looks at what the notes don't show, such as map entries and texts; null when there is nothing
  // more to look at.
  std::function<void(CSeq*)> check;
};

Bytes Csv(const TempDir& dir, const std::string& csv) {
  const std::string in = dir.File("case.csv"), out = dir.File("case.mid");
  // The stream is a temporary and closes at the end of this statement, so the text is complete on
  // disk before csvmidi opens it.
  std::ofstream(in) << csv;
  EXPECT_EQ(std::system(("csvmidi '" + in + "' '" + out + "'").c_str()), 0);
  return ReadBytes(out);
}

// The cases are built in a fixed order, which matters: the RIFF case takes its contents from
// cases[1]. Times given to the track builders are deltas, so an event's tick is the sum of those
// before it in its chunk.
std::vector<Case> Cases(const TempDir& dir) {
  std::vector<Case> cases;
  {
    // No tempo event: 120 BPM.
    Track t;
    // The note runs from tick 480 to 960. At 120 BPM a quarter of 480 ticks lasts half a second,
    // which gives 0.5 to 1.0.
    t.Ev(480, {0x90, 60, 100}).Ev(480, {0x80, 60, 0}).End();
    cases.push_back(
        {"no tempo", File(1, 480, {t}), {"c0 k60 v100 0.500-1.000"}, 1.0, 0, {}, [](CSeq* s) {
           EXPECT_EQ(s->GetTempoMap()->GetAt(0).m_wTempo, 12000);
         }});
  }
  {
    // The tempo sits in the second track chunk, as some notation programs write it.
    Track notes, tempo;
    notes.Ev(0, {0x90, 60, 90})
        .Ev(480, {0x80, 60, 0})
        .Ev(480, {0x90, 62, 90})
        .Ev(480, {0x80, 62, 0})
        .End();
    // The change falls at tick 960, which is 2.0 seconds in. The second note starts just there and
    // its 480 ticks last 0.25 seconds; if the later track's tempo were missed, it would start at
    // 1.0.
    tempo.Tempo(0, 1000000).Tempo(960, 250000).End();
    cases.push_back({"tempo in a later track",
                     File(1, 480, {notes, tempo}),
                     {"c0 k60 v90 0.000-1.000", "c0 k62 v90 2.000-2.250"},
                     2.25,
                     0,
                     {},
                     [](CSeq* s) { EXPECT_EQ(s->GetTempoMap()->GetCount(), 2); }});
  }
  {
    // A tempo and a meter change in a later chunk fall between the first chunk's.
    Track first, second;
    first.Tempo(0, 500000)
        .Meta(0, 0x58, {4, 2, 24, 8})
        .Tempo(1920, 1000000)
        .Ev(0, {0x90, 64, 80})
        .Ev(480, {0x80, 64, 0});
    first.End();
    second.Ev(960, {0x91, 67, 70})
        .Tempo(0, 250000)
        .Ev(480, {0x81, 67, 0})
        .Meta(480, 0x58, {3, 2, 24, 8})
        .End();
    // In one timeline the tempos are 500000 at tick 0, 250000 at 960 and 1000000 at 1920, so tick
    // 960 is at 1.0 seconds, 1440 at 1.25, 1920 at 1.5 and 2400 at 2.5. The meter change at tick
    // 1920 comes after one 4/4 measure of 4 * 480 ticks and so belongs to measure 2.
    cases.push_back({"maps spread over two chunks",
                     File(1, 480, {first, second}),
                     {"c0 k64 v80 1.500-2.500", "c1 k67 v70 1.000-1.250"},
                     2.5,
                     0,
                     {},
                     [](CSeq* s) {
                       ASSERT_EQ(s->GetMeterMap()->GetCount(), 2);
                       EXPECT_EQ(s->GetMeterMap()->GetAt(1).m_nMeasure, 2);
                       EXPECT_EQ(s->GetMeterMap()->GetAt(1).m_nBeats, 3);
                       EXPECT_EQ(s->GetTempoMap()->GetCount(), 3);
                     }});
  }
  {
    // 01:02:03:04 at 30 frames.
    Track t;
    // The first data byte holds the frame rate as well as the hour: 0x60 for 30 frames plus hour
    // 1. The offset is expected in frames, 3723 * 30 + 4 = 111694, and must not shift the notes,
    // which still start at 0.
    t.Meta(0, 0x54, {0x61, 2, 3, 4, 0}).Ev(0, {0x90, 60, 1}).Ev(240, {0x80, 60, 0}).End();
    cases.push_back(
        {"SMPTE offset", File(0, 480, {t}), {"c0 k60 v1 0.000-0.250"}, 0.25, 0, {}, [](CSeq* s) {
           EXPECT_EQ(s->GetTempoMap()->GetSmpteFormat(), CTempoMap::SMPTE_30);
           EXPECT_EQ(s->GetTempoMap()->GetFrameOffset(), ((1 * 60 + 2) * 60 + 3) * 30 + 4);
         }});
  }
  {
    // Silence to the end of track, 50 seconds in.
    Track t;
    // The end of track falls at tick 480 + 47520 = 48000, or 100 quarters of half a second. The
    // length has to come from that event, as the last note ends at 0.5.
    t.Ev(0, {0x90, 48, 64}).Ev(480, {0x80, 48, 0}).End(47520);
    cases.push_back({"long silence at the end",
                     File(1, 480, {t}),
                     {"c0 k48 v64 0.000-0.500"},
                     50.0,
                     0,
                     {},
                     [](CSeq* s) { EXPECT_EQ(s->GetEndTime(), 48000); }});
  }
  {
    Track conductor, t;
    conductor.Text(0, 0x03, "Morning Song")
        .Text(0, 0x02, "(c) 1999 Someone")
        .Tempo(0, 600000)
        .End();
    t.Text(0, 0x03, "Flute").Ev(0, {0x90, 72, 100}).Ev(100, {0x80, 72, 64}).End();
    // The first chunk holds no notes and its name becomes the title, so the song's first track is
    // the flute's. The name must not turn up as a marker either.
    cases.push_back({"sequence name as title",
                     File(1, 100, {conductor, t}),
                     {"c0 k72 v100 0.000-0.600"},
                     0.6,
                     0,
                     {},
                     [](CSeq* s) {
                       EXPECT_STREQ(s->m_strTitle.GetText(), "Morning Song");
                       EXPECT_STREQ(s->m_strCopyright.GetText(), "(c) 1999 Someone");
                       EXPECT_EQ(s->GetMarkerMap()->GetCount(), 0);
                       EXPECT_STREQ(TrackOf(s, 0)->GetName(), "Flute");
                     }});
  }
  {
    // A song position pointer with its two data bytes and a clock byte inside the track.
    Track t;
    t.Ev(0, {0x90, 60, 90}).Ev(0, {0xF2, 0x10, 0x20}).Ev(240, {0xF8}).Ev(240, {0x80, 60, 0}).End();
    // The two deltas of 240 must both count, the one before the clock byte included, for the note
    // to end at tick 480. A reader that took the pointer's data bytes for a delta time would lose
    // its place. One warning is expected for the chunk.
    cases.push_back({"system messages in a track",
                     File(0, 480, {t}),
                     {"c0 k60 v90 0.000-0.500"},
                     0.5,
                     1,
                     {},
                     nullptr});
  }
  {
    // Note-on velocity 0 for note-offs under running status, a key in D minor, from csvmidi.
    Bytes b = Csv(dir,
                  "0, 0, Header, 0, 1, 96\n"
                  "1, 0, Start_track\n"
                  "1, 0, Key_signature, -1, \"minor\"\n"
                  "1, 0, Tempo, 600000\n"
                  "1, 0, Note_on_c, 3, 62, 80\n"
                  "1, 96, Note_on_c, 3, 62, 0\n"
                  "1, 96, Note_on_c, 3, 65, 81\n"
                  "1, 192, Tempo, 400000\n"
                  "1, 192, Marker_t, \"B\"\n"
                  "1, 288, Note_on_c, 3, 65, 0\n"
                  "1, 288, Note_on_c, 9, 36, 127\n"
                  "1, 300, Note_on_c, 9, 36, 0\n"
                  "1, 384, End_track\n"
                  "0, 0, End_of_file\n");
    // At 96 ticks to the quarter the tempo changes at tick 192, or 1.2 seconds. The note on key 65
    // runs across it: 96 ticks at 0.6 seconds and 96 at 0.4 make it last 1.0, from 0.6 to 1.6. The
    // drum note's 12 ticks take 0.05 seconds.
    cases.push_back(
        {"format 0 from csvmidi",
         b,
         {"c3 k62 v80 0.000-0.600", "c3 k65 v81 0.600-1.600", "c9 k36 v127 1.600-1.650"},
         2.0,
         0,
         {},
         [](CSeq* s) {
           EXPECT_EQ(s->GetMeterMap()->GetAt(0).m_nKey, -1);
           EXPECT_EQ(s->GetMeterMap()->GetAt(0).m_bMinor, 1);
           ASSERT_EQ(s->GetMarkerMap()->GetCount(), 1);
         }});
  }
  {
    // A RIFF MIDI file around the tempo-in-a-later-track file; mido reads the file inside.
    const Bytes inner = cases[1].file;
    Bytes b;
    PutText(b, "RIFF");
    const unsigned long n = inner.size();
    // The length is little-endian and counts what follows it: "RMID", "data", the data length and
    // the file inside, so n + 12. For n = 300 that is 312, written as 56, 1, 0, 0. Only the two
    // low bytes are worked out, which is enough for an inner file as small as this one.
    Put(b, {int((n + 12) & 255), int((n + 12) >> 8 & 255), 0, 0});
    PutText(b, "RMIDdata");
    Put(b, {int(n & 255), int(n >> 8 & 255), 0, 0});
    b.insert(b.end(), inner.begin(), inner.end());
    cases.push_back({"RIFF MIDI file", b, cases[1].notes, 2.25, 0, inner, nullptr});
  }
  {
    // The header counts one chunk of two; mido reads the count, so it is given the right one.
    Track a, c;
    a.Ev(0, {0x90, 60, 1}).Ev(480, {0x80, 60, 0}).End();
    c.Ev(0, {0x91, 61, 2}).Ev(960, {0x81, 61, 0}).End();
    Bytes b = File(1, 480, {a, c});
    Bytes right = b;
    // Byte 11 is the low byte of the header's chunk count, after "MThd", the four length bytes and
    // the format. The copy for mido was taken before this change. Both notes are still expected
    // here, so the second chunk has to be read beyond the count, with one warning.
    b[11] = 1;
    cases.push_back({"more chunks than the header counts",
                     b,
                     {"c0 k60 v1 0.000-0.500", "c1 k61 v2 0.000-1.000"},
                     1.0,
                     1,
                     right,
                     nullptr});
  }
  return cases;
}

class SmfInteropTest : public SmfTest {
 protected:
  TempDir m_dir;
};

TEST_F(SmfInteropTest, FilesOfOtherProgramsReadAtTheSecondsMidoComputes) {
  SMF_REQUIRE_MIDO();
  for (const Case& c : Cases(m_dir)) {
    CSeqLoadReport report;
    CSeqFile::FILERESULT r;
    CSeq* song = LoadBytes(c.file, &report, &r);
    EXPECT_EQ(r, CSeqFile::FileOk) << c.name;
    EXPECT_EQ(report.GetCount(), c.warnings)
        << c.name << ": " << (report.GetCount() ? report.GetAt(0).m_szText : "");
    const View mine = SongView(song);
    // The notes are checked against the values worked out by hand before mido is asked, so an
    // error shared by both readers would still show.
    EXPECT_EQ(Texts(mine), c.notes) << c.name;
    EXPECT_NEAR(mine.length, c.length, 0.001) << c.name;
    // An ASSERT inside a check returns from the check alone; the comparison with mido still
    // follows.
    if (c.check) c.check(song);
    const std::string path = m_dir.File("mido.mid");
    WriteBytes(path, c.forMido.empty() ? c.file : c.forMido);
    View theirs;
    ASSERT_TRUE(MidoView(path, &theirs)) << c.name;
    ExpectSameSeconds(mine, theirs, std::string(c.name) + " against mido");
    CSeq::Destroy(song);
  }
}

// Everything a round trip must keep of a song, as text.
std::vector<std::string> Picture(CSeq* s, bool withMode) {
  // The notes come first, with their times in seconds, so that a wrong tempo shows in them as well
  // as in the tempo lines below.
  std::vector<std::string> p = Texts(SongView(s));
  char buf[160];
  const CTempoMap* tempo = s->GetTempoMap();
  for (int i = 0; i < tempo->GetCount(); ++i) {
    std::snprintf(buf, sizeof buf, "tempo %ld %u", static_cast<long>(tempo->GetAt(i).m_lTime),
                  tempo->GetAt(i).m_wTempo);
    p.push_back(buf);
  }
  std::snprintf(buf, sizeof buf, "smpte %d %ld", static_cast<int>(tempo->GetSmpteFormat()),
                static_cast<long>(tempo->GetFrameOffset()));
  p.push_back(buf);
  const CMeterMap* meter = s->GetMeterMap();
  for (int i = 0; i < meter->GetCount(); ++i) {
    const CMeterKey& k = meter->GetAt(i);
    // The mode is written only on request, so that one song can give both the full picture and the
    // one to compare after a native round trip.
    std::snprintf(buf, sizeof buf, "meter %d %d/%d key %d%s", k.m_nMeasure, k.m_nBeats,
                  k.m_nBeatUnit, k.m_nKey, withMode && k.m_bMinor ? " minor" : "");
    p.push_back(buf);
  }
  const CMarkerMap* markers = s->GetMarkerMap();
  for (int i = 0; i < markers->GetCount(); ++i) {
    const CMarker& m = markers->GetAt(i);
    // Markers are placed by tick, whether or not they are locked to SMPTE; the lock is noted after
    // the name.
    std::snprintf(buf, sizeof buf, "marker %ld %s%s", static_cast<long>(markers->GetTickTime(m)),
                  m.m_strName.GetText(), m.m_bSmpteLocked ? " locked" : "");
    p.push_back(buf);
  }
  // Every text gets a line even when empty, so one that is lost or moves to another field changes
  // the picture.
  for (const CString* t : {&s->m_strTitle, &s->m_strSubtitle, &s->m_strInstructions,
                           &s->m_strAuthor, &s->m_strCopyright, &s->m_strKeywords, &s->m_strNotes})
    p.push_back(std::string("text ") + t->GetText());
  p.push_back("end " + std::to_string(s->GetEndTime()));
  return p;
}

TEST_F(SmfInteropTest, RoundTripsThroughTheNativeFileKeepWhatTheFormatsHold) {
  SMF_REQUIRE_MIDO();
  for (const Case& c : Cases(m_dir)) {
    CSeqLoadReport report;
    CSeq* song = LoadBytes(c.file, &report);
    // The song's own texts go out and come back too.
    song->m_strAuthor = "An Author";
    // The line break has to come back as the same two characters.
    song->m_strNotes = "two\r\nlines";
    song->m_strKeywords = "morning";
    // The picture is taken after the texts are set, so they are part of what must return.
    const std::vector<std::string> want = Picture(song, true);

    // Standard MIDI File again, of either format: everything, the key's mode included.
    for (int type : {CSeqFile::TypeMidi0, CSeqFile::TypeMidi1}) {
      // One report serves all the loads. The count checked after each is expected to be that of
      // the latest load, so a case whose first reading gave a warning must still come to 0 here.
      CSeq* again = LoadBytes(SaveAs(song, type), &report);
      EXPECT_EQ(report.GetCount(), 0)
          << c.name << ": " << (report.GetCount() ? report.GetAt(0).m_szText : "");
      EXPECT_EQ(Picture(again, true), want) << c.name << " as type " << type;
      CSeq::Destroy(again);
    }

    // Through the native file: everything but the mode, which the native file cannot keep.
    CSeq* native = LoadBytes(SaveAs(song, CSeqFile::TypeNative), &report);
    // The route is song, native file, song, format 1 file, song. Anything the native form dropped
    // would be missing from last, which is compared with the first song.
    const Bytes back = SaveAs(native, CSeqFile::TypeMidi1);
    CSeq* last = LoadBytes(back, &report);
    EXPECT_EQ(report.GetCount(), 0) << c.name;
    // Both pictures leave out the mode, or the D minor case would differ on its key line.
    EXPECT_EQ(Picture(last, false), Picture(song, false)) << c.name;

    // And mido reads the written file at the seconds of the first.
    const std::string path = m_dir.File("back.mid");
    WriteBytes(path, back);
    View theirs;
    ASSERT_TRUE(MidoView(path, &theirs)) << c.name;
    // The reference is the song as first loaded, so mido's reading covers the whole chain of saves
    // and loads, not just the last file.
    ExpectSameSeconds(SongView(song), theirs, std::string(c.name) + " written, against mido");
    for (CSeq* s : {song, native, last}) CSeq::Destroy(s);
  }
}

TEST_F(SmfInteropTest, ARiffMidiFileIsWrittenAroundFormat1) {
  Track t;
  t.Ev(0, {0x90, 60, 100}).Ev(480, {0x80, 60, 0}).End(1);  // odd length: padded
  CSeqLoadReport report;
  CSeq* song = LoadBytes(File(1, 480, {t}), &report);
  CMemFile file;
  ASSERT_EQ(CSeqFile::SaveRiffMidi(*song, file), CSeqFile::FileOk);
  const Bytes riff(file.GetData(), file.GetData() + file.GetSize());
  // The headers take 20 bytes: "RIFF" and its length, "RMID", "data" and its length. The fixed
  // offsets below need at least that many.
  ASSERT_GE(riff.size(), 20u);
  EXPECT_EQ(std::string(riff.begin(), riff.begin() + 4), "RIFF");
  EXPECT_EQ(std::string(riff.begin() + 8, riff.begin() + 16), "RMIDdata");
  // Both lengths are little-endian. The top byte is widened before its shift, because shifted as
  // an int it could run into the sign bit.
  const unsigned long riffLength =
      riff[4] | riff[5] << 8 | riff[6] << 16 | static_cast<unsigned long>(riff[7]) << 24;
  const unsigned long dataLength =
      riff[16] | riff[17] << 8 | riff[18] << 16 | static_cast<unsigned long>(riff[19]) << 24;
  EXPECT_EQ(riffLength + 8, riff.size());
  // The data length leaves out the padding byte, but the RIFF length counts it. A file of 35 bytes
  // inside would give 20 + 35 + 1 = 56 in all and a RIFF length of 48.
  EXPECT_EQ(riff.size(), 20 + dataLength + (dataLength & 1));
  // The part inside must be byte for byte what a plain format 1 save of the same song gives.
  EXPECT_EQ(Bytes(riff.begin() + 20, riff.begin() + 20 + static_cast<long>(dataLength)),
            SaveAs(song, CSeqFile::TypeMidi1));
  CSeq* back = LoadBytes(riff, &report);
  EXPECT_EQ(report.GetCount(), 0);
  EXPECT_STREQ(report.GetFileKind(), "RIFF MIDI file");
  EXPECT_EQ(Picture(back, true), Picture(song, true));
  CSeq::Destroy(song);
  CSeq::Destroy(back);
}

}  // namespace
