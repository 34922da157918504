// Live audio for play and record: the audio engine's ports on the JACK server, the song's audio
// tracks heard on the server's playback ports, and audio recorded from a port of another client.
#pragma once
#include "cli.h"

class CSeq;

namespace cli {

// Reads --audio-in PORT and --audio-track N (record only; `recordTrack` is the MIDI record
// track, whose next number is the default audio track) and sets the run's audio up: the outputs
// connected to the playback ports, PORT connected to the first audio input, which is armed for
// track N. With `seconds` the room for that long a recording is taken now, so that a recording
// too long for memory is refused before it starts. kExitOk, or the status after one line.
int StartLiveAudio(const char* command, const Args& args, long recordTrack, long seconds);

// After a recording: a line when the audio recording lost something (the status says what).
void ReportLiveAudio(const char* command, const Args& args);

}  // namespace cli
