// Opening and closing the engine.
#pragma once
#include "engine/registries.h"
#include "engine/settings.h"
#include "platform/system/interrupt_mask.h"

enum SEQOPENRESULT {
  SEQOPEN_OK = 0,
  SEQOPEN_ALREADY_OPEN = 1,
  SEQOPEN_AUDIO_9 = 2,
  SEQOPEN_AUDIO_10 = 3,
  SEQOPEN_AUDIO_12 = 4,
  SEQOPEN_AUDIO_11 = 5,
  SEQOPEN_FAILED = 6,
};

// Opens the engine. The audio engine opens on the audio device (a running JACK server) unless
// SeqUseAudioDevice(0) was called, the settings say AudioDevice=0 in [Options], the environment
// has VIRIVU_AUDIO=none (or off, or 0), or the clock is the virtual one, which a device cannot
// drive.
SEQOPENRESULT SeqOpen(const char* text);
void SeqClose();
// Whether the next SeqOpen may use the audio device (the default); commands that only read and
// write files say no.
void SeqUseAudioDevice(int allowed);

// What the library's unload runs: while the engine is open, stops the timer and closes every
// open device (outputs first, then inputs). Releases nothing else.
void SeqExitHook();
