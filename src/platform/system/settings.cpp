#include "platform/system/settings.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/system/file_lock.h"
#include "platform/system/memory.h"
#include "platform/system/module_path.h"

namespace {

// A run of bytes inside the file image.
struct Span {
  const char* p = nullptr;
  std::size_t n = 0;
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

Span Trim(const char* p, std::size_t n) {
  while (n && IsBlank(*p)) ++p, --n;
  while (n && IsBlank(p[n - 1])) --n;
  return {p, n};
}

Span Trim(const char* s) { return s ? Trim(s, std::strlen(s)) : Span{}; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(Span a, Span b) {
  if (a.n != b.n) return false;
  for (std::size_t i = 0; i < a.n; ++i)
    if (Lower(a.p[i]) != Lower(b.p[i])) return false;
  return true;
}

// The whole file in memory. A missing file reads as empty.
class CFileImage {
 public:
  // 1: read (or missing: empty), 0: the file exists but cannot be read, or no memory.
  int Load(const char* path) {
    m_n = 0;
    m_bExisted = false;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? 1 : 0;
    m_bExisted = true;
    struct stat st {};
    std::size_t want = 4096;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
      want = static_cast<std::size_t>(st.st_size) + 1;
    for (;;) {
      if (m_block.Size() < m_n + 1 && !m_block.Resize(want)) break;
      char* data = static_cast<char*>(m_block.Data());
      ssize_t got = ::read(fd, data + m_n, m_block.Size() - m_n);
      if (got < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (got == 0) {
        ::close(fd);
        return 1;
      }
      m_n += static_cast<std::size_t>(got);
      if (m_n == m_block.Size()) want = m_block.Size() * 2;
    }
    ::close(fd);
    m_n = 0;
    return 0;
  }
  // Takes the first n bytes of block as the text of a file that exists now.
  void Adopt(CMemBlock& block, std::size_t n) {
    m_block.Swap(block);
    m_n = n;
    m_bExisted = true;
  }
  void Release() {
    m_block.Release();
    m_n = 0;
    m_bExisted = false;
  }
  void Swap(CFileImage& other) noexcept {
    m_block.Swap(other.m_block);
    std::swap(m_n, other.m_n);
    std::swap(m_bExisted, other.m_bExisted);
  }
  const char* Data() const { return static_cast<const char*>(m_block.Data()); }
  std::size_t Size() const { return m_n; }
  bool Existed() const { return m_bExisted; }

 private:
  CMemBlock m_block;
  std::size_t m_n = 0;
  bool m_bExisted = false;
};

// The copy of a settings file that reads are served from: the text of one path as the first
// read found it or as this process last wrote it. The engine reads one settings file, so one
// copy serves; a read of another path replaces it.
class CSettingsCopy {
 public:
  // Calls use(image) with the copy of path, reading the file first when the copy is of
  // another path or was dropped. False when the file cannot be read; nothing is kept then, and
  // the next read tries the file again.
  template <class Use>
  bool With(const char* path, Use use) {
    std::lock_guard<std::mutex> hold(m_mutex);
    if (!Holds(path)) {
      Clear();
      if (!m_image.Load(path)) {
        Clear();
        return false;
      }
      Remember(path);
    }
    use(m_image);
    return true;
  }
  // After a write: image holds the text the file at path has now.
  void Keep(const char* path, CFileImage& image) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_image.Swap(image);
    Remember(path);
  }
  void Drop() {
    std::lock_guard<std::mutex> hold(m_mutex);
    Clear();
  }

 private:
  void Clear() {
    m_path[0] = 0;
    m_image.Release();
  }
  bool Holds(const char* path) const { return m_path[0] && std::strcmp(m_path, path) == 0; }
  // A path too long for the copy's name is read afresh every time.
  void Remember(const char* path) {
    std::size_t len = std::strlen(path);
    if (len < sizeof m_path)
      std::memcpy(m_path, path, len + 1);
    else
      m_path[0] = 0;
  }

  std::mutex m_mutex;
  char m_path[PATH_MAX] = "";
  CFileImage m_image;
};

// Made on first use and never destroyed, so that a read while the process exits still finds it.
CSettingsCopy& TheCopy() {
  alignas(CSettingsCopy) static unsigned char s_storage[sizeof(CSettingsCopy)];
  static CSettingsCopy* const s_copy = new (s_storage) CSettingsCopy;
  return *s_copy;
}

// One line of the file and what it is.
struct Line {
  enum KIND { OTHER, HEADER, KEY, COMMENT };
  std::size_t begin = 0;  // first byte of the line
  std::size_t end = 0;    // one past the last content byte (terminator excluded)
  std::size_t next = 0;   // start of the following line (terminator included)
  KIND kind = OTHER;
  Span name;   // section name (HEADER) or key (KEY)
  Span value;  // KEY only
};

class CLineReader {
 public:
  CLineReader(const char* p, std::size_t n) : m_p(p), m_n(n) {}
  bool Next(Line* line) {
    if (m_pos >= m_n) return false;
    line->begin = m_pos;
    const void* nl = std::memchr(m_p + m_pos, '\n', m_n - m_pos);
    std::size_t stop = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - m_p) : m_n;
    line->next = nl ? stop + 1 : m_n;
    // A CR belongs to the terminator only before an LF; at the very end it is content.
    line->end = (nl && stop > m_pos && m_p[stop - 1] == '\r') ? stop - 1 : stop;
    m_pos = line->next;
    Classify(line);
    return true;
  }
  // True when the first line ends with CR LF.
  static bool UsesCrLf(const char* p, std::size_t n) {
    const void* nl = n ? std::memchr(p, '\n', n) : nullptr;
    return nl && nl != p && static_cast<const char*>(nl)[-1] == '\r';
  }

 private:
  void Classify(Line* line) const {
    Span t = Trim(m_p + line->begin, line->end - line->begin);
    line->kind = Line::OTHER;
    line->name = line->value = Span{};
    if (!t.n) return;
    if (t.p[0] == '[') {
      const void* close = std::memchr(t.p, ']', t.n);
      if (close) {
        line->kind = Line::HEADER;
        line->name =
            Trim(t.p + 1, static_cast<std::size_t>(static_cast<const char*>(close) - t.p - 1));
        return;
      }
    }
    if (t.p[0] == ';') {
      line->kind = Line::COMMENT;
      return;
    }
    const void* eq = std::memchr(t.p, '=', t.n);
    if (!eq) return;
    std::size_t at = static_cast<std::size_t>(static_cast<const char*>(eq) - t.p);
    Span key = Trim(t.p, at);
    if (!key.n) return;
    line->kind = Line::KEY;
    line->name = key;
    line->value = Trim(t.p + at + 1, t.n - at - 1);
  }

  const char* m_p;
  std::size_t m_n;
  std::size_t m_pos = 0;
};

// Finds the first occurrence of key in the sections named section.
bool FindValue(const CFileImage& file, Span section, Span key, Span* value) {
  CLineReader reader(file.Data(), file.Size());
  Line line;
  bool inSection = false;
  while (reader.Next(&line)) {
    if (line.kind == Line::HEADER) {
      inSection = SameName(line.name, section);
    } else if (inSection && line.kind == Line::KEY && SameName(line.name, key)) {
      *value = line.value;
      return true;
    }
  }
  return false;
}

bool HasAny(Span s, const char* chars) {
  for (std::size_t i = 0; i < s.n; ++i)
    if (s.p[i] && std::strchr(chars, s.p[i])) return true;
  return false;
}

// Output text assembled in a growable block.
class COutput {
 public:
  bool Reserve(std::size_t n) { return m_block.Resize(n); }
  // The block is sized in advance for everything put here; Put never grows it, and a text
  // that would not fit marks the output as overflowed instead of writing past the block.
  void Put(const char* p, std::size_t n) {
    if (!n || m_bOverflow) return;
    if (n > m_block.Size() - m_n) {
      m_bOverflow = true;
      return;
    }
    std::memcpy(static_cast<char*>(m_block.Data()) + m_n, p, n);
    m_n += n;
  }
  bool Overflowed() const { return m_bOverflow; }
  void Put(Span s) { Put(s.p, s.n); }
  void Put(const char* s) { Put(s, std::strlen(s)); }
  const char* Data() const { return static_cast<const char*>(m_block.Data()); }
  std::size_t Size() const { return m_n; }
  CMemBlock& Block() { return m_block; }

 private:
  CMemBlock m_block;
  std::size_t m_n = 0;
  bool m_bOverflow = false;
};

int WriteAll(int fd, const char* p, std::size_t n) {
  while (n) {
    ssize_t put = ::write(fd, p, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return 1;
}

// Replaces the file at path with text: a temporary file beside it, flushed, then renamed.
int ReplaceFile(const char* path, const char* text, std::size_t n) {
  // Write through a symbolic link to its target rather than replacing the link.
  char target[PATH_MAX];
  struct stat lst {};
  if (::lstat(path, &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (!::realpath(path, target)) return 0;
  } else {
    std::size_t len = std::strlen(path);
    if (len + 1 > sizeof target) return 0;
    std::memcpy(target, path, len + 1);
  }
  const char* slash = std::strrchr(target, '/');
  const char* base = slash ? slash + 1 : target;
  int dirLen = slash ? static_cast<int>(slash - target) : 0;
  // The new file keeps the old one's permissions; a first file gets the usual 0666 less the
  // umask, which open applies.
  struct stat st {};
  const bool existed = ::stat(target, &st) == 0;
  char temp[PATH_MAX];
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    static std::atomic<unsigned> s_counter{0};
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    unsigned salt = static_cast<unsigned>(::getpid()) * 2654435761u ^ (s_counter++ * 40503u) ^
                    static_cast<unsigned>(now.tv_nsec);
    int len = slash ? std::snprintf(temp, sizeof temp, "%.*s/.%s.%08x", dirLen, target, base, salt)
                    : std::snprintf(temp, sizeof temp, ".%s.%08x", base, salt);
    if (len < 0 || static_cast<std::size_t>(len) >= sizeof temp) return 0;
    fd = ::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, existed ? 0600 : 0666);
    if (fd < 0 && errno != EEXIST) return 0;
  }
  if (fd < 0) return 0;
  bool ok = WriteAll(fd, text, n) && (!existed || ::fchmod(fd, st.st_mode & 07777) == 0) &&
            ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(temp, target) == 0;
  if (!ok) {
    ::unlink(temp);
    return 0;
  }
  // Make the rename itself durable; a failure here leaves the new file in place.
  char dir[PATH_MAX];
  std::snprintf(dir, sizeof dir, "%.*s", slash ? (dirLen ? dirLen : 1) : 1, slash ? target : ".");
  int dfd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return 1;
}

enum EDIT { kFailed, kUnchanged, kChanged };

// Forms in out the text of file with key set to value (null: deleted) in section, or, when
// keyText is null, with the whole section deleted. kUnchanged when the file needs no change.
EDIT EditText(const CFileImage& file, Span section, Span key, const char* keyText,
              const char* value, COutput* out) {
  const char* in = file.Data();
  std::size_t inN = file.Size();
  const bool deleting = !keyText || !value;
  if (deleting && !file.Existed()) return kUnchanged;

  const char* eol = CLineReader::UsesCrLf(in, inN) ? "\r\n" : "\n";
  std::size_t valueN = value ? std::strlen(value) : 0;
  // Room for the old text plus a new header line and key line with their terminators.
  if (!out->Reserve(inN + section.n + key.n + valueN + 16)) return kFailed;

  // First pass: where a new key would go (after the first matching section's last key line,
  // or its header), and whether the section or the key exists at all.
  bool haveSection = false, haveKey = false;
  std::size_t insertAfter = 0;  // the `next` of the line after which a new key goes
  {
    CLineReader reader(in, inN);
    Line line;
    bool inSection = false, inFirst = false;
    while (reader.Next(&line)) {
      if (line.kind == Line::HEADER) {
        inSection = SameName(line.name, section);
        inFirst = inSection && !haveSection;
        if (inFirst) {
          haveSection = true;
          insertAfter = line.next;
        }
      } else if (inSection && line.kind == Line::KEY) {
        if (keyText && SameName(line.name, key)) haveKey = true;
        if (inFirst) insertAfter = line.next;
      }
    }
  }
  if (deleting && (!haveSection || (keyText && !haveKey))) return kUnchanged;

  // Second pass: copy, replace, drop.
  CLineReader reader(in, inN);
  Line line;
  bool inSection = false, keyWritten = false;
  auto putKeyLine = [&](Span name, const char* term, std::size_t termN) {
    out->Put(name);
    out->Put("=", 1);
    out->Put(value, valueN);
    out->Put(term, termN);
    keyWritten = true;
  };
  while (reader.Next(&line)) {
    const char* raw = in + line.begin;
    std::size_t rawN = line.next - line.begin;
    if (line.kind == Line::HEADER) inSection = SameName(line.name, section);
    if (inSection && !keyText) continue;  // deleting the section: drop all its lines
    if (inSection && line.kind == Line::KEY && SameName(line.name, key)) {
      if (value && !keyWritten) {
        // Keep the line's own terminator; a last line without one stays without one.
        putKeyLine(line.name, in + line.end, line.next - line.end);
      }
      continue;
    }
    out->Put(raw, rawN);
    if (value && !keyWritten && haveSection && line.next == insertAfter) {
      if (line.next == line.end) out->Put(eol);  // the line had no terminator
      putKeyLine(key, eol, std::strlen(eol));
    }
  }
  if (value && !haveSection) {
    if (inN) {
      if (in[inN - 1] != '\n') out->Put(eol);
      out->Put(eol);
    }
    out->Put("[", 1);
    out->Put(section);
    out->Put("]", 1);
    out->Put(eol);
    putKeyLine(key, eol, std::strlen(eol));
  }
  if (out->Overflowed()) return kFailed;
  if (file.Existed() && out->Size() == inN && (inN == 0 || std::memcmp(out->Data(), in, inN) == 0))
    return kUnchanged;
  return kChanged;
}

// Rewrites the file with key set to value (null: deleted) in section, or, when key is null,
// with the whole section deleted; the copy that reads are served from takes the text the file
// has afterwards, and is dropped when the write fails.
int Rewrite(const char* path, const char* sectionText, const char* keyText, const char* value) {
  if (!path || !sectionText) return 0;
  Span section = Trim(sectionText);
  if (!section.n || HasAny(section, "]\r\n")) return 0;
  Span key = Trim(keyText);
  if (keyText) {
    if (!key.n || HasAny(key, "=\r\n") || key.p[0] == ';' || key.p[0] == '[') return 0;
  }
  if (value && std::strpbrk(value, "\r\n")) return 0;

  // Read and replaced under the lock, so that another process's change made meanwhile stays.
  CFileLock lock(path);
  CFileImage file;
  COutput out;
  EDIT edit = file.Load(path) ? EditText(file, section, key, keyText, value, &out) : kFailed;
  if (edit == kChanged && !ReplaceFile(path, out.Data(), out.Size())) edit = kFailed;
  if (edit == kFailed) {
    TheCopy().Drop();
    return 0;
  }
  if (edit == kChanged) file.Adopt(out.Block(), out.Size());
  TheCopy().Keep(path, file);
  return 1;
}

int MakeFolders(const char* dir) {
  struct stat st {};
  if (::stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) return 1;  // the usual case: nothing to make
  char buf[PATH_MAX];
  std::size_t len = std::strlen(dir);
  if (!len || len + 1 > sizeof buf) return 0;
  std::memcpy(buf, dir, len + 1);
  for (std::size_t i = 1; i <= len; ++i) {
    if (buf[i] != '/' && buf[i] != 0) continue;
    char saved = buf[i];
    buf[i] = 0;
    if (::mkdir(buf, 0777) != 0 && errno != EEXIST) return 0;
    buf[i] = saved;
  }
  return ::stat(dir, &st) == 0 && S_ISDIR(st.st_mode);
}

// The user's folder for the settings: $XDG_CONFIG_HOME/virivu, else $HOME/.config/virivu; false
// when neither variable names an absolute folder or the path does not fit.
bool UserSettingsFolder(char* buf, std::size_t size) {
  const char* xdg = ::getenv("XDG_CONFIG_HOME");
  const char* home = ::getenv("HOME");
  int len = -1;
  if (xdg && xdg[0] == '/')
    len = std::snprintf(buf, size, "%s/virivu", xdg);
  else if (home && home[0] == '/')
    len = std::snprintf(buf, size, "%s/.config/virivu", home);
  return len > 0 && static_cast<std::size_t>(len) < size;
}

// Whether the folder of the module that holds instance takes new files, as every settings write
// puts a temporary file there: access() with the real user's rights, which also reports a
// read-only mount. A module that cannot be found counts as writable (its folder is then used as
// before and fails as before).
bool ModuleFolderWritable(const void* instance) {
  char dir[PATH_MAX];
  return !MakeExePathName(instance, dir, sizeof dir, ".") || ::access(dir, W_OK) == 0;
}

// A value read like the classic integer reader: its leading decimal digits, with an optional
// sign, saturating at the int range.
int IntValue(Span value) {
  std::size_t i = 0;
  bool negative = false;
  if (value.p[0] == '-' || value.p[0] == '+') {
    negative = value.p[0] == '-';
    ++i;
  }
  long long n = 0;
  for (; i < value.n && value.p[i] >= '0' && value.p[i] <= '9'; ++i) {
    n = n * 10 + (value.p[i] - '0');
    if (n > static_cast<long long>(INT_MAX) + 1) n = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) return n > INT_MAX ? INT_MIN : -static_cast<int>(n);
  return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

}  // namespace

int ProfileReadInt(const char* path, const char* section, const char* key, int def) {
  if (!path || !section || !key) return def;
  int result = def;
  TheCopy().With(path, [&](const CFileImage& file) {
    Span value;
    if (FindValue(file, Trim(section), Trim(key), &value) && value.n) result = IntValue(value);
  });
  return result;
}

int ProfileReadString(const char* path, const char* section, const char* key, const char* def,
                      char* buf, int size) {
  if (!buf || size <= 0) return 0;
  // The value is copied out while the copy is held: another thread's read may replace it.
  auto store = [&](Span value) {
    std::size_t n =
        value.n < static_cast<std::size_t>(size - 1) ? value.n : static_cast<std::size_t>(size - 1);
    if (n) std::memcpy(buf, value.p, n);
    buf[n] = 0;
  };
  Span fallback{def ? def : "", def ? std::strlen(def) : 0};
  bool read = path && section && key && TheCopy().With(path, [&](const CFileImage& file) {
    Span value = fallback;
    FindValue(file, Trim(section), Trim(key), &value);
    store(value);
  });
  if (!read) store(fallback);
  return static_cast<int>(std::strlen(buf));
}

int ProfileWriteString(const char* path, const char* section, const char* key, const char* value) {
  if (!key) return 0;
  return Rewrite(path, section, key, value);
}

int ProfileWriteInt(const char* path, const char* section, const char* key, int value) {
  char text[16];
  std::snprintf(text, sizeof text, "%d", value);
  return ProfileWriteString(path, section, key, text);
}

int ProfileDeleteSection(const char* path, const char* section) {
  return Rewrite(path, section, nullptr, nullptr);
}

void ProfileDropCopy() { TheCopy().Drop(); }

int ProfileMakeSettingsPath(const void* instance, char* buf, int size, const char* name) {
  if (!buf || size <= 0 || !name) return 0;
  buf[0] = 0;
  const char* dir = ::getenv(kSettingsFolderVariable);
  char user[PATH_MAX];
  if ((!dir || !*dir) && !ModuleFolderWritable(instance) && UserSettingsFolder(user, sizeof user))
    dir = user;
  if (!dir || !*dir) return MakeExePathName(instance, buf, size, name);
  std::size_t dirLen = std::strlen(dir);
  while (dirLen > 1 && dir[dirLen - 1] == '/') --dirLen;
  int len = std::snprintf(buf, static_cast<std::size_t>(size), "%.*s/%s", static_cast<int>(dirLen),
                          dir, name);
  if (len < 0 || len >= size) {
    buf[0] = 0;
    return 0;
  }
  MakeFolders(dir);  // a later write reports a folder that could not be made
  return 1;
}
