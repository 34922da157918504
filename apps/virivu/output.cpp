#include "output.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/system/tempfile.h"

namespace cli {

namespace {

// ---- the temporary files a signal removes -----------------------------------------------------

// Slots written by the main thread and read by a signal handler: the path is stored before the
// slot is marked used, and the mark is cleared before the path changes. The marks lie together,
// apart from the paths, so that a scan touches one page and not one page a slot.
constexpr int kSlots = 16;
volatile std::sig_atomic_t g_slotUsed[kSlots];
char g_slotPath[kSlots][4096];

int Register(const std::string& path) {
  if (path.size() >= sizeof g_slotPath[0]) return -1;
  for (int i = 0; i < kSlots; ++i) {
    if (g_slotUsed[i]) continue;
    std::memcpy(g_slotPath[i], path.c_str(), path.size() + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_slotUsed[i] = 1;
    return i;
  }
  return -1;
}

void Unregister(const std::string& path) {
  for (int i = 0; i < kSlots; ++i)
    if (g_slotUsed[i] && path == g_slotPath[i]) {
      g_slotUsed[i] = 0;
      std::atomic_signal_fence(std::memory_order_seq_cst);
    }
}

void OnEndingSignal(int sig) {
  RemoveTemporaryOutputs();
  std::signal(sig, SIG_DFL);
  std::raise(sig);  // delivered once the handler returns: the process ends by the signal
}

// ---- names ------------------------------------------------------------------------------------

std::string FolderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash ? slash : 1);
}

std::string BaseOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "." + the name + "." hides the temporary file and keeps its origin visible; CreateTemporary
// adds six characters and ".tmp".
std::string TempPrefix(const std::string& base) { return "." + base.substr(0, 200) + "."; }

// Creates a new file "<folder>/<prefix>XXXXXX.tmp" (six random letters and digits, mode 0600)
// and stores its path. The name is registered before the file exists, so that a signal never
// finds a file of ours it does not know. False with errno set.
bool CreateTemporary(const std::string& folder, const std::string& prefix, std::string* path) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return false;
    std::string p = folder + "/" + prefix;
    for (unsigned char r : random) p += kChars[r % (sizeof kChars - 1)];
    p += ".tmp";
    const int slot = Register(p);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      *path = p;
      return true;
    }
    const int err = errno;
    if (slot >= 0) Unregister(p);
    errno = err;
    if (err != EEXIST) return false;
  }
  return false;
}

// Temporary files of an earlier write of the same name that were never removed (the process
// was killed): ours, regular files, untouched for a day.
void RemoveStaleTemporaries(const std::string& folder, const std::string& prefix) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  const std::time_t now = std::time(nullptr);
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.size() != prefix.size() + 10 || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - 4, 4, ".tmp") != 0)
      continue;
    bool random = true;
    for (std::size_t i = prefix.size(); i < prefix.size() + 6; ++i)
      random = random && std::isalnum(static_cast<unsigned char>(name[i]));
    struct stat st;
    if (!random || ::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || now - st.st_mtime < 24 * 3600)
      continue;
    ::unlinkat(::dirfd(dir), name.c_str(), 0);
  }
  ::closedir(dir);
}

// Where a symbolic link that leads nowhere would lead: the new file to create. False at a loop.
bool ResolveDanglingLink(const std::string& path, std::string* target, std::string* why) {
  std::string p = path;
  for (int hops = 0; hops < 40; ++hops) {
    char buf[4096];
    ssize_t n = ::readlink(p.c_str(), buf, sizeof buf - 1);
    if (n < 0) {
      if (errno == EINVAL || errno == ENOENT) {
        *target = p;
        return true;
      }
      *why = std::strerror(errno);
      return false;
    }
    std::string next(buf, static_cast<std::size_t>(n));
    p = next[0] == '/' ? next : FolderOf(p) + "/" + next;
  }
  *why = std::strerror(ELOOP);
  return false;
}

bool SameFile(const struct stat& a, int fd) {
  struct stat b;
  return ::fstat(fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string ErrnoWhy(const char* what) {
  return std::string(what) + " (" + std::strerror(errno) + ")";
}

}  // namespace

std::string OutputName(const std::string& path) { return path == "-" ? "standard output" : path; }

void RemoveTemporaryOutputs() {
  for (int i = 0; i < kSlots; ++i)
    if (g_slotUsed[i]) ::unlink(g_slotPath[i]);
}

void InstallOutputSignalHandlers() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = OnEndingSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
}

// ---- Output -----------------------------------------------------------------------------------

Output::~Output() { Discard(); }

bool Output::Fail(const std::string& why) {
  m_error = why;
  return false;
}

void Output::Discard() {
  if (m_stream && m_ownsStream) std::fclose(m_stream);
  m_stream = nullptr;
  m_ownsStream = false;
  if (!m_temp.empty()) {
    ::unlink(m_temp.c_str());
    Unregister(m_temp);
    m_temp.clear();
  }
  m_kind = kNone;
  m_spoolUsed = false;
}

bool Output::OpenDirect(const std::string& path, int fd) {
  m_kind = kDirect;
  if (fd == STDOUT_FILENO) {
    m_stream = stdout;
    return true;
  }
  if (fd < 0)
    fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  else
    fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (fd < 0 || !(m_stream = ::fdopen(fd, "wb"))) {
    std::string why = ErrnoWhy("cannot open for writing");
    if (fd >= 0) ::close(fd);
    m_kind = kNone;
    return Fail(why);
  }
  m_ownsStream = true;
  return true;
}

bool Output::Open(const std::string& path) {
  Discard();
  m_error.clear();
  if (path == "-") return OpenDirect(path, STDOUT_FILENO);
  if (path.empty() || BaseOf(path).empty()) return Fail("not a file name");
  struct stat lst, st;
  const bool link = ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
  std::string target = path;
  if (::stat(path.c_str(), &st) == 0) {
    // Standard output and error by another name (/dev/stdout, /proc/self/fd/1, or a device or
    // pipe they are on): written where they write, not opened again.
    if (link || !S_ISREG(st.st_mode)) {
      if (SameFile(st, STDOUT_FILENO)) return OpenDirect(path, STDOUT_FILENO);
      if (SameFile(st, STDERR_FILENO)) return OpenDirect(path, STDERR_FILENO);
    }
    if (S_ISDIR(st.st_mode)) return Fail("is a folder");
    if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) return OpenDirect(path, -1);
    if (!S_ISREG(st.st_mode))
      return Fail("is neither a file nor a character device nor a FIFO: not written");
    if (link) {
      char* full = ::realpath(path.c_str(), nullptr);
      if (!full) return Fail(ErrnoWhy("cannot follow the link"));
      target = full;
      std::free(full);
    }
  } else if (errno == ENOENT) {
    std::string why;
    if (link && !ResolveDanglingLink(path, &target, &why))
      return Fail("cannot follow the link (" + why + ")");
  } else {
    return Fail(ErrnoWhy("cannot write"));
  }
  const std::string folder = FolderOf(target), prefix = TempPrefix(BaseOf(target));
  RemoveStaleTemporaries(folder, prefix);
  if (!CreateTemporary(folder, prefix, &m_temp))
    return Fail("cannot create a file in " + folder + " (" + std::strerror(errno) + ")");
  m_target = target;
  m_kind = kReplace;
  return true;
}

bool Output::Seekable() const {
  if (m_kind == kReplace) return true;
  if (!m_stream) return false;
  int fd = ::fileno(m_stream);
  struct stat st;
  int flags = ::fcntl(fd, F_GETFL);
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 && !(flags & O_APPEND) &&
         ::lseek(fd, 0, SEEK_CUR) >= 0;
}

std::FILE* Output::Stream() {
  if (m_stream || m_kind != kReplace) return m_stream;
  m_stream = std::fopen(m_temp.c_str(), "wb");
  if (!m_stream) {
    Fail(ErrnoWhy("cannot write"));
    return nullptr;
  }
  m_ownsStream = true;
  return m_stream;
}

const std::string& Output::FilePath() {
  static const std::string none;
  if (m_kind == kReplace) return m_temp;
  if (m_kind != kDirect) return none;
  if (!m_spoolUsed) {
    const std::string prefix = "virivu-out.";
    RemoveStaleTemporaries(SystemTempFolder(), prefix);
    if (!CreateTemporary(SystemTempFolder(), prefix, &m_temp)) {
      Fail(std::string("cannot create a temporary file in ") + SystemTempFolder() + " (" +
           std::strerror(errno) + ")");
      return none;
    }
    m_spoolUsed = true;
  }
  return m_temp;
}

bool Output::Commit() {
  if (m_kind == kNone) return Fail("nothing to write");
  if (m_kind == kDirect) {
    bool ok = true;
    if (m_spoolUsed) {
      std::FILE* in = std::fopen(m_temp.c_str(), "rb");
      if (!in) return Fail(ErrnoWhy("cannot read the spooled data"));
      char buf[65536];
      std::size_t n;
      while (ok && (n = std::fread(buf, 1, sizeof buf, in)) > 0)
        ok = std::fwrite(buf, 1, n, m_stream) == n;
      if (ok && std::ferror(in)) {
        std::fclose(in);
        return Fail(ErrnoWhy("cannot read the spooled data"));
      }
      std::fclose(in);
    }
    ok = ok && std::fflush(m_stream) == 0 && !std::ferror(m_stream);
    if (!ok) return Fail(ErrnoWhy("cannot write"));
    if (m_ownsStream) {
      std::FILE* f = m_stream;
      m_stream = nullptr;
      m_ownsStream = false;
      if (std::fclose(f) != 0) return Fail(ErrnoWhy("cannot write"));
    }
    Discard();
    return true;
  }
  // The data on the disk before the name points at them.
  if (m_stream) {
    std::FILE* f = m_stream;
    m_stream = nullptr;
    m_ownsStream = false;
    bool ok = std::fflush(f) == 0 && !std::ferror(f) && ::fsync(::fileno(f)) == 0;
    std::string why = ok ? std::string() : ErrnoWhy("cannot write");
    if (std::fclose(f) != 0 && ok) {
      ok = false;
      why = ErrnoWhy("cannot write");
    }
    if (!ok) return Fail(why);
  } else {
    int fd = ::open(m_temp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
      std::string why = ErrnoWhy("cannot write");
      if (fd >= 0) ::close(fd);
      return Fail(why);
    }
    ::close(fd);
  }
  // The new file takes the old one's owner and permissions.
  struct stat st;
  mode_t mode;
  if (::stat(m_target.c_str(), &st) == 0) {
    if (::chown(m_temp.c_str(), st.st_uid, st.st_gid) != 0) {
      // Not allowed to give the file away: it stays ours.
    }
    mode = st.st_mode & 07777;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  ::chmod(m_temp.c_str(), mode);
  if (std::rename(m_temp.c_str(), m_target.c_str()) != 0)
    return Fail(ErrnoWhy("cannot replace the file"));
  Unregister(m_temp);
  m_temp.clear();
  m_kind = kNone;
  // The rename itself on the disk.
  int dir = ::open(FolderOf(m_target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace cli
