// virivu convert: load a song and save it in another form.
#include <string>

#include "commands.h"
#include "model/seq.h"
#include "song.h"

namespace cli {
namespace {

constexpr const char* kCmd = "convert";

int Run(int argc, char** argv) {
  Args args;
  if (int rc = args.Parse(kConvertCommand, argc, argv, {{"--to", 1}}, 2, 2)) return rc;
  if (args.WantsHelp()) return PrintHelp(kConvertCommand);
  const std::string& in = args.Positional()[0];
  const std::string& out = args.Positional()[1];
  int type = FileTypeForPath(out);
  if (args.Has("--to")) {
    type = FileTypeFromName(args.Value("--to"));
    if (type < 0)
      return UsageError(kCmd, "unknown file type '%s' (native, native-previous, smf0, smf1)", args.Value("--to").c_str());
  }
  EngineSession engine;
  if (int rc = engine.Open(kCmd, EngineSession::kNoDevices)) return rc;
  LoadUserInstruments(kCmd);
  Song song;
  if (int rc = song.Load(kCmd, in)) return rc;
  return SaveSong(kCmd, *song, out, type);
}

}  // namespace

const Command kConvertCommand = {
    "convert", "load a song and save it as a native song file or a Standard MIDI File",
    "usage: virivu convert IN OUT [--to native|native-previous|smf0|smf1]\n"
    "\n"
    "Loads the song IN (native or Standard MIDI File; - reads standard input) and saves it as\n"
    "OUT (- writes standard output). Without --to, an OUT ending in .mid or .midi is written as\n"
    "a Standard MIDI File of format 1, one ending in .rmi as a RIFF MIDI file holding format 1,\n"
    "and anything else as the current native song file (.vrv). OUT is written under a temporary\n"
    "name and replaces the old file only when the whole song was saved, so a failed conversion\n"
    "leaves IN and OUT as they were.\n"
    "\n"
    "  --to native            the native song file (version 0x0300)\n"
    "  --to native-previous   the previous native form (version 0x0200)\n"
    "  --to smf0, --to smf1   Standard MIDI File of format 0 or 1\n",
    Run};

}  // namespace cli
