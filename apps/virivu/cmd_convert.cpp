// virivu convert: load a song and save it in another form.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "commands.h"
#include "files/seq_file.h"
#include "model/seq.h"
#include "song.h"

namespace cli {
namespace {

constexpr const char* kCmd = "convert";

// The file type OUT is written as: --to when given; for standard output the type IN was read
// as; a RIFF MIDI file (holding format 1) for a .rmi name; for another MIDI name the Standard
// MIDI format IN had (format 1 for a native song); anything else the current native song file.
int ChooseOutputType(const std::string& out, int loadedType) {
  if (out == "-") return loadedType;
  if (FileTypeForPath(out) == kRiffMidi) return kRiffMidi;
  if (!IsMidiName(out)) return CSeqFile::TypeNative;
  return loadedType == CSeqFile::TypeMidi0 ? CSeqFile::TypeMidi0 : CSeqFile::TypeMidi1;
}

// One song loaded and saved (type -1: as ChooseOutputType says); kExitOk or the status after
// the message.
int ConvertOne(const std::string& in, const std::string& out, int type) {
  Song song;
  if (int rc = song.Load(kCmd, in)) return rc;
  if (type < 0) type = ChooseOutputType(out, song.LoadedType());
  return SaveSong(kCmd, *song, out, type);
}

// The output of in in the folder dir: its name with the extension of the type.
std::string OutputPath(const std::string& in, const std::string& dir, int type) {
  std::string base = in.substr(in.rfind('/') == std::string::npos ? 0 : in.rfind('/') + 1);
  std::size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) base.erase(dot);
  bool midi = type == CSeqFile::TypeMidi0 || type == CSeqFile::TypeMidi1;
  return (dir.empty() || dir.back() == '/' ? dir : dir + "/") + base + (midi ? ".mid" : ".vrv");
}

int Run(int argc, char** argv) {
  Args args;
  if (int rc = args.Parse(kConvertCommand, argc, argv, {{"--to", 1}, {"--out-dir", 1}}, 1, 100000))
    return rc;
  if (args.WantsHelp()) return PrintHelp(kConvertCommand);
  const std::vector<std::string>& files = args.Positional();
  bool many = args.Has("--out-dir");
  if (!many && files.size() != 2)
    return files.size() < 2
               ? UsageError(kCmd, "missing argument")
               : UsageError(kCmd, "unexpected argument '%s' (several songs go with --out-dir)",
                            files[2].c_str());
  if (many && !args.Has("--to")) return UsageError(kCmd, "--out-dir needs --to");
  int type = -1;
  if (args.Has("--to")) {
    type = FileTypeFromName(args.Value("--to"));
    if (type < 0)
      return UsageError(kCmd, "unknown file type '%s' (native, native-previous, smf0, smf1)",
                        args.Value("--to").c_str());
  }
  const std::string& dir = args.Value("--out-dir");
  struct stat st;
  if (many && ::stat(dir.c_str(), &st) != 0)
    return Fail(kExitFile, kCmd, "%s: cannot open the folder (%s)", dir.c_str(),
                ErrnoText().c_str());
  if (many && !S_ISDIR(st.st_mode)) return Fail(kExitFile, kCmd, "%s: not a folder", dir.c_str());
  EngineSession engine;
  if (int rc = engine.Open(kCmd, EngineSession::kNoDevices)) return rc;
  LoadUserInstruments(kCmd);
  if (!many) return ConvertOne(files[0], files[1], type);
  // Every song in turn; one that fails gets its line and the others go on. Two songs of the
  // same name would write one file: the second is refused.
  int worst = kExitOk;
  std::set<std::string> written;
  for (const std::string& in : files) {
    std::string out = OutputPath(in, dir, type);
    int rc;
    if (in == "-")
      rc = Fail(kExitUsage, kCmd, "standard input cannot go with --out-dir");
    else if (!written.insert(out).second)
      rc = Fail(kExitFile, kCmd, "%s: not converted: %s is written from an earlier song",
                in.c_str(), out.c_str());
    else
      rc = ConvertOne(in, out, type);
    if (rc == kExitOk) std::printf("%s -> %s\n", in.c_str(), out.c_str());
    worst = std::max(worst, rc);
  }
  if (std::fflush(stdout) != 0)
    return Fail(kExitFile, kCmd, "cannot write to standard output (%s)", ErrnoText().c_str());
  return worst;
}

}  // namespace

const Command kConvertCommand = {
    "convert", "load a song and save it as a native song file or a Standard MIDI File",
    "usage: virivu convert IN OUT [--to native|native-previous|smf0|smf1]\n"
    "       virivu convert IN... --to TYPE --out-dir DIR\n"
    "\n"
    "Loads the song IN (native or Standard MIDI File; - reads standard input) and saves it as\n"
    "OUT (- writes standard output). Without --to, an OUT ending in .mid, .midi, .kar or .smf is\n"
    "written as a Standard MIDI File of the format IN has (format 1 when IN is a native song),\n"
    "one ending in .rmi as a RIFF MIDI file holding format 1, standard output gets the kind of\n"
    "file IN is, and anything else is written as the current native song file (.vrv).\n"
    "\n"
    "A file OUT (or the file a link OUT leads to) is written under a temporary name and replaced\n"
    "only when the whole song was saved, so a failed conversion leaves IN and OUT as they were;\n"
    "a device or FIFO is written directly; a folder is refused.\n"
    "\n"
    "  --to native            the native song file (version 0x0300)\n"
    "  --to native-previous   the previous native form (version 0x0200)\n"
    "  --to smf0, --to smf1   Standard MIDI File of format 0 or 1\n"
    "  --out-dir DIR          converts every IN to DIR, named as IN with the extension .vrv\n"
    "                         (native forms) or .mid; a song that fails gets its line on\n"
    "                         stderr and the others go on; each song converted gets the\n"
    "                         line \"IN -> OUT\" on stdout; the exit status is the worst\n",
    Run};

}  // namespace cli
