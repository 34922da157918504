// virivu events: everything a song holds in merged time order: the entries of its tempo, meter
// and key, and marker maps, each track's initial bank, patch, volume and pan, and the events of
// every stream.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <map>
#include <string>
#include <vector>

#include "commands.h"
#include "json.h"
#include "model/event.h"
#include "model/multi_stream.h"
#include "model/seq.h"
#include "model/stream.h"
#include "model/sysx_bank.h"
#include "model/track.h"
#include "names.h"
#include "platform/radore/aud_event.h"
#include "song.h"
#include "timemaps/marker_map.h"
#include "timemaps/meter_map.h"
#include "timemaps/tempo_map.h"

namespace cli {
namespace {

constexpr const char* kCmd = "events";

// Kinds of the entries that are no events of a stream.
enum Extra { kTempo = 100, kMeter, kMarker, kTrackBank, kTrackPatch, kTrackVolume, kTrackPan };

const char* KindName(int type) {
  switch (type) {
    case CEvent::Note: return "Note";
    case CEvent::KeyAft: return "KeyAft";
    case CEvent::Control: return "Control";
    case CEvent::Patch: return "Patch";
    case CEvent::ChanAft: return "ChanAft";
    case CEvent::Wheel: return "Wheel";
    case CEvent::Sysx: return "Sysx";
    case CEvent::Text: return "Text";
    case CEvent::Lyric: return "Lyric";
    case CEvent::MCICmd: return "MCICmd";
    case CEvent::Wave: return "Wave";
    case CEvent::Expression: return "Expression";
    case CEvent::Hairpin: return "Hairpin";
    case CEvent::Chord: return "Chord";
    case kTempo: return "Tempo";
    case kMeter: return "Meter";
    case kMarker: return "Marker";
    case kTrackBank: return "TrackBank";
    case kTrackPatch: return "TrackPatch";
    case kTrackVolume: return "TrackVolume";
    case kTrackPan: return "TrackPan";
  }
  return "None";
}

constexpr int kAllKinds[] = {CEvent::Note,    CEvent::KeyAft, CEvent::Control, CEvent::Patch,
                             CEvent::ChanAft, CEvent::Wheel,  CEvent::Sysx,    CEvent::Text,
                             CEvent::Lyric,   CEvent::MCICmd, CEvent::Wave,    CEvent::Expression,
                             CEvent::Hairpin, CEvent::Chord,  kTempo,          kMeter,
                             kMarker,         kTrackBank,     kTrackPatch,     kTrackVolume,
                             kTrackPan};

// An entry of the maps or a track's initial setting, at its tick.
struct ExtraEntry {
  long tick;
  int kind;
  int index;            // map entry
  const CTrack* track;  // for the track kinds
};

// Output gathered in one buffer and written in large blocks.
class Out {
 public:
  ~Out() { Flush(); }
  std::string& Buf() { return m_buf; }
  void Put(std::string_view s) { m_buf.append(s); }
  void Char(char c) { m_buf.push_back(c); }
  void Int(long long v) {
    char b[24];
    auto r = std::to_chars(b, b + sizeof b, v);
    m_buf.append(b, r.ptr);
  }
  // Fixed with three decimals.
  void Seconds(double v) {
    char b[48];
    auto r = std::to_chars(b, b + sizeof b, v, std::chars_format::fixed, 3);
    m_buf.append(b, r.ptr);
  }
  void Pad(std::size_t lineStart, std::size_t width) {
    while (m_buf.size() - lineStart < width) m_buf.push_back(' ');
  }
  void EndLine() {
    m_buf.push_back('\n');
    if (m_buf.size() >= (1u << 16)) Flush();
  }
  bool Flush() {
    if (!m_buf.empty() && std::fwrite(m_buf.data(), 1, m_buf.size(), stdout) != m_buf.size())
      m_bFailed = true;
    m_buf.clear();
    return !m_bFailed;
  }
  bool Failed() const { return m_bFailed; }

 private:
  std::string m_buf;
  bool m_bFailed = false;
};

std::string Hex(const CSysxBank* bank) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  if (!bank || !bank->GetData()) return s;
  s.reserve(3 * bank->GetLength());
  for (DWORD i = 0; i < bank->GetLength(); ++i) {
    if (i) s.push_back(' ');
    s.push_back(kDigits[bank->GetData()[i] >> 4]);
    s.push_back(kDigits[bank->GetData()[i] & 15]);
  }
  return s;
}

struct Filters {
  long track = -1;
  long channel = -1;  // 0 to 15
  std::vector<int> kinds;
  long from = 0, to = -1;  // to exclusive, -1 for none

  bool Pass(long tick, int kind, int track_, int channel_) const {
    if (tick < from || (to >= 0 && tick >= to)) return false;
    if (track >= 0 && track_ != track) return false;
    if (channel >= 0 && channel_ != channel) return false;
    return kinds.empty() || std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
  }
};

class Printer {
 public:
  Printer(CSeq& seq, bool json, bool names) : m_seq(seq), m_bJson(json), m_bNames(names) {}
  void Extra(const ExtraEntry& x, const Filters& f);
  void Event(const CEvent& e, const CTrack* track, int stream, const Filters& f);
  Out& Output() { return m_out; }

 private:
  // The bank and patch in effect on a port and channel, for note names.
  struct BankPatch {
    int bank = -1, patch = -1;
  };
  BankPatch& State(int port, int channel) { return m_state[(port & 255) * 16 + (channel & 15)]; }
  void Begin(long tick, int kind, int track, int stream, int channel);
  void Name(const char* key, const std::string& name);
  // A member of the line: "key": v in JSON, " key v" in text; a text value quoted in both.
  void Number(const char* key, long long v);
  void Text(const char* key, const std::string& t);
  void End();

  CSeq& m_seq;
  bool m_bJson, m_bNames;
  Out m_out;
  JsonWriter m_w;
  std::size_t m_lineStart = 0;
  std::map<int, BankPatch> m_state;
};

void Printer::Begin(long tick, int kind, int track, int stream, int channel) {
  if (m_bJson) {
    m_w.Clear();
    m_w.BeginObject();
    m_w.Key("track");
    if (track >= 0)
      m_w.Int(track);
    else
      m_w.Null();
    m_w.Key("stream");
    if (stream >= 0)
      m_w.Int(stream);
    else
      m_w.Null();
    m_w.Member("tick", tick);
    m_w.Key("seconds");
    m_w.Number(TickToSeconds(m_seq, tick), 6);
    m_w.Member("kind", KindName(kind));
    if (channel >= 0) m_w.Member("channel", channel);
    return;
  }
  Out& o = m_out;
  m_lineStart = o.Buf().size();
  std::string t = std::to_string(tick);
  o.Pad(m_lineStart, 8 - std::min<std::size_t>(8, t.size()));
  o.Put(t);
  o.Char(' ');
  std::size_t at = o.Buf().size();
  std::string secs;
  {
    char b[48];
    auto r =
        std::to_chars(b, b + sizeof b, TickToSeconds(m_seq, tick), std::chars_format::fixed, 3);
    secs.assign(b, r.ptr);
  }
  o.Pad(at, 10 - std::min<std::size_t>(10, secs.size()));
  o.Put(secs);
  o.Put("s ");
  at = o.Buf().size();
  o.Put(TickToMbt(m_seq, tick));
  o.Pad(at, 11);
  at = o.Buf().size();
  if (track >= 0) {
    std::string t2 = std::to_string(track);
    o.Pad(at, 3 - std::min<std::size_t>(3, t2.size()));
    o.Put(t2);
    if (stream >= 0) {
      o.Char('.');
      o.Int(stream);
    }
  } else {
    o.Put("  -");
  }
  o.Pad(at, 7);
  at = o.Buf().size();
  o.Put(KindName(kind));
  o.Pad(at, 11);
  if (channel >= 0) {
    o.Put(" ch ");
    at = o.Buf().size();
    o.Int(channel + 1);
    o.Pad(at, 2);
  }
}

void Printer::Name(const char* key, const std::string& name) {
  if (!m_bNames || name.empty()) return;
  if (m_bJson) {
    m_w.Member(key, name);
    return;
  }
  m_out.Put(" \"");
  JsonWriter::AppendEscaped(m_out.Buf(), name);
  m_out.Char('"');
}

void Printer::Number(const char* key, long long v) {
  if (m_bJson) {
    m_w.Member(key, v);
    return;
  }
  m_out.Char(' ');
  m_out.Put(key);
  m_out.Char(' ');
  m_out.Int(v);
}

void Printer::Text(const char* key, const std::string& t) {
  if (m_bJson) {
    m_w.Member(key, t);
    return;
  }
  m_out.Put(" \"");
  JsonWriter::AppendEscaped(m_out.Buf(), t);
  m_out.Char('"');
}

void Printer::End() {
  if (m_bJson) {
    m_w.EndObject();
    m_out.Put(m_w.Text());
  } else {
    // No blanks at the end of a line.
    std::string& b = m_out.Buf();
    while (b.size() > m_lineStart && b.back() == ' ') b.pop_back();
  }
  m_out.EndLine();
}

void Printer::Extra(const ExtraEntry& x, const Filters& f) {
  const CTrack* track = x.track;
  const int chan = track ? track->GetChan() : -1;
  if (track && x.kind == kTrackBank) State(track->GetPort(), chan).bank = track->GetBank();
  if (track && x.kind == kTrackPatch) State(track->GetPort(), chan).patch = track->GetPatch();
  const int number = track ? track->GetTrackNumber() : -1;
  if (!f.Pass(x.tick, x.kind, number, chan)) return;
  Begin(x.tick, x.kind, number, -1, chan);
  JsonWriter& w = m_w;
  Out& o = m_out;
  switch (x.kind) {
    case kTempo: {
      const CTempo& t = m_seq.GetTempoMap()->GetAt(x.index);
      char bpm[32];
      std::snprintf(bpm, sizeof bpm, "%u.%02u", t.m_wTempo / 100u, t.m_wTempo % 100u);
      if (m_bJson) {
        w.Member("tempo", static_cast<long>(t.m_wTempo));
      } else {
        o.Put(" tempo ");
        o.Put(bpm);
        o.Put(" BPM");
      }
      break;
    }
    case kMeter: {
      const CMeterKey& m = m_seq.GetMeterMap()->GetAt(x.index);
      long unit = m.m_nBeatUnit >= 0 && m.m_nBeatUnit < 15 ? 1L << m.m_nBeatUnit : 0L;
      if (m_bJson) {
        w.Member("measure", m.m_nMeasure);
        w.Member("beats", m.m_nBeats);
        w.Member("unit", m.m_nBeatUnit);
        w.Member("key", m.m_nKey);
      } else {
        o.Put(" meter ");
        o.Int(m.m_nBeats);
        o.Char('/');
        o.Int(unit);
        o.Put(" key ");
        o.Int(m.m_nKey);
      }
      break;
    }
    case kMarker: {
      const CMarker& m = m_seq.GetMarkerMap()->GetAt(x.index);
      Text("name", Utf8(m.m_strName.GetText()));
      if (m_bJson)
        w.MemberBool("smpteLocked", m.m_bSmpteLocked != 0);
      else if (m.m_bSmpteLocked)
        o.Put(" locked to SMPTE time");
      break;
    }
    case kTrackBank:
    case kTrackPatch:
    case kTrackVolume:
    case kTrackPan: {
      static const char* const kKeys[] = {"bank", "patch", "volume", "pan"};
      const char* key = kKeys[x.kind - kTrackBank];
      int v = x.kind == kTrackBank     ? track->GetBank()
              : x.kind == kTrackPatch  ? track->GetPatch()
              : x.kind == kTrackVolume ? track->GetVolume()
                                       : track->GetPan();
      Number(key, v);
      if (x.kind == kTrackPatch)
        Name("patchName", PatchName(track->GetPort(), chan, track->GetBank(), v));
      break;
    }
  }
  End();
}

void Printer::Event(const CEvent& e, const CTrack* track, int stream, const Filters& f) {
  const int type = e.GetType();
  const int trackNumber = track ? track->GetTrackNumber() : -1;
  const int chan = e.IsChannelKind() ? e.GetChan() : -1;
  // The port and channel it plays on: the track's channel, when it has one, replaces the event's.
  const int port = track ? track->GetPort() : 0;
  const int playChan = track && track->GetChan() >= 0 ? track->GetChan() : chan;
  if (type == CEvent::Patch) {
    BankPatch& s = State(port, playChan);
    s.bank = e.GetBank();
    s.patch = e.GetPatch();
  }
  if (!f.Pass(e.GetTime(), type, trackNumber, chan)) return;
  Begin(e.GetTime(), type, trackNumber, stream, chan);
  JsonWriter& w = m_w;
  Out& o = m_out;
  switch (type) {
    case CEvent::Note: {
      Number("key", e.GetKey());
      const BankPatch& s = State(port, playChan);
      Name("keyName", NoteName(port, playChan, s.bank, s.patch, e.GetKey()));
      Number("velocity", e.GetVel());
      Number("duration", static_cast<long>(e.GetDuration()));
      break;
    }
    case CEvent::KeyAft:
      Number("key", e.GetKey());
      Number("pressure", e.GetPressure());
      break;
    case CEvent::Control:
      Number("controller", e.GetController());
      Name("controllerName", ControllerName(port, playChan, e.GetController()));
      Number("value", e.GetValue());
      break;
    case CEvent::Patch:
      Number("patch", e.GetPatch());
      if (m_bJson || e.GetBank() >= 0) Number("bank", e.GetBank());
      Name("patchName", PatchName(port, playChan, e.GetBank(), e.GetPatch()));
      break;
    case CEvent::ChanAft: Number("pressure", e.GetPressure()); break;
    case CEvent::Wheel: Number("value", e.GetWheel()); break;
    case CEvent::Sysx: {
      Number("bank", e.GetSysxBank());
      CSysxBank* bank = nullptr;
      m_seq.GetSysxBanks().Lookup(e.GetSysxBank(), &bank);
      if (m_bJson) {
        w.Key("bytes");
        if (bank)
          w.String(Hex(bank));
        else
          w.Null();
      } else if (bank) {
        o.Char(' ');
        o.Put(Hex(bank));
      } else {
        o.Put(" (no such bank)");
      }
      break;
    }
    case CEvent::Text:
    case CEvent::Lyric:
    case CEvent::MCICmd:
    case CEvent::Expression: Text("text", Utf8(e.GetText())); break;
    case CEvent::Hairpin:
      if (m_bJson)
        w.MemberBool("crescendo", e.GetIsCrescendo() != 0);
      else
        o.Put(e.GetIsCrescendo() ? " crescendo" : " decrescendo");
      Number("duration", static_cast<long>(e.GetDuration()));
      break;
    case CEvent::Chord:
      if (m_bJson)
        w.Member("name", Utf8(e.GetText()));
      else {
        o.Char(' ');
        o.Put(Utf8(e.GetText()));
      }
      break;
    case CEvent::Wave: {
      const CAudEvent* a = e.GetAudEvent();
      if (m_bJson)
        w.Member("name", a ? a->GetOrigin() : "");
      else {
        o.Char(' ');
        o.Put(a && *a->GetOrigin() ? a->GetOrigin() : "(audio)");
      }
      Number("duration", e.GetTickDuration(&m_seq));
      break;
    }
  }
  End();
}

int KindFromName(const std::string& name) {
  for (int k : kAllKinds)
    if (strcasecmp(name.c_str(), KindName(k)) == 0) return k;
  return -1;
}

int Run(int argc, char** argv) {
  Args args;
  if (int rc = args.Parse(kEventsCommand, argc, argv,
                          {{"--json", 0},
                           {"--track", 1},
                           {"--channel", 1},
                           {"--kind", 1, true},
                           {"--from", 1},
                           {"--to", 1},
                           {"--smpte", 0},
                           {"--names", 0},
                           {"--instruments", 1}},
                          1, 1))
    return rc;
  if (args.WantsHelp()) return PrintHelp(kEventsCommand);
  Filters f;
  if (args.Has("--track") && !ParseInt(args.Value("--track"), 0, 32767, &f.track))
    return UsageError(kCmd, "--track: '%s' is not a track number (0 to 32767)",
                      args.Value("--track").c_str());
  if (args.Has("--channel")) {
    if (!ParseInt(args.Value("--channel"), 1, 16, &f.channel))
      return UsageError(kCmd, "--channel: '%s' is not a channel (1 to 16)",
                        args.Value("--channel").c_str());
    --f.channel;
  }
  for (const std::string& list : args.Values("--kind")) {
    std::size_t start = 0;
    while (start <= list.size()) {
      std::size_t comma = list.find(',', start);
      std::string name =
          list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      int k = KindFromName(name);
      if (k < 0) {
        std::string all;
        for (int kind : kAllKinds) all += std::string(all.empty() ? "" : ", ") + KindName(kind);
        return UsageError(kCmd, "--kind: '%s' is not a kind (%s)", name.c_str(), all.c_str());
      }
      f.kinds.push_back(k);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  EngineSession engine;
  if (int rc = engine.Open(kCmd, EngineSession::kNoDevices)) return rc;
  LoadUserInstruments(kCmd);
  bool names = args.Has("--names") || args.Has("--instruments");
  if (names)
    if (int rc = LoadNameDefinitions(kCmd, args.Value("--instruments"))) return rc;
  Song song;
  if (int rc = song.Load(kCmd, args.Positional()[0])) return rc;
  CSeq& seq = *song;
  std::string why;
  if (args.Has("--from") &&
      !ParsePosition(seq, args.Value("--from"), args.Has("--smpte"), &f.from, &why))
    return UsageError(kCmd, "--from: %s", why.c_str());
  if (args.Has("--to") && !ParsePosition(seq, args.Value("--to"), args.Has("--smpte"), &f.to, &why))
    return UsageError(kCmd, "--to: %s", why.c_str());

  // The map entries and the tracks' settings, in the order they go before events of the same tick.
  std::vector<ExtraEntry> extras;
  const CTempoMap* tempo = seq.GetTempoMap();
  extras.reserve(tempo->GetCount() + seq.GetMeterMap()->GetCount() + seq.GetMarkerMap()->GetCount());
  for (int i = 0; i < tempo->GetCount(); ++i)
    extras.push_back({tempo->GetAt(i).m_lTime, kTempo, i, nullptr});
  const CMeterMap* meter = seq.GetMeterMap();
  for (int i = 0; i < meter->GetCount(); ++i)
    extras.push_back({meter->GetAt(i).m_lTime, kMeter, i, nullptr});
  const CMarkerMap* markers = seq.GetMarkerMap();
  for (int i = 0; i < markers->GetCount(); ++i)
    extras.push_back({markers->GetTickTime(markers->GetAt(i)), kMarker, i, nullptr});
  std::map<const CStream*, std::pair<const CTrack*, int>> where;
  const CIntToTrackPtrDict& tracks = seq.GetTracks();
  for (long i = 0; i < tracks.GetCount(); ++i) {
    const CTrack* t = tracks.GetAt(i);
    for (int s = 0; s < t->GetStreamCount(); ++s) where[t->GetStream(s)] = {t, s};
    if (t->GetBank() >= 0) extras.push_back({0, kTrackBank, 0, t});
    if (t->GetPatch() >= 0) extras.push_back({0, kTrackPatch, 0, t});
    if (t->GetVolume() >= 0) extras.push_back({0, kTrackVolume, 0, t});
    if (t->GetPan() >= 0) extras.push_back({0, kTrackPan, 0, t});
  }
  std::stable_sort(extras.begin(), extras.end(), [](const ExtraEntry& a, const ExtraEntry& b) {
    return a.tick != b.tick ? a.tick < b.tick : a.kind < b.kind;
  });

  Printer printer(seq, args.Has("--json"), names);
  CMultiStream merged(seq.GetTracks());
  merged.Rebuild(0);
  std::size_t next = 0;
  for (int i = 0; i < merged.GetCount(); ++i) {
    CStream* stream = nullptr;
    int index = 0;
    merged.GetAt(i, &stream, &index);
    if (!stream) continue;
    const CEvent& e = stream->GetAt(index);
    while (next < extras.size() && extras[next].tick <= e.GetTime())
      printer.Extra(extras[next++], f);
    auto it = where.find(stream);
    printer.Event(e, it != where.end() ? it->second.first : nullptr,
                  it != where.end() ? it->second.second : -1, f);
    if (printer.Output().Failed()) break;
  }
  while (next < extras.size()) printer.Extra(extras[next++], f);
  if (!printer.Output().Flush() || std::fflush(stdout) != 0)
    return Fail(kExitFile, kCmd, "cannot write to standard output (%s)", ErrnoText().c_str());
  return kExitOk;
}

}  // namespace

const Command kEventsCommand = {
    "events", "everything a song holds, in time order",
    "usage: virivu events FILE [--json] [--track N] [--channel N] [--kind K]... [--from POS]\n"
    "                    [--to POS] [--smpte] [--names] [--instruments FILE]\n"
    "\n"
    "Loads the song FILE (- reads standard input) and prints, in time order, the entries of its\n"
    "tempo map (kind Tempo), meter and key map (Meter) and marker map (Marker), each track's\n"
    "initial bank, patch, volume and pan (TrackBank, TrackPatch, TrackVolume, TrackPan, at tick\n"
    "0), and every event of every stream (equal times: the map entries first, then the tracks'\n"
    "settings, then the events, tracks in number order, streams in track order). A line gives\n"
    "the tick, the seconds from the start at normal speed, measure:beat:tick, track.stream\n"
    "(- for the maps), kind, channel (1 to 16) and the kind's values; a Sysx event shows its\n"
    "bank's bytes in hexadecimal.\n"
    "\n"
    "  --track N          only the track N\n"
    "  --channel N        only entries on channel N (1 to 16)\n"
    "  --kind K           only entries of kind K (may be repeated, or K,K,...): Note, KeyAft,\n"
    "                     Control, Patch, ChanAft, Wheel, Sysx, Text, Lyric, MCICmd, Wave,\n"
    "                     Expression, Hairpin, Chord, Tempo, Meter, Marker, TrackBank,\n"
    "                     TrackPatch, TrackVolume, TrackPan\n"
    "  --from POS         only entries at POS or later\n"
    "  --to POS           only entries before POS\n"
    "  --smpte            positions are H:M:S:F of the song's SMPTE time\n"
    "  --names            patch, drum note and controller names of the instrument assigned to\n"
    "                     the track's port and channel (virivu instruments assign), from the\n"
    "                     bundled General MIDI instrument file virivu_gm.ins (drum names\n"
    "                     need a drum instrument there: virivu instruments assign 0 10 \"Drum\n"
    "                     Kit Module\")\n"
    "  --instruments FILE names from the instrument definition file FILE instead (implies\n"
    "                     --names)\n"
    "  --json             one JSON object per line: track (null for the maps), stream (null but\n"
    "                     for events), tick, seconds, kind, channel (0 to 15) for channel kinds\n"
    "                     and the tracks' settings of a track with a channel, and by kind: key\n"
    "                     velocity duration; key pressure; controller value; patch bank;\n"
    "                     pressure; value (raw 14-bit wheel, 8192 centre); bank bytes (hex text,\n"
    "                     null when the bank is missing); text; name duration; crescendo\n"
    "                     duration; name; tempo (hundredths of BPM); measure beats unit (a\n"
    "                     power of two) key; name smpteLocked; bank; patch; volume; pan. With\n"
    "                     --names also keyName, controllerName and patchName where a name is\n"
    "                     known. Texts in UTF-8.\n"
    "\n"
    "Positions: ticks, measure:beat:tick, seconds (12.5s), or H:M:S:F with --smpte.\n",
    Run};

}  // namespace cli
