// The engine's shared JACK client.
#include "platform/system/drivers/jack/jack_client.h"

#include <time.h>

#include <atomic>
#include <mutex>

#include "platform/system/lazy_libs_internal.h"

namespace sysjack {
namespace {

constexpr int kMaxUsers = 4;

// A user's callbacks. Its slot's callbacks are read only while `active` holds; `inUse` counts the
// callbacks that are looking at the slot, so that RemoveUser can wait for them to leave.
struct User {
  Hooks hooks;
  std::atomic<bool> active{false};
  std::atomic<int> inUse{0};
  bool taken = false;  // guarded by g_mutex
};

// Acquire, Release, AddUser and RemoveUser run on application threads only; the callbacks never
// take it.
std::mutex g_mutex;
jack_client_t* g_client = nullptr;
int g_holds = 0;
std::atomic<bool> g_dead{false};
User g_users[kMaxUsers];

// libjack's own messages (a missing server while probing, a server that went away) are not
// passed on: failures come back as results.
void OnJackMessage(const char*) {}

// Calls f with the hooks of each active user. The count goes up before `active` is read and
// RemoveUser clears `active` before it reads the count (both sequentially consistent), so either
// this sees the user gone or RemoveUser sees it here.
template <class F>
void ForEachUser(F&& f) {
  for (User& u : g_users) {
    u.inUse.fetch_add(1);
    if (u.active.load()) f(u.hooks);
    u.inUse.fetch_sub(1, std::memory_order_release);
  }
}

// Each user's result is its own: one that fails does not stop the others' cycles.
int OnProcess(jack_nframes_t nframes, void*) {
  ForEachUser([nframes](const Hooks& h) {
    if (h.process) h.process(nframes, h.arg);
  });
  return 0;
}

int OnBufferSize(jack_nframes_t nframes, void*) {
  ForEachUser([nframes](const Hooks& h) {
    if (h.bufferSize) h.bufferSize(nframes, h.arg);
  });
  return 0;
}

int OnSampleRate(jack_nframes_t rate, void*) {
  ForEachUser([rate](const Hooks& h) {
    if (h.sampleRate) h.sampleRate(rate, h.arg);
  });
  return 0;
}

void OnShutdown(void*) {
  g_dead.store(true);
  ForEachUser([](const Hooks& h) {
    if (h.shutdown) h.shutdown(h.arg);
  });
}

}  // namespace

jack_client_t* Acquire() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_client) {
    if (g_dead.load()) return nullptr;
    ++g_holds;
    return g_client;
  }
  if (!lazylib::Load(lazylib::kJack)) return nullptr;  // no JACK here
  jack_set_error_function(OnJackMessage);
  jack_set_info_function(OnJackMessage);
  jack_status_t status;
  jack_client_t* c = jack_client_open("virivu", JackNoStartServer, &status);
  // A server busy with other clients refuses one now and then: try twice more. No server at all
  // answers at once with JackServerFailed, which is not tried again.
  for (int again = 0; !c && again < 2 && !(status & JackServerFailed); ++again) {
    timespec pause{0, 50 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    c = jack_client_open("virivu", JackNoStartServer, &status);
  }
  if (!c) return nullptr;
  jack_set_process_callback(c, OnProcess, nullptr);
  jack_set_buffer_size_callback(c, OnBufferSize, nullptr);
  jack_set_sample_rate_callback(c, OnSampleRate, nullptr);
  jack_on_shutdown(c, OnShutdown, nullptr);
  g_dead.store(false);
  if (jack_activate(c) != 0) {
    jack_client_close(c);
    return nullptr;
  }
  g_client = c;
  g_holds = 1;
  return c;
}

void Release() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_client || --g_holds > 0) return;
  if (!g_dead.load()) jack_deactivate(g_client);
  jack_client_close(g_client);
  g_client = nullptr;
  g_dead.store(false);
}

int AddUser(const Hooks& hooks) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (int i = 0; i < kMaxUsers; ++i) {
    User& u = g_users[i];
    if (u.taken) continue;
    u.taken = true;
    u.hooks = hooks;
    u.active.store(true);
    return i;
  }
  return -1;
}

void RemoveUser(int handle) {
  if (handle < 0 || handle >= kMaxUsers) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  User& u = g_users[handle];
  if (!u.taken) return;
  u.active.store(false);
  // A callback that saw it active is within one of the user's callbacks: they end soon.
  while (u.inUse.load() != 0) {
    timespec nap{0, 100000};
    nanosleep(&nap, nullptr);
  }
  u.hooks = Hooks{};
  u.taken = false;
}

bool Dead() { return g_dead.load(); }

}  // namespace sysjack
