/*
 * Runs the built command-line program as a child process for tests and reads its JSON output with
 * a small strict parser. A run starts from a copy of the test's own environment, lays defaults and
 * then the caller's changes over it, spawns the binary, waits for it to end and returns its exit
 * status or signal with the text it wrote. One runner puts stdin, stdout and stderr in files; the
 * other gives the child a pseudo-terminal for output and must drain it while the child lives. The
 * parser accepts one complete value or reports the first error with its offset, and lookups in the
 * parsed tree never fail but yield an empty value.
 */
#include "cli_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

// POSIX leaves it to the program to declare this variable; no standard header has to.
extern char** environ;

namespace clitest {

// The first newline must also be the last character: "x\n" passes, while "x", "x\ny\n" and an
// empty text do not.
bool Result::OneErrorLine() const {
  return !err.empty() && err.back() == '\n' && err.find('\n') == err.size() - 1;
}

// The directory is a string literal fixed when the tests are compiled, so the path does not depend
// on the working directory.
std::string Binary() { return VIRIVU_BINARY_DIR "/virivu"; }
std::string SourcePath(const std::string& relative) {
  return std::string(VIRIVU_SOURCE_DIR "/") + relative;
}

// A file that cannot be opened gives an empty string, the same as an empty file; Exists tells the
// two apart.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// True for a directory as well as a file. stat follows symbolic links, so a dangling link counts
// as absent.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Output goes to files rather than pipes, so the child can write any amount without blocking and
// nothing has to read it until it has ended. With interruptAfterMs at 0 or more, the signal is
// sent after that delay; a negative value lets the run end by itself.
Result RunVirivu(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const std::string& input,
                 int interruptAfterMs, int signal) {
  Result r;
  TempDir io;
  std::string inPath = io.File("stdin"), outPath = io.File("stdout"), errPath = io.File("stderr");
  WriteFile(inPath, input);

  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    // Splits at the first '=' only, so "A=b=c" gives A the value "b=c". An entry without '=' is
    // dropped.
    if (eq) vars[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
  }
  // The defaults go in before the caller's variables, so a test can still replace them or, with an
  // empty value, remove them.
  vars["VIRIVU_MIDI"] = "virtual";
  vars.erase("TERM");
  for (const auto& [k, v] : env) {
    // An empty value means the child does not get the variable at all, even if the test process
    // has it.
    if (v.empty())
      vars.erase(k);
    else
      vars[k] = v;
  }
  std::vector<std::string> envText;
  for (const auto& [k, v] : vars) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers are taken only once envText is complete: a later push_back could move the strings
  // and leave them dangling. The strings must then stay unchanged until posix_spawn has returned.
  for (std::string& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string binary = Binary();
  std::vector<std::string> argText = {binary};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argText) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself instead of setting errno. No child exists in this
  // case, so there is nothing to wait for.
  if (rc != 0) {
    r.err = std::string("cannot start ") + binary + ": " + std::strerror(rc);
    return r;
  }
  if (interruptAfterMs >= 0) {
    usleep(static_cast<useconds_t>(interruptAfterMs) * 1000);
    // The child has not been waited for yet, so pid still belongs to it even if it has already
    // exited.
    kill(pid, signal);
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0) {
  }
  // Just one of status and signal is set; the other keeps its initial value, which shows how the
  // run ended.
  if (WIFEXITED(wstatus))
    r.status = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus))
    r.signal = WTERMSIG(wstatus);
  // Read after the child has been reaped, when all it wrote is in the files.
  r.out = ReadFile(outPath);
  r.err = ReadFile(errPath);
  return r;
}

// Both output streams of the child arrive mixed in r.out, since they share one terminal; r.err is
// set only when the run could not be started. Input is /dev/null, so only the output side is a
// terminal.
Result RunOnTerminal(const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env) {
  Result r;
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  // The slave side can be opened only after grantpt and unlockpt have succeeded.
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    r.err = "no pseudo-terminal";
    if (master >= 0) close(master);
    return r;
  }
  // ptsname may return a static buffer that a later call overwrites, hence the copy.
  std::string slave = ptsname(master);
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq) vars[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
  }
  // The same layering as in RunVirivu, but with TERM set, not removed.
  vars["VIRIVU_MIDI"] = "virtual";
  vars["TERM"] = "xterm";
  for (const auto& [k, v] : env) {
    if (v.empty())
      vars.erase(k);
    else
      vars[k] = v;
  }
  std::vector<std::string> envText;
  for (const auto& [k, v] : vars) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (std::string& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string binary = Binary();
  std::vector<std::string> argText = {binary};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argText) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, slave.c_str(), O_RDWR | O_NOCTTY, 0);
  // File actions run in the order they were added, so descriptor 1 is already the terminal when it
  // is duplicated to 2.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    close(master);
    r.err = std::strerror(rc);
    return r;
  }
  // Read while it runs, so that a full terminal buffer never blocks it.
  char buf[4096];
  int wstatus = 0;
  bool exited = false;
  while (true) {
    // Once waitpid has reaped the child it must not be called for it again, so the flag guards it.
    // Checking before the poll matters: output written just before the exit is still collected by
    // the passes that follow.
    if (!exited && waitpid(pid, &wstatus, WNOHANG) == pid) exited = true;
    pollfd p{master, POLLIN, 0};
    // While the child runs, the 20 ms wait keeps the loop from spinning and sets how soon an exit
    // is noticed. After the exit only what is already buffered counts, so there is no wait.
    if (poll(&p, 1, exited ? 0 : 20) > 0 && (p.revents & POLLIN)) {
      ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) {
        r.out.append(buf, static_cast<std::size_t>(n));
        // Skips the exit check below, so the loop ends only when a pass finds no more data.
        continue;
      }
    }
    if (exited) break;
  }
  close(master);
  if (WIFEXITED(wstatus))
    r.status = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus))
    r.signal = WTERMSIG(wstatus);
  return r;
}

// The directory is made up front because Virivu points each run at it by default.
CliTest::CliTest() { ::mkdir(ConfigDir().c_str(), 0700); }

Result CliTest::Virivu(const std::vector<std::string>& args, std::map<std::string, std::string> env,
                       const std::string& input, int interruptAfterMs, int signal) const {
  // A caller's own entry wins even when it is empty; RunVirivu then removes the variable from the
  // child's environment.
  if (!env.count("VIRIVU_CONFIG_DIR")) env["VIRIVU_CONFIG_DIR"] = ConfigDir();
  return RunVirivu(args, env, input, interruptAfterMs, signal);
}

// A final newline ends the last line and does not start another: "a\n\nb\n" gives "a", "" and "b",
// and an empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// ---- JSON reader ------------------------------------------------------------------------------

const Json& Json::operator[](const std::string& name) const {
  // A missing name yields a shared empty value that lives as long as the program, so chained
  // lookups such as v["a"]["b"] work without checks and the reference stays valid.
  static const Json none;
  for (const auto& [k, v] : members)
    if (k == name) return v;
  return none;
}

const Json& Json::operator[](std::size_t i) const {
  static const Json none;
  return kind == Array && i < items.size() ? items[i] : none;
}

// Tells a missing member from one that is present, which operator[] cannot always show.
bool Json::Has(const std::string& name) const {
  for (const auto& m : members)
    if (m.first == name) return true;
  return false;
}

namespace {

// A recursive descent parser with one cursor, m_i. Each reader starts at the first character of
// its item and, on success, leaves the cursor just past it; false means that Err has recorded a
// reason and the whole parse ends.
class Parser {
 public:
  explicit Parser(const std::string& t) : m_t(t) {}

  bool Parse(Json* v, std::string* why) {
    bool ok = Value(v, 0);
    Ws();
    // Checked only after a success, so that an earlier error keeps its own message.
    if (ok && m_i != m_t.size()) ok = Err("text after the value");
    if (!ok && why) *why = m_why + " at offset " + std::to_string(m_i);
    return ok;
  }

 private:
  bool Err(const char* what) {
    // The first reason is kept, so a caller that reports a second one while unwinding does not
    // hide the cause.
    if (m_why.empty()) m_why = what;
    return false;
  }
  void Ws() {
    while (m_i < m_t.size() &&
           (m_t[m_i] == ' ' || m_t[m_i] == '\t' || m_t[m_i] == '\n' || m_t[m_i] == '\r'))
      ++m_i;
  }
  bool Lit(const char* word) {
    std::size_t n = std::strlen(word);
    // compare stops at the end of the text, so a cut-off word such as "tru" simply differs.
    // Letters after the word are left for the caller to reject.
    if (m_t.compare(m_i, n, word) != 0) return Err("bad literal");
    m_i += n;
    return true;
  }
  bool Value(Json* v, int depth) {
    // Bounds the recursion. The outermost value has depth 0, so 65 nested arrays are accepted and
    // a value inside the 65th is refused.
    if (depth > 64) return Err("too deep");
    Ws();
    if (m_i >= m_t.size()) return Err("end of text");
    char c = m_t[m_i];
    if (c == '{') return Object(v, depth);
    if (c == '[') return Array(v, depth);
    if (c == '"') {
      v->kind = Json::String;
      return Str(&v->str);
    }
    if (c == 't') {
      v->kind = Json::Bool;
      v->b = true;
      return Lit("true");
    }
    if (c == 'f') {
      v->kind = Json::Bool;
      v->b = false;
      return Lit("false");
    }
    if (c == 'n') {
      v->kind = Json::Null;
      return Lit("null");
    }
    // Any other character ends up here, so a stray letter is reported as a bad number.
    return Num(v);
  }
  bool Num(Json* v) {
    std::size_t s = m_i;
    if (m_i < m_t.size() && m_t[m_i] == '-') ++m_i;
    if (m_i >= m_t.size() || !isdigit(static_cast<unsigned char>(m_t[m_i])))
      return Err("bad number");
    // A leading zero stands alone: in "01" the number ends after the 0 and the caller then fails
    // on the 1.
    if (m_t[m_i] == '0')
      ++m_i;
    else
      while (m_i < m_t.size() && isdigit(static_cast<unsigned char>(m_t[m_i]))) ++m_i;
    if (m_i < m_t.size() && m_t[m_i] == '.') {
      ++m_i;
      if (m_i >= m_t.size() || !isdigit(static_cast<unsigned char>(m_t[m_i])))
        return Err("bad fraction");
      while (m_i < m_t.size() && isdigit(static_cast<unsigned char>(m_t[m_i]))) ++m_i;
    }
    if (m_i < m_t.size() && (m_t[m_i] == 'e' || m_t[m_i] == 'E')) {
      ++m_i;
      if (m_i < m_t.size() && (m_t[m_i] == '+' || m_t[m_i] == '-')) ++m_i;
      if (m_i >= m_t.size() || !isdigit(static_cast<unsigned char>(m_t[m_i])))
        return Err("bad exponent");
      while (m_i < m_t.size() && isdigit(static_cast<unsigned char>(m_t[m_i]))) ++m_i;
    }
    v->kind = Json::Number;
    v->num = std::strtod(m_t.substr(s, m_i - s).c_str(), nullptr);
    return true;
  }
  static void PutUtf8(std::string* s, unsigned c) {
    if (c < 0x80) {
      *s += static_cast<char>(c);
    } else if (c < 0x800) {
      *s += static_cast<char>(0xC0 | (c >> 6));
      *s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *s += static_cast<char>(0xE0 | (c >> 12));
      *s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      *s += static_cast<char>(0xF0 | (c >> 18));
      *s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *s += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  bool Hex4(unsigned* c) {
    // The length is checked once here, so the loop can read four characters without testing for
    // the end.
    if (m_i + 4 > m_t.size()) return Err("short \\u escape");
    *c = 0;
    for (int k = 0; k < 4; ++k) {
      char h = m_t[m_i++];
      *c <<= 4;
      if (h >= '0' && h <= '9')
        *c |= h - '0';
      else if (h >= 'a' && h <= 'f')
        *c |= h - 'a' + 10;
      else if (h >= 'A' && h <= 'F')
        *c |= h - 'A' + 10;
      else
        return Err("bad \\u escape");
    }
    return true;
  }
  bool Str(std::string* out) {
    ++m_i;  // the quote
    while (true) {
      if (m_i >= m_t.size()) return Err("unterminated string");
      unsigned char c = static_cast<unsigned char>(m_t[m_i]);
      if (c == '"') {
        ++m_i;
        return true;
      }
      if (c < 0x20) return Err("raw control character in a string");
      if (c == '\\') {
        ++m_i;
        if (m_i >= m_t.size()) return Err("unterminated escape");
        char e = m_t[m_i++];
        switch (e) {
          case '"': *out += '"'; break;
          case '\\': *out += '\\'; break;
          case '/': *out += '/'; break;
          case 'b': *out += '\b'; break;
          case 'f': *out += '\f'; break;
          case 'n': *out += '\n'; break;
          case 'r': *out += '\r'; break;
          case 't': *out += '\t'; break;
          case 'u': {
            unsigned cp;
            if (!Hex4(&cp)) return false;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              unsigned lo;
              // A high surrogate counts only together with a second escape right after it.
              if (m_t.compare(m_i, 2, "\\u") != 0) return Err("lone high surrogate");
              m_i += 2;
              // If Hex4 itself failed, its message stands, because Err keeps the first.
              if (!Hex4(&lo) || lo < 0xDC00 || lo > 0xDFFF) return Err("bad low surrogate");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
              return Err("lone low surrogate");
            }
            PutUtf8(out, cp);
            break;
          }
          default: return Err("bad escape");
        }
        continue;
      }
      // Raw bytes must be well-formed UTF-8.
      std::size_t len = c < 0x80                   ? 1
                        : (c >= 0xC2 && c <= 0xDF) ? 2
                        : (c >= 0xE0 && c <= 0xEF) ? 3
                        : (c >= 0xF0 && c <= 0xF4) ? 4
                                                   : 0;
      // Zero stands for a byte that cannot begin a character, such as a continuation byte. The
      // length test keeps the loop below inside the text.
      if (len == 0 || m_i + len > m_t.size()) return Err("invalid UTF-8");
      unsigned cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
      for (std::size_t k = 1; k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(m_t[m_i + k]);
        if ((cc & 0xC0) != 0x80) return Err("invalid UTF-8");
        cp = (cp << 6) | (cc & 0x3F);
      }
      // The smallest code point that needs each length, which rejects overlong forms: E0 80 AF
      // decodes to 0x2F, below 0x800.
      static const unsigned kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
      if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return Err("invalid UTF-8");
      out->append(m_t, m_i, len);
      m_i += len;
    }
  }
  bool Array(Json* v, int depth) {
    v->kind = Json::Array;
    ++m_i;
    Ws();
    if (m_i < m_t.size() && m_t[m_i] == ']') {
      ++m_i;
      return true;
    }
    while (true) {
      Json item;
      if (!Value(&item, depth + 1)) return false;
      v->items.push_back(std::move(item));
      Ws();
      if (m_i >= m_t.size()) return Err("unterminated array");
      if (m_t[m_i] == ',') {
        // A value must follow the comma, so "[1,]" fails when Value meets the bracket.
        ++m_i;
        continue;
      }
      if (m_t[m_i] == ']') {
        ++m_i;
        return true;
      }
      return Err("expected , or ]");
    }
  }
  bool Object(Json* v, int depth) {
    v->kind = Json::Object;
    ++m_i;
    Ws();
    if (m_i < m_t.size() && m_t[m_i] == '}') {
      ++m_i;
      return true;
    }
    while (true) {
      Ws();
      if (m_i >= m_t.size() || m_t[m_i] != '"') return Err("expected a member name");
      std::string key;
      if (!Str(&key)) return false;
      Ws();
      if (m_i >= m_t.size() || m_t[m_i] != ':') return Err("expected :");
      ++m_i;
      Json item;
      if (!Value(&item, depth + 1)) return false;
      // Duplicates are refused because a lookup by name returns the first match and would hide the
      // second.
      for (const auto& m : v->members)
        if (m.first == key) return Err("duplicate member");
      v->members.push_back({std::move(key), std::move(item)});
      Ws();
      if (m_i >= m_t.size()) return Err("unterminated object");
      if (m_t[m_i] == ',') {
        ++m_i;
        continue;
      }
      if (m_t[m_i] == '}') {
        ++m_i;
        return true;
      }
      return Err("expected , or }");
    }
  }

  // A reference, not a copy: the text must outlive the parser.
  const std::string& m_t;
  std::size_t m_i = 0;
  std::string m_why;
};

}  // namespace

// For a parsed value that is neither array nor object, this is 0, since the parser fills members
// only for objects.
std::size_t Json::Size() const { return kind == Array ? items.size() : members.size(); }

bool ParseJson(const std::string& text, Json* value, std::string* why) {
  *value = Json();
  // After a failure *value may hold the part read so far, so it is meaningful only when the result
  // is true.
  return Parser(text).Parse(value, why);
}

}  // namespace clitest
