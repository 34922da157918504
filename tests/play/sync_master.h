// An external sync master for the tests on the virtual clock: MIDI clock, song position pointers,
// start, continue and stop, and MIDI time code quarter frames, scheduled at chosen virtual times
// (microseconds) and played into the fixture's input "Keys" when their time comes, each stamped
// with its own time as a device would stamp it.
//
// RunTo moves the virtual clock to each message's time in turn and puts the message in there;
// Feed puts in what is due by now without moving the clock (for the start advise, while the
// transport's Start lets the time pass itself).
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "platform/system/clock.h"
#include "platform/system/midi_virtual.h"
#include "play/transport.h"
#include "timemaps/tempo_map.h"

namespace synctest {

class Master {
 public:
  explicit Master(unsigned input = 0) : m_input(input) {}

  // Kept in time order as they are added (equal times in the order added), so that playing them
  // allocates nothing.
  void At(double us, DWORD msg) {
    const Event e{static_cast<QWORD>(std::llround(us)), msg};
    auto at = std::upper_bound(m_events.begin() + static_cast<long>(m_next), m_events.end(), e,
                               [](const Event& a, const Event& b) { return a.us < b.us; });
    m_events.insert(at, e);
  }
  static DWORD Pack(int s, int d1 = 0, int d2 = 0) {
    return DWORD(s) | (DWORD(d1) << 8) | (DWORD(d2) << 16);
  }

  // count clocks (0xF8) from fromUs, periodUs apart; the time after the last.
  double Clocks(double fromUs, double periodUs, int count) {
    for (int i = 0; i < count; ++i) At(fromUs + i * periodUs, 0xF8);
    return fromUs + count * periodUs;
  }
  void Spp(double us, int position) { At(us, Pack(0xF2, position & 0x7F, (position >> 7) & 0x7F)); }

  // Time code as the song's tempo map numbers it, from real frame `frame` at fromUs, one quarter
  // frame every qfUs, `count` quarter frames: piece k % 8 of the time code of frame
  // frame + 2 * (k / 8). The time after the last.
  double TimeCode(const CTempoMap& map, LONG frame, double fromUs, double qfUs, int count,
                  int rateBits = -1) {
    if (rateBits < 0) rateBits = map.GetMtcFormatBitmask();
    for (int k = 0; k < count; ++k) {
      int h, m, s, f;
      LONG at = frame + 2 * (k / 8);
      // Before midnight: the last minutes of the day before (not for drop frame).
      if (at < 0) at += 24L * 3600 * (map.GetFps100() / 100);
      map.Frame2HMSF(at, &h, &m, &s, &f);
      const int piece = k % 8;
      int value = 0;
      switch (piece) {
        case 0: value = f & 0x0F; break;
        case 1: value = f >> 4; break;
        case 2: value = s & 0x0F; break;
        case 3: value = s >> 4; break;
        case 4: value = m & 0x0F; break;
        case 5: value = m >> 4; break;
        case 6: value = h & 0x0F; break;
        default: value = ((h >> 4) & 1) | rateBits >> 4; break;
      }
      At(fromUs + k * qfUs, Pack(0xF1, (piece << 4) | value));
    }
    return fromUs + count * qfUs;
  }

  // Puts in every message due by now.
  void Feed() {
    const QWORD now = VirtualClockNowUs();
    while (m_next < m_events.size() && m_events[m_next].us <= now) Put(m_events[m_next++]);
  }
  // Moves the clock to each message due by us and puts it in, then on to us.
  void RunTo(double untilUs) {
    const QWORD until = static_cast<QWORD>(std::llround(untilUs));
    while (m_next < m_events.size() && m_events[m_next].us <= until) {
      const QWORD at = m_events[m_next].us;
      const QWORD now = VirtualClockNowUs();
      if (at > now) VirtualClockAdvanceUs(at - now);
      Put(m_events[m_next++]);
    }
    const QWORD now = VirtualClockNowUs();
    if (until > now) VirtualClockAdvanceUs(until - now);
  }
  std::size_t Pending() const { return m_events.size() - m_next; }

 private:
  struct Event {
    QWORD us;
    DWORD msg;
  };
  void Put(const Event& e) {
    const DWORD stamp = static_cast<DWORD>(e.us / 1000) - sysmidi::virt::InStartTime(m_input);
    ASSERT_EQ(sysmidi::virt::InjectShort(m_input, e.msg, stamp), sysmidi::kMidiOk);
  }

  unsigned m_input;
  std::vector<Event> m_events;
  std::size_t m_next = 0;
};

// A start advise that lets the master play while the transport waits for it, and cancels the
// start after cancelAfterMs of waiting (0: never).
class MasterAdvise : public ISeqStartPlayAdvise {
 public:
  explicit MasterAdvise(Master& master, DWORD cancelAfterMs = 0)
      : m_master(master), m_cancelAfterMs(cancelAfterMs) {}
  int OnCountIn(int) override { return Step(); }
  int OnWaitForMidiSync() override {
    ++m_waitForMidi;
    return Step();
  }
  int OnWaitForSmpteSync(int format) override {
    m_smpteFormat = format;
    return Step();
  }
  int OnSmpteTime(int h, int m, int s, int f) override {
    ++m_smpteTimes;
    m_last[0] = h;
    m_last[1] = m;
    m_last[2] = s;
    m_last[3] = f;
    return Wait();
  }
  int OnWaiting() override { return Wait(); }

  int m_waitForMidi = 0;
  int m_smpteFormat = -1;
  int m_smpteTimes = 0;
  int m_last[4] = {};
  // Runs once, at the first wait for the master, before the master's messages are put in: an
  // application that is slow to look.
  std::function<void()> m_onFirstWait;

 private:
  int Wait() {
    if (m_onFirstWait) {
      auto f = std::move(m_onFirstWait);
      m_onFirstWait = nullptr;
      f();
    }
    return Step();
  }
  int Step() {
    m_master.Feed();
    if (!m_startMs) m_startMs = SysTimeMs();
    return m_cancelAfterMs && SysTimeMs() - m_startMs >= m_cancelAfterMs;
  }
  Master& m_master;
  DWORD m_cancelAfterMs;
  DWORD m_startMs = 0;
};

}  // namespace synctest
