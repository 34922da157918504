// Under the thread sanitizer: the test's JACK client and the engine's run in one process and
// share JACK's port buffers, which the server hands from one client's cycle to the next through
// libjack's own semaphores, out of the sanitizer's sight. Races reported on those buffers from
// the test client's process callback (or its writes into a port) are that hand-over, not faults.
extern "C" const char* __tsan_default_suppressions() {
  return "race:e2e::TestClient::OnProcess\n"
         "race:e2e::AudioClient::OnProcess\n"
         "race:jack_midi_event_write\n";  // the test client writing what the engine will read
}
