#include "record/audio_record_mapper.h"

#include "engine/collections.h"
#include "platform/radore/radore.h"

namespace {
// Lives with the library, like the mapping it holds.
CIntToIntDict& Map() {
  static CIntToIntDict map(16, 0);
  return map;
}
}  // namespace

void CAudioRecordMapper::SetDestinationTrackForInput(int input, int track) {
  if (track == -1) {
    Map().Remove(input);
    CAudChannels::ArmRecord(input, 0);
    return;
  }
  Map().Add(input, track);
  CAudChannels::ArmRecord(input, 1);
}

int CAudioRecordMapper::GetDestinationTrackForInput(int input) {
  int track;
  return Map().Lookup(input, &track) ? track : -1;
}

void CAudioRecordMapper::ClearAll() {
  for (int i = 0, n = GetInputCount(); i < n; ++i) SetDestinationTrackForInput(i, -1);
}

int CAudioRecordMapper::GetInputCount() { return CAudChannels::GetInputCount(); }

const char* CAudioRecordMapper::GetInputName(int input) { return CAudChannels::GetInputDescription(input); }
