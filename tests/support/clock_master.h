// A MIDI clock master for end-to-end tests and benchmarks: a JACK client "clock-master" with
// one MIDI output "out" that sends a schedule of messages, each at the frame it names after the
// moment the schedule is armed, and keeps the frames they really went out at. Its process
// callback allocates nothing.
#pragma once
#include <dlfcn.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/jack_fixture.h"

namespace e2e {

class ClockMaster {
 public:
  struct Message {
    jack_nframes_t frame;  // after the arming frame
    unsigned char bytes[3];
    int size;
  };

  explicit ClockMaster(const e2e::JackApi* api) : m_api(api) {}
  ~ClockMaster() {
    if (m_client) {
      m_api->deactivate(m_client);
      m_api->client_close(m_client);
    }
  }
  bool Open(const std::string& server, std::vector<Message> schedule) {
    m_schedule = std::move(schedule);
    m_sentAt.assign(m_schedule.size(), 0);
    jack_status_t st;
    m_client = m_api->client_open("clock-master", JackOptions(JackNoStartServer | JackServerName),
                                  &st, server.c_str());
    if (!m_client) return false;
    m_port = m_api->port_register(m_client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    m_api->set_process_callback(m_client, OnProcess, this);
    return m_port && m_api->activate(m_client) == 0;
  }
  std::string ClientName() const {
    std::string port = m_api->port_name(m_port);
    return port.substr(0, port.find(':'));
  }
  // Someone (virivu's input) is connected to the output.
  bool Connected() const {
    using Fn = int (*)(const jack_port_t*);
    static Fn connected = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "jack_port_connected"));
    return connected && connected(m_port) > 0;
  }
  // The schedule starts this many frames from now.
  void Arm(jack_nframes_t ahead) { m_base.store(m_api->frame_time(m_client) + ahead); }
  bool Done() const { return m_next.load() >= m_schedule.size(); }
  // The frames the messages really went out at (when the cycle they fell in came late, at the
  // start of the next cycle).
  jack_nframes_t SentAt(std::size_t i) const { return m_sentAt[i]; }

 private:
  static int OnProcess(jack_nframes_t n, void* self) {
    auto* m = static_cast<ClockMaster*>(self);
    void* out = m->m_api->port_get_buffer(m->m_port, n);
    m->m_api->midi_clear_buffer(out);
    jack_nframes_t base = m->m_base.load();
    if (!base) return 0;
    jack_nframes_t start = m->m_api->last_frame_time(m->m_client);
    std::size_t i = m->m_next.load(std::memory_order_relaxed);
    jack_nframes_t last = 0;
    while (i < m->m_schedule.size()) {
      const Message& msg = m->m_schedule[i];
      jack_nframes_t at = base + msg.frame;
      if (static_cast<int>(at - (start + n)) >= 0) break;
      jack_nframes_t offset = static_cast<int>(at - start) > 0 ? at - start : 0;
      if (offset < last) offset = last;
      if (m->m_api->midi_event_write(out, offset, msg.bytes, msg.size) != 0) break;
      m->m_sentAt[i] = start + offset;
      last = offset;
      ++i;
    }
    m->m_next.store(i, std::memory_order_release);
    return 0;
  }

  const e2e::JackApi* m_api;
  jack_client_t* m_client = nullptr;
  jack_port_t* m_port = nullptr;
  std::vector<Message> m_schedule;
  std::vector<jack_nframes_t> m_sentAt;
  std::atomic<jack_nframes_t> m_base{0};
  std::atomic<std::size_t> m_next{0};
};

// A schedule of clocks at changing tempos: add messages and clocks in time order.
class ClockSchedule {
 public:
  explicit ClockSchedule(int rate) : m_rate(rate) {}
  void Wait(double ms) { m_ms += ms; }
  void Add(std::initializer_list<int> bytes) {
    ClockMaster::Message m{static_cast<jack_nframes_t>(m_ms * m_rate / 1000.0), {}, 0};
    for (int b : bytes) m.bytes[m.size++] = static_cast<unsigned char>(b);
    if (m.bytes[0] == 0xF8) m_pulses.push_back(m_messages.size());
    m_messages.push_back(m);
  }
  // n clocks, the first one 24th of a beat from now.
  void Clocks(int n, double bpm) {
    for (int i = 0; i < n; ++i) {
      m_ms += 60000.0 / bpm / 24;
      Add({0xF8});
    }
  }
  const std::vector<ClockMaster::Message>& Messages() const { return m_messages; }
  // The schedule's index of each clock.
  const std::vector<std::size_t>& Pulses() const { return m_pulses; }
  std::size_t Last() const { return m_messages.size() - 1; }

 private:
  int m_rate;
  double m_ms = 0;
  std::vector<ClockMaster::Message> m_messages;
  std::vector<std::size_t> m_pulses;
};

}  // namespace e2e
