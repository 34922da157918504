/*
 * Supplies the front end's common services: one-line messages, option parsing, an engine session,
 * code page conversion and a capture of stderr. Arguments go through Args::Parse first, whose
 * nonzero result is already the exit status, and the lookups then read what it stored. Fail,
 * UsageError and Note all end in VMessage, so a message has one form whichever is used.
 * EngineSession::Open settles the MIDI driver and the audio choice before SeqOpen, and Close
 * destroys the definitions read from files before SeqClose. SettingsFolder and LoadUserInstruments
 * use the engine's settings path, so they belong after Open.
 */
#include "cli.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "engine/seq_open.h"
#include "instr/inst_map.h"
#include "instr/instrument.h"
#include "instr/instrument_file.h"
#include "instr/name_list.h"
#include "names.h"
#include "platform/system/codepage.h"
#include "platform/system/midi.h"
#include "routing.h"

namespace cli {

namespace {

void VMessage(const char* command, const char* format, va_list ap) {
  // A longer message is cut at 1023 bytes, since vsnprintf keeps the last byte for the terminator.
  char text[1024];
  std::vsnprintf(text, sizeof text, format, ap);
  // One line: line breaks inside a reason (a file name, a device name) become blanks.
  for (char* p = text; *p; ++p)
    if (*p == '\n' || *p == '\r') *p = ' ';
  if (command && *command)
    std::fprintf(stderr, "virivu %s: %s\n", command, text);
  else
    std::fprintf(stderr, "virivu: %s\n", text);
}

}  // namespace

int Fail(int status, const char* command, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  VMessage(command, format, ap);
  va_end(ap);
  return status;
}

int UsageError(const char* command, const char* format, ...) {
  // Smaller than the buffer in VMessage so that the help pointer still fits behind a cut text: 899
  // bytes plus the 28 of " (see virivu convert --help)" make 927, below 1023.
  char text[900];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  // The finished text travels as a %s argument, so a percent sign in a user's argument is not read
  // as a format again.
  if (command && *command)
    return Fail(kExitUsage, command, "%s (see virivu %s --help)", text, command);
  return Fail(kExitUsage, nullptr, "%s (see virivu --help)", text);
}

void Note(const char* command, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  VMessage(command, format, ap);
  va_end(ap);
}

int PrintHelp(const Command& command) {
  std::fputs(command.help, stdout);
  return kExitOk;
}

// The match is exact and case-sensitive. The pointer leads into the table itself, so the caller
// must not free it; null means no such command.
const Command* FindCommand(std::string_view name) {
  for (const Command& c : Commands())
    if (name == c.name) return &c;
  return nullptr;
}

// ---- arguments --------------------------------------------------------------------------------

int Args::Parse(const Command& command, int argc, char** argv,
                std::initializer_list<OptionSpec> specs, std::size_t minPositional,
                std::size_t maxPositional) {
  // Once "--" has been seen every later argument is positional, even "--help" or a name that
  // starts with a dash.
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Returns before the positional counts are checked, so help works without the required
    // arguments. An error in an earlier argument is still reported first.
    if (!optionsEnded && (arg == "--help" || arg == "-h")) {
      m_bHelp = true;
      return kExitOk;
    }
    if (!optionsEnded && arg == "--") {
      optionsEnded = true;
      continue;
    }
    // A lone "-" is shorter than two characters and so counts as positional.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      m_positional.push_back(arg);
      continue;
    }
    std::string name = arg;
    std::string inlineValue;
    bool hasInline = false;
    // Splits at the first '=' only, so "--name=a=b" gives the value "a=b". An argument with a
    // single dash is not split.
    if (std::size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      inlineValue = arg.substr(eq + 1);
      hasInline = true;
    }
    const OptionSpec* option = nullptr;
    for (const OptionSpec& s : specs)
      if (name == s.name) option = &s;
    if (!option) return UsageError(command.name, "unknown option '%s'", name.c_str());
    if (Find(name) && !option->repeats)
      return UsageError(command.name, "option %s given more than once", name.c_str());
    Given given{name, {}};
    if (hasInline) {
      // Switches, kRest options and options of several values refuse the '=' form. "--name="
      // passes with an empty string, which still counts as one value.
      if (option->values != 1 && option->values != kOptionalNumber)
        return UsageError(command.name, "option %s takes no '=' value", name.c_str());
      given.values.push_back(inlineValue);
    } else if (option->values == kOptionalNumber) {
      // The next argument is only looked at: "--mmc 16" consumes 16, while in "--mmc song.vrv" the
      // name stays for the next turn of the loop and becomes a positional.
      long n;
      if (i + 1 < argc && ParseInt(argv[i + 1], -0x7FFFFFFFL, 0x7FFFFFFFL, &n))
        given.values.push_back(argv[++i]);
    } else if (option->values == kRest) {
      // Only an argument with text after two dashes ends the run; "-3" and a bare "--" are taken
      // as values.
      while (i + 1 < argc && !(std::strncmp(argv[i + 1], "--", 2) == 0 && argv[i + 1][2]))
        given.values.push_back(argv[++i]);
      if (given.values.empty())
        return UsageError(command.name, "option %s needs at least one value", name.c_str());
    } else {
      // Values are taken whatever they look like, so a "--help" that stands where a value is due
      // becomes that value.
      for (int k = 0; k < option->values; ++k) {
        if (i + 1 >= argc)
          return UsageError(command.name, "option %s needs %d value%s", name.c_str(),
                            option->values, option->values == 1 ? "" : "s");
        given.values.push_back(argv[++i]);
      }
    }
    // A repeated option extends its first entry, so Find meets one entry per name and Values keeps
    // the command line order.
    if (Given* earlier = const_cast<Given*>(Find(name)))
      earlier->values.insert(earlier->values.end(), given.values.begin(), given.values.end());
    else
      m_given.push_back(std::move(given));
  }
  if (m_positional.size() < minPositional) return UsageError(command.name, "missing argument");
  if (m_positional.size() > maxPositional)
    return UsageError(command.name, "unexpected argument '%s'",
                      m_positional[maxPositional].c_str());
  return kExitOk;
}

// The pointer leads into m_given and holds only until Parse adds another entry.
const Args::Given* Args::Find(std::string_view name) const {
  for (const Given& g : m_given)
    if (g.name == name) return &g;
  return nullptr;
}

bool Args::Has(std::string_view name) const { return Find(name) != nullptr; }

// An absent option, a missing index and an empty value all give "", so use Has to tell them apart.
// The static string lets the function return a reference in every case.
const std::string& Args::Value(std::string_view name, std::size_t i) const {
  static const std::string empty;
  const Given* g = Find(name);
  return g && i < g->values.size() ? g->values[i] : empty;
}

const std::vector<std::string>& Args::Values(std::string_view name) const {
  static const std::vector<std::string> none;
  const Given* g = Find(name);
  return g ? g->values : none;
}

// On failure *value is left untouched, so a caller may read it only after true.
bool ParseInt(const std::string& text, long lo, long hi, long* value) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  if (i == text.size()) return false;
  long long v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
    // Stops long before long long could overflow: v is at most 10^10 before the next step, which
    // gives about 10^11. Limits beyond 10^10 therefore cannot be reached.
    if (v > 10000000000LL) return false;
  }
  if (negative) v = -v;
  if (v < lo || v > hi) return false;
  *value = static_cast<long>(v);
  return true;
}

// ---- terminal ---------------------------------------------------------------------------------

bool IsTerminal(std::FILE* stream) {
  // An unset TERM still counts as a terminal; only the value "dumb" turns one down.
  if (!stream || !::isatty(::fileno(stream))) return false;
  const char* term = std::getenv("TERM");
  return !(term && std::strcmp(term, "dumb") == 0);
}

// ---- engine -----------------------------------------------------------------------------------

EngineSession::~EngineSession() { Close(); }

int EngineSession::Open(const char* command, Devices devices) {
  // Commands that only read and write files run on the virtual driver, so that they never
  // take a device another program is using and print no notice about the MIDI system.
  if (devices == kNoDevices) {
    sysmidi::UseDriver("virtual");
  } else if (devices == kRealDevices) {
    // The driver is chosen before the virtual devices are added and before SeqOpen.
    // kPreparedDevices skips both branches and keeps the command's own setup.
    if (int rc = ChooseMidiDriver(command)) return rc;
    AddVirtualDevices();
  }
  // audioDevice is read here, so a command that changes it must do so before Open.
  SeqUseAudioDevice(devices != kNoDevices && audioDevice);
  SEQOPENRESULT r = SeqOpen(nullptr);
  const char* reason = nullptr;
  switch (r) {
    case SEQOPEN_OK: m_bOpen = true; return kExitOk;
    // m_bOpen stays false, so this session's Close leaves the engine to whoever opened it.
    case SEQOPEN_ALREADY_OPEN: return kExitOk;
    case SEQOPEN_AUDIO_9:
      reason = "the audio engine's configuration has a line it cannot use";
      break;
    case SEQOPEN_AUDIO_10: reason = "the audio engine's configuration cannot be read"; break;
    case SEQOPEN_AUDIO_12: reason = "the audio engine ran out of memory"; break;
    case SEQOPEN_AUDIO_11:
      reason = "the audio engine cannot run at the configured sample rate";
      break;
    case SEQOPEN_FAILED: reason = "the engine could not be opened"; break;
  }
  return Fail(kExitDevice, command, "%s (SeqOpen result %d)", reason ? reason : "unknown result",
              static_cast<int>(r));
}

// Instruments and name lists read from files belong to the application: they go before the
// engine closes (deleting one takes it out of every set and tells its users).
static void DeleteReadDefinitions() {
  if (CInstrumentSet* instruments = SeqGetTheInstruments()) {
    // Runs from the end because each Destroy shortens the set; going upward would skip the
    // instrument that moves into the freed place.
    for (long i = instruments->GetCount() - 1; i >= 0; --i) {
      CInstrument* in = instruments->GetAt(i);
      if (in != SeqGetTheDefaultInstrument()) CInstrument::Destroy(in);
    }
  }
  // Lists are gathered first because Destroy changes the sets being walked, and one list may stand
  // in several sets: the find keeps it from being destroyed twice.
  std::vector<CNameList*> lists;
  for (CNameListSet* set : {SeqGetThePatchNames(), SeqGetTheNoteNames(), SeqGetTheCtrlNames()})
    for (long i = 0; set && i < set->GetCount(); ++i) {
      CNameList* list = set->GetAt(i);
      if (!list->IsReadOnly() && std::find(lists.begin(), lists.end(), list) == lists.end())
        lists.push_back(list);
    }
  for (CNameList* list : lists) CRealNameList::Destroy(list);
}

void EngineSession::Close() {
  // Makes a second call harmless, as when a command closes the session and the destructor follows.
  if (!m_bOpen) return;
  DeleteReadDefinitions();
  SeqClose();
  sysmidi::Shutdown();
  m_bOpen = false;
}

std::string SettingsFolder() {
  std::string path = g_szConfigPath;
  std::size_t slash = path.rfind('/');
  // "/a/b.ini" gives "/a", "/b.ini" gives "/" instead of an empty string, and a bare "b.ini" gives
  // ".".
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash ? slash : 1);
}

// Failures are only noted and the command goes on; absent files are passed over silently. The
// assignments are read last because they refer to instruments by name.
void LoadUserInstruments(const char* command) {
  std::string folder = SettingsFolder();
  std::string library = folder + "/virivu.ins", map = folder + "/virivu.map";
  const bool haveMap = ::access(map.c_str(), F_OK) == 0;
  // Assignments may name the bundled General MIDI file's instruments.
  if (haveMap) {
    std::string bundled = BundledInstrumentFile();
    if (!bundled.empty()) SeqReadInstrumentFile(bundled.c_str());
  }
  if (::access(library.c_str(), F_OK) == 0 && !SeqReadInstrumentFile(library.c_str()))
    Note(command, "%s: cannot read the instrument library (%s)", library.c_str(),
         ErrnoText().c_str());
  if (haveMap && !CTheInstrMap::ReadFile(map.c_str()))
    Note(command, "%s: cannot read the instrument assignments (%s)", map.c_str(),
         ErrnoText().c_str());
}

// ---- text -------------------------------------------------------------------------------------

std::string Utf8(const char* ansi) {
  if (!ansi || !*ansi) return std::string();
  std::size_t n = std::strlen(ansi);
  // A character of the ANSI page takes at most three bytes in UTF-8.
  std::string out(3 * n + 1, '\0');
  int stored = AnsiToUtf8(ansi, out.data(), static_cast<int>(out.size()));
  out.resize(stored > 0 ? static_cast<std::size_t>(stored) : 0);
  return out;
}

std::string Ansi(const std::string& utf8) {
  // Relies on no character needing more bytes in the ANSI page than in UTF-8, with one byte more
  // for the terminator.
  std::string out(utf8.size() + 1, '\0');
  int stored = Utf8ToAnsi(utf8.c_str(), out.data(), static_cast<int>(out.size()));
  out.resize(stored > 0 ? static_cast<std::size_t>(stored) : 0);
  return out;
}

// Call it right after the failing call, before another library call can change errno.
std::string ErrnoText() { return std::strerror(errno); }

StderrCapture::StderrCapture() {
  // Flushed first so that text already buffered still reaches the real stderr.
  std::fflush(stderr);
  m_tmp = std::tmpfile();
  if (!m_tmp) return;
  m_saved = ::dup(2);
  // On failure everything is undone and m_saved is -1 again, so End does nothing and messages go
  // to stderr as usual.
  if (m_saved < 0 || ::dup2(::fileno(m_tmp), 2) < 0) {
    if (m_saved >= 0) ::close(m_saved);
    m_saved = -1;
    std::fclose(m_tmp);
    m_tmp = nullptr;
  }
}

void StderrCapture::End() {
  if (m_saved < 0) return;
  // Must come before descriptor 2 is restored, or buffered library output would escape the
  // capture.
  std::fflush(stderr);
  ::dup2(m_saved, 2);
  ::close(m_saved);
  m_saved = -1;
  // The duplicated descriptor shares its file position with m_tmp, which now stands after the last
  // text written.
  std::rewind(m_tmp);
  char buf[4096];
  std::size_t n;
  // Keeps at most 1 MiB, which is 256 full reads of 4096 bytes; the rest is dropped.
  while ((n = std::fread(buf, 1, sizeof buf, m_tmp)) > 0 && m_text.size() < (1u << 20))
    m_text.append(buf, n);
  std::fclose(m_tmp);
  m_tmp = nullptr;
}

// Works on m_text, which End fills, so it gives "" while the capture is still running. "virivu:
// error: no device" comes back as "error: no device".
std::string StderrCapture::Reason() const {
  std::size_t start = 0;
  while (start < m_text.size()) {
    std::size_t nl = m_text.find('\n', start);
    std::string line =
        m_text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? m_text.size() : nl + 1;
    if (line.find("error") == std::string::npos && line.find("Error") == std::string::npos)
      continue;
    if (line.rfind("virivu: ", 0) == 0) line.erase(0, 8);
    return line;
  }
  return std::string();
}

}  // namespace cli
