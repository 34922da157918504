// MIDI input devices: one object for every input the system reports, kept in
// g_pTheMidiInDevices (device IDs ascending), open or not. A device is open while it holds a
// handle; an open device is started (its input delivered) until it is stopped or closed.
//
// The input callback runs at interrupt time (a driver thread of ours, with the interrupt mask
// held). It only time-stamps short messages into CMidiInQueue (system time = the driver's
// timestamp, which counts from the last start, + m_dwStartTime) and hands system-exclusive
// buffers that come back to CSysxInQueue; it allocates nothing.
#pragma once
#include "platform/system/midi.h"
#include "platform/types.h"

class CMidiInDev {
 public:
  explicit CMidiInDev(WORD id);
  ~CMidiInDev();
  CMidiInDev(const CMidiInDev&) = delete;
  CMidiInDev& operator=(const CMidiInDev&) = delete;

  // Opens and starts the device; nonzero on success. A device that is open already stays as it
  // is and reports success (opening it again would lose the handle it holds).
  int Open();
  // Stops and closes the device when it is open; buffers still queued come back first.
  void Close();
  // Records the system time as m_dwStartTime, then starts input. The system's result code
  // (0 = success).
  int Start();
  bool IsOpen() const { return m_hMidiIn != nullptr; }

  // Gives the device a buffer for system-exclusive input: a header in its own memory with the
  // buffer, its size, nothing recorded and the device as user data, prepared and queued.
  // 1 on success; on any failure nothing is left prepared or allocated and 0 is returned.
  int AddSysxReceiveBuffer(BYTE* buffer, DWORD size);

  // Over every open device of g_pTheMidiInDevices. StartAll is 1 only when all started.
  static int StartAll();
  static void StopAll();
  // Stops input and has the driver hand back every pending system-exclusive buffer.
  static void ResetAll();

  WORD m_uId;
  char m_szName[32];
  sysmidi::HMidiIn m_hMidiIn = nullptr;
  WORD m_wReserved = 0;
  DWORD m_dwStartTime = 0;
  int m_nErrors = 0;

  // Called by the callback, with the mask held, for each outside clock's message (song
  // position, clock, start, continue, stop), so that it runs at once. The timer sets it
  // (CTimer::OnSyncInput) when the library loads; null calls nothing.
  using SyncInputHandler = void (*)();
  static void SetSyncInputHandler(SyncInputHandler handler);

  // With the mask held: the system's callback (public so that tests can call it as a driver
  // would).
  static void Callback(sysmidi::HMidiIn in, sysmidi::MidiInMsg kind, void* user, DWORD msg,
                       sysmidi::LongHeader* hdr, DWORD timeMs);
};

void CreateAllMidiInDevices();
void DestroyAllMidiInDevices();
