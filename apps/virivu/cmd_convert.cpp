// virivu convert: load a song and save it in another form.
#include <string>

#include "commands.h"
#include "model/seq.h"
#include "song.h"

namespace cli {
namespace {

constexpr const char* kCmd = "convert";

// The file type OUT is written as: --to when given; for standard output the type IN was read
// as; for a MIDI name the Standard MIDI format IN had (format 1 for a native song); anything
// else the current native song file.
int ChooseOutputType(const std::string& out, int loadedType) {
  if (out == "-") return loadedType;
  if (!IsMidiName(out)) return CSeqFile::TypeNative;
  return loadedType == CSeqFile::TypeMidi0 ? CSeqFile::TypeMidi0 : CSeqFile::TypeMidi1;
}

int Run(int argc, char** argv) {
  Args args;
  if (int rc = args.Parse(kConvertCommand, argc, argv, {{"--to", 1}}, 2, 2)) return rc;
  if (args.WantsHelp()) return PrintHelp(kConvertCommand);
  const std::string& in = args.Positional()[0];
  const std::string& out = args.Positional()[1];
  int type = -1;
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
  if (type < 0) type = ChooseOutputType(out, song.LoadedType());
  return SaveSong(kCmd, *song, out, type);
}

}  // namespace

const Command kConvertCommand = {
    "convert", "load a song and save it as a native song file or a Standard MIDI File",
    "usage: virivu convert IN OUT [--to native|native-previous|smf0|smf1]\n"
    "\n"
    "Loads the song IN (native or Standard MIDI File; - reads standard input) and saves it as\n"
    "OUT (- writes standard output). Without --to, an OUT ending in .mid, .midi, .kar, .smf or\n"
    ".rmi is written as a Standard MIDI File of the format IN has (format 1 when IN is a native\n"
    "song), standard output gets the kind of file IN is, and anything else is written as the\n"
    "current native song file (.vrv).\n"
    "\n"
    "A file OUT (or the file a link OUT leads to) is written under a temporary name and replaced\n"
    "only when the whole song was saved, so a failed conversion leaves IN and OUT as they were;\n"
    "a device or FIFO is written directly; a folder is refused.\n"
    "\n"
    "  --to native            the native song file (version 0x0300)\n"
    "  --to native-previous   the previous native form (version 0x0200)\n"
    "  --to smf0, --to smf1   Standard MIDI File of format 0 or 1\n",
    Run};

}  // namespace cli
