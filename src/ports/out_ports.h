// The output port map: port numbers 0 and up are MIDI ports (open output devices, numbers
// wrapping over the ports there are), negative numbers are audio output channels. It also
// keeps the device choice in the settings file and sends Local Control on engine open and close.
//
// RenderEvent and Send run on the application's thread and, during playback, at interrupt time
// (the timer callback): they allocate nothing and take no lock but the interrupt mask. Events
// that cannot be played at interrupt time (system-exclusive bank references, MCI commands) are
// posted to CPostedEvent; they run at once when the transport is not playing and the caller is
// not at interrupt time, otherwise from the transport's idle processing. The configuration
// operations belong to the application's thread and must not run while the transport plays.
#pragma once
#include "engine/collections.h"
#include "platform/types.h"

class CEvent;

class CTheOutPorts {
 public:
  // Creates the port array (0 when that fails), loads the configuration, counts the audio
  // channels and sends Local Control Off when "SendLocalOff" asks for it.
  static int OnSeqOpen();
  // Sends Local Control On when "SendLocalOn" asks for it, then destroys the port array.
  static void OnSeqClose();

  // Empties the port array and closes every open output and input device.
  static void Zap();
  static void RemoveAllMidiOutPorts();
  static int AddMidiOutPort(const char* name);
  static int LoadConfig();
  static int SaveConfig();

  static int GetMidiPortCount();
  static int GetAudioPortCount() { return m_nAudioPorts; }
  static CMidiOutDev* GetMidiOutDev(int port);
  static int GetAudioOutChan(int port);
  static int ConvertAudioChannelToPortNumber(int channel);
  static const char* GetName(int port);

  // One packed short message (status in the low byte). Audio ports take controllers only.
  static void Send(int port, DWORD message) { SendAt(port, message, 0); }
  // The same, to sound at atUs on the SysTimeUs time line (0: now).
  static void SendAt(int port, DWORD message, QWORD atUs);
  static void Send(int port, BYTE status, BYTE data1) {
    Send(port, DWORD(status) | (DWORD(data1) << 8));
  }
  static void Send(int port, BYTE status, BYTE data1, BYTE data2) {
    Send(port, DWORD(status) | (DWORD(data1) << 8) | (DWORD(data2) << 16));
  }

  // Plays one event on a port. channel: the channel to use, or -1 for the event's own; now: the
  // song time in ticks; bQueueNoteOff: schedule the end of a note (its duration after now) in
  // the note-off queue; keyPlus, velPlus: the track's transposition and velocity offset; atUs:
  // when it is to sound on the SysTimeUs time line (0: now).
  static void RenderEvent(int port, const CEvent& event, int channel, long now, int bQueueNoteOff,
                          int keyPlus, int velPlus, QWORD atUs = 0);

  // A key moved by keyPlus; a result below 0 or above 127 folds back to the same pitch class in
  // the lowest (0 to 11) or highest (116 to 127) octave.
  static int TransposeKey(int key, int keyPlus);
  // A velocity moved by velPlus and kept to 1 to 127; velocity 0 stays 0.
  static int OffsetVelocity(int vel, int velPlus);

  static CMidiOutDevPtrArray* m_pMidiPorts;
  static int m_nAudioPorts;

 private:
  static void SendLocalControl(BYTE value);
};
