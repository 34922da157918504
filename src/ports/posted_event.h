// Posted events: song events that cannot be played at interrupt time (system-exclusive bank
// references, MCI commands) wait here until the application's thread processes them.
//
// A ring of 128 event pointers. Post runs at interrupt time (the port map rendering for the
// pump) and on the application's thread (auditions); it takes the interrupt mask for its few
// instructions so that the two never write at once. DoAll runs only on the application's
// thread (the transport's Idle and Stop, the port map when the transport is not playing) and is
// the only reader. The events stay in their streams, which the transport keeps locked while
// playing. A full ring (127 events not yet processed) refuses the new event, counted in
// m_dwOverflows, rather than losing everything posted.
#pragma once
#include <atomic>

#include "platform/types.h"

class CEvent;

class CPostedEvent {
 public:
  static constexpr int kSize = 128;

  CPostedEvent() = delete;

  static void Post(const CEvent* event);
  // Processes every posted event in order: an MCI command goes to the media control interface;
  // a bank reference sends that bank of the play song (when the transport has one and the song
  // has the bank) with its paced transmission. Other kinds are consumed without effect.
  static void DoAll();
  // Discards what is posted.
  static void RemoveAll();
  static bool IsEmpty() { return m_qIn.load() == m_qOut.load(); }

  static const CEvent* m_apEvent[kSize];
  static std::atomic<int> m_qIn;
  static std::atomic<int> m_qOut;
  static std::atomic<DWORD> m_dwOverflows;
};
