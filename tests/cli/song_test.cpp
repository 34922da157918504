// virivu info, events and convert, end to end on the demo song and on damaged files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "demo_fixture.h"
#include "demo_song.h"
#include "files/seq_file.h"
#include "model/event.h"
#include "model/multi_stream.h"
#include "model/seq.h"
#include "model/stream.h"
#include "model/sysx_bank.h"
#include "model/track.h"
#include "platform/zavirev/file.h"
#include "timemaps/marker_map.h"
#include "timemaps/meter_map.h"
#include "timemaps/tempo_map.h"

using namespace clitest;

namespace {

// The engine, opened in the test's own process to build songs and to read what it expects.
class CliSong : public DemoSongTest {
 protected:
  // The type goes into the caller's song, where it stays after the call, because CSeqFile::Save
  // takes no type of its own. The file is closed here, so that the command run next finds the
  // whole of it on disk. A failed ASSERT leaves only this helper: the calling test goes on and
  // fails later on the missing or partial file.
  static void Save(CSeq& seq, int type, const std::string& path) {
    seq.m_nFileType = type;
    CBufDiskFile file;
    ASSERT_TRUE(file.Open(path.c_str(), CBufDiskFile::modeWrite));
    ASSERT_EQ(CSeqFile::Save(seq, file), CSeqFile::FileOk);
    ASSERT_TRUE(file.Close());
  }

  // EXPECT is used because a gtest ASSERT can't stand in a function that returns a value. After a
  // parse error the caller still gets v and goes on, so the first failure reported, with the
  // parser's reason and the start of the output, is the one to read.
  static Json ParseOut(const Result& r) {
    Json v;
    std::string why;
    EXPECT_TRUE(ParseJson(r.out, &v, &why)) << why << "\n" << r.out.substr(0, 400);
    return v;
  }

  // Parses each line by itself, as the events command writes one JSON object per line. A line that
  // fails to parse is still pushed, so indexes and counts keep matching the lines of the output.
  static std::vector<Json> ParseLines(const Result& r) {
    std::vector<Json> out;
    for (const std::string& line : Lines(r.out)) {
      Json v;
      std::string why;
      EXPECT_TRUE(ParseJson(line, &v, &why)) << why << ": " << line;
      out.push_back(v);
    }
    return out;
  }
};

// Sorted because directory_iterator gives entries in no specified order, and the caller compares
// with a fixed list. Subfolders are listed by name but not entered.
std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The checks are all EXPECTs, so one bad run shows its signal, status and message together. rfind
// with position 0 can match only at the very start, which makes the last check a prefix test.
void ExpectFailure(const Result& r, int status, const std::string& what) {
  EXPECT_TRUE(r.Exited()) << what << ": ended by signal " << r.signal;
  EXPECT_EQ(r.status, status) << what << ": " << r.err;
  EXPECT_TRUE(r.OneErrorLine()) << what << ": [" << r.err << "]";
  EXPECT_EQ(r.err.rfind("virivu ", 0), 0u) << what << ": " << r.err;
}

// Compares the JSON with the song held in m_pSeq where the engine can give the value, and with
// literals of the demo song elsewhere. The text form is then checked for the same facts.
TEST_F(CliSong, InfoJsonDescribesTheSongAsTheEngineHoldsIt) {
  Result r = m_t.Virivu({"info", demo::NativePath(), "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  Json v = ParseOut(r);
  CSeq& seq = *m_pSeq;
  EXPECT_EQ(v["fileType"].str, "native");
  EXPECT_EQ(v["ppq"].Int(), seq.GetPPQ());
  EXPECT_EQ(v["lengthTicks"].Int(), seq.GetEndTime());
  // Worked through: measure 5 starts at tick 7680, so a 4/4 measure has 1920 ticks and a beat 480.
  // Measure 9 starts at 15360, in 3/4 with 1440 ticks a measure. 21110 - 15360 = 5750, which is 3
  // measures and 1430 ticks, and 1430 is 2 beats and 470 ticks: measure 12, beat 3, tick 470.
  EXPECT_EQ(v["length"]["mbt"].str, "12:3:470");
  EXPECT_EQ(v["markMidi"].Int(), 0);
  EXPECT_EQ(v["texts"]["title"].str, "Virivu Demo");
  EXPECT_EQ(v["texts"]["copyright"].str, "Public domain");
  EXPECT_EQ(v["texts"]["subtitle"].str, "");
  for (const char* key :
       {"title", "subtitle", "instructions", "author", "copyright", "keywords", "notes"})
    EXPECT_EQ(v["texts"][key].kind, Json::String) << key;

  const CIntToTrackPtrDict& tracks = seq.GetTracks();
  // Fatal, because the loop below indexes the JSON array by the engine's count.
  ASSERT_EQ(v["tracks"].Size(), static_cast<std::size_t>(tracks.GetCount()));
  for (long i = 0; i < tracks.GetCount(); ++i) {
    const CTrack* t = tracks.GetAt(i);
    const Json& j = v["tracks"][i];
    EXPECT_EQ(j["number"].Int(), t->GetTrackNumber());
    EXPECT_EQ(j["name"].str, t->GetName());
    EXPECT_EQ(j["port"].Int(), t->GetPort());
    EXPECT_EQ(j["channel"].Int(), t->GetChan());
    EXPECT_EQ(j["bank"].Int(), -1);
    EXPECT_EQ(j["patch"].Int(), t->GetPatch());
    EXPECT_EQ(j["volume"].Int(), t->GetVolume());
    EXPECT_EQ(j["pan"].Int(), t->GetPan());
    for (const char* key : {"keyPlus", "velPlus", "timePlus"}) EXPECT_EQ(j[key].Int(), 0) << key;
    EXPECT_FALSE(j["mute"].b);
    EXPECT_FALSE(j["archived"].b);
    EXPECT_EQ(j["streams"].Int(), 1);
    // The track has a single stream, as checked just above, so the count of stream 0 is the count
    // for the whole track.
    EXPECT_EQ(j["events"].Int(), t->GetStream(0)->GetCount());
  }
  const CTempoMap* tempo = seq.GetTempoMap();
  ASSERT_EQ(v["tempos"].Size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(v["tempos"][i]["tick"].Int(), tempo->GetAt(i).m_lTime);
    // The JSON carries the stored number, in hundredths of a BPM, while the text form prints it
    // divided, as in 140.00 BPM.
    EXPECT_EQ(v["tempos"][i]["tempo"].Int(), tempo->GetAt(i).m_wTempo);
  }
  ASSERT_EQ(v["meters"].Size(), 2u);
  EXPECT_EQ(v["meters"][1]["measure"].Int(), 9);
  EXPECT_EQ(v["meters"][1]["tick"].Int(), demo::kWaltzTick);
  EXPECT_EQ(v["meters"][1]["beats"].Int(), 3);
  // The unit is a power of two: 2 stands for 2^2 = 4, so beats 3 with unit 2 is the meter that the
  // text form below prints as 3/4.
  EXPECT_EQ(v["meters"][1]["unit"].Int(), 2);
  EXPECT_EQ(v["meters"][1]["key"].Int(), -1);
  ASSERT_EQ(v["markers"].Size(), 3u);
  EXPECT_EQ(v["markers"][1]["name"].str, "Verse");
  EXPECT_EQ(v["markers"][1]["tick"].Int(), demo::kVerseTick);
  EXPECT_FALSE(v["markers"][1]["smpteLocked"].b);
  ASSERT_EQ(v["banks"].Size(), 1u);
  EXPECT_EQ(v["banks"][0]["number"].Int(), 1);
  EXPECT_EQ(v["banks"][0]["name"].str, "GM System On");
  EXPECT_EQ(v["banks"][0]["length"].Int(), 6);
  EXPECT_EQ(v["bags"].Size(), 0u);
  EXPECT_TRUE(v["loop"]["on"].b);
  EXPECT_EQ(v["loop"]["start"].Int(), demo::kVerseTick);

  Result text = m_t.Virivu({"info", demo::NativePath()});
  ASSERT_EQ(text.status, 0) << text.err;
  // The line break is part of the searched text, so nothing may follow the seconds on that line.
  // Changing the demo song's length or tempos means working out all four forms of the length
  // again.
  EXPECT_NE(text.out.find("length: 21110 ticks, 12:3:470, 00:00:22:01, 22.045 s\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("  5:1:000 (tick 7680): 140.00 BPM\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("  measure 9 (tick 15360): 3/4, key -1\n"), std::string::npos)
      << text.out;
}

// The JSON of one event as the events command writes it, from the engine's own event.
void ExpectEvent(const Json& j, const CEvent& e, int track, int stream, std::size_t line) {
  // Holds the kinds this helper accepts. A demo song with an event of another kind needs an entry
  // here and, if it has values of its own, a case in the switch below.
  static const std::map<int, std::string> kKinds = {
      {CEvent::Note, "Note"}, {CEvent::Control, "Control"}, {CEvent::Wheel, "Wheel"},
      {CEvent::Sysx, "Sysx"}, {CEvent::Text, "Text"},       {CEvent::Patch, "Patch"}};
  // Must come before kKinds.at, which throws on a kind that isn't in the map. Being fatal, it ends
  // the check of this event, and the caller goes on with the next one.
  ASSERT_TRUE(kKinds.count(e.GetType())) << line;
  EXPECT_EQ(j["kind"].str, kKinds.at(e.GetType())) << line;
  EXPECT_EQ(j["track"].Int(), track) << line;
  EXPECT_EQ(j["stream"].Int(), stream) << line;
  EXPECT_EQ(j["tick"].Int(), e.GetTime()) << line;
  // Checks both directions: an event with a channel must show it, and one without must not have
  // the key at all.
  EXPECT_EQ(j.Has("channel"), e.IsChannelKind()) << line;
  if (e.IsChannelKind()) {
    EXPECT_EQ(j["channel"].Int(), e.GetChan()) << line;
  }
  // Patch has no case here; its patch and bank are checked in EventsNameEveryKindWithItsValues.
  switch (e.GetType()) {
    case CEvent::Note:
      EXPECT_EQ(j["key"].Int(), e.GetKey()) << line;
      EXPECT_EQ(j["velocity"].Int(), e.GetVel()) << line;
      EXPECT_EQ(j["duration"].Int(), e.GetDuration()) << line;
      break;
    case CEvent::Control:
      EXPECT_EQ(j["controller"].Int(), e.GetController()) << line;
      EXPECT_EQ(j["value"].Int(), e.GetValue()) << line;
      break;
    case CEvent::Wheel: EXPECT_EQ(j["value"].Int(), e.GetWheel()) << line; break;
    case CEvent::Sysx: EXPECT_EQ(j["bank"].Int(), e.GetSysxBank()) << line; break;
    case CEvent::Text: EXPECT_EQ(j["text"].str, e.GetText()) << line; break;
  }
}

TEST_F(CliSong, EventsJsonIsTheMergedOrderEventByEvent) {
  Result r = m_t.Virivu({"events", demo::NativePath(), "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The events of the streams (the maps and the tracks' settings have no stream).
  std::vector<Json> lines;
  // Lines whose stream isn't a number come from the maps and the track settings. They have no
  // counterpart in the CMultiStream merge, so they would shift every index after them.
  for (const Json& j : ParseLines(r))
    if (j["stream"].kind == Json::Number) lines.push_back(j);
  // The expected order comes from the engine's own merge of the tracks, so events that share a
  // tick must also come out in the engine's order, not just in rising time.
  CMultiStream merged(m_pSeq->GetTracks());
  merged.Rebuild(0);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(merged.GetCount()));
  long lastTick = 0;
  for (int i = 0; i < merged.GetCount(); ++i) {
    CStream* stream = nullptr;
    int index = 0;
    merged.GetAt(i, &stream, &index);
    // GetAt gives the stream and the index within it; the track number is then reached through the
    // stream's parent. The stream number can be the constant 0 because the demo tracks have one
    // stream each.
    ExpectEvent(lines[i], stream->GetAt(index), stream->GetParentTrack()->GetTrackNumber(), 0, i);
    // Starting from 0, this also rejects a negative first tick. Equal ticks are allowed, as for
    // the notes of a chord.
    EXPECT_GE(lines[i]["tick"].Int(), lastTick);
    lastTick = lines[i]["tick"].Int();
  }
  // The wheel is raw 14-bit: the bend above centre and the return to 8192.
  int wheels = 0;
  // Each match adds 1, since the bool converts to int. 10240 is 8192 + 2048: a signed wheel value
  // would show as 2048 and 0, and neither would be counted.
  for (const Json& j : lines)
    wheels += j["kind"].str == "Wheel" && (j["value"].Int() == 10240 || j["value"].Int() == 8192);
  EXPECT_EQ(wheels, 2);
  Result text = m_t.Virivu({"events", demo::NativePath()});
  ASSERT_EQ(text.status, 0);
  // Compares the full outputs, including the lines without a stream that were filtered out above:
  // the text form has one line for each JSON object.
  EXPECT_EQ(Lines(text.out).size(), ParseLines(r).size());
  EXPECT_NE(text.out.find(" 9:1:000      1.0  Text        \"waltz\"\n"), std::string::npos)
      << text.out;
}

TEST_F(CliSong, TextsReachJsonAsUtf8WithEveryControlEscaped) {
  // ANSI bytes: e acute, curly quotes, a control character, a tab and a line break.
  const char* title = "Caf\xE9 \x93q\x94\x01\t\n";
  m_pSeq->m_strTitle = title;
  // A hex escape takes in all the hex digits that follow it. Here it ends at the r, but a letter
  // from a to f or a digit in that place would become part of the escape.
  m_pSeq->GetTracks().GetAt(0)->SetName("\xC4rger");
  std::string path = m_t.File("texts.vrv");
  Save(*m_pSeq, CSeqFile::TypeNative, path);
  Result r = m_t.Virivu({"info", path, "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The raw byte must not reach the output, as JSON forbids unescaped control characters in
  // strings. The next check finds the escapes that replace it.
  EXPECT_EQ(r.out.find('\x01'), std::string::npos);
  EXPECT_NE(r.out.find("\\u0001\\t\\n"), std::string::npos) << r.out.substr(0, 300);
  Json v = ParseOut(r);
  // 0xE9 becomes U+00E9, the bytes C3 A9. 0x93 and 0x94 are curly quotes in Windows-1252 but
  // control codes in Latin-1, so a plain Latin-1 conversion would fail here. The parser has turned
  // the escapes back into the control characters.
  EXPECT_EQ(v["texts"]["title"].str, "Caf\xC3\xA9 \xE2\x80\x9Cq\xE2\x80\x9D\x01\t\n");
  EXPECT_EQ(v["tracks"][0]["name"].str, "\xC3\x84rger");
  Result text = m_t.Virivu({"info", path});
  EXPECT_NE(text.out.find("tracks: 4\n  1 \"\xC3\x84rger\""), std::string::npos) << text.out;
}

// What must survive every conversion: the tempo, meter and marker maps, the PPQ, and every
// channel event with its track's name, channel and values (tracks may be renumbered).
std::multiset<std::string> ChannelEvents(const std::vector<Json>& lines) {
  // Each event becomes one string, such as "Note 480 ch0 key=60 velocity=100 duration=240". The
  // track number is left out because a conversion may change it. A multiset ignores the order of
  // events but still counts duplicates, so a doubled or lost event shows.
  std::multiset<std::string> out;
  for (const Json& j : lines) {
    // The stream test also drops lines that have a channel but belong to no stream.
    if (!j.Has("channel") || j["stream"].kind != Json::Number) continue;
    std::string s = j["kind"].str + " " + std::to_string(j["tick"].Int()) + " ch" +
                    std::to_string(j["channel"].Int());
    // The fixed order of the keys makes equal events give equal strings. A kind adds only the keys
    // it has.
    for (const char* k :
         {"key", "velocity", "duration", "controller", "value", "patch", "pressure"})
      if (j.Has(k)) s += std::string(" ") + k + "=" + std::to_string(j[k].Int());
    out.insert(s);
  }
  return out;
}

// A Standard MIDI File of format 0 holds the texts of the song's tracks in its only track, and
// the reader takes the texts of the first track as markers: there may be more markers then.
void ExpectSameMaps(const Json& a, const Json& b, const std::string& what, bool markersMayGrow) {
  EXPECT_EQ(a["ppq"].Int(), b["ppq"].Int()) << what;
  EXPECT_EQ(a["lengthTicks"].Int(), b["lengthTicks"].Int()) << what;
  // The sizes are fatal checks because the loops index both arrays. When one fails, the maps after
  // it go uncompared.
  ASSERT_EQ(a["tempos"].Size(), b["tempos"].Size()) << what;
  for (std::size_t i = 0; i < a["tempos"].Size(); ++i) {
    EXPECT_EQ(a["tempos"][i]["tick"].Int(), b["tempos"][i]["tick"].Int()) << what;
    EXPECT_EQ(a["tempos"][i]["tempo"].Int(), b["tempos"][i]["tempo"].Int()) << what;
  }
  ASSERT_EQ(a["meters"].Size(), b["meters"].Size()) << what;
  for (std::size_t i = 0; i < a["meters"].Size(); ++i)
    for (const char* k : {"measure", "tick", "beats", "unit", "key"})
      EXPECT_EQ(a["meters"][i][k].Int(), b["meters"][i][k].Int())
          << what << " meter " << i << " " << k;
  // Tick and name together identify a marker. Multisets let markers at the same tick come in a
  // different order.
  std::multiset<std::string> ma, mb;
  for (const Json& m : a["markers"].items)
    ma.insert(std::to_string(m["tick"].Int()) + " " + m["name"].str);
  for (const Json& m : b["markers"].items)
    mb.insert(std::to_string(m["tick"].Int()) + " " + m["name"].str);
  if (markersMayGrow) {
    // std::includes needs sorted ranges, which a multiset gives, and it respects counts: a marker
    // found twice in a must be found at least twice in b.
    EXPECT_TRUE(std::includes(mb.begin(), mb.end(), ma.begin(), ma.end())) << what;
  } else {
    EXPECT_EQ(ma, mb) << what;
  }
}

TEST_F(CliSong, ConvertRoundTripsThroughEveryFormat) {
  Result origInfo = m_t.Virivu({"info", demo::NativePath(), "--json"});
  Result origEvents = m_t.Virivu({"events", demo::NativePath(), "--json"});
  ASSERT_EQ(origInfo.status, 0);
  ASSERT_EQ(origEvents.status, 0);
  Json info = ParseOut(origInfo);
  std::multiset<std::string> channelEvents = ChannelEvents(ParseLines(origEvents));
  // Guards the comparisons below: with an empty set, a conversion that lost all the events would
  // still compare equal.
  ASSERT_GT(channelEvents.size(), 250u);

  struct Case {
    const char* type;
    const char* file;
    bool exact;  // the native forms keep everything
  };
  // The type is passed with --to because two types share each extension: .vrv for both native
  // forms and .mid for both MIDI formats.
  for (const Case& c : {Case{"native", "a.vrv", true}, Case{"native-previous", "b.vrv", true},
                        Case{"smf0", "c.mid", false}, Case{"smf1", "d.mid", false}}) {
    // The name back ends in .vrv even for the MIDI cases, for example back-c.mid.vrv, so the later
    // conversion without --to picks the native type.
    std::string out = m_t.File(c.file), back = m_t.File(std::string("back-") + c.file + ".vrv");
    Result conv = m_t.Virivu({"convert", demo::NativePath(), out, "--to", c.type});
    ASSERT_EQ(conv.status, 0) << c.type << ": " << conv.err;
    EXPECT_TRUE(conv.out.empty());
    Result i = m_t.Virivu({"info", out, "--json"});
    ASSERT_EQ(i.status, 0) << c.type << ": " << i.err;
    Json converted = ParseOut(i);
    EXPECT_EQ(converted["fileType"].str, c.type);
    ExpectSameMaps(info, converted, c.type, std::string(c.type) == "smf0");
    Result e = m_t.Virivu({"events", out, "--json"});
    ASSERT_EQ(e.status, 0) << c.type;
    if (c.exact) {
      // For the native forms the whole output must match byte for byte, with track numbers and
      // order. The MIDI forms are held only to the set of channel events.
      EXPECT_EQ(e.out, origEvents.out) << c.type;
      EXPECT_EQ(converted["tracks"].Size(), info["tracks"].Size()) << c.type;
      EXPECT_EQ(converted["banks"].Size(), 1u) << c.type;
      EXPECT_EQ(converted["texts"]["title"].str, "Virivu Demo") << c.type;
    } else {
      EXPECT_EQ(ChannelEvents(ParseLines(e)), channelEvents) << c.type;
    }
    // And back to the native form, which keeps what the file held.
    ASSERT_EQ(m_t.Virivu({"convert", out, back}).status, 0) << c.type;
    // Compared with the events of the converted file, not of the demo song: this step has to keep
    // what that file held, including what the first conversion had changed.
    Result b = m_t.Virivu({"events", back, "--json"});
    EXPECT_EQ(b.out, e.out) << c.type;
    EXPECT_EQ(ParseOut(m_t.Virivu({"info", back, "--json"}))["fileType"].str, "native") << c.type;
  }
}

TEST_F(CliSong, ConvertChoosesTheTypeByExtensionAndWritesStandardOutput) {
  struct Case {
    const char* file;
    const char* type;
  };
  // The upper-case .MIDI shows that case doesn't matter, and the bare x that native is the type
  // when there is no extension.
  for (const Case& c : {Case{"x.mid", "smf1"}, Case{"x.MIDI", "smf1"}, Case{"x.vrv", "native"},
                        Case{"x", "native"}}) {
    std::string out = m_t.File(c.file);
    ASSERT_EQ(m_t.Virivu({"convert", demo::NativePath(), out}).status, 0) << c.file;
    EXPECT_EQ(ParseOut(m_t.Virivu({"info", out, "--json"}))["fileType"].str, c.type) << c.file;
  }
  Result piped = m_t.Virivu({"convert", demo::NativePath(), "-", "--to", "smf1"});
  ASSERT_EQ(piped.status, 0) << piped.err;
  // Relies on x.mid from the loop above, written as smf1 through its extension. Equal bytes mean
  // that nothing else is mixed into standard output.
  EXPECT_EQ(piped.out, ReadFile(m_t.File("x.mid")));
  // Standard input as the song.
  Result fromStdin = m_t.Virivu({"info", "-", "--json"}, {}, ReadFile(demo::MidiPath()));
  ASSERT_EQ(fromStdin.status, 0) << fromStdin.err;
  EXPECT_EQ(ParseOut(fromStdin)["fileType"].str, "smf1");
}

TEST_F(CliSong, PipesAndEndlessInputsAreReadAsStreams) {
  // A FIFO with a writer is read as standard input is, from the start to its end.
  std::string fifo = m_t.File("song.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for writing blocks until a reader opens it, so the writer needs its own thread,
  // started before the command that reads.
  std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << ReadFile(demo::MidiPath()); });
  Result r = m_t.Virivu({"info", fifo, "--json"});
  // Joined before the ASSERT: returning from the test with a joinable thread would destroy it and
  // end the whole test program through std::terminate.
  writer.join();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ParseOut(r)["fileType"].str, "smf1");
  // An endless stream of bytes that start no song ends at its first bytes.
  std::string err = m_t.File("err.txt");
  // The status of a pipeline is that of its last command, so $? is the program's status and not
  // that of cat, which dies once nobody reads its pipe. It goes to a file because the shell itself
  // ends with the status of echo, the 0 checked next.
  std::string command = "cat /dev/zero | VIRIVU_CONFIG_DIR='" + m_t.ConfigDir() + "' '" + Binary() +
                        "' info - 2>'" + err + "'; echo $? >'" + m_t.File("rc.txt") + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(ReadFile(m_t.File("rc.txt")), "2\n");
  EXPECT_NE(ReadFile(err).find("(FileNotSong)"), std::string::npos) << ReadFile(err);
}

TEST_F(CliSong, AFailedConversionLeavesInputAndOutputAlone) {
  std::string in = m_t.File("in.vrv"), out = m_t.File("out.mid");
  // Works on a copy, since the song is converted over itself below and the demo file is shared
  // with other tests.
  WriteFile(in, ReadFile(demo::NativePath()));
  // A known content to look for after each failed conversion: an output emptied or partly written
  // before the failure would differ from it.
  WriteFile(out, "old output");
  // Converting a file over itself works through the temporary file.
  ASSERT_EQ(m_t.Virivu({"convert", in, in, "--to", "native"}).status, 0);
  EXPECT_EQ(m_t.Virivu({"info", in}).status, 0);

  std::string garbage = m_t.File("garbage.vrv");
  WriteFile(garbage, "HALVORIN\x1a\x01\x07 not really");
  Result notSong = m_t.Virivu({"convert", garbage, out});
  ExpectFailure(notSong, 2, "not a song");
  EXPECT_NE(notSong.err.find("(File"), std::string::npos) << notSong.err;
  EXPECT_EQ(ReadFile(out), "old output");

  Result missing = m_t.Virivu({"convert", m_t.File("missing.vrv"), out});
  ExpectFailure(missing, 2, "missing input");
  EXPECT_EQ(ReadFile(out), "old output");

  // The parent folders don't exist, and the command is expected to fail rather than create them.
  Result noFolder = m_t.Virivu({"convert", in, m_t.File("no/such/folder/x.vrv")});
  ExpectFailure(noFolder, 2, "missing output folder");
  Result folder = m_t.Virivu({"convert", in, m_t.Dir()});
  ExpectFailure(folder, 2, "output is a folder");

  // Status 1 is for a wrong command line, whereas trouble with the files gives 2.
  Result badType = m_t.Virivu({"convert", in, out, "--to", "wav"});
  ExpectFailure(badType, 1, "bad type");
  EXPECT_EQ(ReadFile(out), "old output");
  // No temporary file stays behind in the folder.
  EXPECT_EQ(DirEntries(m_t.Dir()),
            (std::vector<std::string>{"config", "garbage.vrv", "in.vrv", "out.mid"}));
}

TEST_F(CliSong, DamagedFilesGiveStatusTwoAndNeverACrash) {
  std::string native = ReadFile(demo::NativePath()), midi = ReadFile(demo::MidiPath());
  ASSERT_GT(native.size(), 200u);
  std::vector<std::string> damaged;
  // The cuts run from an empty file through the first bytes to deep in the data. A cut at or past
  // the end is skipped, because it would give the undamaged song.
  for (std::size_t cut : {0u, 1u, 8u, 9u, 11u, 12u, 20u, 50u, 100u, 500u, 1000u, 2000u})
    if (cut < native.size()) damaged.push_back(native.substr(0, cut));
  for (std::size_t cut : {4u, 14u, 22u, 30u, 100u, 1000u})
    if (cut < midi.size()) damaged.push_back(midi.substr(0, cut));
  // Bytes changed in place: lengths and counts that point anywhere.
  for (std::size_t at : {11u, 12u, 13u, 14u, 15u, 16u, 40u, 64u, 128u, 300u, 700u}) {
    // Each copy starts from the good file, so it has just one byte changed: to zero, to the
    // largest 7-bit value or to all bits set. With 11 positions, 3 values and 2 formats that makes
    // 66 cases. A position past the end leaves the copy as it was.
    for (unsigned char b : {0x00, 0x7F, 0xFF}) {
      std::string n = native;
      if (at < n.size()) n[at] = static_cast<char>(b);
      damaged.push_back(n);
      std::string m = midi;
      if (at < m.size()) m[at] = static_cast<char>(b);
      damaged.push_back(m);
    }
  }
  std::string path = m_t.File("damaged");
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    WriteFile(path, damaged[i]);
    for (const char* command : {"info", "events"}) {
      Result r = m_t.Virivu({command, path, "--json"});
      ASSERT_TRUE(r.Exited()) << command << " case " << i << ": signal " << r.signal;
      // Both results are right: a changed byte may hit a value that still reads as a song. What is
      // ruled out is a signal or another status.
      ASSERT_TRUE(r.status == 0 || r.status == 2)
          << command << " case " << i << ": " << r.status << " " << r.err;
      if (r.status == 2) {
        EXPECT_TRUE(r.OneErrorLine()) << "case " << i << ": " << r.err;
        EXPECT_NE(r.err.find("(File"), std::string::npos) << r.err;
      } else if (std::string(command) == "info") {
        Json v;
        EXPECT_TRUE(ParseJson(r.out, &v)) << "case " << i;
      }
    }
  }
}

}  // namespace

namespace {

// One event of every kind the events command names, each with its values.
TEST_F(CliSong, EventsNameEveryKindWithItsValues) {
  // The number 20 is what picks these events out of the output below, so it must differ from the
  // demo song's own track numbers.
  CTrack* track = CTrack::Create(m_pSeq, 20);
  ASSERT_NE(track, nullptr);
  CStream* stream = CStream::Create(track, 64, CStream::AutoShrink, CStream::TrackStream);
  ASSERT_NE(stream, nullptr);
  std::vector<CEvent> events;
  // Takes the event by value and sets its time on the copy. A channel of -1 leaves the channel
  // alone, for the kinds that have none. The ticks go up by 10 from 10, which the check of 10 * (i
  // + 1) below depends on.
  auto add = [&](CEvent e, long t, int chan = -1) {
    e.SetTime(t);
    if (chan >= 0) e.SetChan(chan);
    events.push_back(e);
  };
  add(CEvent(CEvent::KeyAft, 61, 33), 10, 4);
  // The bank comes first, then the patch. A bank of 300 doesn't fit in one byte, so a value cut to
  // 8 bits would show as 44.
  add(CEvent(CEvent::Patch, 300, 5), 20, 5);
  add(CEvent(CEvent::ChanAft, 77), 30, 6);
  // 0 is the lowest raw wheel value, not the centre, which is 8192.
  add(CEvent(CEvent::Wheel, 0), 40, 7);
  add(CEvent(CEvent::Lyric, "la\xE9"), 50);
  add(CEvent(CEvent::MCICmd, "play cd"), 60);
  add(CEvent(CEvent::Expression, "dolce"), 70);
  CEvent hairpin(CEvent::Hairpin);
  hairpin.SetIsCrescendo(1);
  hairpin.SetDuration(240);
  add(hairpin, 80);
  add(CEvent(CEvent::Chord, "Cmaj7"), 90);
  // Appends at the end, so the events have to be added in time order.
  for (const CEvent& e : events) ASSERT_TRUE(stream->InsertAt(stream->GetCount(), e));
  std::string path = m_t.File("kinds.vrv");
  Save(*m_pSeq, CSeqFile::TypeNative, path);

  Result r = m_t.Virivu({"events", path, "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Json> lines;
  for (const Json& j : ParseLines(r))
    if (j["track"].Int() == 20 && j["stream"].kind == Json::Number) lines.push_back(j);
  // Fatal, because lines[i] is matched with want[i] by position. A new event needs its entry in
  // want at the same place.
  ASSERT_EQ(lines.size(), events.size());
  struct Want {
    const char* kind;
    std::vector<std::pair<const char*, long>> numbers;
    const char* textKey;
    const char* text;
  };
  const Want want[] = {
      {"KeyAft", {{"channel", 4}, {"key", 61}, {"pressure", 33}}, nullptr, nullptr},
      {"Patch", {{"channel", 5}, {"patch", 5}, {"bank", 300}}, nullptr, nullptr},
      {"ChanAft", {{"channel", 6}, {"pressure", 77}}, nullptr, nullptr},
      {"Wheel", {{"channel", 7}, {"value", 0}}, nullptr, nullptr},
      {"Lyric", {}, "text", "la\xC3\xA9"},
      {"MCICmd", {}, "text", "play cd"},
      {"Expression", {}, "text", "dolce"},
      {"Hairpin", {{"duration", 240}}, nullptr, nullptr},
      {"Chord", {}, "name", "Cmaj7"},
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Json& j = lines[i];
    EXPECT_EQ(j["kind"].str, want[i].kind) << i;
    EXPECT_EQ(j["tick"].Int(), static_cast<long>(10 * (i + 1))) << i;
    EXPECT_EQ(j["stream"].Int(), 0);
    for (const auto& [key, value] : want[i].numbers)
      EXPECT_EQ(j[key].Int(), value) << want[i].kind << " " << key;
    // Kinds without a text have a null textKey, which must not be used as a key.
    if (want[i].textKey) {
      EXPECT_EQ(j[want[i].textKey].str, want[i].text) << want[i].kind;
    }
    // The first four events are the ones added with a channel. Adding another channel kind means
    // placing it among them and raising the 4.
    EXPECT_EQ(j.Has("channel"), i < 4) << want[i].kind;
  }
  // Index 7 is the hairpin, the eighth event added. Its direction is a bool, so it doesn't fit the
  // table of numbers.
  EXPECT_TRUE(lines[7]["crescendo"].b);
}

}  // namespace
