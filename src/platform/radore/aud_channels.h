// The audio engine's input and output channels.
//
// Each channel has a description and a bus (which side of a stereo pair it carries). Inputs
// can be armed for recording; while the transport runs and records, every armed input captures
// what reaches it into takes, which GetRecordEvents hands over as audio events. What reaches
// an input is its record source: a WAVE file set by the configuration or by SetRecordSource,
// played into the input from its start while the input records, as a performer would play it;
// after its end, and without a source, the input hears silence.
//
// Outputs keep a volume and a pan set by MIDI controllers 7 and 10 (OnController) for their
// readers; the mix takes volume and pan from the tracks (see CAudTransport), whose members the
// sequencer sets from the same controllers. An output's bus decides where the mix puts it on
// the device's stereo pair. The channel tables have fixed storage, so OnController, which runs
// at interrupt time, only stores values.
#pragma once
#include "platform/types.h"

class CAudTrack;

constexpr int AUD_MAX_CHANNELS = 32;
constexpr int AUD_MAX_DESCRIPTION = 63;

class CAudChannels {
 public:
  enum BUS : int {
    BUS_MONO = 0,    // one channel on its own
    BUS_LEFT = 1,    // the left side of a stereo pair
    BUS_RIGHT = 2,   // the right side
    BUS_STEREO = 3,  // both sides in one channel
  };
  struct CHANNEL {
    const char* pszDescription;  // cut to AUD_MAX_DESCRIPTION characters; null gives ""
    BUS eBus;
  };

  // Replaces the channel lists (each at most AUD_MAX_CHANNELS long). Drops every record source,
  // arming and take, and resets the outputs' volume and pan. Needs the engine open and the
  // transport stopped. Nonzero on success; otherwise nothing changes (AUD_E_NOTOPEN,
  // AUD_E_FAILED while running, AUD_E_ARGUMENT for a bad count or bus).
  static int Configure(const CHANNEL* inputs, int nInputs, const CHANNEL* outputs, int nOutputs);

  static int GetInputCount();
  // Null for an index out of range.
  static const char* GetInputDescription(int i);
  // BUS_MONO for an index out of range.
  static BUS GetInputBus(int i);
  static int GetOutputCount();
  static const char* GetOutputDescription(int i);
  static BUS GetOutputBus(int i);

  // Arms or disarms input i. Disarming an input that is recording ends its take. Nonzero when
  // i is an input.
  static int ArmRecord(int i, int on);
  static int IsRecordArmed(int i);
  // Makes room now for `frames` frames of recording on every armed input, so that a recording
  // too long for memory is refused before it starts. The room goes to each input's next take.
  // Nonzero on success; otherwise nothing is reserved (AUD_E_TOOLONG beyond a take's reach,
  // AUD_E_NOMEM when the machine's memory cannot hold it, AUD_E_ARGUMENT below 0).
  static int ReserveRecording(LONG frames);

  // Hands the takes that input i finished recording, oldest first, to `track` as new audio
  // events that the caller then owns (a take of a stereo input gives a left and a right event),
  // and forgets them. Each event starts at the sample position where its take began. Nonzero
  // on success, also when there was nothing to hand over; on failure (AUD_E_ARGUMENT,
  // AUD_E_NOMEM) the track and the takes are unchanged.
  static int GetRecordEvents(int i, CAudTrack& track);

  // A MIDI controller for output channel `channel`: 7 sets its volume, 10 its pan, 121 resets
  // both (100 and 64); values are 0 to 127. Other controllers and channels out of range are
  // ignored (result 0). Safe at interrupt time.
  static int OnController(int channel, int controller, int value);
  static int GetOutputVolume(int channel);
  static int GetOutputPan(int channel);

  // Sets the record source of input i from the RIFF WAVE file at path (null: no source) and
  // starts it again from its beginning. Audio at another rate is converted, with the warning
  // AUD_W_AUDIOLOST. Needs the engine open and input i not recording. Nonzero on success;
  // otherwise the status of the failure and the old source stays.
  static int SetRecordSource(int i, const char* path);
};
