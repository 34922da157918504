// The media control interface: command strings (from MCI command events) go to a sink the
// application sets. Without a sink a command is refused; nothing else interprets it.
#pragma once

// Called with each command string on the thread that sends it (the application's thread). The
// string lives only for the call.
using MciSink = void (*)(void* context, const char* command);

void SetMciSink(MciSink sink, void* context);

constexpr unsigned kMciOk = 0;
constexpr unsigned kMciNoSink = 1;     // no sink is set: the command went nowhere
constexpr unsigned kMciNoCommand = 2;  // null command

// Hands command to the sink. Returns kMciOk when a sink took it.
unsigned SendMciCommand(const char* command);
