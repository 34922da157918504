// Outputs through the front end: every kind of target for every writer, broken pipes, failed
// writes, signals, stale temporary files, memory limits, and the render's level.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>

#include "cli_fixture.h"
#include "demo_song.h"

using namespace clitest;

// POSIX leaves it to the program to declare this. Start reads it to hand the child the test's own
// environment with a few changes.
extern char** environ;

namespace {

// ---- songs made here --------------------------------------------------------------------------

std::string Vlq(unsigned n) {
  // The last byte carries the low seven bits with its top bit clear; higher groups go in front
  // with the top bit set. 960 is 7 * 128 + 64, so it becomes 87 40. Zero still gives one byte,
  // because the string starts with one.
  std::string out(1, static_cast<char>(n & 0x7F));
  while (n >>= 7) out.insert(out.begin(), static_cast<char>((n & 0x7F) | 0x80));
  return out;
}

// Most significant byte first: 480 in two bytes is 01 E0. Bits above the given number of bytes are
// dropped.
std::string Be(unsigned v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// A Standard MIDI File of the given tracks (events without the end of track), 480 PPQ.
std::string Smf(int format, const std::vector<std::string>& tracks) {
  std::string out =
      "MThd" + Be(6, 4) + Be(static_cast<unsigned>(format), 2) + Be(tracks.size(), 2) + Be(480, 2);
  for (const std::string& t : tracks) {
    // The end of track is added here, before the length is taken, so that the chunk length counts
    // it. Its zero byte is a string of its own because a NUL inside the literal would end the text
    // early.
    std::string body = t + Vlq(0) + "\xFF\x2F" + std::string(1, '\0');
    out += "MTrk" + Be(static_cast<unsigned>(body.size()), 4) + body;
  }
  return out;
}

// Delta is in ticks since the previous event of the same track. The bytes go out as given, without
// running status, so each event brings its own status byte.
std::string Event(unsigned delta, std::initializer_list<int> bytes) {
  std::string out = Vlq(delta);
  for (int b : bytes) out += static_cast<char>(b);
  return out;
}

// 07 A1 20 is 500000 microseconds per quarter note, which is 120 BPM. At the 480 PPQ of Smf one
// tick is then 1/960 of a second.
const std::string kTempo120 = Event(0, {0xFF, 0x51, 3, 0x07, 0xA1, 0x20});

// One note of a quarter second, the song half a second long.
std::string ShortSong() {
  // The controller at tick 480 carries the song on past the note-off at 240. The render tests rely
  // on this length: a start at 240 lies inside the song and one at 480 does not.
  return Smf(0, {kTempo120 + Event(0, {0x90, 60, 100}) + Event(240, {0x80, 60, 0}) +
                 Event(240, {0xB0, 7, 100})});
}

// Six channels of four-note chords at velocity 100, a chord every half note.
std::string DenseSong(int chords) {
  static const int kChords[4][4] = {
      {60, 64, 67, 72}, {57, 60, 64, 69}, {53, 57, 60, 65}, {55, 59, 62, 67}};
  static const int kPrograms[6] = {0, 48, 19, 0, 61, 52};
  std::string t = kTempo120;
  for (int ch = 0; ch < 6; ++ch) t += Event(0, {0xC0 | ch, kPrograms[ch]});
  for (int c = 0; c < chords; ++c) {
    const int* chord = kChords[c % 4];
    // Odd channels play an octave lower. With six channels of four notes, 24 notes start on the
    // same tick.
    for (int ch = 0; ch < 6; ++ch)
      for (int i = 0; i < 4; ++i) t += Event(0, {0x90 | ch, chord[i] - 12 * (ch % 2), 100});
    bool first = true;
    for (int ch = 0; ch < 6; ++ch)
      for (int i = 0; i < 4; ++i) {
        // Only the first note-off of a chord carries the 960 ticks; the rest follow at delta 0, so
        // the whole chord ends together and the next one starts on that same tick.
        t += Event(first ? 960 : 0, {0x80 | ch, chord[i] - 12 * (ch % 2), 0});
        first = false;
      }
  }
  return Smf(0, {t});
}

// Tracks of many short notes: a song whose save takes a while.
std::string BigSong() {
  // Eight tracks of 40000 notes make 640000 events. SignalsLeaveNoTemporaryFile needs the save to
  // last long enough for a signal to arrive during it.
  std::vector<std::string> tracks;
  for (int ch = 0; ch < 8; ++ch) {
    std::string t;
    for (int i = 0; i < 40000; ++i)
      t += Event(i ? 10 : 0, {0x90 | ch, 40 + i % 40, 90}) + Event(5, {0x80 | ch, 40 + i % 40, 0});
    tracks.push_back(t);
  }
  return Smf(1, tracks);
}

// ---- running virivu with chosen standard streams ----------------------------------------------

struct Child {
  pid_t pid = -1;
  // Standard error goes to a file, so nobody has to drain a pipe while the child runs. Wait reads
  // the file and deletes it.
  std::string errPath;
};

// The descriptor in out stays the caller's to close, since Start only gives the child a copy. An
// empty value in env removes that variable from the child instead of setting it to nothing.
struct Launch {
  int out = -1;             // standard output (-1: /dev/null)
  bool ignorePipe = false;  // SIGPIPE ignored, as a parent may leave it
  long addressLimit = 0;    // bytes of address space (0: none)
  std::map<std::string, std::string> env;
};

// Forks and executes virivu without waiting for it, so that a test can act while it runs; Wait
// collects the result. The environment and arguments are built before the fork because another
// thread, such as the FIFO reader, may hold a lock at that moment, and the child would inherit it
// locked.
Child Start(const CliTest& t, const std::vector<std::string>& args, const Launch& how = {}) {
  std::map<std::string, std::string> vars;
  // Later assignments win: first the test's own environment, then the fixed settings for the
  // driver and the configuration folder, and last how.env, which can override both.
  for (char** e = environ; *e; ++e)
    if (const char* eq = std::strchr(*e, '='))
      vars[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
  vars["VIRIVU_MIDI"] = "virtual";
  vars["VIRIVU_CONFIG_DIR"] = t.ConfigDir();
  vars.erase("TERM");
  for (const auto& [k, v] : how.env) {
    if (v.empty())
      vars.erase(k);
    else
      vars[k] = v;
  }
  std::vector<std::string> envText, argText = {Binary()};
  for (const auto& [k, v] : vars) envText.push_back(k + "=" + v);
  argText.insert(argText.end(), args.begin(), args.end());
  // These arrays point into the strings of envText and argText, so neither vector may change from
  // here until execve. Both arrays end with the null pointer that execve needs.
  std::vector<char*> envp, argv;
  for (std::string& s : envText) envp.push_back(s.data());
  for (std::string& s : argText) argv.push_back(s.data());
  envp.push_back(nullptr);
  argv.push_back(nullptr);
  // A number per start gives each child its own error file, so one that has not been collected yet
  // is not overwritten by the next.
  static int serial = 0;
  Child c;
  c.errPath = t.File("stderr." + std::to_string(++serial));
  c.pid = fork();
  if (c.pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = how.out >= 0 ? how.out : open("/dev/null", O_WRONLY);
    int err = open(c.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // dup2 clears close-on-exec on the copy. The callers open their descriptors with O_CLOEXEC, so
    // the program sees the target as descriptor 1 only and inherits no second copy of it.
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Signals as a shell leaves them, whatever the test's threads block.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // An ignored signal stays ignored across execve, so the disposition is set explicitly both
    // ways and does not depend on what the test process inherited.
    signal(SIGPIPE, how.ignorePipe ? SIG_IGN : SIG_DFL);
    // Set in the child, so the test process keeps its own limit. Soft and hard limit are equal,
    // which stops an unprivileged program from raising it again.
    if (how.addressLimit) {
      struct rlimit l = {static_cast<rlim_t>(how.addressLimit),
                         static_cast<rlim_t>(how.addressLimit)};
      setrlimit(RLIMIT_AS, &l);
    }
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve failed. _exit leaves out the exit handlers and the stdio buffers
    // copied from the parent, which would otherwise run or be written twice. 127 is also the
    // status the memory test meets when the dynamic loader gives up.
    _exit(127);
  }
  return c;
}

Result Wait(const Child& c) {
  Result r;
  int wstatus = 0;
  while (waitpid(c.pid, &wstatus, 0) < 0) {
  }
  // A process ends either by exiting or by a signal, and only the matching field is filled in.
  // Tests use this to tell a reported error from a death by SIGPIPE.
  if (WIFEXITED(wstatus))
    r.status = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus))
    r.signal = WTERMSIG(wstatus);
  // Read only once the process has ended, so the text is complete.
  r.err = ReadFile(c.errPath);
  std::remove(c.errPath.c_str());
  return r;
}

// Runs with standard output into a file; Result::out holds it.
Result RunTo(const CliTest& t, const std::vector<std::string>& args, Launch how = {}) {
  // The name is the same for every run and the file is truncated each time, so runs on one CliTest
  // must follow one another.
  std::string path = t.File("stdout");
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  how.out = fd;
  Result r = Wait(Start(t, args, how));
  close(fd);
  r.out = ReadFile(path);
  return r;
}

std::string Shown(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += a + " ";
  return s;
}

// The temporary files in a folder (names ending in ".tmp").
std::vector<std::string> Temporaries(const std::string& dir) {
  // Looks at the folder itself, not at its subfolders. A folder that cannot be opened gives an
  // empty list, and a file called just ".tmp" is not counted.
  std::vector<std::string> found;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strlen(e->d_name) > 4 &&
          std::strcmp(e->d_name + std::strlen(e->d_name) - 4, ".tmp") == 0)
        found.push_back(e->d_name);
    closedir(d);
  }
  return found;
}

// With follow false a symbolic link is reported as a link; otherwise the answer is about what it
// points to. Zero, which matches no file type, means that the path or the link's target is
// missing.
mode_t Kind(const std::string& path, bool follow = true) {
  struct stat st;
  int rc = follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st);
  return rc == 0 ? (st.st_mode & S_IFMT) : 0;
}

// ---- WAVE -------------------------------------------------------------------------------------

unsigned Le32(const std::string& d, std::size_t at) {
  // Goes from the highest byte down, as WAVE sizes are little endian. Without the cast a byte of
  // 0x80 or more would be sign-extended and spoil the bits above it. The caller makes sure that
  // four bytes exist at this place.
  unsigned v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(d[at + i]);
  return v;
}

// The samples of a canonical 16-bit WAVE file (after the 44-byte header).
std::vector<short> Samples(const std::string& wav) {
  // Data of 44 bytes or fewer gives no samples, and an odd last byte is dropped. The bytes are
  // copied as they lie, which fits a little-endian host.
  std::vector<short> s(wav.size() > 44 ? (wav.size() - 44) / 2 : 0);
  if (!s.empty()) std::memcpy(s.data(), wav.data() + 44, s.size() * 2);
  return s;
}

// Works in int because -32768 has the magnitude 32768, which a short cannot hold. No samples give
// 0.
int Peak(const std::vector<short>& s) {
  int peak = 0;
  for (short x : s) peak = std::max(peak, std::abs(static_cast<int>(x)));
  return peak;
}

// Same sound: as many samples, none more than one step apart (the synthesizer's threads may
// add up a voice's parts in another order).
void ExpectSameSamples(const std::string& a, const std::string& b, const std::string& what) {
  std::vector<short> x = Samples(a), y = Samples(b);
  // A fatal failure returns from this helper only, which keeps the loop from reading past the
  // shorter vector; the calling test goes on.
  ASSERT_EQ(x.size(), y.size()) << what;
  int most = 0;
  for (std::size_t i = 0; i < x.size(); ++i) most = std::max(most, std::abs(x[i] - y[i]));
  EXPECT_LE(most, 1) << what;
}

// ---- the kinds of target ----------------------------------------------------------------------

enum TargetKind {
  // CheckEveryKind runs from kNewName to kFolder and kKindNames is indexed by these values. A new
  // kind therefore goes between those two, at the same place in both lists.
  kNewName,
  kFile,
  kLinkToFile,
  kDanglingLink,
  kNullDevice,
  kFullDevice,
  kFifo,
  kDash,
  kDevStdout,
  kFolder
};
const char* const kKindNames[] = {"new name",    "file",        "link to a file", "dangling link",
                                  "null device", "full device", "FIFO",           "-",
                                  "/dev/stdout", "folder"};

// One way of making virivu write a file. The name also becomes part of folder names, so it must
// suit a path and differ between the writers of one test.
struct Writer {
  const char* name;
  std::vector<std::string> args;  // "OUT" stands for the target
  bool wave;                      // the output is a WAVE file
};

class CliOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    m_short = m_t.File("short.mid");
    WriteFile(m_short, ShortSong());
    // Tests pass this folder as TMPDIR, so a temporary file left there can be found without
    // looking through the system's own folder.
    mkdir(m_t.File("tmp").c_str(), 0700);
  }

  std::vector<std::string> With(const Writer& w, const std::string& out) const {
    std::vector<std::string> args = w.args;
    // Only an argument that is exactly "OUT" is replaced; a path that merely contains those
    // letters stays as it is.
    for (std::string& a : args)
      if (a == "OUT") a = out;
    return args;
  }

  // A device node of our own (root), else the system's (which a user cannot replace anyway).
  std::string Device(const std::string& dir, const char* name, unsigned minor) const {
    std::string path = dir + "/" + name;
    // On Linux major 1 holds the memory devices, with minor 3 for null and 7 for full. If mknod
    // fails even for root, as it can in a container, the system's device is used.
    if (geteuid() == 0 && mknod(path.c_str(), S_IFCHR | 0666, makedev(1, minor)) == 0) return path;
    return minor == 3 ? "/dev/null" : "/dev/full";
  }

  // Writes with w to each kind of target and checks what became of the target.
  void CheckEveryKind(const Writer& w) {
    // What a plain new file gets.
    const std::string refDir = m_t.File(std::string("ref-") + w.name);
    // The same command is first run to a new file, and its bytes are what every other target must
    // receive.
    mkdir(refDir.c_str(), 0755);
    Result ref = RunTo(m_t, With(w, refDir + "/out"));
    ASSERT_EQ(ref.status, 0) << w.name << ": " << ref.err;
    const std::string expected = ReadFile(refDir + "/out");
    ASSERT_FALSE(expected.empty()) << w.name;
    const std::map<std::string, std::string> env = {{"TMPDIR", m_t.File("tmp")}};

    for (int k = kNewName; k <= kFolder; ++k) {
      const std::string what = std::string(w.name) + " to a " + kKindNames[k];
      const std::string dir = m_t.File(std::string(w.name) + "-" + std::to_string(k));
      mkdir(dir.c_str(), 0755);
      // The command is given out, while real is where the bytes must land. They differ for links,
      // where the target has to be written and the link kept.
      std::string out = dir + "/out", real = out;
      switch (k) {
        case kFile:
          WriteFile(out, "old");
          // The mode is set after the file exists, so the umask has no part in it. 0640 here and
          // 0604 for the linked file are both checked after the run, which shows that the old
          // file's mode is carried over.
          chmod(out.c_str(), 0640);
          break;
        case kLinkToFile:
          real = dir + "/target";
          WriteFile(real, "old");
          chmod(real.c_str(), 0604);
          // A relative link resolves from the folder that holds it, so a writer that took "target"
          // from its current folder would miss the file.
          symlink("target", out.c_str());
          break;
        case kDanglingLink:
          real = dir + "/target";
          symlink("target", out.c_str());
          break;
        case kNullDevice: out = Device(dir, "null", 3); break;
        case kFullDevice: out = Device(dir, "full", 7); break;
        case kFifo: mkfifo(out.c_str(), 0644); break;
        case kDash: out = "-"; break;
        case kDevStdout: out = "/dev/stdout"; break;
        case kFolder: mkdir(out.c_str(), 0755); break;
      }
      std::future<std::string> reader;
      // Opening a FIFO blocks until the other end is opened too, and RunTo returns only when the
      // command has ended. The reader must therefore already be running in another thread, or
      // neither side would get on.
      if (k == kFifo) reader = std::async(std::launch::async, [out] { return ReadFile(out); });
      Launch how;
      how.env = env;
      Result r = RunTo(m_t, With(w, out), how);
      std::string got = k == kFifo                      ? reader.get()
                        : k == kDash || k == kDevStdout ? r.out
                                                        : ReadFile(real);
      if (k == kFullDevice || k == kFolder) {
        EXPECT_EQ(r.status, 2) << what << ": " << r.err;
        EXPECT_TRUE(r.OneErrorLine()) << what << ": [" << r.err << "]";
        EXPECT_NE(r.err.find(k == kFolder ? "is a folder" : "No space left"), std::string::npos)
            << what << ": " << r.err;
        // The failed write must leave the target what it was: still a folder or still a device,
        // not a regular file put in its place.
        EXPECT_EQ(Kind(out), k == kFolder ? S_IFDIR : S_IFCHR) << what;
      } else {
        ASSERT_EQ(r.status, 0) << what << ": " << r.err;
        if (k == kNullDevice) {
          EXPECT_EQ(Kind(out), S_IFCHR) << what;
        } else if (w.wave && k == kFifo) {
          // No going back on a FIFO: the header gives the largest sizes, the samples follow.
          ASSERT_GE(got.size(), 44u) << what;
          EXPECT_EQ(got.substr(0, 4), "RIFF") << what;
          EXPECT_EQ(Le32(got, 4), 0xFFFFFFFFu) << what;
          // The RIFF size counts from byte 8 and so includes 36 bytes before the samples. The data
          // size is smaller by that much, even when both stand for an unknown length.
          EXPECT_EQ(Le32(got, 40), 0xFFFFFFFFu - 36) << what;
          ExpectSameSamples(got, expected, what);
        } else if (w.wave) {
          // The header must match byte for byte; only the samples may differ, by one step.
          EXPECT_EQ(got.substr(0, 44), expected.substr(0, 44)) << what;
          ExpectSameSamples(got, expected, what);
        } else {
          EXPECT_EQ(got, expected) << what;
        }
      }
      // Links stay links, files keep their permissions, FIFOs stay FIFOs.
      if (k == kLinkToFile || k == kDanglingLink) {
        EXPECT_EQ(Kind(out, false), S_IFLNK) << what;
      }
      if (k == kFile) {
        EXPECT_EQ(Kind(out, false), S_IFREG) << what;
      }
      struct stat st;
      if (k == kFile && stat(out.c_str(), &st) == 0) {
        EXPECT_EQ(st.st_mode & 0777, 0640u) << what;
      }
      if (k == kLinkToFile && stat(real.c_str(), &st) == 0) {
        EXPECT_EQ(st.st_mode & 0777, 0604u) << what;
      }
      if (k == kFifo) {
        EXPECT_EQ(Kind(out), S_IFIFO) << what;
      }
      // /dev/stdout is itself a link on Linux. A writer running as root that renamed a finished
      // file over it would replace it for the whole system.
      EXPECT_EQ(Kind("/dev/stdout", false), S_IFLNK);
      // The message is evaluated only when the check fails, so the list has a first element by
      // then.
      EXPECT_TRUE(Temporaries(dir).empty()) << what << ": " << Temporaries(dir)[0];
      EXPECT_TRUE(Temporaries(m_t.File("tmp")).empty()) << what;
    }
  }

  CliTest m_t;
  std::string m_short;
};

TEST_F(CliOutput, ConvertAndExportWriteEveryKindOfTarget) {
  // With --to the type does not depend on the target. Without it, a native input written to "-"
  // would stay native.
  CheckEveryKind({"convert", {"convert", demo::NativePath(), "OUT", "--to", "smf1"}, false});
  CheckEveryKind(
      {"export",
       {"instruments", SourcePath("examples/virivu_gm.ins"), "--export", "Drum Kit Module", "OUT"},
       false});
}

TEST_F(CliOutput, RenderWritesEveryKindOfTargetForTheWave) {
  CheckEveryKind({"render", {"render", m_short, "OUT", "--rate", "8000"}, true});
}

TEST_F(CliOutput, RenderWritesEveryKindOfTargetForTheMidiLog) {
  // The wave itself goes to a fixed file and the log is the output under test. It is compared byte
  // for byte, without the tolerance for samples.
  CheckEveryKind({"log",
                  {"render", m_short, m_t.File("log.wav"), "--rate", "8000", "--midi-log", "OUT"},
                  false});
}

// A reader that has gone: the process ends by SIGPIPE as it usually does, or, with SIGPIPE
// ignored, says that it cannot write; either way no temporary file stays.
TEST_F(CliOutput, ABrokenPipeLeavesNoTemporaryFile) {
  const std::string gm = SourcePath("examples/virivu_gm.ins");
  const std::vector<std::vector<std::string>> cases = {
      {"render", m_short, m_t.File("a.wav"), "--midi-log", "-"},
      {"render", m_short, "-"},
      {"convert", demo::NativePath(), "-"},
      {"instruments", gm, "--export", "Drum Kit Module", "-"},
      {"info", demo::NativePath()},
      {"events", demo::NativePath(), "--json"},
      {"status"},
  };
  for (bool ignore : {false, true}) {
    for (const auto& args : cases) {
      const std::string what = Shown(args) + (ignore ? "(SIGPIPE ignored)" : "");
      int fds[2];
      ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
      // The reading end is closed before the command starts, so its first write already meets a
      // broken pipe and no timing is involved.
      close(fds[0]);
      Launch how;
      how.out = fds[1];
      how.ignorePipe = ignore;
      how.env = {{"TMPDIR", m_t.File("tmp")}};
      Result r = Wait(Start(m_t, args, how));
      close(fds[1]);
      if (ignore) {
        EXPECT_EQ(r.status, 2) << what << ": " << r.err;
        EXPECT_TRUE(r.OneErrorLine()) << what << ": [" << r.err << "]";
        EXPECT_NE(r.err.find("Broken pipe"), std::string::npos) << what << ": " << r.err;
      } else if (r.signal != SIGPIPE) {
        // The JACK client library blocks SIGPIPE in a thread that opens a client (status tries
        // the JACK driver): the write then fails instead, and says so.
        EXPECT_EQ(r.status, 2) << what << ": " << r.err;
        EXPECT_NE(r.err.find("Broken pipe"), std::string::npos) << what << ": " << r.err;
      }
      EXPECT_TRUE(Temporaries(m_t.Dir()).empty()) << what << ": " << Temporaries(m_t.Dir())[0];
      EXPECT_TRUE(Temporaries(m_t.File("tmp")).empty()) << what;
      // In the first case only the log goes to the pipe, yet the wave must not appear either: a
      // render that could not write all its outputs leaves none.
      EXPECT_FALSE(Exists(m_t.File("a.wav"))) << what;
    }
  }
}

TEST_F(CliOutput, EveryCommandReportsAStandardOutputItCouldNotWrite) {
  const std::string gm = SourcePath("examples/virivu_gm.ins");
  const std::vector<std::vector<std::string>> cases = {
      {"info", demo::MidiPath()},
      {"info", demo::NativePath(), "--json"},
      {"events", demo::NativePath()},
      {"status"},
      {"devices"},
      {"instruments", gm, "--list"},
      {"instruments", gm, "--show", "Drum Kit Module"},
      {"instruments", gm, "--export", "Drum Kit Module", "-"},
      {"convert", demo::NativePath(), "-"},
      {"render", m_short, "-", "--rate", "8000"},
      {"render", m_short, m_t.File("x.wav"), "--rate", "8000", "--midi-log", "-"},
      {"info", "--help"},
      {"--help"},
      {"--version"},
  };
  // Every write to /dev/full fails for want of space. Short texts such as the version may sit in a
  // buffer until the end, so the command has to notice a failed flush as well as a failed write.
  int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  for (const auto& args : cases) {
    Launch how;
    how.out = full;
    Result r = Wait(Start(m_t, args, how));
    EXPECT_EQ(r.status, 2) << Shown(args) << r.err;
    EXPECT_TRUE(r.OneErrorLine()) << Shown(args) << "[" << r.err << "]";
    EXPECT_NE(r.err.find("standard output"), std::string::npos) << Shown(args) << r.err;
  }
  close(full);
  EXPECT_FALSE(Exists(m_t.File("x.wav")));
  EXPECT_TRUE(Temporaries(m_t.Dir()).empty());
}

// Waits until the folder holds a temporary file, then sends sig; false when the process ended
// first.
bool SignalWhileWriting(const Child& c, const std::string& dir, int sig) {
  // Polls up to 20000 times with 200 microseconds between, so at least four seconds, and then also
  // gives false. True says only that the signal was sent after a temporary file was seen; the save
  // may finish first, so callers check how the process ended.
  for (int i = 0; i < 20000; ++i) {
    if (!Temporaries(dir).empty()) {
      kill(c.pid, sig);
      return true;
    }
    if (waitpid(c.pid, nullptr, WNOHANG) == c.pid) return false;
    usleep(200);
  }
  return false;
}

TEST_F(CliOutput, SignalsLeaveNoTemporaryFile) {
  // The render catches SIGINT, SIGTERM and SIGHUP (a closed terminal) and ends saying so.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    const std::string dir = m_t.File("render-" + std::to_string(sig));
    mkdir(dir.c_str(), 0755);
    Child c = Start(m_t, {"render", demo::NativePath(), dir + "/out.wav"});
    ASSERT_TRUE(SignalWhileWriting(c, dir, sig)) << strsignal(sig);
    Result r = Wait(c);
    // The render handles the signal itself, so it exits with a status and a message. The
    // conversion below dies by the signal instead.
    EXPECT_EQ(r.status, 2) << strsignal(sig) << ": " << r.err;
    EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
    EXPECT_TRUE(Temporaries(dir).empty()) << strsignal(sig);
    EXPECT_FALSE(Exists(dir + "/out.wav")) << strsignal(sig);
  }
  // A conversion ends by the signal, its temporary file removed (a save is short: a signal that
  // came too late is tried again).
  const std::string big = m_t.File("big.mid");
  WriteFile(big, BigSong());
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    const std::string dir = m_t.File("convert-" + std::to_string(sig));
    mkdir(dir.c_str(), 0755);
    bool landed = false;
    for (int attempt = 0; attempt < 10 && !landed; ++attempt) {
      Child c = Start(m_t, {"convert", big, dir + "/out.vrv"});
      bool sent = SignalWhileWriting(c, dir, sig);
      Result r = Wait(c);
      // An attempt counts only if the signal was sent during the save and also ended the process.
      // Otherwise the save was done first, and its finished file is removed before the next
      // attempt.
      landed = sent && r.signal == sig;
      EXPECT_TRUE(Temporaries(dir).empty()) << strsignal(sig);
      if (landed) {
        EXPECT_FALSE(Exists(dir + "/out.vrv")) << strsignal(sig);
      }
      std::remove((dir + "/out.vrv").c_str());
    }
    EXPECT_TRUE(landed) << strsignal(sig) << " never came while the song was written";
  }
}

TEST_F(CliOutput, ASaveRemovesItsOwnStaleTemporaryFiles) {
  const std::string dir = m_t.Dir();
  auto age = [](const std::string& path, long seconds) {
    // Sets access and modification time alike, to the given number of seconds before now. It has
    // to come after WriteFile, which would make the file new again.
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = time(nullptr) - seconds;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  };
  // Only the first has all it takes to be removed: the name of the file being saved, six
  // characters before ".tmp", and an age of two days. The others each miss one: fresh is an hour
  // old, other belongs to another output, and notOurs has five letters there.
  const std::string stale = dir + "/.out.mid.Ab3xY9.tmp", fresh = dir + "/.out.mid.Qw12er.tmp",
                    other = dir + "/.other.mid.Zz99zz.tmp", notOurs = dir + "/.out.mid.notes.tmp";
  for (const std::string& p : {stale, fresh, other, notOurs}) WriteFile(p, "left by a killed run");
  for (const std::string& p : {stale, other, notOurs}) age(p, 2 * 24 * 3600);
  age(fresh, 3600);
  ASSERT_EQ(RunTo(m_t, {"convert", demo::NativePath(), dir + "/out.mid"}).status, 0);
  EXPECT_FALSE(Exists(stale));
  EXPECT_TRUE(Exists(fresh));
  EXPECT_TRUE(Exists(other));
  EXPECT_TRUE(Exists(notOurs));
}

// ---- convert's choice of file type ------------------------------------------------------------

TEST_F(CliOutput, ConvertKeepsTheStandardMidiFormatOfItsInput) {
  const std::string smf0 = m_t.File("zero.mid"), smf1 = m_t.File("one.mid");
  WriteFile(smf0, ShortSong());
  WriteFile(smf1, Smf(1, {kTempo120, Event(0, {0x90, 60, 100}) + Event(480, {0x80, 60, 0})}));
  struct Case {
    std::string in, out;
    std::vector<std::string> extra;
    const char* kind;  // "smf0", "smf1", "riff" or "native", read from the bytes written
  };
  const Case cases[] = {
      {smf0, "a.mid", {}, "smf0"},
      {smf0, "a.MIDI", {}, "smf0"},
      {smf0, "a.kar", {}, "smf0"},
      {smf0, "a.smf", {}, "smf0"},
      {smf0, "a.rmi", {}, "riff"},  // a RIFF MIDI file holds format 1
      {smf1, "b.kar", {}, "smf1"},
      {demo::NativePath(), "c.mid", {}, "smf1"},
      {smf0, "d.vrv", {}, "native"},
      {smf0, "e", {}, "native"},
      {smf0, "-", {}, "smf0"},
      {smf1, "-", {}, "smf1"},
      {demo::NativePath(), "-", {}, "native"},
      {smf0, "-", {"--to", "smf1"}, "smf1"},
      {smf0, "f.mid", {"--to", "smf1"}, "smf1"},
      {demo::NativePath(), "g.kar", {"--to", "smf0"}, "smf0"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"convert", c.in, c.out == "-" ? c.out : m_t.File(c.out)};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Result r = RunTo(m_t, args);
    ASSERT_EQ(r.status, 0) << Shown(args) << r.err;
    std::string data = c.out == "-" ? r.out : ReadFile(m_t.File(c.out));
    // The type is read from the first bytes, not from the name. In a Standard MIDI File the format
    // is the two bytes after "MThd" and the four-byte length, so its low byte is at index 9.
    std::string kind = data.compare(0, 8, "HALVORIN") == 0 ? "native"
                       : data.compare(0, 4, "MThd") == 0   ? (data[9] == 0 ? "smf0" : "smf1")
                       : data.compare(0, 4, "RIFF") == 0   ? "riff"
                                                           : "other";
    EXPECT_EQ(kind, c.kind) << Shown(args);
  }
}

// ---- the render's level, soundfont and start ----------------------------------------------------

TEST_F(CliOutput, TheDefaultLevelLeavesRoomForADenseSong) {
  const std::string dense = m_t.File("dense.mid"), out = m_t.File("dense.wav");
  WriteFile(dense, DenseSong(4));
  Result r = RunTo(m_t, {"render", dense, out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("clipped"), std::string::npos) << r.err;
  const std::string ours = ReadFile(out);
  const int peak = Peak(Samples(ours));
  // 32767 is full scale, so a peak below it means nothing reached the limit. The lower bound keeps
  // a nearly silent render from passing.
  EXPECT_LT(peak, 32767);
  EXPECT_GT(peak, 8000) << "hardly a dense song";

  // Louder clips, and the warning counts the frames.
  Result loud = RunTo(m_t, {"render", dense, out, "--gain", "0.6"});
  ASSERT_EQ(loud.status, 0) << loud.err;
  std::size_t at = loud.err.find(" frames were clipped");
  ASSERT_NE(at, std::string::npos) << loud.err;
  // The number stands between two spaces, the second of which is at. Searching back from just
  // before it finds the first, and atol stops reading at the second.
  EXPECT_GT(std::atol(loud.err.substr(loud.err.rfind(' ', at - 1) + 1).c_str()), 0) << loud.err;
  EXPECT_TRUE(loud.OneErrorLine()) << loud.err;

  // FluidSynth's own renderer at its default level, with the same soundfont, is as loud.
  const std::string sf2 = "/usr/share/sounds/sf2/TimGM6mb.sf2", theirs = m_t.File("fluidsynth.wav");
  if (access("/usr/bin/fluidsynth", X_OK) == 0 && access(sf2.c_str(), R_OK) == 0) {
    Result f = RunTo(m_t, {"render", dense, out, "--soundfont", sf2});
    ASSERT_EQ(f.status, 0) << f.err;
    std::string cmd = "/usr/bin/fluidsynth -q -n -i -F '" + theirs + "' -r 44100 '" + sf2 + "' '" +
                      dense + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // The ratio of the two peaks in decibels. The bound of 1.5 dB lets ours be between about 0.84
    // and 1.19 times the other.
    double db = 20 * std::log10(static_cast<double>(Peak(Samples(ReadFile(out)))) /
                                Peak(Samples(ReadFile(theirs))));
    EXPECT_LT(std::fabs(db), 1.5) << "peak " << db << " dB from FluidSynth's";
  } else if (std::getenv("CI")) {
    FAIL() << "fluidsynth or " << sf2 << " is missing";
  }
}

TEST_F(CliOutput, RenderRefusesWhatItCannotDoAsItShould) {
  const std::string out = m_t.File("x.wav");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    const char* says;
  };
  // Status 1 is for a bad argument and 3 for a soundfont that cannot be used. A start at 480, the
  // very end of the short song, is refused like one beyond it, and the upper-case FLAC shows that
  // the extension's case does not matter.
  const Case cases[] = {
      {{"render", m_short, m_t.File("x.mp3")}, {}, 1, "WAVE"},
      {{"render", m_short, m_t.File("x.FLAC")}, {}, 1, "WAVE"},
      {{"render", m_short, out, "--gain", "11"}, {}, 1, "--gain"},
      {{"render", m_short, out, "--gain", "-1"}, {}, 1, "--gain"},
      {{"render", m_short, out, "--gain", "loud"}, {}, 1, "--gain"},
      {{"render", m_short, out, "--from", "3:1:0"}, {}, 1, "past the song's end"},
      {{"render", m_short, out, "--from", "480"}, {}, 1, "past the song's end"},
      {{"render", m_short, out},
       {{"VIRIVU_SOUNDFONT", m_t.File("none.sf2")}},
       3,
       "VIRIVU_SOUNDFONT"},
      {{"render", m_short, out}, {{"VIRIVU_SOUNDFONT", m_short}}, 3, "not a SoundFont 2 file"},
      {{"render", m_short, out, "--soundfont", m_t.File("none.sf2")}, {}, 3, "none.sf2"},
  };
  for (const Case& c : cases) {
    Launch how;
    how.env = c.env;
    Result r = RunTo(m_t, c.args, how);
    EXPECT_EQ(r.status, c.status) << Shown(c.args) << r.err;
    EXPECT_TRUE(r.OneErrorLine()) << Shown(c.args) << "[" << r.err << "]";
    EXPECT_NE(r.err.find(c.says), std::string::npos) << Shown(c.args) << r.err;
    EXPECT_FALSE(Exists(out)) << Shown(c.args);
  }
  // A start before the end plays what is left.
  Result r = RunTo(m_t, {"render", m_short, out, "--from", "240", "--rate", "8000"});
  EXPECT_EQ(r.status, 0) << r.err;
}

// ---- memory limits ----------------------------------------------------------------------------

TEST_F(CliOutput, UnderAMemoryLimitCommandsSayOutOfMemoryOrWork) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than any limit here";
#endif
  const std::vector<std::vector<std::string>> commands = {
      {"info", demo::MidiPath()},
      {"events", demo::NativePath()},
      {"convert", demo::MidiPath(), m_t.File("c.vrv")}};
  int worked = 0;
  // Steps through the limits at which a program goes from not loading at all, through running out
  // of memory on the way, to working. Any of these may happen at a given limit, but never an end
  // by a signal, as an uncaught exception would cause.
  for (long mb = 20; mb <= 60; mb += 2) {
    for (const auto& args : commands) {
      Launch how;
      how.addressLimit = mb << 20;
      Result r = Wait(Start(m_t, args, how));
      const std::string what = Shown(args) + "at " + std::to_string(mb) + " MB";
      ASSERT_TRUE(r.Exited()) << what << ": signal " << r.signal << " " << r.err;
      // The loader could not map a library, so virivu never ran and the message is not its own.
      // The cut-off word matches both "library" and "libraries".
      if (r.status == 127) {
        EXPECT_NE(r.err.find("shared librar"), std::string::npos)
            << what << ": " << r.err;  // the loader's
      } else if (r.status != 0) {
        EXPECT_EQ(r.status, 2) << what << ": " << r.err;
        EXPECT_TRUE(r.OneErrorLine()) << what << ": [" << r.err << "]";
        EXPECT_NE(r.err.find("out of memory"), std::string::npos) << what << ": " << r.err;
      } else {
        ++worked;
      }
    }
  }
  // Without this the test would pass even if every limit were too small for any command to finish.
  EXPECT_GT(worked, 0);
  // The render starts as many synthesizer threads as fit, or says why it cannot start.
  for (long mb : {40, 56, 80, 128, 256, 512}) {
    Launch how;
    how.addressLimit = mb << 20;
    Result r = Wait(Start(m_t, {"render", m_short, m_t.File("m.wav"), "--rate", "8000"}, how));
    const std::string what = "render at " + std::to_string(mb) + " MB";
    ASSERT_TRUE(r.Exited()) << what << ": signal " << r.signal << " " << r.err;
    // From 128 MB on the render has to succeed. Below that it may fail, but with a known status
    // and some message.
    if (mb >= 128) {
      EXPECT_EQ(r.status, 0) << what << ": " << r.err;
    }
    if (r.status != 0) {
      EXPECT_TRUE(r.status == 2 || r.status == 3 || r.status == 127) << what << ": " << r.err;
      EXPECT_FALSE(r.err.empty()) << what;
    }
  }
}

}  // namespace
