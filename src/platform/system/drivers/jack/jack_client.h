// The engine's one JACK client ("virivu"), shared by its users: the JACK MIDI driver and the
// audio engine's device. The first user opens and activates it, the last one closes it; each
// registers (and unregisters) its own ports and adds its callbacks, which the client's process
// callback runs one after the other every cycle. The client's callback takes no lock and
// allocates nothing; what a user's own callback does is up to it.
#pragma once
#include <jack/jack.h>

namespace sysjack {

struct Hooks {
  JackProcessCallback process = nullptr;        // each cycle
  JackBufferSizeCallback bufferSize = nullptr;  // the period changed
  JackSampleRateCallback sampleRate = nullptr;  // the rate changed
  JackShutdownCallback shutdown = nullptr;      // the server went away
  void* arg = nullptr;
};

// Opens the client on the running server (none is started), or takes one more hold of the one
// that is open. Null when there is no JACK, no server, or the open client's server went away.
jack_client_t* Acquire();
// Gives back a hold; the last one deactivates and closes the client.
void Release();

// Adds a holder's callbacks; from now on they are called. A handle (>= 0), or -1 when there is no
// room. Not for use in a callback.
int AddUser(const Hooks& hooks);
// Stops calling the user's callbacks: when it returns, none of them runs or will run.
void RemoveUser(int handle);

// True once the server of the open client went away (the client is then only closed).
bool Dead();

}  // namespace sysjack
