// Running the built `virivu` binary end to end: its arguments, environment and standard input
// given, its exit status, standard output and standard error captured.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace clitest {

struct Result {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  int signal = 0;   // the signal that ended it, if any
  std::string out;
  std::string err;

  bool Exited() const { return status >= 0; }
  // stderr holds exactly one line (ending in a newline).
  bool OneErrorLine() const;
};

// The binary's path.
std::string Binary();

// Runs virivu with args. env adds to (or, with an empty value, removes from) the test's own
// environment; VIRIVU_CONFIG_DIR and VIRIVU_MIDI=virtual are set unless env gives them.
// With interruptAfterMs of 0 or more, SIGINT (or the signal given) is sent that long after the
// start.
Result RunVirivu(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {}, const std::string& input = "",
                 int interruptAfterMs = -1, int signal = 2);

// Runs virivu with stdout and stderr on a pseudo-terminal (TERM=xterm); Result::out holds
// everything written to it.
Result RunOnTerminal(const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env = {});

// A folder for one test with a settings folder of its own.
class CliTest {
 public:
  CliTest();
  const std::string& Dir() const { return m_dir.Path(); }
  std::string File(const std::string& name) const { return m_dir.File(name); }
  std::string ConfigDir() const { return m_dir.File("config"); }
  // Run with this test's settings folder.
  Result Virivu(const std::vector<std::string>& args, std::map<std::string, std::string> env = {},
                const std::string& input = "", int interruptAfterMs = -1, int signal = 2) const;

 private:
  TempDir m_dir;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
bool Exists(const std::string& path);
std::string SourcePath(const std::string& relative);  // under the repository

// ---- a small JSON reader for checking outputs -------------------------------------------------

struct JsonMember;

struct Json {
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  bool b = false;
  double num = 0;
  std::string str;
  std::vector<Json> items;          // Array
  std::vector<JsonMember> members;  // Object, in order

  // Member by name (a Null value when absent or not an object).
  const Json& operator[](const std::string& name) const;
  const Json& operator[](std::size_t i) const;
  bool Has(const std::string& name) const;
  std::size_t Size() const;
  long Int() const { return static_cast<long>(num); }
};

struct JsonMember {
  std::string first;
  Json second;
};

// Strict RFC 8259 parse of the whole text (surrounding white space allowed); false with the
// reason in *why when the text is not one JSON value.
bool ParseJson(const std::string& text, Json* value, std::string* why = nullptr);

// Splits text into lines (without their newlines; a final line without one counts).
std::vector<std::string> Lines(const std::string& text);

}  // namespace clitest
