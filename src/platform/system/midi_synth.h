// The built-in synthesizer (FluidSynth with a General MIDI soundfont) as one more MIDI output,
// numbered after the driver's outputs and named "Virivu Synthesizer".
//
// Every message sent to it is stamped with the system clock (in microseconds) and queued in a
// fixed ring; nothing is allocated or locked on the send path, and long messages are copied, so
// their headers come back done at once. The queue is drained in one of two ways:
// - real time: FluidSynth's audio driver (JACK, ALSA, PulseAudio, ...) pulls audio and each
//   callback applies what has been queued before it synthesizes the block;
// - offline: the caller pulls frames (Render / RenderTo); every message is applied at the frame
//   of its time, after everything before that frame has been synthesized. FluidSynth starts a
//   note at the first boundary of its 64-frame blocks at or after that frame, so an onset is
//   never early and at most 63 frames late, whatever sizes the frames are pulled in.
#pragma once
#include "platform/system/midi.h"

namespace sysmidi::synth {

struct SynthOptions {
  const char* soundfont = nullptr;  // null: VIRIVU_SOUNDFONT, else the first GM soundfont in
                                    // /usr/share/sounds/sf2/
  double sampleRate = 44100.0;
  bool realTime = false;              // play through FluidSynth's audio driver
  const char* audioDriver = nullptr;  // "jack", "alsa", "pulseaudio", ...; null: FluidSynth's own
  const char* jackServer = nullptr;   // for the jack audio driver; null: the default server
  double gain = 0.5;
  int polyphony = 256;
  // Threads FluidSynth renders its voices on: 1 the rendering thread alone, kAutoCores as many
  // as help (the processors this process may run on, at most kMaxAutoCores). More threads speed
  // up a render of many voices; see Render for what they do to the samples.
  int cpuCores = 1;
  // The soundfont's samples load on the calling thread alone, not on OpenMP's threads (which,
  // under an address-space limit, may fail to start and then end the process).
  bool loadOnOneThread = false;
};

constexpr int kAutoCores = 0;
constexpr int kMaxAutoCores = 8;
// The threads kAutoCores stands for on this machine.
int AutoCores();

constexpr const char* kSynthName = "Virivu Synthesizer";

// Loads the soundfont and adds the output (replacing one attached before). kMidiErrFailed when
// no soundfont is found or FluidSynth (or its audio driver) cannot start; nothing is attached
// then.
MidiResult Attach(const SynthOptions& options);
// Maps FluidSynth (and what it needs) now rather than at the first Attach, so that a caller that
// measures its room (an address-space limit) does so with the library in place. False with the
// reason when it cannot be loaded.
bool LoadLibrary(std::string* why);
// Closes the synthesizer's open handles and removes the output.
void Detach();
bool Attached();
// The synthesizer's output number, or kMidiMapper when it is not attached.
unsigned OutputId();
// The soundfont in use ("" when not attached).
const char* SoundfontPath();
double SampleRate();

// Finds the soundfont Attach would use with no path given; false when there is none.
bool FindSoundfont(char* path, std::size_t size);

// ---- offline rendering (not in real time) -----------------------------------------------------

// Frame 0 is at this system time (microseconds); by default the time of Attach.
void SetOriginUs(QWORD us);
QWORD FrameOfUs(QWORD us);
// Frames rendered so far.
QWORD Position();
// Renders the next frames as interleaved stereo floats (2 * frames values), applying each queued
// message at its frame. False in real time or when not attached. With several threads (cpuCores)
// FluidSynth shares the voices out among them as they come free and adds up their parts in
// another order: a sample may then differ from one thread's in the last bits of its float, far
// below a 16-bit step.
bool Render(float* interleaved, unsigned frames);
// Renders up to (not including) frame, into out (2 * (frame - Position()) floats).
bool RenderTo(QWORD frame, float* out);

// ---- both modes -------------------------------------------------------------------------------

// Messages queued and not yet applied.
unsigned Pending();
// Audio blocks FluidSynth's audio driver has pulled (real time).
unsigned long AudioCallbacks();

}  // namespace sysmidi::synth
