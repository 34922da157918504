// The song's metronome and MIDI echo settings. Each song holds one of each; the timer manager
// uses those of the song being played. This header holds their fields and defaults; clicking and
// echoing are added by the playback code.
#pragma once
#include "platform/types.h"

class CMetronome {
 public:
  SHORT m_bOn = 0;               // clicking now
  SHORT m_bOnWhilePlaying = 0;   // the transport turns it on when playing without recording
  SHORT m_bOnWhileRecording = 1; // ... and when recording
  SHORT m_bAccent = 1;           // first beat of a measure accented
  SHORT m_nCountInMeasures = 0;
  SHORT m_nClockCount = 0;       // MIDI clocks since the start of the measure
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
  SHORT m_nNoteLength = 6;       // MIDI clocks into a beat at which the click notes end
  SHORT m_bAccentSounding = 0;
  SHORT m_bNormalSounding = 0;
};

class CMidiEcho {
 public:
  enum MODE { Off = 0 };
  SHORT m_eMode = 2;    // 0 off, anything else echoes
  SHORT m_nPort = 0;
  SHORT m_nChan = 0;    // -1 keeps the incoming channel
  SHORT m_nKeyPlus = 0;
  SHORT m_nVelPlus = 0;
  SHORT m_nReserved = 0;
};
