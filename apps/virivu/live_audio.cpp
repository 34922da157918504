/*
 * Sets up the audio side of a play or record run from the command line, and afterwards turns an
 * engine error into a warning. The two functions share the engine's last-error status: the first
 * clears it once the input has its track, the second reads it. The track options are checked
 * before the device, so wrong usage is reported as such even where no device is open.
 */
#include "live_audio.h"

#include "platform/radore/radore.h"
#include "platform/zavirev/zstring.h"
#include "record/audio_record_mapper.h"

namespace cli {

int StartLiveAudio(const char* command, const Args& args, long recordTrack, long seconds) {
  const bool device = CAudDevice::IsOpen();
  // Heard wherever the server plays; a server without playback ports leaves the ports free.
  if (device) CAudDevice::ConnectOutputsToPlayback();
  if (!args.Has("--audio-in")) {
    if (args.Has("--audio-track")) return UsageError(command, "--audio-track needs --audio-in");
    return kExitOk;
  }
  // With MIDI on track 4 the audio goes to track 5; an explicit --audio-track 4 is refused below.
  long track = recordTrack + 1;
  if (args.Has("--audio-track") && !ParseInt(args.Value("--audio-track"), 0, 32767, &track))
    return UsageError(command, "--audio-track: '%s' is not a track number (0 to 32767)",
                      args.Value("--audio-track").c_str());
  if (track == recordTrack)
    return UsageError(command, "--audio-track: track %ld records MIDI", track);
  const std::string& port = args.Value("--audio-in");
  if (!device)
    return Fail(kExitDevice, command,
                "--audio-in %s: no audio device (no JACK server runs, or VIRIVU_AUDIO=none)",
                port.c_str());
  if (CAudChannels::GetInputCount() < 1)
    return Fail(kExitDevice, command, "--audio-in: the audio engine has no input");
  if (!CAudDevice::ConnectInput(0, port.c_str()))
    return Fail(kExitDevice, command, "--audio-in %s: cannot connect it to %s", port.c_str(),
                CAudDevice::GetChannelPortName(0, 0, 0));
  CAudioRecordMapper::SetDestinationTrackForInput(0, static_cast<int>(track));
  AudGetLastError(nullptr);  // from here on the status tells of the recording
  if (seconds > 0) {
    // Multiplied in 64 bits so that the limit can be tested before the cast: at 48000 Hz, 44739
    // seconds are 2147472000 frames and fit, 44740 are 2147520000 and are refused without a
    // reservation.
    const long long frames = static_cast<long long>(seconds) * CAudTransport::GetSampleRate();
    if (frames > 0x7FFFFFFF || !CAudChannels::ReserveRecording(static_cast<LONG>(frames))) {
      CString detail;
      AudGetLastError(&detail);
      CAudioRecordMapper::SetDestinationTrackForInput(0, -1);
      return Fail(kExitDevice, command,
                  "--seconds %ld: a recording of audio that long is refused (%s)", seconds,
                  frames > 0x7FFFFFFF ? "more frames than a take can hold" : detail.GetText());
    }
  }
  return kExitOk;
}

void ReportLiveAudio(const char* command, const Args& args) {
  // Without --audio-in the status was not cleared at the start, so an error in it could be older
  // than the run.
  if (!args.Has("--audio-in")) return;
  CString detail;
  if (AudGetLastError(&detail) != AUD_OK)
    Note(command, "warning: audio recording: %s", detail.GetText());
}

}  // namespace cli
