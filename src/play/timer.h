// The engine's timer: the periodic interrupt-time callback that drives playback.
//
// Engine close and the library's exit hook stop it with Close; the clock, the callback and the
// rate control come with playback.
#pragma once
#include <atomic>

class CTimer {
 public:
  // Stops the periodic timer when it runs. Safe to call at any time.
  static void Close();
  static bool IsOpen() { return m_bOpen; }

  static std::atomic<bool> m_bOpen;
};
