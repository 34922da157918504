// The audio engine's real-time device: one audio port per side of each configured channel on the
// engine's JACK client, which it shares with the JACK MIDI driver (jack_client.h). Outputs:
// "DESCRIPTION L" and "DESCRIPTION R" for a stereo channel, "DESCRIPTION" for the others; inputs
// alike.
//
// JACK's process callback plays the transport (CAudTransport::AdvanceFrames): the device's
// frames are the audio clock. The sound comes from a ring that a mixer thread of the device
// keeps some 8192 frames ahead of the callback, mixing each output's tracks with the mix the
// offline render uses (CAudTransport::MixAt); so the callback reads no sample data of the
// tracks unless the ring lacks the frames (at a start, after a relocation), when it mixes them
// itself from the tracks' play cursors. While the transport runs, what the input ports hear goes
// into each input's live feed at the song positions just played, where the capture (CAudTransport::
// PumpData, on the application thread) takes it into the takes of the armed inputs. The callback
// holds the interrupt mask for its whole run and allocates nothing.
//
// AudOpen opens the device when asked to (AudUseDevice) and a JACK server runs; AudClose closes
// it.
#pragma once
#include "platform/types.h"

class CAudDevice {
 public:
  // Takes the engine's client on the running JACK server (opening it unless the MIDI driver has;
  // no server is started); nonzero on success, with the server's sample rate in *rate. No ports
  // yet.
  static int Open(DWORD* rate);
  // Registers the ports of the configured channels, gives each input its live feed and adds the
  // callback to the client's. Nonzero on success; otherwise the device is closed.
  static int Start();
  static void Close();
  static int IsOpen();

  // The client's name on the server ("virivu", or the name the server gave in its place).
  static const char* GetClientName();
  // The device's ports: inputs first, then outputs. Full names ("client:port"); null out of
  // range.
  static int GetPortCount();
  static const char* GetPortName(int i);
  static int IsOutputPort(int i);
  // Full name of the port of input (or output) channel `channel`, side 0 (left or only) or 1.
  static const char* GetChannelPortName(int output, int channel, int side);

  // Calls `fn` with the full name of every audio port of the other clients that gives audio
  // out (what an input can record); returns how many there were.
  static int ListSources(void (*fn)(const char* name, void* context), void* context);

  // Connects a port of another client to input channel `channel` (both sides of a stereo
  // input), or the outputs to the server's physical playback ports. Nonzero on success.
  static int ConnectInput(int channel, const char* source);
  static int ConnectOutputsToPlayback();

  // Diagnostics: process cycles run, and the JACK frame time at which the sample position
  // `*sample` was played (the first frame of the last cycle in which the transport ran).
  static unsigned long GetCycles();
  static int GetLastRunFrame(DWORD* frame, LONG* sample);
  // Chunks of frames the callback played from the mixer thread's ring, and chunks it had to mix
  // itself (at a start, after a relocation, or when the mixer fell behind).
  static void GetMixCounts(unsigned long* fromRing, unsigned long* direct);
  // The callback's cycles in which the transport ran, their time in all and the longest one
  // (nanoseconds of the monotonic clock), since the device opened.
  static void GetProcessTimes(unsigned long* cycles, QWORD* totalNs, QWORD* maxNs);
  // Frames per period now.
  static DWORD GetPeriod();
};
