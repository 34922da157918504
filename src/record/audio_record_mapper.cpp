#include "record/audio_record_mapper.h"

#include "platform/radore/radore.h"

CIntToIntDict CAudioRecordMapper::m_map(16, 0);

void CAudioRecordMapper::SetDestinationTrackForInput(int input, int track) {
  if (track == -1) {
    m_map.Remove(input);
    CAudChannels::ArmRecord(input, 0);
    return;
  }
  // Add keeps a destination that is there already.
  m_map.Add(input, track);
  if (m_map.Lookup(input, nullptr)) CAudChannels::ArmRecord(input, 1);
}

int CAudioRecordMapper::GetDestinationTrackForInput(int input) {
  int track;
  return m_map.Lookup(input, &track) ? track : -1;
}

void CAudioRecordMapper::ClearAll() {
  for (int i = 0, n = GetInputCount(); i < n; ++i) SetDestinationTrackForInput(i, -1);
  // Entries of inputs the engine does not have (set for an index out of range, or before the
  // engine was opened with fewer inputs) go too.
  m_map.RemoveAll();
}

int CAudioRecordMapper::GetInputCount() { return CAudChannels::GetInputCount(); }

const char* CAudioRecordMapper::GetInputName(int input) {
  return CAudChannels::GetInputDescription(input);
}
