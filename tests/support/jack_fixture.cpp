/*
 * Runs a private JACK server with a dummy driver for the tests, connects a test client to it and
 * matches what the client captured with what was expected. The entry points of libjack are loaded
 * at run time, so a machine without it gets a reason instead of a link failure. Once the client is
 * active, its process callback runs on JACK's thread and trades events with the test through
 * rings, and values through atomics. The callback also records gaps between cycles, and the
 * matching functions use those gaps to decide which expected events may be absent.
 */
#include "support/jack_fixture.h"

#include "platform/system/midi.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace e2e {

// Splits the time because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000
// ns. A signal can end the sleep early; it is not resumed.
void SleepMs(long ms) {
  struct timespec ts {
    ms / 1000, (ms % 1000) * 1000000L
  };
  nanosleep(&ts, nullptr);
}

// The first deadline counts from construction, so build the pacer right before the loop it paces.
DeadlinePacer::DeadlinePacer() { clock_gettime(CLOCK_MONOTONIC, &m_at); }

// Moves the stored deadline instead of sleeping from now, so late wake-ups do not add up. With
// waits of 1 ms, waking 0.3 ms late from the first still leaves the second due at 2 ms.
void DeadlinePacer::Wait(long ns) {
  m_at.tv_nsec += ns;
  while (m_at.tv_nsec >= 1000000000L) m_at.tv_nsec -= 1000000000L, ++m_at.tv_sec;
  // An interrupted sleep simply starts again: the deadline is absolute, so the repeat does not
  // lengthen the wait.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &m_at, nullptr) != 0) {
  }
}

// Loads the library once and keeps the outcome for the life of the program, failure included:
// later calls return the same table or the same error text. A caller must pass a valid why, since
// it is written on failure.
const JackApi* JackApi::Get(std::string* why) {
  static JackApi api;
  static bool loaded = false;
  static std::string error;
  if (loaded) return &api;
  if (!error.empty()) {
    *why = error;
    return nullptr;
  }
  void* lib = dlopen("libjack.so.0", RTLD_NOW | RTLD_GLOBAL);
  if (!lib) {
    error = std::string("cannot load libjack: ") + dlerror();
    *why = error;
    return nullptr;
  }
  bool ok = true;
  // Takes the function pointer's type from the field it fills. A missing symbol only clears ok, so
  // the table is rejected as a whole after the lookups and is never handed out with null entries.
  auto get = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
    if (!fn) ok = false;
  };
  get(api.client_open, "jack_client_open");
  get(api.client_close, "jack_client_close");
  get(api.activate, "jack_activate");
  get(api.deactivate, "jack_deactivate");
  get(api.set_process_callback, "jack_set_process_callback");
  get(api.port_register, "jack_port_register");
  get(api.port_name, "jack_port_name");
  get(api.port_get_buffer, "jack_port_get_buffer");
  get(api.connect, "jack_connect");
  get(api.get_ports, "jack_get_ports");
  get(api.free, "jack_free");
  get(api.frame_time, "jack_frame_time");
  get(api.last_frame_time, "jack_last_frame_time");
  get(api.time_to_frames, "jack_time_to_frames");
  get(api.get_time, "jack_get_time");
  get(api.get_sample_rate, "jack_get_sample_rate");
  get(api.get_buffer_size, "jack_get_buffer_size");
  get(api.midi_get_event_count, "jack_midi_get_event_count");
  get(api.midi_event_get, "jack_midi_event_get");
  get(api.midi_clear_buffer, "jack_midi_clear_buffer");
  get(api.midi_event_write, "jack_midi_event_write");
  get(api.set_error_function, "jack_set_error_function");
  get(api.set_info_function, "jack_set_info_function");
  if (!ok) {
    error = "libjack lacks an entry point the tests use";
    *why = error;
    return nullptr;
  }
  // Probing a server that is still starting is expected to fail: keep libjack quiet.
  api.set_error_function([](const char*) {});
  api.set_info_function([](const char*) {});
  loaded = true;
  return &api;
}

namespace {

// Searches as a shell would: an empty entry means the current directory, so "/opt/bin::/bin" tries
// /opt/bin/jackd, ./jackd and /bin/jackd. An empty result means none was found.
std::string FindJackd() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string p = (dir.empty() ? "." : dir) + "/jackd";
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::unique_ptr<JackServer> JackServer::Start(std::string* why, int rate, int period,
                                              int waitUsec) {
  const JackApi* api = JackApi::Get(why);
  if (!api) return nullptr;
  std::string jackd = FindJackd();
  if (jackd.empty()) {
    *why = "jackd is not installed (package jackd2)";
    return nullptr;
  }
  static int counter = 0;
  std::unique_ptr<JackServer> s(new JackServer);
  // The process id separates test programs running at once, and the counter separates servers
  // within one program. The log file and the clean-up of semaphores rely on this name being
  // unique.
  s->m_name = "virivu-e2e-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
  const char* tmp = std::getenv("TMPDIR");
  s->m_log = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + s->m_name + ".log";

  std::string r = std::to_string(rate), p = std::to_string(period);
  std::vector<std::string> args = {jackd, "-n", s->m_name, "-d", "dummy", "-r", r, "-p", p};
  if (waitUsec > 0) {
    args.push_back("-w");
    args.push_back(std::to_string(waitUsec));
  }
  // These pointers lead into the strings of args, which must not change from here on. The array is
  // built before fork because the child must not allocate memory.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The server dies with us, even when a test crashes: it never outlives the test program.
  pid_t parent = getpid();
  // Close-on-exec keeps these descriptors out of the server; the copies that dup2 makes as 0, 1
  // and 2 do not carry the flag and stay open.
  int log = open(s->m_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (log < 0 || null < 0) {
    if (log >= 0) close(log);
    if (null >= 0) close(null);
    *why = "cannot open the server's log " + s->m_log;
    return nullptr;
  }
  pid_t pid = fork();
  if (pid == 0) {  // only async-signal-safe calls until exec
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that dies after prctl. If it died between fork and
    // that call, the parent id has already changed, and the child leaves by itself.
    if (getppid() != parent) _exit(127);
    dup2(null, 0);
    dup2(log, 1);
    dup2(log, 2);
    execv(jackd.c_str(), argv.data());
    // Reached only when exec fails; the parent then finds the exit in its first waits and reports
    // it with the log.
    _exit(127);
  }
  close(log);
  close(null);
  if (pid < 0) {
    *why = "cannot run jackd: " + std::string(std::strerror(errno));
    return nullptr;
  }
  s->m_pid = pid;
  // Up when a client can open on it.
  for (int i = 0; i < 200; ++i) {
    int status;
    // With WNOHANG a running child gives 0. Getting its id back means that it has ended and been
    // reaped, so m_pid is cleared: the number may soon belong to another process.
    if (waitpid(s->m_pid, &status, WNOHANG) == s->m_pid) {
      s->m_pid = -1;
      *why = "jackd exited at start:\n" + ReadFile(s->m_log);
      return nullptr;
    }
    jack_status_t st;
    // JackNoStartServer stops libjack from launching a server of its own when ours is not up yet,
    // and JackServerName makes it read the extra name argument.
    jack_client_t* c = api->client_open(
        "virivu-probe", JackOptions(JackNoStartServer | JackServerName), &st, s->m_name.c_str());
    if (c) {
      api->client_close(c);
      return s;
    }
    SleepMs(50);
  }
  *why = "jackd did not come up in 10 s:\n" + ReadFile(s->m_log);
  return nullptr;  // the destructor stops it
}

// Asks politely, waits up to about 5 s (250 rounds of 20 ms), then kills and waits for the end.
// The first check makes a second call harmless and matters for another reason: kill with -1 would
// signal every process we may signal.
void JackServer::Stop() {
  if (m_pid <= 0) return;
  kill(m_pid, SIGTERM);
  int status;
  for (int i = 0; i < 250; ++i) {
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      return;
    }
    SleepMs(20);
  }
  kill(m_pid, SIGKILL);
  waitpid(m_pid, &status, 0);
  m_pid = -1;
}

JackServer::~JackServer() {
  Stop();
  if (!m_log.empty()) unlink(m_log.c_str());
  // Semaphores of clients that were still open when the server went are left in /dev/shm.
  if (DIR* dir = opendir("/dev/shm")) {
    // The underscores on both sides keep a name ending in -1 from matching the files of one ending
    // in -12, which may still be running.
    std::string tag = "_" + m_name + "_";
    while (dirent* e = readdir(dir))
      if (std::strstr(e->d_name, tag.c_str()) && std::strncmp(e->d_name, "jack_sem.", 9) == 0)
        unlinkat(dirfd(dir), e->d_name, 0);
    closedir(dir);
  }
}

// ---- the test's client ------------------------------------------------------------------------

namespace {
// Goes in front of the bytes of each ring record; the frame is the event's time on the server's
// clock.
struct EventHead {
  jack_nframes_t frame;
};
}  // namespace

// Deactivating comes first so that the callback, which uses this object's rings and ports, no
// longer runs when they go away.
TestClient::~TestClient() {
  if (m_client) {
    m_api->deactivate(m_client);
    m_api->client_close(m_client);
  }
}

// Prepares the rings, then the client, its ports and the callback, and activates last. After a
// failure the object can just be destroyed: the destructor closes a client that was opened.
bool TestClient::Open(const std::string& server, std::string* why) {
  if (!m_in.Init(1 << 20) || !m_out.Init(1 << 16) || !m_sent.Init(1 << 16)) {
    *why = "no memory for the test client's rings";
    return false;
  }
  // A busy server refuses a client now and then: try a few times.
  for (int attempt = 0; attempt < 5 && !m_client; ++attempt) {
    if (attempt) SleepMs(200);
    jack_status_t st;
    m_client = m_api->client_open("virivu-test", JackOptions(JackNoStartServer | JackServerName),
                                  &st, server.c_str());
  }
  if (!m_client) {
    *why = "the test client cannot open on " + server;
    return false;
  }
  m_capture = m_api->port_register(m_client, "capture", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  m_source = m_api->port_register(m_client, "source", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  m_listen = m_api->port_register(m_client, "listen", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
  if (!m_capture || !m_source || !m_listen) {
    *why = "the test client cannot register its ports";
    return false;
  }
  // Must follow the port registration and precede activation, as OnProcess asks for the buffers of
  // all three ports from its first cycle.
  m_api->set_process_callback(m_client, OnProcess, this);
  if (m_api->activate(m_client) != 0) {
    *why = "the test client cannot activate";
    return false;
  }
  return true;
}

// Asks libjack for the name instead of composing it, since the server may have changed the
// client's part to keep it unique. Valid only after Open succeeded.
std::string TestClient::CaptureName() const { return m_api->port_name(m_capture); }
std::string TestClient::SourceName() const { return m_api->port_name(m_source); }
std::string TestClient::ListenName() const { return m_api->port_name(m_listen); }

bool TestClient::Send(const std::vector<unsigned char>& bytes) {
  // The frame in the head is a placeholder: OnProcess chooses the real one when it takes the
  // record out, and TakeSent reports it.
  return m_out.Write(EventHead{0}, bytes.data(), std::uint32_t(bytes.size()));
}

std::vector<Captured> TestClient::Take() {
  std::vector<Captured> out;
  EventHead h;
  std::vector<unsigned char> buf(1 << 16);
  std::uint32_t n;
  while (m_in.Read(&h, buf.data(), std::uint32_t(buf.size()), &n))
    out.push_back(Captured{h.frame, std::vector<unsigned char>(buf.begin(), buf.begin() + n)});
  return out;
}

// Returns a pair with both parts or with neither. The parts stay in locals until both work, and on
// failure the client, declared later, is destroyed before its server.
ServerWithClient StartServerWithClient(std::string* why, int rate, int period) {
  ServerWithClient jack;
  const JackApi* api = JackApi::Get(why);
  if (!api) return jack;
  std::unique_ptr<JackServer> server = JackServer::Start(why, rate, period);
  if (!server) return jack;
  // Lets JACK clients in this process that name no server reach this one; it has to be set before
  // they open.
  setenv("JACK_DEFAULT_SERVER", server->Name().c_str(), 1);
  auto client = std::make_unique<TestClient>(api);
  if (!client->Open(server->Name(), why)) return jack;
  jack.server = std::move(server);
  jack.client = std::move(client);
  return jack;
}

bool UseJackDriver() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (sysmidi::UseDriver("jack") == sysmidi::kMidiOk) return true;
    SleepMs(200);
  }
  return false;
}

// Reports the events that the callback really wrote, with their frames. The buffer is as large as
// the one OnProcess sends from, so each such record fits.
std::vector<Captured> TestClient::TakeSent() {
  std::vector<Captured> out;
  EventHead h;
  unsigned char buf[4096];
  std::uint32_t n;
  while (m_sent.Read(&h, buf, sizeof buf, &n))
    out.push_back(Captured{h.frame, std::vector<unsigned char>(buf, buf + n)});
  return out;
}

jack_nframes_t TestClient::FrameOfUs(std::uint64_t us) const {
  // Through the distance from now, so that the server's clock need not be the monotonic one.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const long long nowUs = static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  const long long at =
      static_cast<long long>(m_api->get_time()) + static_cast<long long>(us) - nowUs;
  // For example, with 5000000 us now, a target of 5002000 and a server clock at 9000000, the time
  // converted is 9002000.
  return m_api->time_to_frames(m_client, static_cast<jack_time_t>(at));
}

// m_end is the frame at which the next cycle should start, so a later start means a gap: after a
// cycle of 256 frames from 1000, a start at 1512 records 1256 to 1512. The signed difference keeps
// this right when frame numbers wrap.
void MissedCycles::OnCycle(jack_nframes_t start, jack_nframes_t n) {
  if (m_started && static_cast<std::int32_t>(start - m_end) > 0) {
    const std::size_t i = m_count.load(std::memory_order_relaxed);
    if (i < kRanges) m_ranges[i] = FrameRange{m_end, start};
    // The release store comes after the range is written, so a reader that sees the new count also
    // sees the range. The count stops at kRanges + 1, which stands for "more gaps than were kept".
    if (i <= kRanges) m_count.store(i + 1, std::memory_order_release);
  }
  m_end = start + n;
  m_started = true;
}

// Tells whether a recorded gap touches the span. For 1000 to 1300 the gap 1256 to 1512 counts, as
// it starts at offset 256, within 300, and ends after the start. When the array has overflowed, a
// span ending at or after the last kept gap also counts.
bool MissedCycles::Between(jack_nframes_t from, jack_nframes_t to) const {
  const std::size_t count = m_count.load(std::memory_order_acquire);
  const auto length = static_cast<std::int32_t>(to - from);
  // Frame times wrap: compare offsets from `from`.
  auto overlaps = [&](const FrameRange& r) {
    return static_cast<std::int32_t>(r.from - from) <= length &&
           static_cast<std::int32_t>(r.to - from) > 0;
  };
  for (std::size_t i = 0; i < std::min(count, kRanges); ++i)
    if (overlaps(m_ranges[i])) return true;
  // Past a full array which cycles were missed is not known.
  return count > kRanges && static_cast<std::int32_t>(to - m_ranges[kRanges - 1].to) >= 0;
}

namespace {

// Stands for infinity: far above any sum of frame distances, so a comparison tells unreachable
// states from real costs.
constexpr double kNoPairing = 1e300;

// LineUp's pairing and its cost (the sum of the distances in frames); kNoPairing if none.
double Pair(const MissedCycles& missed, const std::vector<jack_nframes_t>& due,
            jack_nframes_t early, jack_nframes_t late, const std::vector<jack_nframes_t>& got,
            bool openEnd, Lineup* lineup) {
  const std::size_t n = due.size(), m = got.size();
  lineup->of.assign(n, -1);
  lineup->leftOut = 0;
  lineup->ok = false;
  if (m > n) return kNoPairing;
  // cost[k][j]: the least cost of pairing the first j captured with the first k expected.
  std::vector<std::vector<double>> cost(n + 1, std::vector<double>(m + 1, kNoPairing));
  // Remembers how the best cost of each cell was reached, for the walk back below.
  std::vector<std::vector<bool>> paired(n + 1, std::vector<bool>(m + 1, false));
  cost[0][0] = 0;
  for (std::size_t k = 0; k < n; ++k) {
    // An expected event may be skipped only if cycles were missed inside its window. The window
    // does not limit how far apart a pair may be; that shows in the cost alone.
    const bool mayBeLost = missed.Between(due[k] - early, due[k] + late);
    for (std::size_t j = 0; j <= m; ++j) {
      if (cost[k][j] >= kNoPairing) continue;
      // The strict comparison keeps a pairing already found for this cell when skipping costs the
      // same.
      if (mayBeLost && cost[k][j] < cost[k + 1][j]) {
        cost[k + 1][j] = cost[k][j];
        paired[k + 1][j] = false;
      }
      if (j < m) {
        // Example: expected 1000, 2000, 3000 and captured 1010, 3005, with a gap near 2000, cost
        // 10 + 0 + 5 = 15 and give 0, -1, 1 with one left out. Without the gap there is no
        // pairing.
        const double c = cost[k][j] + std::fabs(double(static_cast<std::int32_t>(got[j] - due[k])));
        if (c < cost[k + 1][j + 1]) {
          cost[k + 1][j + 1] = c;
          paired[k + 1][j + 1] = true;
        }
      }
    }
  }
  // With an open end the expected tail may be absent without a gap. The cheapest end wins, and the
  // full length is kept on a tie.
  std::size_t end = n;
  if (openEnd)
    for (std::size_t k = m; k < n; ++k)
      if (cost[k][m] < cost[end][m]) end = k;
  if (cost[end][m] >= kNoPairing) return kNoPairing;
  // Walks from the chosen end to the start; each paired step uses up one captured event, so j
  // reaches 0 together with k.
  for (std::size_t k = end, j = m; k > 0; --k) {
    if (paired[k][j])
      lineup->of[k - 1] = long(--j);
    else
      ++lineup->leftOut;
  }
  // With an open end the result can be shorter than the expected list, so callers must go by its
  // size.
  lineup->of.resize(end);
  lineup->ok = true;
  return cost[end][m];
}

}  // namespace

Lineup LineUp(const MissedCycles& missed, const std::vector<jack_nframes_t>& due,
              jack_nframes_t early, jack_nframes_t late, const std::vector<jack_nframes_t>& got,
              bool openEnd) {
  Lineup lineup;
  Pair(missed, due, early, late, got, openEnd, &lineup);
  return lineup;
}

// For times known only relative to each other. Each expected event in turn is set on the first
// captured frame: with due 0, 480, 960, a capture at 10000 and first = 1, the list becomes 9520,
// 10000, 10480. The cheapest pairing wins, the earliest on a tie.
Lineup LineUpRelative(const MissedCycles& missed, const std::vector<long>& due,
                      jack_nframes_t early, jack_nframes_t late,
                      const std::vector<jack_nframes_t>& got, bool openEnd) {
  Lineup best;
  best.of.assign(due.size(), -1);
  if (got.empty()) return best;
  double bestCost = kNoPairing;
  // Expected ones before the first captured one's must have been lost: Pair refuses it otherwise.
  for (std::size_t first = 0; first + got.size() <= due.size(); ++first) {
    std::vector<jack_nframes_t> at(due.size());
    for (std::size_t k = 0; k < due.size(); ++k)
      at[k] = got[0] + static_cast<jack_nframes_t>(due[k] - due[first]);
    Lineup lineup;
    const double cost = Pair(missed, at, early, late, got, openEnd, &lineup);
    if (cost < bestCost) bestCost = cost, best = lineup;
  }
  return best;
}

// Matches by content in order: each captured event takes the next expected one with equal bytes.
// Wanting A, B, C and getting A, C gives 0, -1, 1, accepted only if cycles were missed between
// from and to. A captured event without a match fails at once.
Lineup LineUpBytes(const MissedCycles& missed, const std::vector<std::vector<unsigned char>>& want,
                   const std::vector<Captured>& got, jack_nframes_t from, jack_nframes_t to) {
  Lineup lineup;
  lineup.of.assign(want.size(), -1);
  std::size_t k = 0;
  for (std::size_t j = 0; j < got.size(); ++j, ++k) {
    while (k < want.size() && want[k] != got[j].bytes) ++k;
    if (k == want.size()) return lineup;
    lineup.of[k] = long(j);
  }
  for (long at : lineup.of) lineup.leftOut += at < 0;
  lineup.ok = lineup.leftOut == 0 || missed.Between(from, to);
  return lineup;
}

// Runs on JACK's thread once per cycle, so it hands data over through rings and atomics and does
// not wait for the test.
int TestClient::OnProcess(jack_nframes_t n, void* self) {
  auto* c = static_cast<TestClient*>(self);
  const JackApi* api = c->m_api;
  jack_nframes_t start = api->last_frame_time(c->m_client);
  c->m_missed.OnCycle(start, n);

  void* in = api->port_get_buffer(c->m_capture, n);
  jack_nframes_t count = api->midi_get_event_count(in);
  for (jack_nframes_t i = 0; i < count; ++i) {
    jack_midi_event_t ev;
    if (api->midi_event_get(&ev, in, i) == 0)
      c->m_in.Write(EventHead{start + ev.time}, ev.buffer, std::uint32_t(ev.size));
  }

  void* out = api->port_get_buffer(c->m_source, n);
  // The buffer has to be cleared in every cycle before writing, also when there is nothing to
  // send, as JACK does not empty it.
  api->midi_clear_buffer(out);
  EventHead h;
  unsigned char buf[4096];
  std::uint32_t len;
  jack_nframes_t at = 0;
  while (c->m_out.Read(&h, buf, sizeof buf, &len)) {
    if (api->midi_event_write(out, at, buf, len) == 0)
      c->m_sent.Write(EventHead{start + at}, buf, len);
    // Gives each event its own frame while there is room and then stays on the last one, since
    // times may not go backwards: five events in a cycle of 4 land on 0, 1, 2, 3, 3.
    if (at + 1 < n) ++at;
  }

  auto* audio = static_cast<const float*>(api->port_get_buffer(c->m_listen, n));
  float peak = c->m_peak.load(std::memory_order_relaxed);
  for (jack_nframes_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(audio[i]));
  c->m_peak.store(peak, std::memory_order_relaxed);
  // Counted last and with release order, so a reader that loads the new count with acquire also
  // sees what this cycle stored.
  c->m_cycles.fetch_add(1, std::memory_order_release);
  return 0;
}

}  // namespace e2e
