// An audio track: the audio events that play on one output channel, in order of their start
// samples, with the track's mixing members. A track lists events; it does not own them.
//
// The transport (and the mixer that reads tracks while they play) runs under the interrupt
// mask; so every change of the list is made under the mask, and the growth of the list, which
// may allocate, is done before the mask is taken.
#pragma once
#include "platform/types.h"
#include "platform/zavirev/collections.h"

class CAudEvent;

class CAudTrack {
 public:
  CAudTrack() = default;
  // The transport forgets the track's play cursor.
  ~CAudTrack();
  CAudTrack(const CAudTrack&) = delete;
  CAudTrack& operator=(const CAudTrack&) = delete;

  // Inserts the event after every event whose start is not later than its start, keeping the
  // order. Nonzero on success; on failure (null event, out of memory) the track is unchanged.
  int Add(CAudEvent* event);
  // Removes the first entry of the event; zero when it is not listed.
  int Remove(const CAudEvent* event);
  // Removes count entries from index on (clipped to the list).
  void RemoveAt(long index, long count);
  // The event at index, or null outside 0 to GetLength() - 1.
  CAudEvent* GetAt(long index) const;
  // Number of events.
  long GetLength() const { return m_events.GetCount(); }
  // Restores the order of start samples after they changed (stable: equal starts keep their order).
  void Sort();
  // Makes room for `count` events in all; nonzero on success.
  int Reserve(long count) { return m_events.Reserve(count); }

  // Output channel of the engine's channel list; -1 (the default) plays nowhere.
  void SetOutputChannel(int channel) { m_nOutputChannel = channel; }
  int GetOutputChannel() const { return m_nOutputChannel; }
  // Nonzero when the track sounds: not muted and routed to a configured output.
  int IsAudible() const;

  // Members the sequencer engine writes directly.
  SHORT m_bMute = 0;      // Nonzero: the track is silent.
  SHORT m_nVelPlus = 0;   // Added to each event's velocity (its gain scaled to 0..127).
  SHORT m_nVolume = 100;  // 0 to 127, MIDI controller 7 scale.
  SHORT m_nPan = 64;      // 0 (left) to 127 (right), 64 centre; MIDI controller 10 scale.

 private:
  CPtrArray m_events{16, 0};
  int m_nOutputChannel = -1;
};
