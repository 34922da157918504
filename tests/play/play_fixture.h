// The engine opened on the virtual clock (or, when a test asks, the real one) and the virtual
// MIDI driver, with two output ports ("Out A" is port 0, "Out B" port 1; a test may ask for more)
// and one input ("Keys"), and one empty song set as the play song. On the virtual clock time moves
// only when a test advances it; the timer's callbacks then run on the test's thread at each
// period's due time. Every message sent is logged with its system time.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine/seq_open.h"
#include "model/event.h"
#include "model/seq.h"
#include "model/stream.h"
#include "model/track.h"
#include "platform/radore/audio.h"
#include "platform/system/clock.h"
#include "platform/system/drivers/virtual/virtual_timer.h"
#include "platform/system/interrupt_mask.h"
#include "platform/system/midi_virtual.h"
#include "play/timer.h"
#include "play/transport.h"
#include "ports/midi_in_queue.h"
#include "ports/note_off_queue.h"
#include "ports/posted_event.h"
#include "support/temp_dir.h"
#include "timemaps/meter_map.h"
#include "timemaps/tempo_map.h"

namespace playtest {

// One message as a device saw it.
struct Msg {
  unsigned device;
  DWORD timeMs;
  int status, d1, d2;
  QWORD atUs = 0;  // a timed send: when it is to sound; 0: now
};

inline bool IsNoteOn(const Msg& m) { return (m.status & 0xF0) == 0x90 && m.d2 > 0; }
inline bool IsNoteOff(const Msg& m) {
  return (m.status & 0xF0) == 0x80 || ((m.status & 0xF0) == 0x90 && m.d2 == 0);
}

class PlayTest : public ::testing::Test {
 protected:
  static constexpr DWORD kStartMs = 100000;
  static constexpr unsigned kOutA = 0;
  static constexpr unsigned kOutB = 1;
  static constexpr unsigned kKeys = 0;

  void SetUp() override {
    setenv("VIRIVU_CONFIG_DIR", m_dir.Path().c_str(), 1);
    {
      std::ofstream ini(m_dir.File("VIRIVU.INI"));
      ini << "[Options]\nSendLocalOff=0\n" << ExtraOptions() << "[MIDI Output Devices]\n";
      for (int i = 0; i < OutputCount(); ++i) ini << i << "=Out " << char('A' + i) << "\n";
      ini << "MaxOutPort=" << OutputCount() - 1 << "\n[MIDI Input Devices]\n0=Keys\nMaxInPort=0\n";
    }
    if (UseRealClock()) {
      SetClockDriver(ClockDriver::REAL);
    } else {
      SetClockDriver(ClockDriver::VIRTUAL);
      VirtualClockSet(kStartMs);
      if (getenv("VIRIVU_TEST_DOZE")) systimer::virt::SetDozes(true);
    }
    ASSERT_EQ(sysmidi::UseDriver("virtual"), sysmidi::kMidiOk);
    sysmidi::virt::Reset();
    for (int i = 0; i < OutputCount(); ++i)
      sysmidi::virt::AddOutput((std::string("Out ") + char('A' + i)).c_str());
    sysmidi::virt::AddInput("Keys");
    ASSERT_EQ(SeqOpen(nullptr), SEQOPEN_OK);
    CMidiInQueue::Clear();
    m_seq = CSeq::Create();
    ASSERT_NE(m_seq, nullptr);
    ASSERT_EQ(CTransport::SetPlaySeq(m_seq), 1);
    sysmidi::virt::ClearLog();
  }

  void TearDown() override {
    CTransport::Stop(1);
    CTransport::StopRecord();
    CTransport::StopStepRecording();
    CTransport::SetNextSeq(nullptr);
    CTransport::SetPlaySeq(nullptr);
    CTransport::Idle();  // drops a pending result
    CTransport::DisableRecordTimeFilter();
    CTransport::SetRecordTrack(0);
    CTimerManager::DisableMidiMacro();
    CTimerManager::GetLastMidiKeyPressed(nullptr);
    for (CSeq* s : m_extraSongs) CSeq::Destroy(s);
    CSeq::Destroy(m_seq);
    SeqClose();
    sysmidi::virt::Reset();
    systimer::virt::SetDozes(false);
    SetClockDriver(ClockDriver::REAL);
  }

  virtual std::string ExtraOptions() const { return ""; }
  // Output ports "Out A", "Out B", ... (ports 0, 1, ...).
  virtual int OutputCount() const { return 2; }
  // The real clock and timer (a timer thread of its own) in place of the virtual ones.
  virtual bool UseRealClock() const { return false; }

  // Song building ---------------------------------------------------------------------------------
  CTrack* AddTrack(int number, int port = 0, int chan = -1, CSeq* seq = nullptr) {
    CTrack* t = CTrack::Create(seq ? seq : m_seq, number);
    EXPECT_NE(t, nullptr);
    t->m_nPort = port;
    t->m_nChan = chan;
    return t;
  }
  static CStream* AddStream(CTrack* track) {
    CStream* s = CStream::Create(track, 256, CStream::AutoShrink, CStream::TrackStream);
    EXPECT_NE(s, nullptr);
    return s;
  }
  // Events are inserted in time order (after those of equal time).
  static void Put(CStream* s, CEvent e, long t) {
    e.SetTime(t);
    ASSERT_TRUE(s->InsertAt(s->IndexForTimeGT(t), e));
  }
  static void Note(CStream* s, long t, int chan, int key, int vel, int dur) {
    CEvent e(CEvent::Note);
    e.SetChan(chan);
    e.SetKey(key);
    e.SetVel(vel);
    e.SetDuration(static_cast<WORD>(dur));
    Put(s, e, t);
  }
  static void Ctrl(CStream* s, long t, int chan, int ctrl, int value) {
    CEvent e(CEvent::Control, ctrl, value);
    e.SetChan(chan);
    Put(s, e, t);
  }
  void AddTempo(long t, WORD tempo, CSeq* seq = nullptr) {
    CTempo e;
    e.m_lTime = t;
    e.m_wTempo = tempo;
    ASSERT_EQ((seq ? seq : m_seq)->GetTempoMap()->Add(e), 1);
  }

  // Time ------------------------------------------------------------------------------------------
  static DWORD Now() { return SysTimeMs(); }
  static void Advance(DWORD ms) { VirtualClockAdvance(ms); }
  // Advances one millisecond at a time, calling Idle after each, until Idle reports something or
  // maxMs have passed; returns the result (IDLE_NOTHING when the time ran out).
  static CTransport::IDLERESULT RunIdle(DWORD maxMs) {
    for (DWORD i = 0; i < maxMs; ++i) {
      Advance(1);
      CTransport::IDLERESULT r = CTransport::Idle();
      if (r != CTransport::IDLE_NOTHING) return r;
    }
    return CTransport::IDLE_NOTHING;
  }
  // The song's position, read as the application must while the pump may run.
  long SongNow(CSeq* seq = nullptr) const { return CTransport::SongNow(seq ? *seq : *m_seq); }

  // The log
  // -----------------------------------------------------------------------------------------
  static std::vector<Msg> Log() {
    std::vector<Msg> out;
    for (const auto& s : sysmidi::virt::Log()) {
      if (s.isLong) continue;
      out.push_back(Msg{s.device, s.timeMs, int(s.msg & 0xFF), int((s.msg >> 8) & 0xFF),
                        int((s.msg >> 16) & 0xFF), s.atUs});
    }
    return out;
  }
  static std::vector<Msg> LogWhere(bool (*pred)(const Msg&)) {
    std::vector<Msg> out;
    for (const Msg& m : Log())
      if (pred(m)) out.push_back(m);
    return out;
  }
  static std::vector<Msg> NoteOns() { return LogWhere(IsNoteOn); }
  static std::vector<Msg> OfStatus(int status) {
    std::vector<Msg> out;
    for (const Msg& m : Log())
      if (m.status == status) out.push_back(m);
    return out;
  }
  // Every note-on has its note-off, and nothing sounds at the end of the log.
  static ::testing::AssertionResult NothingSounds() {
    int sounding[2][16][128] = {};
    for (const Msg& m : Log()) {
      if (m.device > 1 || m.status < 0x80 || m.status >= 0xA0) continue;
      int& n = sounding[m.device][m.status & 0x0F][m.d1 & 0x7F];
      if (IsNoteOn(m))
        ++n;
      else if (n > 0)
        --n;
    }
    for (int d = 0; d < 2; ++d)
      for (int c = 0; c < 16; ++c)
        for (int k = 0; k < 128; ++k)
          if (sounding[d][c][k])
            return ::testing::AssertionFailure()
                   << "device " << d << " channel " << c << " key " << k << " still sounds ("
                   << sounding[d][c][k] << ")";
    return ::testing::AssertionSuccess();
  }

  // Microseconds from tick 0 to tick t through the song's tempo map.
  long long UsAt(long t, CSeq* seq = nullptr) const {
    return (seq ? seq : m_seq)->GetTempoMap()->Tick2Sample(t, 1000000);
  }

  static void Inject(DWORD msg, DWORD timeMs) {
    ASSERT_EQ(sysmidi::virt::InjectShort(kKeys, msg, timeMs), sysmidi::kMidiOk);
  }
  static void InjectNow(DWORD msg) {
    ASSERT_EQ(sysmidi::virt::InjectShortNow(kKeys, msg), sysmidi::kMidiOk);
  }
  static DWORD Pack(int s, int d1 = 0, int d2 = 0) {
    return DWORD(s) | (DWORD(d1) << 8) | (DWORD(d2) << 16);
  }

  TempDir m_dir;
  CSeq* m_seq = nullptr;
  std::vector<CSeq*> m_extraSongs;
};

}  // namespace playtest
