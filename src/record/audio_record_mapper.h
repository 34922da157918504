// Which song track receives the audio recorded from each audio input. Setting a destination
// arms the input; clearing it disarms the input. Class-wide; lasts until ClearAll.
#pragma once

class CAudioRecordMapper {
 public:
  // track -1 removes the input's destination and disarms it. Otherwise the input is armed and,
  // when it has no destination yet, gets this one (an existing destination is kept).
  static void SetDestinationTrackForInput(int input, int track);
  // The track number, or -1 when the input has none.
  static int GetDestinationTrackForInput(int input);
  // Clears and disarms every input of the audio engine.
  static void ClearAll();
  static int GetInputCount();
  static const char* GetInputName(int input);
};
