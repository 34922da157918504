// RADORE, the audio engine: opening and closing it, and its status codes.
//
// Every operation of the audio engine returns a nonzero int on success. An operation that fails,
// or that succeeds with a loss worth telling (status 14), records a status; AudGetLastError
// returns the last recorded status and clears it. Successful operations leave the recorded
// status alone, so a warning stays until somebody reads it.
//
// Audio events, tracks, channels, the archive and the transport have headers of their own;
// platform/radore/radore.h includes them all.
#pragma once
#include "platform/types.h"

class CString;

// Status codes. The song files group them: 4, 15 and 16 are read failures; 7 to 11, 13, 17
// and 18 are content this engine does not support; 12 is lack of memory; 14 is a warning.
enum AUDSTATUS : int {
  AUD_OK = 0,            // Success. From AudOpen: open, with an audio hardware clock.
  AUD_E_FAILED = 1,      // Not possible in the current state (e.g. a position set while running).
  AUD_E_ARGUMENT = 2,    // An argument is out of range or null.
  AUD_S_NOHARDWARE = 3,  // From AudOpen: open and usable, without an audio hardware clock.
  AUD_E_READ = 4,        // A read failed or came short: the data is truncated.
  AUD_E_WRITE = 5,       // A file could not be created or written.
  AUD_E_NOTOPEN = 6,     // The operation needs the engine open (AudOpen).
  AUD_E_NOTWAVE = 7,     // The data is not a RIFF WAVE file.
  AUD_E_CHANNELS = 8,    // A wave with more than two channels.
  AUD_E_CONFIG = 9,      // From AudOpen: the configuration file has a line it cannot use.
  AUD_E_NOCONFIG = 10,   // From AudOpen: the configuration file cannot be opened or read.
  AUD_E_RATE = 11,       // A sample rate the engine cannot run at (8000 to 192000 Hz), or two
                         // channels of different rates to be written as one file.
  AUD_E_NOMEM = 12,      // Out of memory.
  AUD_E_ENCODING = 13,   // A wave whose sample encoding cannot be decoded.
  AUD_W_AUDIOLOST = 14,  // Warning, the operation succeeded: audio was converted from another
                         // sample rate, or an event's audio was missing and is kept silent.
  AUD_E_OPEN = 15,       // A file to read cannot be opened (missing, or no permission).
  AUD_E_CORRUPT = 16,    // Inconsistent data: a damaged archive, record or wave.
  AUD_E_VERSION = 17,    // An archive or record of a later format version than this engine.
  AUD_E_TOOLONG = 18,    // More sample frames than a 32-bit sample position can address.
};

// Opens the engine. `path` names a configuration file; null or "" gives the built-in
// configuration: 44100 Hz, no hardware clock, inputs "Input 1" (left) and "Input 2" (right),
// one output "Output" (stereo). Returns AUD_OK or AUD_S_NOHARDWARE when the engine is open;
// any other status leaves it closed. Opening an open engine changes nothing and returns the
// status of the first open.
//
// Configuration file: one setting per line, "key = value"; blank lines and lines starting with
// '#' are skipped; keys are lower case.
//   rate = 44100             sample rate, 8000 to 192000 (status 11 outside)
//   hardware = yes | no      whether an audio hardware clock is present (default no)
//   input = BUS DESCRIPTION  adds an input; BUS is mono, left, right or stereo
//   output = BUS DESCRIPTION adds an output
//   source = INPUT PATH      record source (a WAVE file) of input number INPUT, from 0
// A file that cannot be opened gives status 10, a line that cannot be used status 9 (unknown
// key, bad value, more than AUD_MAX_CHANNELS channels, a line over 512 characters); a source
// that cannot be loaded gives the status of the load.
AUDSTATUS AudOpen(const char* path);

// Stops the transport, withdraws its tracks, time master and time advise, drops the channel
// configuration with its record sources and recorded takes, clears the archive's session and
// closes the engine. Audio events stay valid. Does nothing when closed.
void AudClose();

int AudIsOpen();

// Nonzero when the open engine has an audio hardware clock (AudOpen returned AUD_OK); the
// audio clock source is allowed only then.
int AudIsHardwareInstalled();

// Returns the last recorded status and clears it. When `pDetail` is not null it receives a
// short text about the status (for example the path of a file that could not be opened), or
// "" when there is none.
AUDSTATUS AudGetLastError(CString* pDetail);

// Whether AudOpen looks for the audio device (CAudDevice: a running JACK server); off at first.
// With the device the engine runs at the server's rate, the channels get ports and the device's
// frames are the hardware clock (AUD_OK); without one the engine opens as the configuration says.
// A simulated status (below) leaves the device alone.
void AudUseDevice(int on);

// Test hook: from now on AudOpen returns `status` (a value of 0 or more) instead of what it
// would find. AUD_OK and AUD_S_NOHARDWARE open the engine as usual, with the hardware clock
// present or absent as the status says; any other status leaves the engine closed and is
// recorded as the last status. A negative value ends the simulation.
void AudSimulateOpenStatus(int status);
