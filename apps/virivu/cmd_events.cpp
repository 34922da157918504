// virivu events: every event of a song in merged time order.
#include <cstdio>
#include <map>
#include <string>

#include "commands.h"
#include "json.h"
#include "model/event.h"
#include "model/multi_stream.h"
#include "model/seq.h"
#include "model/stream.h"
#include "model/track.h"
#include "platform/radore/aud_event.h"
#include "song.h"

namespace cli {
namespace {

constexpr const char* kCmd = "events";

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
  }
  return "None";
}

void WriteJson(JsonWriter& w, const CSeq& seq, const CEvent& e, int track, int stream) {
  int type = e.GetType();
  w.BeginObject();
  w.Member("track", track);
  w.Member("stream", stream);
  w.Member("tick", e.GetTime());
  w.Member("kind", KindName(type));
  if (e.IsChannelKind()) w.Member("channel", e.GetChan());
  switch (type) {
    case CEvent::Note:
      w.Member("key", e.GetKey());
      w.Member("velocity", e.GetVel());
      w.Member("duration", static_cast<long>(e.GetDuration()));
      break;
    case CEvent::KeyAft:
      w.Member("key", e.GetKey());
      w.Member("pressure", e.GetPressure());
      break;
    case CEvent::Control:
      w.Member("controller", e.GetController());
      w.Member("value", e.GetValue());
      break;
    case CEvent::Patch:
      w.Member("patch", e.GetPatch());
      w.Member("bank", e.GetBank());
      break;
    case CEvent::ChanAft: w.Member("pressure", e.GetPressure()); break;
    case CEvent::Wheel: w.Member("value", e.GetWheel()); break;
    case CEvent::Sysx: w.Member("bank", e.GetSysxBank()); break;
    case CEvent::Text:
    case CEvent::Lyric:
    case CEvent::MCICmd:
    case CEvent::Expression: w.Member("text", Utf8(e.GetText())); break;
    case CEvent::Hairpin:
      w.MemberBool("crescendo", e.GetIsCrescendo() != 0);
      w.Member("duration", static_cast<long>(e.GetDuration()));
      break;
    case CEvent::Chord: w.Member("name", Utf8(e.GetText())); break;
    case CEvent::Wave: {
      const CAudEvent* a = e.GetAudEvent();
      w.Member("name", a ? a->GetOrigin() : "");
      w.Member("duration", e.GetTickDuration(&seq));
      break;
    }
  }
  w.EndObject();
}

void PrintLine(const CSeq& seq, const CEvent& e, int track, int stream) {
  int type = e.GetType();
  std::printf("%8ld %-10s %3d.%-2d %-10s", e.GetTime(), TickToMbt(seq, e.GetTime()).c_str(), track, stream,
              KindName(type));
  if (e.IsChannelKind()) std::printf(" ch %-2d", e.GetChan() + 1);
  switch (type) {
    case CEvent::Note:
      std::printf(" key %d velocity %d duration %u", e.GetKey(), e.GetVel(), static_cast<unsigned>(e.GetDuration()));
      break;
    case CEvent::KeyAft: std::printf(" key %d pressure %d", e.GetKey(), e.GetPressure()); break;
    case CEvent::Control: std::printf(" controller %d value %d", e.GetController(), e.GetValue()); break;
    case CEvent::Patch:
      std::printf(" patch %d", e.GetPatch());
      if (e.GetBank() >= 0) std::printf(" bank %d", e.GetBank());
      break;
    case CEvent::ChanAft: std::printf(" pressure %d", e.GetPressure()); break;
    case CEvent::Wheel: std::printf(" value %d", e.GetWheel()); break;
    case CEvent::Sysx: std::printf(" bank %d", e.GetSysxBank()); break;
    case CEvent::Text:
    case CEvent::Lyric:
    case CEvent::MCICmd:
    case CEvent::Expression: {
      std::string text;
      JsonWriter::AppendEscaped(text, Utf8(e.GetText()));
      std::printf(" \"%s\"", text.c_str());
      break;
    }
    case CEvent::Hairpin:
      std::printf(" %s duration %u", e.GetIsCrescendo() ? "crescendo" : "decrescendo",
                  static_cast<unsigned>(e.GetDuration()));
      break;
    case CEvent::Chord: std::printf(" %s", Utf8(e.GetText()).c_str()); break;
    case CEvent::Wave: {
      const CAudEvent* a = e.GetAudEvent();
      std::printf(" %s duration %ld", a && *a->GetOrigin() ? a->GetOrigin() : "(audio)", e.GetTickDuration(&seq));
      break;
    }
  }
  std::printf("\n");
}

int Run(int argc, char** argv) {
  Args args;
  if (int rc = args.Parse(kEventsCommand, argc, argv, {{"--json", 0}}, 1, 1)) return rc;
  if (args.WantsHelp()) return PrintHelp(kEventsCommand);
  EngineSession engine;
  if (int rc = engine.Open(kCmd, EngineSession::kNoDevices)) return rc;
  LoadUserInstruments(kCmd);
  Song song;
  if (int rc = song.Load(kCmd, args.Positional()[0])) return rc;
  CSeq& seq = *song;

  // Where each stream sits: its track's number and its index in the track.
  std::map<const CStream*, std::pair<int, int>> where;
  const CIntToTrackPtrDict& tracks = seq.GetTracks();
  for (long i = 0; i < tracks.GetCount(); ++i) {
    const CTrack* t = tracks.GetAt(i);
    for (int s = 0; s < t->GetStreamCount(); ++s) where[t->GetStream(s)] = {t->GetTrackNumber(), s};
  }
  CMultiStream merged(seq.GetTracks());
  merged.Rebuild(0);
  bool json = args.Has("--json");
  JsonWriter w;
  for (int i = 0; i < merged.GetCount(); ++i) {
    CStream* stream = nullptr;
    int index = 0;
    merged.GetAt(i, &stream, &index);
    if (!stream) continue;
    auto it = where.find(stream);
    int track = it != where.end() ? it->second.first : -1;
    int streamIndex = it != where.end() ? it->second.second : -1;
    const CEvent& e = stream->GetAt(index);
    if (json) {
      w.Clear();
      WriteJson(w, seq, e, track, streamIndex);
      std::fwrite(w.Text().data(), 1, w.Text().size(), stdout);
      std::fputc('\n', stdout);
    } else {
      PrintLine(seq, e, track, streamIndex);
    }
  }
  if (std::fflush(stdout) != 0) return Fail(kExitFile, kCmd, "cannot write to standard output (%s)", ErrnoText().c_str());
  return kExitOk;
}

}  // namespace

const Command kEventsCommand = {
    "events", "every event of a song in time order",
    "usage: virivu events FILE [--json]\n"
    "\n"
    "Loads the song FILE (- reads standard input) and prints every event of every stream in\n"
    "merged time order (equal times: tracks in number order, streams in track order): tick,\n"
    "measure:beat:tick, track.stream, kind, channel (from 1) and the kind's values.\n"
    "\n"
    "  --json   one JSON object per line: track, stream, tick, kind (Note, KeyAft, Control,\n"
    "           Patch, ChanAft, Wheel, Sysx, Text, Lyric, MCICmd, Wave, Expression, Hairpin,\n"
    "           Chord), channel (0 to 15) for channel kinds, and by kind: key velocity\n"
    "           duration; key pressure; controller value; patch bank; pressure; value (raw\n"
    "           14-bit wheel, 8192 centre); bank; text; name duration; crescendo duration;\n"
    "           name. Texts in UTF-8.\n",
    Run};

}  // namespace cli
