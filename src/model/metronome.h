// The song's metronome and MIDI echo. Each song holds one of each; the timer manager uses those
// of the song being played, at interrupt time (clicks on MIDI clocks, echo of input).
//
// The metronome counts MIDI clocks within the measure and clicks on the first clock of each
// beat: on the speaker sink (a tone for one MIDI clock) and/or as MIDI notes that end at clock
// `m_nNoteLength` of the beat. The transport sets the clock count whenever it turns it on, so
// that the clicks fall on the beats.
//
// The echo sends input straight back out (MIDI thru) to its port and channel, transposed and
// with a velocity offset, except to the port whose keyboard already sounds itself (local on).
//
// Neither allocates; both are called with the interrupt mask held while the song plays.
//
// The records belong to the song; what sounds (the clicks, the echo's sends) lives with play
// (play/metronome.cpp), the echo's local-on setting with the song (model/metronome.cpp).
#pragma once
#include "platform/types.h"

class CMetronome {
 public:
  // Clicking on and off; TurnOff ends what sounds.
  void TurnOn() { m_bOn = 1; }
  void TurnOff();
  // Stops the speaker tone and ends the sounding click notes.
  void Silence();
  // One MIDI clock passed.
  void OnNextF8();

  // Tones of the speaker clicks.
  static constexpr int kAccentHz = 3000;
  static constexpr int kNormalHz = 1500;

  SHORT m_bOn = 0;                // clicking now
  SHORT m_bOnWhilePlaying = 0;    // the transport turns it on when playing without recording
  SHORT m_bOnWhileRecording = 1;  // ... and when recording
  SHORT m_bAccent = 1;            // first beat of a measure accented
  SHORT m_nCountInMeasures = 0;
  SHORT m_nClockCount = 0;  // MIDI clocks since the start of the measure
  SHORT m_nClocksPerBeat = 24;
  SHORT m_nBeatsPerMeasure = 4;
  SHORT m_bUseSpeaker = 0;
  SHORT m_bUseMidiNote = 0;
  SHORT m_nPort = 0;
  SHORT m_nChan = 0;
  SHORT m_nAccentKey = 36;
  SHORT m_nNormalKey = 38;
  SHORT m_nAccentVel = 127;
  SHORT m_nNormalVel = 100;
  SHORT m_nNoteLength = 6;  // MIDI clocks into a beat at which the click notes end
  SHORT m_bAccentSounding = 0;
  SHORT m_bNormalSounding = 0;

 private:
  // atUs: when they are to sound (0: now).
  void EndClickNotes(QWORD atUs = 0);
};

class CMidiEcho {
 public:
  enum MODE { Off = 0 };

  // The first echo object of the process reads "LocalOnPort".
  CMidiEcho();

  // Echoes one packed channel message (status, data1, data2 from the low byte).
  void OnData(DWORD msg) const;
  void SetMode(int mode) { m_eMode = static_cast<SHORT>(mode); }
  void SetKeyPlus(int k) { m_nKeyPlus = static_cast<SHORT>(k); }
  void SetVelPlus(int v) { m_nVelPlus = static_cast<SHORT>(v); }

  // The output port whose instrument is the player's own keyboard with local control on (-1:
  // none); stored in the settings file.
  static void SetLocalOnPort(int port);
  static int m_nLocalOnPort;

  SHORT m_eMode = 2;  // 0 off, anything else echoes
  SHORT m_nPort = 0;
  SHORT m_nChan = 0;  // -1 keeps the incoming channel
  SHORT m_nKeyPlus = 0;
  SHORT m_nVelPlus = 0;
  SHORT m_nReserved = 0;

 private:
  static bool s_bLocalOnPortRead;
};
