// virivu events: everything a song holds in merged time order: the entries of its tempo, meter
// and key, and marker maps, each track's initial bank, patch, volume and pan, and the events of
// every stream.
#include <strings.h>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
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
#include "seconds.h"
#include "song.h"
#include "timemaps/marker_map.h"
#include "timemaps/meter_map.h"
#include "timemaps/tempo_map.h"

namespace cli {
namespace {

constexpr const char* kCmd = "events";

// Kinds of the entries that are no events of a stream.
enum Extra { kTempo = 100, kMeter, kMarker, kTrackBank, kTrackPatch, kTrackVolume, kTrackPan };

// These names serve as output and as input: Begin prints them, KindFromName matches --kind values
// against them. Event types and the Extra kinds share one int, so the two sets of values must stay
// apart, or the duplicate case labels would not compile.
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

// KindFromName searches this table and the --kind error message lists it in this order. A kind
// added to KindName but left out here would still be printed, but could not be chosen as a filter.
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
  // Null for tempo, meter and marker entries; Extra takes that to mean no track, no channel and no
  // track filter match. The track is borrowed from the song, which must outlive the entry.
  const CTrack* track;  // for the track kinds
};

// Output gathered in one buffer and written in large blocks, whole lines at a time. Each write
// makes its own room; a number, the longest piece of fixed size, takes at most kNumberRoom bytes.
class Out {
 public:
  static constexpr std::size_t kNumberRoom = JsonWriter::kNumberSize;

  // Starts with 128 KiB, twice the 64 KiB at which EndLine flushes, so a line shorter than 64 KiB
  // fits behind the pending ones without moving the buffer.
  Out() { Grow(1u << 17); }
  ~Out() { Flush(); }
  // Bytes gathered and not yet flushed. Callers remember places in the text as such offsets, not
  // as pointers, because Grow moves the buffer.
  std::size_t Size() const { return static_cast<std::size_t>(m_end - m_data.get()); }
  // Room for n more bytes: where they go; Wrote marks how far they were written.
  char* Room(std::size_t n) {
    // The returned pointer holds until the next call that has to grow the buffer. Asking for room
    // does not count the bytes as written; the end moves only through Wrote or the methods that
    // fill the room themselves.
    if (static_cast<std::size_t>(m_limit - m_end) < n) Grow(Size() + n);
    return m_end;
  }
  // The end must lie within the room last asked for, since nothing checks it against m_limit.
  void Wrote(char* end) { m_end = end; }
  // What was written from start on.
  std::string_view Since(std::size_t start) const {
    // The view points into the buffer, so it has to be copied before anything more is written;
    // Time does so when it fills its cache.
    return std::string_view(m_data.get() + start, Size() - start);
  }

  void Put(std::string_view s) {
    // The source must not be a view of this same buffer: Room may replace the buffer and free the
    // old one before the copy starts.
    std::memcpy(Room(s.size()), s.data(), s.size());
    m_end += s.size();
  }
  void Char(char c) {
    *Room(1) = c;
    ++m_end;
  }
  void Int(long long v) {
    char* p = Room(kNumberRoom);
    m_end = std::to_chars(p, p + kNumberRoom, v).ptr;
  }
  // A number right-aligned in width columns.
  void IntRight(long long v, std::size_t width) {
    // 24 bytes hold any 64-bit number, at most 20 characters with its sign. With width 3, the
    // number 7 gets two blanks in front; a number wider than the column is written whole, as the
    // min keeps the unsigned difference from wrapping.
    char b[24];
    char* e = std::to_chars(b, b + sizeof b, v).ptr;
    Pad(Size(), width - std::min(width, static_cast<std::size_t>(e - b)));
    Put(std::string_view(b, static_cast<std::size_t>(e - b)));
  }
  // Blanks until the text from start is width bytes long.
  void Pad(std::size_t start, std::size_t width) {
    // Measures from start, not from the beginning of the line. A text of 4 bytes padded to 11 gets
    // 7 blanks; one that already fills its column gets none and pushes the rest of the line to the
    // right.
    std::size_t have = Size() - start;
    if (have >= width) return;
    std::memset(Room(width - have), ' ', width - have);
    m_end += width - have;
  }
  // The inside of a JSON string literal.
  void Escaped(std::string_view s) {
    // Reserves the worst case, kEscapeGrowth bytes for each input byte, before escaping in place;
    // the end that Escape returns then gives back what was not needed.
    m_end = JsonWriter::Escape(Room(JsonWriter::kEscapeGrowth * s.size()), s);
  }
  // Removes the blanks at the end of the text from start.
  void TrimBlanks(std::size_t start) {
    while (Size() > start && m_end[-1] == ' ') --m_end;
  }
  // Flushing waits for the end of a line because Flush resets the offsets to zero. Done in the
  // middle of a line, it would invalidate m_lineStart and the column starts that Begin and Time
  // hold.
  void EndLine() {
    Char('\n');
    if (Size() >= (1u << 16)) Flush();
  }
  // Empties the buffer even when the write fails, and the failure sticks: every later call returns
  // false, also one with nothing left to write. Run can therefore rely on a single check at the
  // end.
  bool Flush() {
    std::size_t n = Size();
    if (n && std::fwrite(m_data.get(), 1, n, stdout) != n) m_bFailed = true;
    m_end = m_data.get();
    return !m_bFailed;
  }
  bool Failed() const { return m_bFailed; }

 private:
  // At least doubles the capacity, so many small writes cause few copies. The size is taken before
  // the buffer is replaced, and both pointers are set anew from it. On the first call all three
  // pointers are null, which gives size 0 and skips the copy.
  void Grow(std::size_t need) {
    std::size_t size = Size(), cap = std::max<std::size_t>(
                                   need, 2 * static_cast<std::size_t>(m_limit - m_data.get()));
    std::unique_ptr<char[]> data(new char[cap]);
    if (size) std::memcpy(data.get(), m_data.get(), size);
    m_data = std::move(data);
    m_end = m_data.get() + size;
    m_limit = m_data.get() + cap;
  }

  // m_data owns the buffer; m_end and m_limit point into it, with m_data <= m_end <= m_limit. Text
  // lies before m_end, free room between m_end and m_limit.
  std::unique_ptr<char[]> m_data;
  char* m_end = nullptr;
  char* m_limit = nullptr;
  bool m_bFailed = false;
};

// A system-exclusive bank's bytes in hexadecimal, separated by blanks.
void PutHex(Out& o, const CSysxBank& bank) {
  // Three bytes of room per data byte cover two digits and a blank; the first byte has no blank,
  // so F0 7E takes 5 of the 6 reserved. The product is formed in size_t so that it does not wrap
  // in 32 bits. A bank without data writes nothing.
  static const char kDigits[] = "0123456789ABCDEF";
  const BYTE* data = bank.GetData();
  const DWORD n = data ? bank.GetLength() : 0;
  char* p = o.Room(3 * static_cast<std::size_t>(n));
  for (DWORD i = 0; i < n; ++i) {
    if (i) *p++ = ' ';
    *p++ = kDigits[data[i] >> 4];
    *p++ = kDigits[data[i] & 15];
  }
  o.Wrote(p);
}

// What the command line selects. The defaults let entries of every track, channel and kind
// through; -1 stands for no limit in track, channel and to.
struct Filters {
  long track = -1;
  long channel = -1;  // 0 to 15
  // Values from KindFromName. Empty passes every kind, and a kind named twice does no harm.
  std::vector<int> kinds;
  long from = 0, to = -1;  // to exclusive, -1 for none

  // All conditions must hold. Entries without a track or channel come with -1, which equals no
  // number that can be asked for, so --track 3 also drops the tempo, meter and marker entries, and
  // --channel drops kinds that have no channel. With from 480 and to 960, tick 480 passes and 960
  // does not.
  bool Pass(long tick, int kind, int track_, int channel_) const {
    if (tick < from || (to >= 0 && tick >= to)) return false;
    if (track >= 0 && track_ != track) return false;
    if (channel >= 0 && channel_ != channel) return false;
    return kinds.empty() || std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
  }
};

// Writes each entry as one line straight into the output: the member keys are plain ASCII and
// need no escaping, so only the texts of the song go through the escaper.
class Printer {
 public:
  Printer(CSeq& seq, bool json, bool names)
      : m_seq(seq), m_bJson(json), m_bNames(names), m_seconds(seq) {}
  void Extra(const ExtraEntry& x, const Filters& f);
  void Event(const CEvent& e, const CTrack* track, int stream, const Filters& f);
  Out& Output() { return m_out; }

 private:
  // The bank and patch in effect on a port and channel, for note names.
  struct BankPatch {
    // -1 means that no bank or patch has been seen yet on that port and channel.
    int bank = -1, patch = -1;
  };
  // Sixteen slots per port: port 1, channel 9 is slot 25. The masks keep the index within the 4096
  // entries of m_state whatever values come in, -1 included.
  BankPatch& State(int port, int channel) { return m_state[(port & 255) * 16 + (channel & 15)]; }
  void Begin(long tick, int kind, int track, int stream, int channel);
  // The tick and its times; written once for all the lines at one tick and then copied.
  void Time(long tick);
  // The members of a line: "key":v in JSON, " key v" in text; a text value quoted in both.
  // Key and Number are inline so that the constant keys copy with known lengths.
  void Key(std::string_view key) {
    // The room covers the longer JSON form: comma, two quotes and colon around the key. The comma
    // comes first, which works because Begin has already opened the object with its track member.
    // Keys are copied unescaped, so they must contain no quotes, backslashes or control
    // characters.
    const std::size_t n = key.size();
    char* p = m_out.Room(n + 4);
    if (m_bJson) {
      p[0] = ',';
      p[1] = '"';
      std::memcpy(p + 2, key.data(), n);
      p[n + 2] = '"';
      p[n + 3] = ':';
      m_out.Wrote(p + n + 4);
    } else {
      p[0] = ' ';
      std::memcpy(p + 1, key.data(), n);
      p[n + 1] = ' ';
      m_out.Wrote(p + n + 2);
    }
  }
  void Number(std::string_view key, long long v) {
    Key(key);
    m_out.Int(v);
  }
  void Text(std::string_view key, std::string_view t);
  void Bool(std::string_view key, bool v);
  // A name member, with --names only (names take a lookup: make() gives the name).
  template <class Make>
  void Name(std::string_view key, Make make) {
    // The lookup runs only when names were asked for, so lines without --names do not pay for it.
    // An empty name leaves the member out instead of printing an empty string.
    if (!m_bNames) return;
    std::string name = make();
    if (!name.empty()) Text(key, name);
  }
  void End();

  CSeq& m_seq;
  bool m_bJson, m_bNames;
  SecondsWalk m_seconds;
  Out m_out;
  // Offset of the current line in m_out, set by Begin in text mode and used by End to limit the
  // trimming.
  std::size_t m_lineStart = 0;
  // The tick that m_timeText was made for, and the finished text itself; Time updates both
  // together.
  long m_timeTick = -1;
  std::string m_timeText;
  // Running state, brought up to date by Extra and Event as entries pass in time order. It is
  // right for a note only if all earlier patch changes have gone through the printer, filtered out
  // or not.
  BankPatch m_state[256 * 16];
};

// Opens a line with the part common to all kinds; the caller adds the values and then calls End.
// In JSON, negative track and stream become null and a negative channel is left out. In text, the
// columns are padded so that the values line up.
void Printer::Begin(long tick, int kind, int track, int stream, int channel) {
  Out& o = m_out;
  if (m_bJson) {
    o.Put("{\"track\":");
    if (track >= 0)
      o.Int(track);
    else
      o.Put("null");
    o.Put(",\"stream\":");
    if (stream >= 0)
      o.Int(stream);
    else
      o.Put("null");
    Time(tick);
    o.Put(",\"kind\":\"");
    o.Put(KindName(kind));
    o.Char('"');
    if (channel >= 0) Number("channel", channel);
    return;
  }
  m_lineStart = o.Size();
  Time(tick);
  std::size_t at = o.Size();
  // Seven columns for track and stream: track 3, stream 1 gives "  3.1" and two blanks. A track's
  // initial setting has no stream and shows the track alone.
  if (track >= 0) {
    o.IntRight(track, 3);
    if (stream >= 0) {
      o.Char('.');
      o.Int(stream);
    }
  } else {
    o.Put("  -");
  }
  o.Pad(at, 7);
  at = o.Size();
  o.Put(KindName(kind));
  o.Pad(at, 11);
  // Text counts channels from 1, JSON from 0: channel 9 is printed as "ch 10" here and as 9 there.
  if (channel >= 0) {
    o.Put(" ch ");
    at = o.Size();
    o.Int(channel + 1);
    o.Pad(at, 2);
  }
}

// Entries often share a tick, as the notes of a chord do, so the conversion to seconds and
// measures is done once per run of equal ticks. The cached text includes its separators and
// padding and can be copied as it stands.
void Printer::Time(long tick) {
  Out& o = m_out;
  if (tick == m_timeTick) {
    o.Put(m_timeText);
    return;
  }
  const std::size_t start = o.Size();
  const double seconds = m_seconds.At(tick);
  if (m_bJson) {
    o.Put(",\"tick\":");
    o.Int(tick);
    o.Put(",\"seconds\":");
    o.Wrote(JsonWriter::FormatNumber(o.Room(Out::kNumberRoom), seconds, 6));
  } else {
    o.IntRight(tick, 8);
    o.Char(' ');
    std::size_t at = o.Size();
    // Formatted aside first, because right-aligning needs the length: 12.5 becomes "12.500", 6
    // characters, and gets 4 blanks in front to fill 10 columns. The min keeps a longer number
    // from wrapping the unsigned difference.
    char b[Out::kNumberRoom];
    char* e = std::to_chars(b, b + sizeof b, seconds, std::chars_format::fixed, 3).ptr;
    o.Pad(at, 10 - std::min<std::size_t>(10, static_cast<std::size_t>(e - b)));
    o.Put(std::string_view(b, static_cast<std::size_t>(e - b)));
    o.Put("s ");
    at = o.Size();
    o.Put(TickToMbt(m_seq, tick));
    o.Pad(at, 11);
  }
  // Stored after the whole text is written, since the cache copies everything from start to the
  // current end.
  m_timeTick = tick;
  m_timeText.assign(o.Since(start));
}

// The key appears in JSON only; a text line shows just the quoted value. Escaping applies to both
// forms, so a quote or line break inside a song's text cannot end the value or the line early.
void Printer::Text(std::string_view key, std::string_view t) {
  if (m_bJson)
    Key(key);
  else
    m_out.Char(' ');
  m_out.Char('"');
  m_out.Escaped(t);
  m_out.Char('"');
}

void Printer::Bool(std::string_view key, bool v) {
  Key(key);
  m_out.Put(v ? "true" : "false");
}

// Trimming has to come before EndLine, which appends the newline and may empty the buffer that
// m_lineStart refers to.
void Printer::End() {
  if (m_bJson)
    m_out.Char('}');
  else
    m_out.TrimBlanks(m_lineStart);  // no blanks at the end of a line
  m_out.EndLine();
}

// Prints a map entry or a track's initial setting. The bank and patch are recorded before the
// filter is asked, so that note names stay right when these entries are filtered out, for example
// by --kind Note.
void Printer::Extra(const ExtraEntry& x, const Filters& f) {
  const CTrack* track = x.track;
  const int chan = track ? track->GetChan() : -1;
  if (track && x.kind == kTrackBank) State(track->GetPort(), chan).bank = track->GetBank();
  if (track && x.kind == kTrackPatch) State(track->GetPort(), chan).patch = track->GetPatch();
  const int number = track ? track->GetTrackNumber() : -1;
  if (!f.Pass(x.tick, x.kind, number, chan)) return;
  Begin(x.tick, x.kind, number, -1, chan);
  Out& o = m_out;
  switch (x.kind) {
    case kTempo: {
      const CTempo& t = m_seq.GetTempoMap()->GetAt(x.index);
      if (m_bJson) {
        Number("tempo", t.m_wTempo);
      } else {
        char bpm[32];
        // The tempo is held in hundredths of BPM: 12005 gives 120 and 5, and the two-digit format
        // makes that 120.05 instead of 120.5.
        std::snprintf(bpm, sizeof bpm, " tempo %u.%02u BPM", t.m_wTempo / 100u, t.m_wTempo % 100u);
        o.Put(bpm);
      }
      break;
    }
    case kMeter: {
      const CMeterKey& m = m_seq.GetMeterMap()->GetAt(x.index);
      // The beat unit is stored as a power of two: 2 gives 4 and 3 gives 8, so 6 beats with unit 3
      // print as 6/8. Values outside 0 to 14 are not shifted and show as 0. JSON gets the stored
      // exponent unchanged.
      long unit = m.m_nBeatUnit >= 0 && m.m_nBeatUnit < 15 ? 1L << m.m_nBeatUnit : 0L;
      if (m_bJson) {
        Number("measure", m.m_nMeasure);
        Number("beats", m.m_nBeats);
        Number("unit", m.m_nBeatUnit);
        Number("key", m.m_nKey);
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
      // JSON states the flag on every marker; text mentions it only when it is set.
      if (m_bJson)
        Bool("smpteLocked", m.m_bSmpteLocked != 0);
      else if (m.m_bSmpteLocked)
        o.Put(" locked to SMPTE time");
      break;
    }
    case kTrackBank:
    case kTrackPatch:
    case kTrackVolume:
    case kTrackPan: {
      // Indexed by the distance from kTrackBank, so the order here must follow the enumerators:
      // kTrackVolume is 2 places on and picks "volume".
      static const char* const kKeys[] = {"bank", "patch", "volume", "pan"};
      const char* key = kKeys[x.kind - kTrackBank];
      int v = x.kind == kTrackBank     ? track->GetBank()
              : x.kind == kTrackPatch  ? track->GetPatch()
              : x.kind == kTrackVolume ? track->GetVolume()
                                       : track->GetPan();
      Number(key, v);
      if (x.kind == kTrackPatch)
        Name("patchName", [&] { return PatchName(track->GetPort(), chan, track->GetBank(), v); });
      break;
    }
  }
  End();
}

// Prints one event of a stream. Two channels are in play: chan, the event's own, is what gets
// printed and filtered, while playChan is used for the bank and patch state and for looking up
// names.
void Printer::Event(const CEvent& e, const CTrack* track, int stream, const Filters& f) {
  const int type = e.GetType();
  const int trackNumber = track ? track->GetTrackNumber() : -1;
  const int chan = e.IsChannelKind() ? e.GetChan() : -1;
  // The port and channel it plays on: the track's channel, when it has one, replaces the event's.
  const int port = track ? track->GetPort() : 0;
  // An event on channel 3 in a track set to channel 9 looks up its names on channel 9; in a track
  // without a channel it keeps 3.
  const int playChan = track && track->GetChan() >= 0 ? track->GetChan() : chan;
  // Recorded ahead of the filter, as in Extra: a patch change before --from, or of a kind not
  // selected, still decides the names of later notes.
  if (type == CEvent::Patch) {
    BankPatch& s = State(port, playChan);
    s.bank = e.GetBank();
    s.patch = e.GetPatch();
  }
  if (!f.Pass(e.GetTime(), type, trackNumber, chan)) return;
  Begin(e.GetTime(), type, trackNumber, stream, chan);
  Out& o = m_out;
  switch (type) {
    case CEvent::Note: {
      Number("key", e.GetKey());
      // Uses the bank and patch last seen on this port and channel, which depends on events
      // arriving in time order.
      Name("keyName", [&] {
        const BankPatch& s = State(port, playChan);
        return NoteName(port, playChan, s.bank, s.patch, e.GetKey());
      });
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
      Name("controllerName", [&] { return ControllerName(port, playChan, e.GetController()); });
      Number("value", e.GetValue());
      break;
    case CEvent::Patch:
      Number("patch", e.GetPatch());
      // JSON keeps the member even when the event has no bank, with the negative value; text
      // leaves it out.
      if (m_bJson || e.GetBank() >= 0) Number("bank", e.GetBank());
      Name("patchName", [&] { return PatchName(port, playChan, e.GetBank(), e.GetPatch()); });
      break;
    case CEvent::ChanAft: Number("pressure", e.GetPressure()); break;
    case CEvent::Wheel: Number("value", e.GetWheel()); break;
    case CEvent::Sysx: {
      Number("bank", e.GetSysxBank());
      // Starts as null so that a failed lookup can be told from a bank that exists but is empty:
      // JSON gives null for the first and an empty string for the second.
      CSysxBank* bank = nullptr;
      m_seq.GetSysxBanks().Lookup(e.GetSysxBank(), &bank);
      if (m_bJson) {
        Key("bytes");
        if (bank) {
          // Quoted by hand without the escaper, since PutHex writes nothing but hexadecimal digits
          // and blanks.
          o.Char('"');
          PutHex(o, *bank);
          o.Char('"');
        } else {
          o.Put("null");
        }
      } else if (bank) {
        o.Char(' ');
        PutHex(o, *bank);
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
        Bool("crescendo", e.GetIsCrescendo() != 0);
      else
        o.Put(e.GetIsCrescendo() ? " crescendo" : " decrescendo");
      Number("duration", static_cast<long>(e.GetDuration()));
      break;
    case CEvent::Chord:
      if (m_bJson) {
        Text("name", Utf8(e.GetText()));
      } else {
        o.Char(' ');
        o.Put(Utf8(e.GetText()));
      }
      break;
    case CEvent::Wave: {
      // Both the audio event and its origin may be null. JSON then gives an empty name, while text
      // shows "(audio)", also for an origin that is empty.
      const CAudEvent* a = e.GetAudEvent();
      const char* origin = a ? a->GetOrigin() : nullptr;
      if (m_bJson) {
        Text("name", origin ? origin : "");
      } else {
        o.Char(' ');
        o.Put(origin && *origin ? origin : "(audio)");
      }
      Number("duration", e.GetTickDuration(&m_seq));
      break;
    }
  }
  End();
}

// Compares without regard to case, so "note" finds Note. The whole name must match; an unknown or
// empty one gives -1.
int KindFromName(const std::string& name) {
  for (int k : kAllKinds)
    if (strcasecmp(name.c_str(), KindName(k)) == 0) return k;
  return -1;
}

// Works in stages that build on each other: options, engine, name definitions, song, positions,
// then the merge of extras and events. Each stage that fails returns its exit code before anything
// is printed for the song.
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
    // The option counts from 1, the events from 0: --channel 10 filters for 9.
    --f.channel;
  }
  for (const std::string& list : args.Values("--kind")) {
    std::size_t start = 0;
    // Takes the list apart at its commas: "Note,Wheel" adds two kinds. The test is <= so that an
    // empty item after a trailing comma is still looked at and reported as an unknown kind, as is
    // an empty list.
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
  // Positions can be parsed only now, because one such as measure:beat:tick has a meaning only
  // through the loaded song's maps.
  if (args.Has("--from") &&
      !ParsePosition(seq, args.Value("--from"), args.Has("--smpte"), &f.from, &why))
    return UsageError(kCmd, "--from: %s", why.c_str());
  if (args.Has("--to") && !ParsePosition(seq, args.Value("--to"), args.Has("--smpte"), &f.to, &why))
    return UsageError(kCmd, "--to: %s", why.c_str());

  // The map entries and the tracks' settings, in the order they go before events of the same tick.
  std::vector<ExtraEntry> extras;
  const CTempoMap* tempo = seq.GetTempoMap();
  // Counts the map entries alone; the tracks' settings added below may make the vector grow
  // further.
  extras.reserve(tempo->GetCount() + seq.GetMeterMap()->GetCount() +
                 seq.GetMarkerMap()->GetCount());
  for (int i = 0; i < tempo->GetCount(); ++i)
    extras.push_back({tempo->GetAt(i).m_lTime, kTempo, i, nullptr});
  const CMeterMap* meter = seq.GetMeterMap();
  for (int i = 0; i < meter->GetCount(); ++i)
    extras.push_back({meter->GetAt(i).m_lTime, kMeter, i, nullptr});
  const CMarkerMap* markers = seq.GetMarkerMap();
  for (int i = 0; i < markers->GetCount(); ++i)
    extras.push_back({markers->GetTickTime(markers->GetAt(i)), kMarker, i, nullptr});
  // Finds the track and the stream's place in it from the stream pointer, which is all that the
  // merged view offers for its references.
  std::map<const CStream*, std::pair<const CTrack*, int>> where;
  const CIntToTrackPtrDict& tracks = seq.GetTracks();
  for (long i = 0; i < tracks.GetCount(); ++i) {
    const CTrack* t = tracks.GetAt(i);
    for (int s = 0; s < t->GetStreamCount(); ++s) where[t->GetStream(s)] = {t, s};
    // A negative value means that the track has no such setting, and no entry is made. Zero is a
    // real setting and is listed.
    if (t->GetBank() >= 0) extras.push_back({0, kTrackBank, 0, t});
    if (t->GetPatch() >= 0) extras.push_back({0, kTrackPatch, 0, t});
    if (t->GetVolume() >= 0) extras.push_back({0, kTrackVolume, 0, t});
    if (t->GetPan() >= 0) extras.push_back({0, kTrackPan, 0, t});
  }
  // Equal ticks are ordered by the values of the Extra enum, so reordering its enumerators changes
  // the output. The sort is stable to keep tracks in order within a kind: at tick 0, the banks of
  // all tracks come first, then their patches.
  std::stable_sort(extras.begin(), extras.end(), [](const ExtraEntry& a, const ExtraEntry& b) {
    return a.tick != b.tick ? a.tick < b.tick : a.kind < b.kind;
  });

  Printer printer(seq, args.Has("--json"), names);
  CMultiStream merged(seq.GetTracks());
  merged.Rebuild(0);
  // Each stream's track and place there, by the merged view's reference.
  std::vector<std::pair<const CTrack*, int>> whereByRef;
  for (int r = 0; r < merged.GetStreamRefCount(); ++r) {
    auto it = where.find(merged.GetStreamRef(r).m_pStream);
    whereByRef.push_back(it != where.end() ? it->second
                                           : std::pair<const CTrack*, int>(nullptr, -1));
  }
  std::size_t next = 0;
  for (int i = 0; i < merged.GetCount(); ++i) {
    CStream* stream = nullptr;
    int index = 0;
    merged.GetAt(i, &stream, &index);
    if (!stream) continue;
    const CEvent& e = stream->GetAt(index);
    // Merges two sequences in time order. The <= puts extras ahead of events at the same tick:
    // before an event at 480, those at 0 and 480 are printed and one at 960 waits. It also sets
    // each track's initial bank and patch before its first note is named.
    while (next < extras.size() && extras[next].tick <= e.GetTime())
      printer.Extra(extras[next++], f);
    // GetRefAtPos takes no position and refers to the one set by GetAt above, so it must be asked
    // before the merged view moves on.
    const std::pair<const CTrack*, int>& at = whereByRef[merged.GetRefAtPos()];
    printer.Event(e, at.first, at.second, f);
    // Stops early once output has failed, for instance on a closed pipe. The error is reported
    // below, because the failure flag stays set.
    if (printer.Output().Failed()) break;
  }
  while (next < extras.size()) printer.Extra(extras[next++], f);
  // Two buffers have to be emptied, the printer's own and then that of stdio; a full disk may show
  // up only in the second. Leaving it to the destructor would lose the error.
  if (!printer.Output().Flush() || std::fflush(stdout) != 0)
    return Fail(kExitFile, kCmd, "cannot write to standard output (%s)", ErrnoText().c_str());
  return kExitOk;
}

}  // namespace

// Run refers back to this entry for parsing and help. The kinds listed in the help are plain text,
// so a change to kAllKinds has to be repeated there by hand.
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
