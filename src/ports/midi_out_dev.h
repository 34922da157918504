// MIDI output devices: one object for the mapper and one for every output the system reports,
// all kept in g_pTheMidiOutDevices (the mapper first, then device IDs ascending), open or not.
// A device is open while it holds a handle.
//
// SendSysx sends one block of system-exclusive bytes and waits until the driver has finished
// with it. The header and a copy of the bytes live in one block of the device's own, so the
// wait can give up after a time-out without anything still in the driver's hands being freed:
// a block that is not finished by then is kept on the device's list of stale blocks and freed
// once the driver marks it done (checked on every later SendSysx and when the device closes);
// a block the driver never finishes is never freed. The caller's bytes are not used after the
// call returns.
#pragma once
#include "platform/system/midi.h"
#include "platform/types.h"

class CMidiOutDev {
 public:
  explicit CMidiOutDev(WORD id);
  ~CMidiOutDev();
  CMidiOutDev(const CMidiOutDev&) = delete;
  CMidiOutDev& operator=(const CMidiOutDev&) = delete;

  // Nonzero when the system opened the device. A device that is open already stays as it is
  // and reports success (opening it again would lose the handle it holds).
  int Open();
  void Close();
  // Sends one packed short message (status in the low byte); nonzero on success. May be called
  // at interrupt time.
  int SendShort(DWORD msg) const;
  // The same, to sound at atUs on the SysTimeUs time line (0: now); see sysmidi::SendShortAt.
  int SendShortAt(DWORD msg, QWORD atUs) const;

  // Sends count bytes as they are (no check for 0xF0 ... 0xF7) and waits for the driver to
  // finish them; 1 when the header was prepared, the long message accepted and the driver
  // finished within the time-out. atUs: when it is to begin (see sysmidi::SendLongAt; 0: now).
  // Application thread only.
  int SendSysx(const BYTE* data, DWORD count, QWORD atUs = 0);
  // Asks the driver to cache patches of bank: table holds 128 channel masks (index = patch).
  // In best-fit mode (sysmidi::kCacheBestFit) 1 only when the driver kept every entry, channel
  // 10 aside; otherwise 1 when the driver reports no error.
  int CachePatches(int bank, WORD* table, unsigned flags);

  // The longest SendSysx waits for a block of count bytes: twice the time the bytes take on a
  // MIDI cable (31,250 baud), plus two seconds.
  static DWORD SysxTimeoutMs(DWORD count);
  // Blocks waiting for the driver after a time-out.
  int GetStaleSysxCount() const;

  WORD m_uId;
  char m_szName[32];
  sysmidi::HMidiOut m_hMidiOut = nullptr;
  int m_bCanCache = 0;

 private:
  struct SysxBlock;
  // Frees the stale blocks the driver has finished.
  void ReclaimStale();
  SysxBlock* m_pStale = nullptr;
};

void CreateAllMidiOutDevices();
void DestroyAllMidiOutDevices();
