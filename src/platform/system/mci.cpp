/*
 * Keeps one sink and its context in atomics and passes each command string straight to it.
 */
#include "platform/system/mci.h"

#include <atomic>

namespace {
std::atomic<MciSink> g_sink{nullptr};
std::atomic<void*> g_context{nullptr};
}  // namespace

void SetMciSink(MciSink sink, void* context) {
  // Cleared first, so a sender that starts while the context changes is refused.
  g_sink.store(nullptr, std::memory_order_release);
  g_context.store(context, std::memory_order_release);
  g_sink.store(sink, std::memory_order_release);
}

unsigned SendMciCommand(const char* command) {
  if (!command) return kMciNoCommand;
  MciSink sink = g_sink.load(std::memory_order_acquire);
  if (!sink) return kMciNoSink;
  sink(g_context.load(std::memory_order_acquire), command);
  return kMciOk;
}
