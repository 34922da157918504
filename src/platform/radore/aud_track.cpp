/*
 * Keeps a list of event pointers in the order of m_lStart, so that a reader can stop at the first
 * event that starts too late. Insertion and sorting both move entries only past strictly later
 * starts, so equal starts keep their order. Changes to the entries are made under the interrupt
 * mask, and a dying track passes through radore::ForgetTrack, which empties the play cursor that
 * still points to it.
 */
#include "platform/radore/aud_track.h"

#include "platform/radore/aud_channels.h"
#include "platform/radore/aud_event.h"
#include "platform/radore/internal.h"
#include "platform/system/interrupt_mask.h"

namespace {
inline CAudEvent* At(const CPtrArray& a, long i) {
  return reinterpret_cast<CAudEvent*>(a.GetAt(i));
}
}  // namespace

CAudTrack::~CAudTrack() { radore::ForgetTrack(this); }

int CAudTrack::Add(CAudEvent* event) {
  if (!event) return 0;
  long n = m_events.GetCount();
  // Grow first, outside the mask: the insertion below then cannot allocate.
  if (!m_events.Reserve(n + 1)) return 0;
  // Searching from the end places a late event at once. With starts 10, 20, 20, 30, a new 20 lands
  // at index 3, after its equals.
  long i = n;
  while (i > 0 && At(m_events, i - 1)->m_lStart > event->m_lStart) --i;
  CCritSection mask;
  return m_events.InsertAt(i, reinterpret_cast<SLOT>(event));
}

int CAudTrack::Remove(const CAudEvent* event) {
  CCritSection mask;
  return m_events.Remove(reinterpret_cast<SLOT>(const_cast<CAudEvent*>(event)));
}

void CAudTrack::RemoveAt(long index, long count) {
  CCritSection mask;
  m_events.RemoveAt(index, count);
}

CAudEvent* CAudTrack::GetAt(long index) const {
  if (index < 0 || index >= m_events.GetCount()) return nullptr;
  return At(m_events, index);
}

void CAudTrack::Sort() {
  // Insertion sort: stable, allocates nothing, and the list is nearly in order after a tempo
  // change moved its events together.
  CCritSection mask;
  SLOT* s = m_events.Slots();
  for (long i = 1, n = m_events.GetCount(); i < n; ++i) {
    SLOT v = s[i];
    LONG start = reinterpret_cast<CAudEvent*>(v)->m_lStart;
    long j = i;
    while (j > 0 && reinterpret_cast<CAudEvent*>(s[j - 1])->m_lStart > start) {
      s[j] = s[j - 1];
      --j;
    }
    s[j] = v;
  }
}

int CAudTrack::IsAudible() const {
  return !m_bMute && m_nOutputChannel >= 0 && m_nOutputChannel < CAudChannels::GetOutputCount();
}
