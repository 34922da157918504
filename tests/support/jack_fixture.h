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

// The server cycles a client's process call missed (a busy machine), from the frame times of the
// cycles it had: written by the process thread into a fixed array, read by the test.
class MissedCycles {
 public:
  // From the process thread: a cycle of n frames from `start` on.
  void OnCycle(jack_nframes_t start, jack_nframes_t n);
  // Whether a missed cycle had a frame from `from` to `to`.
  bool Between(jack_nframes_t from, jack_nframes_t to) const;
  // How many times the client missed one or more cycles in a row.
  std::size_t Count() const { return m_count.load(std::memory_order_acquire); }

 private:
  struct FrameRange {
    jack_nframes_t from, to;  // [from, to)
  };
  static constexpr std::size_t kRanges = 4096;
  FrameRange m_ranges[kRanges] = {};
  std::atomic<std::size_t> m_count{0};  // published after its range; past the array: full
  jack_nframes_t m_end = 0;             // of the last cycle; process thread only
  bool m_started = false;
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
  // The cycles whose process call the client missed: what reached "capture" then is lost to it.
  const MissedCycles& Missed() const { return m_missed; }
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
  MissedCycles m_missed;
};

// Pairs the messages a test expected with the ones the capture client saw, both in time order,
// when some may have been lost in cycles the client missed. Expected message k is due at frame
// due[k] and on time from due[k] - early to due[k] + late; got holds the captured frames. Each
// captured message is paired with one expected, in order, the pairing nearest in frames; an
// expected one left without a message is left out, which is only allowed where the client missed
// a cycle in its window. With openEnd the expected ones after the last pairing are not due.
struct Lineup {
  std::vector<long> of;  // per expected message: the index of its captured one, or -1
  std::size_t leftOut = 0;
  bool ok = false;  // false: more captured than expected, or one missing outside any miss
};
Lineup LineUp(const MissedCycles& missed, const std::vector<jack_nframes_t>& due,
              jack_nframes_t early, jack_nframes_t late, const std::vector<jack_nframes_t>& got,
              bool openEnd = false);
// The same for dues known only relative to each other: the first captured message is taken as
// each expected one in turn that those before it could have been lost for.
Lineup LineUpRelative(const MissedCycles& missed, const std::vector<long>& due,
                      jack_nframes_t early, jack_nframes_t late,
                      const std::vector<jack_nframes_t>& got, bool openEnd = false);
// The same by content, for messages not due at a frame of their own: each captured message is
// the next expected one with its bytes; those passed over are left out, which is only allowed
// when the client missed a cycle from `from` to `to`.
Lineup LineUpBytes(const MissedCycles& missed, const std::vector<std::vector<unsigned char>>& want,
                   const std::vector<Captured>& got, jack_nframes_t from, jack_nframes_t to);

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
