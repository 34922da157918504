// virivu info: what a song is.
#include <algorithm>
#include <cstdio>
#include <string>

#include "commands.h"
#include "json.h"
#include "model/event.h"
#include "model/seq.h"
#include "model/seq_bag.h"
#include "model/stream.h"
#include "model/sysx_bank.h"
#include "model/track.h"
#include "names.h"
#include "song.h"
#include "timemaps/marker_map.h"
#include "timemaps/meter_map.h"
#include "timemaps/tempo_map.h"

namespace cli {
namespace {

// Reports on songs, as text for people or as JSON for programs. Run parses the arguments, opens
// one engine session for all files, then loads each path into a fresh Song and hands it to
// PrintJson or PrintText. Both printers walk the same engine maps and share Facts for per-track
// event totals and kTexts for the song's text fields. The JSON keeps the engine's raw values,
// while the text form turns them into what a reader expects, such as channels from 1 and tempos in
// BPM. The engine session has to be open before the names are loaded and before the first song is.
constexpr const char* kCmd = "info";

// Totals over all streams of one track. The -1 start values double as the "no events yet" mark, so
// tick 0 stays a valid first event.
struct TrackFacts {
  long events = 0;
  long first = -1;  // tick of the first and last event, -1 without events
  long last = -1;
};

// Merges the streams into one range: with streams covering 480 to 960 and 0 to 1920, first becomes
// 0 and last 1920. Null and empty streams are skipped, which also keeps GetAt(0) from being asked
// of a stream without events.
TrackFacts Facts(const CTrack& track) {
  TrackFacts f;
  for (int i = 0; i < track.GetStreamCount(); ++i) {
    const CStream* s = track.GetStream(i);
    if (!s || s->GetCount() == 0) continue;
    f.events += s->GetCount();
    // Only the two ends of a stream are looked at, which relies on its events being held in time
    // order. The later end is the start time of the last event, not the moment it stops sounding.
    long a = s->GetAt(0).GetTime(), b = s->GetLastEventStartTime();
    // The test for a negative value lets the first stream with events set the minimum; without it,
    // no tick from 0 up would ever be less than -1.
    if (f.first < 0 || a < f.first) f.first = a;
    if (b > f.last) f.last = b;
  }
  return f;
}

// Pairs an output name with a pointer to the CSeq member holding the text, so that a loop can
// visit the fields of any song.
struct SongText {
  const char* key;
  const CString CSeq::*member;
};
// Both printers go through this table in order. A new row shows up in the JSON and in the text
// output alike, with key as the JSON key and as the line's label.
constexpr SongText kTexts[] = {
    {"title", &CSeq::m_strTitle},
    {"subtitle", &CSeq::m_strSubtitle},
    {"instructions", &CSeq::m_strInstructions},
    {"author", &CSeq::m_strAuthor},
    {"copyright", &CSeq::m_strCopyright},
    {"keywords", &CSeq::m_strKeywords},
    {"notes", &CSeq::m_strNotes},
};

// Takes hundredths of a BPM and works in integers, so no rounding comes in. 12050 gives "120.50",
// and the zero padding makes 9005 come out as "90.05" instead of "90.5".
std::string Tempo(WORD t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%u.%02u", t / 100u, t % 100u);
  return buf;
}

// Writes one position in four notations, all derived from the same tick. It writes only the
// object, so the caller must have written the key just before.
void WriteLength(JsonWriter& w, const CSeq& seq, long tick) {
  w.BeginObject();
  w.Member("ticks", tick);
  w.Member("mbt", TickToMbt(seq, tick));
  w.Member("hmsf", LengthToHmsf(seq, tick));
  w.Key("seconds");
  w.Number(TickToSeconds(seq, tick), 3);
  w.EndObject();
}

// These strings are part of the JSON output, so renaming one changes what programs reading it see.
// A kind without a case of its own comes out as "other".
const char* WarningKind(CSeqLoadReport::KIND kind) {
  switch (kind) {
    case CSeqLoadReport::Truncated: return "truncated";
    case CSeqLoadReport::ChunkLength: return "chunkLength";
    case CSeqLoadReport::TrackCount: return "trackCount";
    case CSeqLoadReport::Format: return "format";
    case CSeqLoadReport::Skipped: return "skipped";
    case CSeqLoadReport::NoEndOfTrack: return "noEndOfTrack";
    case CSeqLoadReport::HangingNotes: return "hangingNotes";
    case CSeqLoadReport::Limit: return "limit";
    default: return "other";
  }
}

// Builds the whole object in the writer and prints it at the end in one go. Each Key call must be
// followed by exactly one value, object or array, and each Begin needs its End, or the JSON
// breaks.
int PrintJson(const Song& song, const std::string& path, bool names) {
  CSeq& seq = *song;
  JsonWriter w;
  w.BeginObject();
  w.Member("file", path);
  w.Member("fileType", FileTypeName(song.LoadedType()));
  w.Member("ppq", seq.GetPPQ());
  long length = seq.GetEndTime();
  w.Member("lengthTicks", length);
  w.Key("length");
  WriteLength(w, seq, length);
  w.Member("markMidi", seq.GetMarkMidi());
  w.Key("texts");
  w.BeginObject();
  // The dot in t.member binds tighter than the .* operator, so this reads the member pointer from
  // the row first and then applies it to seq. Empty texts are written too, unlike in PrintText.
  for (const SongText& t : kTexts) w.Member(t.key, Utf8((seq.*t.member).GetText()));
  w.EndObject();

  w.Key("tracks");
  w.BeginArray();
  const CIntToTrackPtrDict& tracks = seq.GetTracks();
  for (long i = 0; i < tracks.GetCount(); ++i) {
    const CTrack* t = tracks.GetAt(i);
    TrackFacts f = Facts(*t);
    w.BeginObject();
    w.Member("number", t->GetTrackNumber());
    w.Member("name", Utf8(t->GetName()));
    w.Member("port", t->GetPort());
    w.Member("channel", t->GetChan());
    w.Member("bank", t->GetBank());
    w.Member("patch", t->GetPatch());
    // Lookups take the raw port, channel, bank and patch, with -1 for unset. The instrument is
    // written for each track, but patchName is left out when no name is found, so readers must
    // expect it to be missing.
    if (names) {
      w.Member("instrument", InstrumentName(t->GetPort(), t->GetChan()));
      std::string n = PatchName(t->GetPort(), t->GetChan(), t->GetBank(), t->GetPatch());
      if (!n.empty()) w.Member("patchName", n);
    }
    w.Member("volume", t->GetVolume());
    w.Member("pan", t->GetPan());
    w.Member("keyPlus", t->GetKeyPlus());
    w.Member("velPlus", t->GetVelPlus());
    w.Member("timePlus", t->GetTimePlus());
    w.MemberBool("mute", t->GetIsMute() != 0);
    w.MemberBool("archived", t->GetIsArchived() != 0);
    w.Member("streams", t->GetStreamCount());
    w.Member("events", f.events);
    // The key is present even for a track without events and then holds null, so a reader need not
    // know about the internal -1.
    w.Key("firstEvent");
    if (f.first >= 0)
      w.Int(f.first);
    else
      w.Null();
    w.Key("lastEvent");
    if (f.last >= 0)
      w.Int(f.last);
    else
      w.Null();
    w.EndObject();
  }
  w.EndArray();

  const CTempoMap* tempo = seq.GetTempoMap();
  w.Key("tempos");
  w.BeginArray();
  for (int i = 0; i < tempo->GetCount(); ++i) {
    w.BeginObject();
    w.Member("tick", static_cast<long>(tempo->GetAt(i).m_lTime));
    // Stays in hundredths of a BPM, so 120 BPM is written as 12000. PrintText passes the same
    // field through Tempo instead.
    w.Member("tempo", static_cast<long>(tempo->GetAt(i).m_wTempo));
    w.EndObject();
  }
  w.EndArray();
  w.Member("smpteFormat", static_cast<int>(tempo->GetSmpteFormat()));
  w.Member("frameOffset", static_cast<long>(tempo->GetFrameOffset()));

  const CMeterMap* meter = seq.GetMeterMap();
  w.Key("meters");
  w.BeginArray();
  for (int i = 0; i < meter->GetCount(); ++i) {
    const CMeterKey& m = meter->GetAt(i);
    w.BeginObject();
    w.Member("measure", m.m_nMeasure);
    w.Member("tick", static_cast<long>(m.m_lTime));
    w.Member("beats", m.m_nBeats);
    // The unit is the exponent of a power of two: a 6/8 meter is written as beats 6 and unit 3,
    // since 2 to the power of 3 is 8.
    w.Member("unit", m.m_nBeatUnit);
    w.Member("key", m.m_nKey);
    w.EndObject();
  }
  w.EndArray();

  const CMarkerMap* markers = seq.GetMarkerMap();
  w.Key("markers");
  w.BeginArray();
  for (int i = 0; i < markers->GetCount(); ++i) {
    const CMarker& m = markers->GetAt(i);
    w.BeginObject();
    // The tick is asked of the map instead of being read from the marker, for markers locked to
    // SMPTE time and for the others alike.
    w.Member("tick", static_cast<long>(markers->GetTickTime(m)));
    w.Member("name", Utf8(m.m_strName.GetText()));
    w.MemberBool("smpteLocked", m.m_bSmpteLocked != 0);
    w.EndObject();
  }
  w.EndArray();

  // The bounds are written even when the loop is off; readers have to look at "on" before using
  // them.
  w.Key("loop");
  w.BeginObject();
  w.MemberBool("on", seq.m_bLoop != 0);
  w.Member("start", seq.m_lLoopStart);
  w.Member("end", seq.m_lLoopEnd);
  w.EndObject();

  w.Key("banks");
  w.BeginArray();
  CIntToSysxBankPtrDict& banks = seq.GetSysxBanks();
  for (long i = 0; i < banks.GetCount(); ++i) {
    const CSysxBank* b = banks.GetAt(i);
    w.BeginObject();
    w.Member("number", b->GetNumber());
    w.Member("name", Utf8(b->GetName()));
    w.Member("length", static_cast<long long>(b->GetLength()));
    w.MemberBool("autoSend", b->GetAutoSend() != 0);
    w.Member("port", b->GetPort());
    w.EndObject();
  }
  w.EndArray();

  w.Key("bags");
  w.BeginArray();
  const CSeqBagSet& bags = seq.GetBags();
  for (long i = 0; i < bags.GetCount(); ++i) {
    w.BeginObject();
    w.Member("name", Utf8(bags.GetAt(i)->GetName()));
    w.Member("length", bags.GetAt(i)->GetLength());
    w.EndObject();
  }
  w.EndArray();
  // What the load repaired or passed over.
  const CSeqLoadReport& report = song.Report();
  w.Key("warnings");
  w.BeginArray();
  // Each item tells where in the file the load met something, as a byte offset and a track chunk.
  // The array is written even when empty.
  for (int i = 0; i < report.GetCount(); ++i) {
    const CSeqLoadReport::CItem& item = report.GetAt(i);
    w.BeginObject();
    w.Member("kind", WarningKind(item.m_eKind));
    w.Member("byte", item.m_lOffset);
    w.Member("trackChunk", item.m_nChunk);
    w.Member("text", Utf8(item.m_szText));
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  // The single newline after the object is what gives one object per line when several files are
  // named.
  std::printf("%s\n", w.Text().c_str());
  return kExitOk;
}

// For properties where a negative value means unset. Zero is a real setting and prints as "0", so
// the two stay apart.
std::string Value(int v) { return v < 0 ? std::string("-") : std::to_string(v); }

// Shows the same song for reading: empty texts, zero offsets, a loop that is off and empty marker,
// bank and bag lists are left out instead of printed as blanks.
int PrintText(const Song& song, const std::string& path, bool names) {
  CSeq& seq = *song;
  long length = seq.GetEndTime();
  std::printf("file: %s\n", path.c_str());
  std::printf("type: %s\n", FileTypeName(song.LoadedType()));
  std::printf("PPQ: %d\n", seq.GetPPQ());
  std::printf("length: %ld ticks, %s, %s, %.3f s\n", length, TickToMbt(seq, length).c_str(),
              LengthToHmsf(seq, length).c_str(), TickToSeconds(seq, length));
  for (const SongText& t : kTexts) {
    std::string v = Utf8((seq.*t.member).GetText());
    if (!v.empty()) std::printf("%s: %s\n", t.key, v.c_str());
  }
  if (seq.GetMarkMidi()) std::printf("mark MIDI: %d\n", seq.GetMarkMidi());
  if (seq.m_bLoop)
    std::printf("loop: %s to %s\n", TickToMbt(seq, seq.m_lLoopStart).c_str(),
                TickToMbt(seq, seq.m_lLoopEnd).c_str());

  const CIntToTrackPtrDict& tracks = seq.GetTracks();
  // A Standard MIDI File's reader numbers the tracks it makes.
  const char* numbering =
      !tracks.GetCount()                         ? ""
      : song.LoadedType() == CSeqFile::TypeMidi1 ? " (numbered in chunk order from 0)"
      : song.LoadedType() == CSeqFile::TypeMidi0 ? " (numbered by channel, 0 for channel 1)"
                                                 : "";
  // The suffix explains track numbers that the reader of a Standard MIDI File made up; for a
  // native song it is empty, as those numbers are the song's own.
  std::printf("tracks: %ld%s\n", tracks.GetCount(), numbering);
  for (long i = 0; i < tracks.GetCount(); ++i) {
    const CTrack* t = tracks.GetAt(i);
    TrackFacts f = Facts(*t);
    std::string patch = Value(t->GetPatch());
    // The names are added to the patch text before the line is printed. Patch 0 with a name found
    // reads 0 "name" (instrument ...), and without one only the instrument follows the number.
    if (names) {
      std::string n = PatchName(t->GetPort(), t->GetChan(), t->GetBank(), t->GetPatch());
      if (!n.empty()) patch += " \"" + n + "\"";
      patch += " (instrument " + InstrumentName(t->GetPort(), t->GetChan()) + ")";
    }
    // Channels are held from 0 and shown from 1, so 9 prints as 10 and a negative one as "-". The
    // temporary strings behind the c_str() calls live until the whole printf call ends, so they
    // must stay inside this one expression.
    std::printf("  %d \"%s\": port %d, channel %s, bank %s, patch %s, volume %s, pan %s",
                t->GetTrackNumber(), Utf8(t->GetName()).c_str(), t->GetPort(),
                t->GetChan() < 0 ? "-" : std::to_string(t->GetChan() + 1).c_str(),
                Value(t->GetBank()).c_str(), patch.c_str(), Value(t->GetVolume()).c_str(),
                Value(t->GetPan()).c_str());
    // Offsets of zero change nothing and are not shown. The plus flag prints the sign both ways,
    // as in "key +12" or "key -3".
    if (t->GetKeyPlus()) std::printf(", key %+d", t->GetKeyPlus());
    if (t->GetVelPlus()) std::printf(", velocity %+d", t->GetVelPlus());
    if (t->GetTimePlus()) std::printf(", time %+ld", t->GetTimePlus());
    if (t->GetIsMute()) std::printf(", muted");
    if (t->GetIsArchived()) std::printf(", archived");
    std::printf("; %d stream%s, %ld event%s", t->GetStreamCount(),
                t->GetStreamCount() == 1 ? "" : "s", f.events, f.events == 1 ? "" : "s");
    // Facts sets both ends from the same stream, so testing the first is enough to know that the
    // last is there too.
    if (f.first >= 0)
      std::printf(", %s to %s", TickToMbt(seq, f.first).c_str(), TickToMbt(seq, f.last).c_str());
    std::printf("\n");
  }
  const CTempoMap* tempo = seq.GetTempoMap();
  std::printf("tempo map:\n");
  for (int i = 0; i < tempo->GetCount(); ++i)
    std::printf("  %s (tick %ld): %s BPM\n", TickToMbt(seq, tempo->GetAt(i).m_lTime).c_str(),
                static_cast<long>(tempo->GetAt(i).m_lTime),
                Tempo(tempo->GetAt(i).m_wTempo).c_str());
  const CMeterMap* meter = seq.GetMeterMap();
  std::printf("meter and key map:\n");
  for (int i = 0; i < meter->GetCount(); ++i) {
    const CMeterKey& m = meter->GetAt(i);
    // Turns the exponent into the note value, so 3 gives 1 shifted by 3, which is 8. An exponent
    // outside 0 to 14 prints as 0 instead of being used as a shift count.
    std::printf("  measure %d (tick %ld): %d/%ld, key %d\n", m.m_nMeasure,
                static_cast<long>(m.m_lTime), m.m_nBeats,
                m.m_nBeatUnit >= 0 && m.m_nBeatUnit < 15 ? 1L << m.m_nBeatUnit : 0L, m.m_nKey);
  }
  const CMarkerMap* markers = seq.GetMarkerMap();
  if (markers->GetCount()) std::printf("markers:\n");
  for (int i = 0; i < markers->GetCount(); ++i) {
    const CMarker& m = markers->GetAt(i);
    long t = markers->GetTickTime(m);
    std::printf("  %s (tick %ld): \"%s\"%s\n", TickToMbt(seq, t).c_str(), t,
                Utf8(m.m_strName.GetText()).c_str(),
                m.m_bSmpteLocked ? ", locked to SMPTE time" : "");
  }
  CIntToSysxBankPtrDict& banks = seq.GetSysxBanks();
  if (banks.GetCount()) std::printf("system-exclusive banks:\n");
  for (long i = 0; i < banks.GetCount(); ++i) {
    const CSysxBank* b = banks.GetAt(i);
    std::printf("  %d \"%s\": %lu bytes, port %d%s\n", b->GetNumber(), Utf8(b->GetName()).c_str(),
                static_cast<unsigned long>(b->GetLength()), b->GetPort(),
                b->GetAutoSend() ? ", sent at start" : "");
  }
  const CSeqBagSet& bags = seq.GetBags();
  if (bags.GetCount()) std::printf("bags:\n");
  for (long i = 0; i < bags.GetCount(); ++i)
    std::printf("  \"%s\": %ld bytes\n", Utf8(bags.GetAt(i)->GetName()).c_str(),
                bags.GetAt(i)->GetLength());
  return kExitOk;
}

// Argument errors and help return before the engine is opened. After that, a failure in one song
// only raises the final status, while a failure to load the names ends the command.
int Run(int argc, char** argv) {
  Args args;
  if (int rc = args.Parse(kInfoCommand, argc, argv,
                          {{"--json", 0}, {"--names", 0}, {"--instruments", 1}}, 1, 100000))
    return rc;
  if (args.WantsHelp()) return PrintHelp(kInfoCommand);
  // Declared outside the loop so that each Song, which lives for one pass only, is destroyed
  // before the session closes.
  EngineSession engine;
  if (int rc = engine.Open(kCmd, EngineSession::kNoDevices)) return rc;
  LoadUserInstruments(kCmd);
  // Giving a definition file implies wanting names, so --instruments works without --names.
  bool names = args.Has("--names") || args.Has("--instruments");
  if (names)
    if (int rc = LoadNameDefinitions(kCmd, args.Value("--instruments"))) return rc;
  // Every file in turn: one that fails gets its line and the others go on; the status is the
  // worst of them.
  int worst = kExitOk;
  bool first = true;
  for (const std::string& path : args.Positional()) {
    Song song;
    int rc = song.Load(kCmd, path);
    if (rc == kExitOk) {
      // The blank line goes between printed songs only. Since first changes only after a
      // successful load, a failed first file leaves no empty line at the top, and JSON output
      // never gets one.
      if (!args.Has("--json") && !first) std::printf("\n");
      first = false;
      rc = args.Has("--json") ? PrintJson(song, path, names) : PrintText(song, path, names);
    }
    // Taking the maximum relies on worse exit codes having larger numbers.
    worst = std::max(worst, rc);
  }
  // Output is buffered, so a full disk or a closed pipe may show up only here. Such a failure
  // replaces the status gathered from the files.
  if (std::fflush(stdout) != 0)
    return Fail(kExitFile, kCmd, "cannot write to standard output (%s)", ErrnoText().c_str());
  return worst;
}

}  // namespace

// Run uses this entry for parsing and for help. The text documents the JSON keys and units that
// PrintJson writes, so a change to either needs the other.
const Command kInfoCommand = {
    "info", "what a song is: type, length, tracks, maps, markers, banks, texts",
    "usage: virivu info FILE... [--json] [--names] [--instruments FILE]\n"
    "\n"
    "Loads each song FILE (native .vrv or Standard MIDI File; - reads standard input) and prints\n"
    "its file type, PPQ, length (ticks, measure:beat:tick, H:M:S:F and seconds), texts, tracks\n"
    "(number, name, port, channel, properties, streams, events, first and last event), tempo\n"
    "map, meter and key map, markers, system-exclusive banks and bags. A Standard MIDI File's\n"
    "tracks are numbered in chunk order from 0 (format 0: by channel, 0 for channel 1), as every\n"
    "command reads them; a native song keeps its own track numbers. With several files, a file\n"
    "that cannot be read gets its line on stderr and the others follow; the exit status is the\n"
    "worst of them.\n"
    "\n"
    "  --names            each track's patch name and instrument (virivu instruments assign),\n"
    "                     from the bundled General MIDI instrument file virivu_gm.ins\n"
    "  --instruments FILE names from the instrument definition file FILE instead\n"
    "  --json             one JSON object per file, one per line, with the keys file,\n"
    "                     fileType, ppq, lengthTicks, length, markMidi, texts, tracks (with\n"
    "                     --names also instrument and patchName), tempos (tempo in hundredths\n"
    "                     of BPM), smpteFormat, frameOffset, meters (unit as a power of two),\n"
    "                     markers, loop, banks, bags, warnings (kind, byte, trackChunk, text:\n"
    "                     what the load repaired or passed over); values as the engine holds\n"
    "                     them (-1 for unset, channels from 0), texts in UTF-8\n",
    Run};

}  // namespace cli
