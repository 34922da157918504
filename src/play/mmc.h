// MIDI Machine Control: the engine remote-controls a time code master (a tape machine or another
// device) with MMC system-exclusive commands while a song follows MIDI time code.
//
// MMCMessage builds one message: F0 7F <device ID> 06|07 <bytes ...> F7, at most 64 bytes (appends
// beyond that are ignored). MMCCommand builds a command message (06). CMMC carries out the
// operations the transport, the time code manager and the song call; each does nothing unless
// the song is given, follows MIDI time code (clock source SMPTE) and has its machine-control
// switch on.
//
// Settings (section "Options"), read once per process when the first message is made:
//   "MMCDelayMsecs" (100)  least time in ms between two MMC messages;
//   "MMCPreRoll" ("ChaseDelay", 20)  tenths of a second a locate target lies before the start;
//   "MMCPort" (-1)         output port for MMC, -1 every MIDI port (below -1 counts as -1);
//   "MMCUseEvent" (1)      punch-in and punch-out are programmed into the master as events at
//                          the start; 0: the engine strobes record and record exit itself.
//
// Messages (all after F0 7F <id> 06, before F7):
//   reset 0D; stop 01; deferred play 03; pause 09; record strobe 06; record exit 07;
//   locate 44 06 01 hh mm ss ff 00 (hh with the rate bits, the time moved back by the pre-roll);
//   master: 49 01 <id>, and unless the ID is 127 a second message 40 04 5F 02 00 01 4B 01 02;
//   punch times: 40 0C 09 <in: hh mm ss ff 00> 0A <out: hh mm ss ff 00>
//                51 06 00 01 00 01 09 06  51 06 00 02 00 01 0A 07   (events 1 and 2 defined);
//   no punch times: 51 02 01 01 51 02 01 02   (both events deleted).
//
// Times: the transport's commands (locate, deferred play, punch times, stop) go out timed on
// the time line of the ticks' messages (CTimer::NowOutUs when they are sent); record strobe and
// record exit at the time of the punch tick they stand for, from the run's start through the
// tempo map (not before the run's start); reset, master assignment and pause untimed.
//
// Threads: application thread only (the transport's Start, Stop and Idle, the time code
// manager's Start and Stop). Send waits out the inter-message delay (on the virtual clock the
// wait advances it) and for the driver; it never holds the interrupt mask.
//
// Choices made here:
// - A punch-out of a remembered punch-in is always sent (the master is recording because the
//   engine told it to), also when "MMCUseEvent" is set; punch-ins from OnIdle are not forced.
// - Send refuses (0) a message that has no room left for its closing F7.
#pragma once
#include "platform/types.h"

class CSeq;

class MMCMessage {
 public:
  static constexpr int kMaxBytes = 64;
  // Send's time for "now on the ticks' time line", taken when the message goes.
  static constexpr QWORD kNowOut = ~QWORD(0);

  MMCMessage(CSeq* seq, int bCommand, int bAllCall);

  // Empties the buffer and starts it again: F0 7F <device ID> and 06 (command) or 07 (response).
  // The ID is 127 (all devices) when asked or when the song's MMC device ID is outside 0 to 126.
  void Recycle(int bCommand, int bAllCall);
  void AppendByte(int b);
  // A count byte n and then the n bytes, only when all of them fit.
  void AppendBytes(const BYTE* data, int n);
  // The time of tick t: unless bShort hours (with the rate bits), minutes and seconds; then
  // frames and a subframe 0. bPreroll moves it back by "MMCPreRoll" tenths of a second, rounded
  // up to whole seconds, not below 00:00:00 (the frames stay).
  void AppendTime(long t, int bShort, int bPreroll);
  // Appends F7, waits out the inter-message delay and sends the message to the MMC port(s), to
  // begin at atUs (SysTimeUs time line; 0: now, untimed). 1 when every device took it.
  int Send(QWORD atUs = 0);

  int GetCount() const { return m_nCount; }
  const BYTE* GetBytes() const { return m_ab; }

  // The settings as read (for tests, and for the SMPTE manager's pre-roll).
  static int GetDelayMs();
  static int GetPreRoll();
  static int GetPort();
  static int GetUseEvent();
  // Test hook: the settings are read again when the next message is made, and the delay
  // forgets the previous message.
  static void ForgetSettingsForTest();

 protected:
  int m_nCount = 0;
  BYTE m_ab[kMaxBytes] = {};
  CSeq* m_pSeq;

 private:
  static void ReadSettings();
};

class MMCCommand : public MMCMessage {
 public:
  explicit MMCCommand(CSeq* seq, int bAllCall = 0) : MMCMessage(seq, 1, bAllCall) {}

  void AppendCommand(int cmd) { AppendByte(cmd); }
  // cmd, a count (2 short, else 5) and the time of t.
  void AppendCommand(int cmd, long t, int bShort);
  // cmd and, for the commands that carry data (0x40 to 0x77), the counted data.
  void AppendCommand(int cmd, const BYTE* data, int n);
};

class CMMC {
 public:
  CMMC() = delete;

  enum : int {
    kStop = 0x01,
    kDeferredPlay = 0x03,
    kRecordStrobe = 0x06,
    kRecordExit = 0x07,
    kPause = 0x09,
    kReset = 0x0D,
    kWrite = 0x40,
    kLocate = 0x44,
    kMasterAssign = 0x49,
    kMtcCommand = 0x4B,
    kEvent = 0x51,
  };

  // 1 when machine control applies to the song (given, clock source SMPTE, switch on).
  static int IsOn(const CSeq* seq);

  // Once per process: the reset command.
  static void Reset(CSeq* seq);
  // Makes the master the system's time code master.
  static void SetMaster(CSeq* seq);
  // Locate to t less the pre-roll.
  static void Seek(CSeq* seq, long t);
  // Programs the punch times (with "MMCUseEvent"), then deferred play.
  static void Start(CSeq* seq);
  // Punch times as events 1 (record strobe at tIn) and 2 (record exit at tOut); both 0 deletes
  // the events.
  static void SetAutoPunchInOutTimes(CSeq* seq, long tIn, long tOut);
  // Record strobe (bIn) or record exit; ignored with "MMCUseEvent" unless bForce.
  static void PunchInOut(CSeq* seq, int bIn, int bForce);
  static void Pause(CSeq* seq);
  // Punches out when punched in, stops, and with "MMCUseEvent" clears the punch times.
  static void Stop(CSeq* seq);
  // Manual punching while the transport plays (from CTransport::Idle).
  static void OnIdle(CSeq* seq);

  static int IsPunchedIn() { return s_bPunchedIn; }
  // Test hook: forgets that the reset was sent and that the engine punched in.
  static void ForgetStateForTest();

 private:
  static void SendCommand(CSeq* seq, int cmd, QWORD atUs = 0);
  // Record strobe or exit at atUs.
  static void PunchAt(CSeq* seq, int bIn, QWORD atUs);

  static int s_bResetSent;
  static int s_bPunchedIn;
};

// The song's output properties (chase, sync output, machine control, ...) changed: machine
// control is set up again (reset, then master assignment).
class CSeqOutputProps {
 public:
  CSeqOutputProps() = delete;
  static void OutputPropsChanged(CSeq* seq);
};
