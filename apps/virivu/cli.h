// The front end's shared pieces: exit statuses, the command table, argument parsing, messages,
// terminal detection, the engine session and text conversion; outputs are written through
// output.h.
//
// Every command lives in its own cmd_NAME.cpp and registers itself in the table of main.cpp.
// A command prints its results on stdout; every message goes to stderr as one line that names
// the command and gives the reason ("virivu info: song.vrv: cannot open (No such file ...)").
#pragma once
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "output.h"

namespace cli {

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;   // wrong usage: unknown command or option, missing argument
constexpr int kExitFile = 2;    // a file that cannot be read or written
constexpr int kExitDevice = 3;  // a device (or the engine's device side) that cannot be opened

struct Command {
  const char* name;
  const char* summary;  // one line for the command list
  const char* help;     // the text of `virivu NAME --help`, starting with the usage line
  int (*run)(int argc, char** argv);  // argv[0] is the command's name
};

// The command table (main.cpp).
const std::vector<Command>& Commands();
const Command* FindCommand(std::string_view name);

// Messages: "virivu CMD: " and the formatted text, one line on stderr. Each returns the status
// given, so that a command can `return Fail(kExitFile, ...)`.
int Fail(int status, const char* command, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// A usage error: the message and a pointer to the command's help, status kExitUsage.
int UsageError(const char* command, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A notice that is not an error (stderr, one line).
void Note(const char* command, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Prints the command's help on stdout (status kExitOk).
int PrintHelp(const Command& command);

// ---- arguments --------------------------------------------------------------------------------

// An option of a command. values: how many arguments follow it (0 for a switch), kRest for
// every following argument up to the next option (at least one), or kOptionalNumber for one
// value that is taken only when it is a whole number ("--mmc 16", "--mmc=16", or "--mmc" alone).
struct OptionSpec {
  const char* name;  // with the dashes: "--json"
  int values;
  bool repeats = false;  // may be given more than once: Values() holds the values of all
};
constexpr int kRest = -1;
constexpr int kOptionalNumber = -2;

class Args {
 public:
  // Parses argv[1..argc) of the command: options as the specs say (also "--name=value" for
  // options of one value), "--" ends the options, "-" is an argument. Returns kExitOk, or
  // kExitUsage after the one-line message. `--help` anywhere makes WantsHelp true and stops.
  int Parse(const Command& command, int argc, char** argv, std::initializer_list<OptionSpec> specs,
            std::size_t minPositional, std::size_t maxPositional);

  bool WantsHelp() const { return m_bHelp; }
  bool Has(std::string_view name) const;
  // The i-th value of an option ("" when absent).
  const std::string& Value(std::string_view name, std::size_t i = 0) const;
  const std::vector<std::string>& Values(std::string_view name) const;
  const std::vector<std::string>& Positional() const { return m_positional; }

 private:
  struct Given {
    std::string name;
    std::vector<std::string> values;
  };
  const Given* Find(std::string_view name) const;

  bool m_bHelp = false;
  std::vector<Given> m_given;
  std::vector<std::string> m_positional;
};

// Whole decimal numbers: true and the value when text is one (optional sign, digits only) that
// lies in [lo, hi].
bool ParseInt(const std::string& text, long lo, long hi, long* value);

// ---- terminal ---------------------------------------------------------------------------------

// True when the stream is a terminal (progress and live displays are drawn only then).
bool IsTerminal(std::FILE* stream);

// ---- engine -----------------------------------------------------------------------------------

// The engine opened for one command and closed when the object goes.
class EngineSession {
 public:
  enum Devices {
    kNoDevices,        // the command plays nothing: the virtual MIDI driver, no device is opened
    kRealDevices,      // the system's MIDI driver, as the settings and VIRIVU_MIDI choose
    kPreparedDevices,  // the driver the command has chosen and set up itself
  };
  EngineSession() = default;
  ~EngineSession();
  EngineSession(const EngineSession&) = delete;
  EngineSession& operator=(const EngineSession&) = delete;

  // kExitOk, or kExitDevice after the message.
  int Open(const char* command, Devices devices);
  bool IsOpen() const { return m_bOpen; }
  void Close();
  // Whether the audio engine may open on the audio device (JACK) with real devices; an offline
  // render says no.
  bool audioDevice = true;

 private:
  bool m_bOpen = false;
};

// The folder of the settings file (the engine must be open).
std::string SettingsFolder();

// The user's instruments: the instrument definition file "virivu.ins" (which `instruments
// --import` fills) and the assignments of instruments to ports and channels "virivu.map"
// (lines "key=instrument name", key = port x 256 + channel), both beside the settings file and
// both read when present (with the assignments, the bundled General MIDI file first, whose
// instruments they may name). Songs are read, written and played with these instruments' bank
// select methods.
void LoadUserInstruments(const char* command);

// ---- text -------------------------------------------------------------------------------------

// Text in the engine's ANSI code page as UTF-8.
std::string Utf8(const char* ansi);
// UTF-8 text (a user's argument) in the engine's ANSI code page.
std::string Ansi(const std::string& utf8);
// The text of the current errno.
std::string ErrnoText();

// Keeps what a library prints on stderr while the object lives (FluidSynth and the libraries
// under it print several lines when a soundfont or an audio driver fails), so that the command
// can report one line. Text() gives what was printed once the capture has ended.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture() { End(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  void End();
  const std::string& Text() const { return m_text; }
  // The first line that says what went wrong ("... error: ..."), without a "virivu: " prefix;
  // "" when there is none.
  std::string Reason() const;

 private:
  int m_saved = -1;
  std::FILE* m_tmp = nullptr;
  std::string m_text;
};

}  // namespace cli
