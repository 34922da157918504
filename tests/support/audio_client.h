// A JACK client of the tests that listens to audio and plays it: two inputs that record every
// frame with its frame time, and an output that plays a signal from a chosen frame on.
#pragma once
#include <jack/jack.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "support/jack_fixture.h"

namespace e2e {

class AudioClient {
 public:
  // Keeps the first `keep` frames after its start.
  explicit AudioClient(const JackApi* api, long keep = 8L * 48000)
      : m_api(api), m_keep(keep), m_left(size_t(keep)), m_right(size_t(keep)) {}
  ~AudioClient() {
    if (m_client) {
      m_api->deactivate(m_client);
      m_api->client_close(m_client);
    }
  }
  bool Open(const std::string& server, std::string* why, const char* name = "listener") {
    jack_status_t st;
    m_client = m_api->client_open(name, JackOptions(JackNoStartServer | JackServerName), &st,
                                  server.c_str());
    if (!m_client) return *why = "the listening client cannot open", false;
    m_inL = m_api->port_register(m_client, "in_L", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    m_inR = m_api->port_register(m_client, "in_R", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    m_out = m_api->port_register(m_client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    if (!m_inL || !m_inR || !m_out) return *why = "the listening client's ports", false;
    m_api->set_process_callback(m_client, OnProcess, this);
    if (m_api->activate(m_client) != 0) return *why = "the listening client cannot start", false;
    return true;
  }
  std::string Port(jack_port_t* p) const { return m_api->port_name(p); }
  jack_port_t* InL() const { return m_inL; }
  jack_port_t* InR() const { return m_inR; }
  jack_port_t* Out() const { return m_out; }
  jack_client_t* Client() const { return m_client; }
  jack_nframes_t Now() const { return m_api->frame_time(m_client); }

  // Plays `signal` from frame `at` on (before the client's next cycle).
  void Play(const std::vector<float>& signal, jack_nframes_t at) {
    m_signal = signal;
    m_playAt.store(at);
    m_playing.store(true);
  }
  // Frames recorded so far, and what reached the left input in the k-th of them.
  long Recorded() const { return m_recorded.load(std::memory_order_acquire); }
  float LeftAt(long k) const { return m_left[size_t(k)]; }
  jack_nframes_t FrameOfRecorded(long k) const { return m_first + static_cast<jack_nframes_t>(k); }
  // What reached the inputs at frame f, or NaN when it was not recorded.
  float Left(jack_nframes_t f) const { return At(m_left, f); }
  float Right(jack_nframes_t f) const { return At(m_right, f); }

 private:
  float At(const std::vector<float>& v, jack_nframes_t f) const {
    if (!m_started.load(std::memory_order_acquire)) return NAN;
    auto k = static_cast<std::int32_t>(f - m_first);
    if (k < 0 || k >= static_cast<std::int32_t>(m_recorded.load(std::memory_order_acquire)))
      return NAN;
    return v[static_cast<size_t>(k)];
  }
  static int OnProcess(jack_nframes_t n, void* arg) {
    auto* self = static_cast<AudioClient*>(arg);
    const jack_nframes_t start = self->m_api->last_frame_time(self->m_client);
    if (!self->m_started.load(std::memory_order_relaxed)) {
      self->m_first = start;
      self->m_started.store(true, std::memory_order_release);
    }
    auto* l = static_cast<float*>(self->m_api->port_get_buffer(self->m_inL, n));
    auto* r = static_cast<float*>(self->m_api->port_get_buffer(self->m_inR, n));
    auto* o = static_cast<float*>(self->m_api->port_get_buffer(self->m_out, n));
    const long at = static_cast<long>(start - self->m_first);
    for (jack_nframes_t i = 0; i < n && at + long(i) < self->m_keep; ++i) {
      self->m_left[size_t(at + i)] = l[i];
      self->m_right[size_t(at + i)] = r[i];
    }
    if (at + long(n) <= self->m_keep)
      self->m_recorded.store(static_cast<long>(at + n), std::memory_order_release);
    for (jack_nframes_t i = 0; i < n; ++i) {
      o[i] = 0.0f;
      if (!self->m_playing.load(std::memory_order_acquire)) continue;
      auto k = static_cast<std::int32_t>(start + i - self->m_playAt.load());
      if (k >= 0 && k < static_cast<std::int32_t>(self->m_signal.size()))
        o[i] = self->m_signal[size_t(k)];
    }
    return 0;
  }

  const JackApi* m_api;
  long m_keep;
  jack_client_t* m_client = nullptr;
  jack_port_t* m_inL = nullptr;
  jack_port_t* m_inR = nullptr;
  jack_port_t* m_out = nullptr;
  std::vector<float> m_left, m_right, m_signal;
  jack_nframes_t m_first = 0;
  std::atomic<bool> m_started{false};
  std::atomic<long> m_recorded{0};
  std::atomic<bool> m_playing{false};
  std::atomic<jack_nframes_t> m_playAt{0};
};

}  // namespace e2e
