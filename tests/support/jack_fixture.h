// End-to-end tests against a real JACK server: a private dummy server started and stopped by the
// test, and a client of the test's own (capture and source ports) to see what the engine sent and
// to send it input. libjack is reached through dlopen, since the test programs link only the
// engine.
//
// Where no server can start, the test skips with the reason, except when CI is set: then it
// fails.
#pragma once
#include <jack/jack.h>
#include <jack/midiport.h>
#include <sys/types.h>

#include <time.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/system/drivers/spsc_ring.h"

#define JACK_SKIP_OR_FAIL(why)              \
  do {                                      \
    if (std::getenv("CI")) FAIL() << (why); \
    GTEST_SKIP() << (why);                  \
  } while (0)

namespace e2e {

// Frame-exact measurements are not made under ThreadSanitizer: the test client's process callback
// then misses events when several come in one cycle.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// The libjack entry points the tests use.
struct JackApi {
  decltype(&jack_client_open) client_open;
  decltype(&jack_client_close) client_close;
  decltype(&jack_activate) activate;
  decltype(&jack_deactivate) deactivate;
  decltype(&jack_set_process_callback) set_process_callback;
  decltype(&jack_port_register) port_register;
  decltype(&jack_port_name) port_name;
  decltype(&jack_port_get_buffer) port_get_buffer;
  decltype(&jack_connect) connect;
  decltype(&jack_get_ports) get_ports;
  decltype(&jack_free) free;
  decltype(&jack_frame_time) frame_time;
  decltype(&jack_last_frame_time) last_frame_time;
  decltype(&jack_time_to_frames) time_to_frames;
  decltype(&jack_get_time) get_time;
  decltype(&jack_get_sample_rate) get_sample_rate;
  decltype(&jack_get_buffer_size) get_buffer_size;
  decltype(&jack_midi_get_event_count) midi_get_event_count;
  decltype(&jack_midi_event_get) midi_event_get;
  decltype(&jack_midi_clear_buffer) midi_clear_buffer;
  decltype(&jack_midi_event_write) midi_event_write;
  decltype(&jack_set_error_function) set_error_function;
  decltype(&jack_set_info_function) set_info_function;

  // Null (with the reason in *why) when libjack cannot be loaded.
  static const JackApi* Get(std::string* why);
};

// A private dummy server under a name of its own; stopped by the destructor.
class JackServer {
 public:
  // Null, with the reason in *why, when the server does not come up. A nonzero waitUsec makes
  // the dummy driver wait that long between cycles, so its frame clock runs at another pace than
  // the system clock.
  static std::unique_ptr<JackServer> Start(std::string* why, int rate = 48000, int period = 256,
                                           int waitUsec = 0);
  ~JackServer();
  const std::string& Name() const { return m_name; }
  void Stop();  // now (SIGTERM, then SIGKILL), waiting for the process

 private:
  JackServer() = default;
  std::string m_name;
  std::string m_log;
  pid_t m_pid = -1;
};

// One MIDI event as the test client saw it.
struct Captured {
  jack_nframes_t frame;  // absolute frame time
  std::vector<unsigned char> bytes;
};

// The test's client on the server: a MIDI input "capture", a MIDI output "source" and an audio
// input "listen". Its process callback records what reaches "capture", writes what Send queued
// to "source", and keeps the loudest sample that reached "listen".
class TestClient {
 public:
  explicit TestClient(const JackApi* api) : m_api(api) {}
  ~TestClient();
  bool Open(const std::string& server, std::string* why);
  std::string CaptureName() const;  // full port names
  std::string SourceName() const;
  std::string ListenName() const;
  // Queues bytes to go out of "source" as one event in the next cycle.
  bool Send(const std::vector<unsigned char>& bytes);
  // Takes what has been captured so far.
  std::vector<Captured> Take();
  // Takes what "source" has sent so far, each with the frame it went out at.
  std::vector<Captured> TakeSent();
  // The frame time of a time on the system's monotonic clock (us), as the server counts frames.
  jack_nframes_t FrameOfUs(std::uint64_t us) const;
  float Peak() const { return m_peak.load(); }
  unsigned long Cycles() const { return m_cycles.load(); }
  // Server cycles whose process call the client missed (a busy machine): what reached "capture"
  // in them is lost to it.
  unsigned long MissedCycles() const { return m_missed.load(); }
  jack_client_t* Client() const { return m_client; }

 private:
  static int OnProcess(jack_nframes_t n, void* self);
  const JackApi* m_api;
  jack_client_t* m_client = nullptr;
  jack_port_t* m_capture = nullptr;
  jack_port_t* m_source = nullptr;
  jack_port_t* m_listen = nullptr;
  sysmidi::detail::SpscRecordRing m_in;    // process thread -> test
  sysmidi::detail::SpscRecordRing m_out;   // test -> process thread
  sysmidi::detail::SpscRecordRing m_sent;  // process thread -> test: what went out, when
  std::atomic<float> m_peak{0.0f};
  std::atomic<unsigned long> m_cycles{0};
  std::atomic<unsigned long> m_missed{0};
  jack_nframes_t m_lastStart = 0;  // process thread only
  bool m_started = false;
};

// A private server made this process's default server (JACK_DEFAULT_SERVER) with a test client
// open on it, for the benchmarks; both null, with the reason in *why, where JACK is not there.
struct ServerWithClient {
  std::unique_ptr<JackServer> server;
  std::unique_ptr<TestClient> client;  // closed before the server stops
};
ServerWithClient StartServerWithClient(std::string* why, int rate, int period);

// Waits (polling) until pred holds or timeoutMs passes.
template <class Pred>
bool WaitFor(Pred pred, long timeoutMs = 5000);

void SleepMs(long ms);

// Paces a thread on absolute deadlines of the monotonic clock, so that a late wake-up does not
// push the deadlines after it: each Wait(ns) sleeps until ns after the previous deadline.
class DeadlinePacer {
 public:
  DeadlinePacer();
  void Wait(long ns);

 private:
  struct timespec m_at {};
};

// Starts the engine's JACK MIDI driver, trying again a few times: a client that opens while
// another test program's server starts or stops is refused now and then.
bool UseJackDriver();

template <class Pred>
bool WaitFor(Pred pred, long timeoutMs) {
  for (long t = 0; t < timeoutMs; t += 2) {
    if (pred()) return true;
    SleepMs(2);
  }
  return pred();
}

}  // namespace e2e
