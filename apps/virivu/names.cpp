/*
 * Loads instrument definitions into the engine's tables and looks up names for patches, notes and
 * controllers there. A lookup picks the instrument by port and channel, asks it for the fitting
 * list and searches that list and its bases. The tables are global to the engine, so
 * LoadNameDefinitions has to run before lookups that should see the file's names.
 */
#include "names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "cli.h"
#include "engine/seq_open.h"
#include "instr/inst_map.h"
#include "instr/instrument.h"
#include "instr/instrument_file.h"
#include "instr/name_list.h"

namespace cli {

namespace {

bool IsFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The name of n when the list or a list it is based on holds one (the generated lists hold none).
std::string Named(CNameList* list, int n) {
  // At most 64 lists are visited, so a chain of bases that loops still ends; a null list gives the
  // empty string.
  int guard = 0;
  for (CNameList* l = list; l && guard < 64; l = l->m_pBasedOn, ++guard)
    if (!l->IsReadOnly() && l->IsNameDefined(n)) return Utf8(list->Get(n));
  return std::string();
}

// A track without a channel of its own has no assignment: the default instrument names it.
CInstrument* InstrumentOf(int port, int channel) {
  // The sign is tested before the mask, since -1 & 15 would be channel 15; channel 17 wraps to 1.
  return channel < 0 ? SeqGetTheDefaultInstrument() : CTheInstrMap::Get(port, channel & 15);
}

}  // namespace

std::string BundledInstrumentFile() {
  char exe[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  // readlink writes no terminating zero, hence the byte kept free above and the zero stored at n.
  if (n > 0) {
    exe[n] = 0;
    std::string dir(exe);
    // /usr/bin/virivu is cut to /usr/bin, which leads to /usr/bin/../share/virivu/instruments.
    dir.erase(dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/'));
    std::string installed = dir + "/../share/virivu/instruments/virivu_gm.ins";
    if (IsFile(installed)) return installed;
  }
#ifdef VIRIVU_SOURCE_DIR
  std::string source = VIRIVU_SOURCE_DIR "/examples/virivu_gm.ins";
  if (IsFile(source)) return source;
#endif
  return std::string();
}

int LoadNameDefinitions(const char* command, const std::string& file) {
  std::string path = file.empty() ? BundledInstrumentFile() : file;
  if (path.empty())
    return Fail(
        kExitFile, command,
        "the General MIDI instrument file virivu_gm.ins is not installed (give --instruments)");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return Fail(kExitFile, command, "%s: cannot open (%s)", path.c_str(), ErrnoText().c_str());
  if (S_ISDIR(st.st_mode))
    return Fail(kExitFile, command, "%s: is a folder, not an instrument file", path.c_str());
  if (!SeqReadInstrumentFile(path.c_str()))
    return Fail(kExitFile, command, "%s: cannot read (%s)", path.c_str(), ErrnoText().c_str());
  std::string map = SettingsFolder() + "/virivu.map";
  // The assignments are optional: without the file this step is skipped and loading still
  // succeeds.
  if (::access(map.c_str(), F_OK) == 0) CTheInstrMap::ReadFile(map.c_str());
  return kExitOk;
}

std::string PatchName(int port, int channel, int bank, int patch) {
  if (patch < 0 || patch > 127) return std::string();
  return Named(InstrumentOf(port, channel)->GetPatchNameList(bank), patch);
}

std::string NoteName(int port, int channel, int bank, int patch, int key) {
  return Named(InstrumentOf(port, channel)->GetNoteNameList(bank, patch), key);
}

std::string InstrumentName(int port, int channel) {
  return Utf8(InstrumentOf(port, channel)->m_strName.GetText());
}

std::string ControllerName(int port, int channel, int controller) {
  return Named(InstrumentOf(port, channel)->GetControllerNameList(), controller);
}

}  // namespace cli
