// Which song track receives the audio recorded from each audio input. Setting a destination
// arms the input; clearing it disarms the input. Class-wide; the mapping lives with the library
// until ClearAll and is not kept in song files.
//
// Choice made here: an input is armed only when it has a destination afterwards, so that a
// failed growth of the mapping leaves the input disarmed rather than recording into no track.
#pragma once
#include "engine/collections.h"

class CAudioRecordMapper {
 public:
  CAudioRecordMapper() = delete;

  // track -1 removes the input's destination and disarms it. Otherwise the input is armed and,
  // when it has no destination yet, gets this one (an existing destination is kept).
  static void SetDestinationTrackForInput(int input, int track);
  // The track number, or -1 when the input has none.
  static int GetDestinationTrackForInput(int input);
  // Clears and disarms every input of the audio engine.
  static void ClearAll();
  static int GetInputCount();
  // The input's description, or null for an index out of range.
  static const char* GetInputName(int input);

  // Audio input index to destination track number.
  static CIntToIntDict m_map;
};
