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

SEQOPENRESULT SeqOpen(const char* text);
void SeqClose();

// What the library's unload runs: while the engine is open, stops the timer and closes every
// open device (outputs first, then inputs). Releases nothing else.
void SeqExitHook();
