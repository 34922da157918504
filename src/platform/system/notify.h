// Posted notifications: the window messages the engine posts to the application. One
// process-wide queue of fixed capacity. Posting is lock-free, allocation-free and never blocks,
// so it may happen at interrupt time and from several threads at once; when the queue is full
// the message is dropped and counted. The application takes messages with PeekAppMessage (no
// wait) or GetAppMessage (waits up to a timeout); messages come out in the order their posts
// took their places. A post holds its place for a few instructions before the message is in;
// readers see the queue as ending there until it is.
#pragma once
#include <cstdint>

#include "platform/types.h"

// The window a message is for: a handle the application gave the engine (0 = none).
using AppWindow = std::uintptr_t;

struct AppMessage {
  AppWindow window;
  unsigned message;
  std::uintptr_t wparam;
  std::intptr_t lparam;
};

constexpr unsigned kAppMessageCapacity = 256;

// Queues a message. Returns false, and counts the drop, when the queue is full.
bool PostAppMessage(AppWindow window, unsigned message, std::uintptr_t wparam,
                    std::intptr_t lparam);

// Takes the oldest message into *out; false when none is queued.
bool PeekAppMessage(AppMessage* out);

// Takes the oldest message, waiting for one up to timeoutMs milliseconds of real time
// (negative: without limit; 0: as PeekAppMessage). False when none came in time.
bool GetAppMessage(AppMessage* out, int timeoutMs);

// Wakes the application's thread where it waits in WaitAppWake (every post does too), for work
// the engine leaves to it (song events posted for it, a range's end). Also at interrupt time and
// in a signal handler: no lock, no allocation, a system call only while the thread waits.
void WakeApp();
// Sleeps up to timeoutUs microseconds of real time, or until a WakeApp or a post (one since the
// previous call returned ends it at once). True when woken. One thread waits at a time.
bool WaitAppWake(long long timeoutUs);

// Messages dropped because the queue was full, since the last ClearAppMessages.
DWORD AppMessagesDropped();

// Discards every queued message and zeroes the drop count (for the application's start and
// for tests). Not to be called while another thread takes messages.
void ClearAppMessages();
