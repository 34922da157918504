// virivu instruments: reading instrument definition files, showing, exporting and importing
// instruments.
//
// The front end keeps the user's instruments in an instrument definition file of its own,
// "virivu.ins" beside the settings file; --import adds instruments to it.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "engine/seq_open.h"
#include "instr/inst_map.h"
#include "instr/instrument.h"
#include "instr/instrument_file.h"
#include "instr/name_list.h"
#include "names.h"
#include "platform/system/file_lock.h"
#include "platform/system/tempfile.h"

namespace cli {
namespace {

// Handles instrument definition files through the engine's global sets of name lists and
// instruments. Run checks the arguments and picks one action: List, Show and Export first read the
// whole file into those sets, while Import and Assign update files in the settings folder. Because
// the sets are shared by the whole process, what has been read into them decides what gets listed
// or written back, and the order of the reads matters. Writing goes through an Output object: the
// engine writes to its FilePath, and Commit is reached only after that has worked.
constexpr const char* kCmd = "instruments";

// kExitOk when path names a file that can be opened for reading; else the message.
int CheckReadable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return Fail(kExitFile, kCmd, "%s: cannot open (%s)", path.c_str(), ErrnoText().c_str());
  // On some systems opening a folder for reading succeeds and only the reads fail, so folders are
  // turned away here with a message of their own.
  if (S_ISDIR(st.st_mode))
    return Fail(kExitFile, kCmd, "%s: is a folder, not an instrument file", path.c_str());
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return Fail(kExitFile, kCmd, "%s: cannot open (%s)", path.c_str(), ErrnoText().c_str());
  // The file was opened only to test permission; the engine opens it again by its path.
  std::fclose(f);
  return kExitOk;
}

// Lists the engine reads from files (the generated ones are built in).
bool IsRealList(CNameList* list) { return list && !list->IsReadOnly(); }

// Name lists and instruments held now besides the built-in ones.
long CountReadDefinitions() {
  long n = 0;
  for (CNameListSet* set : {SeqGetThePatchNames(), SeqGetTheNoteNames(), SeqGetTheCtrlNames()})
    for (long i = 0; set && i < set->GetCount(); ++i) n += IsRealList(set->GetAt(i)) ? 1 : 0;
  CInstrumentSet* instruments = SeqGetTheInstruments();
  // The default instrument is told apart by its pointer, not its name, and a missing set counts as
  // empty.
  for (long i = 0; instruments && i < instruments->GetCount(); ++i)
    n += instruments->GetAt(i) != SeqGetTheDefaultInstrument() ? 1 : 0;
  return n;
}

// Reads the whole file into the engine's sets; kExitOk or the message.
int ReadWholeFile(const std::string& path) {
  if (int rc = CheckReadable(path)) return rc;
  long before = CountReadDefinitions();
  if (!SeqReadInstrumentFile(path.c_str()))
    return Fail(kExitFile, kCmd, "%s: cannot read (SeqReadInstrumentFile failed)", path.c_str());
  // A read can succeed without adding a definition, for example from some unrelated text file. The
  // unchanged count turns that into an error instead of an empty listing.
  if (CountReadDefinitions() == before)
    return Fail(kExitFile, kCmd, "%s: holds no name lists or instruments", path.c_str());
  return kExitOk;
}

// Names named by the names in list (own and based-on names).
int NamedCount(CNameList* list) {
  int n = 0;
  for (int k = 0; k < 128; ++k) {
    int guard = 0;
    // The guard ends the walk after 64 lists, so lists based on each other in a circle cannot hang
    // it.
    for (CNameList* l = list; l && guard < 64; l = l->m_pBasedOn, ++guard)
      if (l->IsNameDefined(k)) {
        ++n;
        break;
      }
  }
  return n;
}

// Same walk as in NamedCount for a single number: true as soon as the list or one it is based on
// names k.
bool ListNames(CNameList* list, int k) {
  int guard = 0;
  for (CNameList* l = list; l && guard < 64; l = l->m_pBasedOn, ++guard)
    if (l->IsNameDefined(k)) return true;
  return false;
}

std::string Title(CNameList* list) {
  return list ? Utf8(list->m_strTitle.GetText()) : std::string("(none)");
}

// Bank and patch keys use -1 for "any", shown as an asterisk; other values print as they are.
std::string Number(int v) { return v == -1 ? std::string("*") : std::to_string(v); }

void PrintSet(const char* heading, CNameListSet* set) {
  bool any = false;
  for (long i = 0; set && i < set->GetCount(); ++i) {
    CNameList* list = set->GetAt(i);
    if (!IsRealList(list)) continue;
    // The heading waits for the first list that passes IsRealList, so a set with only built-in
    // lists prints nothing at all.
    if (!any) std::printf("%s:\n", heading);
    any = true;
    std::printf("  %s (%d names", Title(list).c_str(), NamedCount(list));
    if (list->m_pBasedOn) std::printf(", based on %s", Title(list->m_pBasedOn).c_str());
    std::printf(")\n");
  }
}

// Prints the definitions without the default instrument and the generated lists. This path loads
// neither the library nor the bundled file, so the output reflects FILE alone.
int List(const std::string& path) {
  if (int rc = ReadWholeFile(path)) return rc;
  CInstrumentSet* instruments = SeqGetTheInstruments();
  bool any = false;
  for (long i = 0; instruments && i < instruments->GetCount(); ++i) {
    CInstrument* in = instruments->GetAt(i);
    if (in == SeqGetTheDefaultInstrument()) continue;
    if (!any) std::printf("instruments:\n");
    any = true;
    std::printf("  %s\n", Utf8(in->m_strName.GetText()).c_str());
  }
  PrintSet("patch name lists", SeqGetThePatchNames());
  PrintSet("note name lists", SeqGetTheNoteNames());
  PrintSet("controller name lists", SeqGetTheCtrlNames());
  return kExitOk;
}

const char* MethodText(int method) {
  switch (method) {
    case CInstrument::BankSelCtrl0And32: return "control 0, then control 32";
    case CInstrument::BankSelCtrl0: return "control 0";
    case CInstrument::BankSelCtrl32: return "control 32";
    case CInstrument::BankSelPatch100: return "program change bank + 100";
  }
  return "unknown";
}

// The typed name is converted to the engine's ANSI text for the lookup, while the message shows it
// as typed. The default instrument counts as not found, since it does not come from the file. On
// success found points at the engine's own object, which the caller must not delete.
int FindInstrument(const std::string& path, const std::string& name, CInstrument** found) {
  CInstrumentSet* instruments = SeqGetTheInstruments();
  std::string ansi = Ansi(name);
  if (!instruments->Find(ansi.c_str(), found) || *found == SeqGetTheDefaultInstrument())
    return Fail(kExitFile, kCmd, "%s: no instrument named \"%s\"", path.c_str(), name.c_str());
  return kExitOk;
}

void PrintListNames(CNameList* list) {
  // Generated names would only fill the screen with 128 lines, so a note stands in for them.
  if (!IsRealList(list)) {
    std::printf("  (built-in list)\n");
    return;
  }
  // ListNames decides which numbers get a line, so those named neither here nor in a based-on list
  // are skipped.
  for (int k = 0; k < 128; ++k)
    if (ListNames(list, k)) std::printf("  %3d %s\n", k, Utf8(list->Get(k)).c_str());
}

// Prints the instrument's settings and its bank and patch tables first, gathering the lists they
// refer to, and then the contents of each such list.
int Show(const std::string& path, const std::string& name) {
  if (int rc = ReadWholeFile(path)) return rc;
  CInstrument* in = nullptr;
  if (int rc = FindInstrument(path, name, &in)) return rc;
  std::printf("instrument: %s\n", Utf8(in->m_strName.GetText()).c_str());
  std::printf("bank select method: %d (%s)\n", in->m_nBankSelMethod,
              MethodText(in->m_nBankSelMethod));
  std::printf("uses notes as controllers: %s\n", in->m_bUsesNotesAsControllers ? "yes" : "no");
  std::printf("controller names: %s\n", Title(in->GetControllerNameList()).c_str());
  // Holds each list once, in the order of first use. One patch list serving several banks is
  // therefore printed a single time at the end.
  std::vector<CNameList*> shown;
  auto remember = [&shown](CNameList* l) {
    for (CNameList* s : shown)
      if (s == l) return;
    shown.push_back(l);
  };
  remember(in->GetControllerNameList());
  for (long i = 0; i < in->m_patchNames.GetCount(); ++i) {
    long key;
    CNameList* list;
    in->m_patchNames.GetAt(i, &key, &list);
    // The bank is unpacked from the combined key, and a key for any bank prints as "bank *".
    std::printf("patch names, bank %s: %s\n", Number(CInstrument::KeyBank(key)).c_str(),
                Title(list).c_str());
    remember(list);
  }
  for (long i = 0; i < in->m_noteNames.GetCount(); ++i) {
    long key;
    CNameList* list;
    in->m_noteNames.GetAt(i, &key, &list);
    std::printf("note names, bank %s, patch %s: %s\n", Number(CInstrument::KeyBank(key)).c_str(),
                Number(CInstrument::KeyPatch(key)).c_str(), Title(list).c_str());
    remember(list);
  }
  // Without an entry for bank -1 and patch -1 nothing in the instrument covers the remaining
  // banks, so the default list is shown for them. Only the presence of the key matters, hence the
  // null result pointer.
  if (!in->m_patchNames.Lookup(CInstrument::MakeKey(-1, -1), nullptr))
    std::printf("patch names, other banks: %s (default)\n",
                Title(CInstrument::GetDefaultPatchNames()).c_str());
  for (long i = 0; i < in->m_drums.GetCount(); ++i) {
    long key;
    int flag;
    in->m_drums.GetAt(i, &key, &flag);
    // An entry can exist with its flag at 0, so having a key does not by itself mean drums.
    if (flag)
      std::printf("drums, bank %s, patch %s\n", Number(CInstrument::KeyBank(key)).c_str(),
                  Number(CInstrument::KeyPatch(key)).c_str());
  }
  for (CNameList* list : shown) {
    // remember also takes null, which stands for an instrument without controller names, so it has
    // to be passed over here.
    if (!list) continue;
    std::printf("\n[%s]\n", Title(list).c_str());
    PrintListNames(list);
  }
  return kExitOk;
}

// Output is opened only after the file has been read and the instrument found, so a mistyped name
// leaves OUT alone.
int Export(const std::string& path, const std::string& name, const std::string& out) {
  if (int rc = ReadWholeFile(path)) return rc;
  CInstrument* in = nullptr;
  if (int rc = FindInstrument(path, name, &in)) return rc;
  Output target;
  const std::string shown = OutputName(out);
  if (!target.Open(out))
    return Fail(kExitFile, kCmd, "%s: %s", shown.c_str(), target.Error().c_str());
  // SeqExportInstrument wants a path and not a stream, so even standard output needs a file to
  // write to first. An empty path means none could be provided.
  const std::string& written = target.FilePath();
  if (written.empty())
    return Fail(kExitFile, kCmd, "%s: %s", shown.c_str(), target.Error().c_str());
  if (!SeqExportInstrument(written.c_str(), in->m_strName.GetText()))
    return Fail(kExitFile, kCmd, "%s: cannot write (SeqExportInstrument failed)", shown.c_str());
  if (!target.Commit())
    return Fail(kExitFile, kCmd, "%s: %s", shown.c_str(), target.Error().c_str());
  return kExitOk;
}

int Import(const std::string& path, const std::vector<std::string>& names) {
  // Only checks the file and does not use ReadWholeFile: that would put all of its instruments
  // into the engine's sets, and the write below would then store them in the library too.
  if (int rc = CheckReadable(path)) return rc;
  CSeqStringSet titles;
  if (!SeqReadInstrumentTitles(path.c_str(), &titles))
    return Fail(kExitFile, kCmd, "%s: cannot read (SeqReadInstrumentTitles failed)", path.c_str());
  CSeqStringSet wanted;
  for (const std::string& n : names) {
    std::string ansi = Ansi(n);
    // All names are checked before the library is touched, so one unknown name stops the import
    // with nothing written.
    if (!titles.Contains(ansi.c_str()))
      return Fail(kExitFile, kCmd, "%s: no instrument named \"%s\"", path.c_str(), n.c_str());
    // A name given twice goes into the set once.
    if (!wanted.Contains(ansi.c_str()) && !wanted.Add(ansi.c_str()))
      return Fail(kExitFile, kCmd, "out of memory");
  }
  // The library as it is, then the instruments of the file over it, read and replaced under
  // the library's lock so that imports running at once all keep theirs.
  std::string library = SettingsFolder() + "/virivu.ins";
  // The lock object lives until Import returns, so the read, the merge and the commit all fall
  // within its lifetime.
  CFileLock lock(library.c_str());
  struct stat st;
  // On a first import there is no library yet; that is no error, and the new one starts with the
  // imported instruments.
  bool exists = ::stat(library.c_str(), &st) == 0;
  if (exists && !SeqReadInstrumentFile(library.c_str()))
    return Fail(kExitFile, kCmd, "%s: cannot read the instrument library (%s)", library.c_str(),
                ErrnoText().c_str());
  // Has to follow the read of the library: the write below stores what the engine holds at that
  // point, so both the old entries and the new ones must be in the sets.
  if (!SeqImportInstruments(path.c_str(), wanted))
    return Fail(kExitFile, kCmd, "%s: cannot read (SeqImportInstruments failed)", path.c_str());
  Output target;
  if (!target.Open(library))
    return Fail(kExitFile, kCmd, "%s: %s", library.c_str(), target.Error().c_str());
  if (!SeqWriteInstrumentFile(target.FilePath().c_str()))
    return Fail(kExitFile, kCmd, "%s: cannot write (SeqWriteInstrumentFile failed)",
                library.c_str());
  if (!target.Commit())
    return Fail(kExitFile, kCmd, "%s: %s", library.c_str(), target.Error().c_str());
  for (const std::string& n : names) std::printf("imported \"%s\"\n", n.c_str());
  std::printf("instrument library: %s\n", library.c_str());
  return kExitOk;
}

// The assignments file again, with the entry for (port, channel) replaced and the lines of
// instruments not defined now kept as they were.
int Assign(const Args& args) {
  const std::vector<std::string>& p = args.Positional();
  // The word "assign" itself is the first positional argument, so three operands make four.
  if (p.size() != 4) return UsageError(kCmd, "assign needs PORT, CHANNEL and NAME");
  long port, channel;
  if (!ParseInt(p[1], -128, 255, &port))
    return UsageError(kCmd, "assign: '%s' is not a port (0 to 255, or -128 to -1 for audio ports)",
                      p[1].c_str());
  if (!ParseInt(p[2], 1, 16, &channel))
    return UsageError(kCmd, "assign: '%s' is not a channel (1 to 16)", p[2].c_str());
  EngineSession engine;
  if (int rc = engine.Open(kCmd, EngineSession::kNoDevices)) return rc;
  if (int rc = LoadNameDefinitions(kCmd, args.Value("--instruments"))) return rc;
  std::string folder = SettingsFolder(), library = folder + "/virivu.ins",
              map = folder + "/virivu.map";
  struct stat st;
  if (::stat(library.c_str(), &st) == 0 && !SeqReadInstrumentFile(library.c_str()))
    return Fail(kExitFile, kCmd, "%s: cannot read the instrument library (%s)", library.c_str(),
                ErrnoText().c_str());
  bool hadMap = ::stat(map.c_str(), &st) == 0;
  if (hadMap && !CTheInstrMap::ReadFile(map.c_str()))
    return Fail(kExitFile, kCmd, "%s: cannot read (%s)", map.c_str(), ErrnoText().c_str());
  CInstrument* in = nullptr;
  std::string ansi = Ansi(p[3]);
  // The default instrument is accepted here, unlike in FindInstrument, because naming it is how an
  // assignment is removed.
  if (!SeqGetTheInstruments()->Find(ansi.c_str(), &in))
    return Fail(kExitFile, kCmd, "no instrument named \"%s\" (see virivu instruments FILE --list)",
                p[3].c_str());
  // The default instrument takes the entry away.
  if (!CTheInstrMap::Set(static_cast<int>(port), static_cast<int>(channel - 1),
                         in == SeqGetTheDefaultInstrument() ? nullptr : in))
    return Fail(kExitFile, kCmd, "out of memory");
  // Lines the map could not take (their instruments are not defined now) stay in the file.
  std::vector<std::string> kept;
  if (hadMap) {
    std::FILE* old = std::fopen(map.c_str(), "r");
    char line[512];
    while (old && std::fgets(line, sizeof line, old)) {
      std::string l = line;
      std::size_t eq = l.find('=');
      // Comment lines and lines without an equals sign are no assignments and are not carried
      // over.
      if (l.empty() || l[0] == ';' || eq == std::string::npos) continue;
      long key;
      std::string k = l.substr(0, eq);
      while (!k.empty() && k[0] == ' ') k.erase(0, 1);
      // The range covers keys written as signed or as unsigned numbers. The cast to WORD below
      // makes them equal: -256 and 65280 both become 0xFF00, which is port -1 with the first
      // channel.
      if (!ParseInt(k, -32768, 65535, &key)) continue;
      // The key is port x 256 + channel from 0, so port 1 with channel 11 on the command line
      // gives 256 + 10 = 266.
      const WORD assigned =
          CTheInstrMap::MakeKey(static_cast<int>(port), static_cast<int>(channel - 1));
      // Keys in the map are written by WriteFile, so keeping their lines would double them. The
      // key just assigned is excluded by itself because a removed entry is no longer in the map,
      // and its old line would otherwise bring the assignment back.
      if (static_cast<WORD>(key) != assigned &&
          !CTheInstrMap::GetDict()->Lookup(static_cast<WORD>(key), nullptr)) {
        // The last line of the old file may lack its newline; without one, the next kept line
        // would run on from it.
        if (l.back() != '\n') l.push_back('\n');
        kept.push_back(l);
      }
    }
    if (old) std::fclose(old);
  }
  Output target;
  if (!target.Open(map) || target.FilePath().empty())
    return Fail(kExitFile, kCmd, "%s: %s", map.c_str(), target.Error().c_str());
  bool ok = CTheInstrMap::WriteFile(target.FilePath().c_str()) != 0;
  if (ok && !kept.empty()) {
    // Opened for appending, so the kept lines follow the entries WriteFile has just written.
    std::FILE* f = std::fopen(target.FilePath().c_str(), "a");
    for (const std::string& l : kept) ok = ok && f && std::fputs(l.c_str(), f) >= 0;
    // fclose stands before ok so that the file is closed even after a failed write. Its result
    // counts too, as buffered text may fail only on closing.
    ok = f && std::fclose(f) == 0 && ok;
  }
  if (!ok) return Fail(kExitFile, kCmd, "%s: cannot write (%s)", map.c_str(), ErrnoText().c_str());
  if (!target.Commit()) return Fail(kExitFile, kCmd, "%s: %s", map.c_str(), target.Error().c_str());
  std::printf("port %ld, channel %ld: %s\n", port, channel, Utf8(in->m_strName.GetText()).c_str());
  std::printf("instrument assignments: %s\n", map.c_str());
  return kExitOk;
}

// Settles every usage error it can before the engine starts, then runs exactly one action, with
// List as the fallback.
int Run(int argc, char** argv) {
  Args args;
  if (int rc = args.Parse(kInstrumentsCommand, argc, argv,
                          {{"--list", 0},
                           {"--show", 1},
                           {"--export", 2},
                           {"--import", kRest},
                           {"--instruments", 1}},
                          1, 4))
    return rc;
  if (args.WantsHelp()) return PrintHelp(kInstrumentsCommand);
  // Has to come before the check for extra arguments, which assign needs, and before the session
  // below, since Assign opens its own. A definition file called "assign" must therefore be given
  // with a folder, as in ./assign.
  if (args.Positional()[0] == "assign") return Assign(args);
  if (args.Positional().size() > 1)
    return UsageError(kCmd, "unexpected argument '%s'", args.Positional()[1].c_str());
  if (args.Has("--instruments")) return UsageError(kCmd, "--instruments goes with assign");
  // Adds up the options present, so any two of them together give more than 1.
  int actions =
      args.Has("--list") + args.Has("--show") + args.Has("--export") + args.Has("--import");
  if (actions > 1)
    return UsageError(kCmd, "give only one of --list, --show, --export and --import");
  const std::string& file = args.Positional()[0];

  EngineSession engine;
  if (int rc = engine.Open(kCmd, EngineSession::kNoDevices)) return rc;
  if (args.Has("--show")) return Show(file, args.Value("--show"));
  if (args.Has("--export"))
    return Export(file, args.Value("--export", 0), args.Value("--export", 1));
  if (args.Has("--import")) return Import(file, args.Values("--import"));
  return List(file);
}

}  // namespace

// Run parses against this entry and prints its help. The key formula in the text describes the map
// file that Assign reads and writes, so the two have to agree.
const Command kInstrumentsCommand = {
    "instruments", "read instrument definition files; show, export and import instruments",
    "usage: virivu instruments FILE [--list | --show NAME | --export NAME OUT | --import NAME...]\n"
    "       virivu instruments assign PORT CHANNEL NAME [--instruments FILE]\n"
    "\n"
    "Reads the instrument definition file FILE (sections .Patch Names, .Note Names,\n"
    ".Controller Names and .Instrument Definitions).\n"
    "\n"
    "  --list              the instruments and name lists of FILE (the default)\n"
    "  --show NAME         the instrument NAME: bank select method, controller, patch and note\n"
    "                      lists, drum entries, and the names of the lists it uses\n"
    "  --export NAME OUT   writes NAME with the lists it uses to the instrument file OUT\n"
    "                      (- for standard output); OUT is replaced only when all is written\n"
    "  --import NAME...    adds the instruments named, with the lists they use, to the\n"
    "                      instrument library virivu.ins beside the settings file\n"
    "\n"
    "The commands that read, write and play songs use the library's instruments through the\n"
    "assignments in virivu.map beside it: lines \"KEY=NAME\" with KEY = port x 256 + channel\n"
    "(channels from 0), NAME an instrument of the library.\n"
    "\n"
    "  assign PORT CHANNEL NAME   assigns the instrument NAME (of the library, the bundled\n"
    "                      General MIDI file virivu_gm.ins, or the --instruments FILE) to the\n"
    "                      output port PORT (0 to 255; -128 to -1 audio ports) and channel\n"
    "                      CHANNEL (1 to 16) in virivu.map; NAME <default> removes the\n"
    "                      assignment. Lines of instruments not defined now are kept.\n"
    "\n"
    "Exit status 2 when FILE cannot be read, holds no definitions or lacks an instrument named,\n"
    "or when OUT or the library cannot be written.\n",
    Run};

}  // namespace cli
