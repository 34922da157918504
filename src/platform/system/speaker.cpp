/*
 * Remembers the latest tone and forwards it to the sink, if set.
 */
#include "platform/system/speaker.h"

#include <atomic>

namespace {
std::atomic<SpeakerSink> g_sink{nullptr};
std::atomic<void*> g_context{nullptr};
std::atomic<int> g_tone{0};
}  // namespace

void SetSpeakerSink(SpeakerSink sink, void* context) {
  // Stored before the sink, so a tone that sees the new sink finds its context.
  g_context = context;
  g_sink = sink;
}

void SpeakerTone(int hz) {
  g_tone = hz;
  // One load serves both the null test and the call.
  if (SpeakerSink sink = g_sink) sink(g_context, hz);
}

int SpeakerCurrentTone() { return g_tone; }
