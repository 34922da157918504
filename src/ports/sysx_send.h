// Sending a system-exclusive bank through its output port in paced packets, and capturing a
// dump from an input device into a bank.
//
// Pacing follows three integer settings of section "Options", read once per process (on the
// first use) and kept from then on:
//   "SysxSendPacketSize" (1024)  the most bytes handed to the driver in one SendSysx; 0 or a
//                                value beyond 65535 counts as the default
//   "SysxSendDelayMsecs" (60)    pause between two packets; below 0 counts as 0
//   "SysxDelayAfterF7"   (0)     nonzero: a packet also ends right after its first 0xF7, so
//                                every message of a bank goes out as a packet of its own
// A packet never runs past a 65,536-byte boundary of the bank's data.
//
// Both run on the application's thread and block it: sending for the pauses and until the
// driver has taken each packet, receiving until the progress object stops it.
#pragma once
#include "model/sysx_bank.h"
#include "platform/types.h"

class CMidiInDev;

// The application's view of a bank transmission.
class ISysxSend {
 public:
  // Bytes sent so far; nonzero to go on, 0 to cancel.
  virtual int OnSysxSendProgress(DWORD bytesSent) = 0;

 protected:
  ~ISysxSend() = default;
};

class CSysxSendSettings {
 public:
  CSysxSendSettings() = delete;
  // Reads the three settings the first time it is called in the process.
  static void ReadOnce();

  static constexpr WORD kDefaultPacketSize = 1024;
  static constexpr DWORD kDefaultDelayMsecs = 60;

  static WORD m_wPacketSize;
  static DWORD m_dwDelayMsecs;
  static int m_bDelayAfterF7;
  static bool m_bRead;
};

// The paced transmission of CSysxBank::Send: SendOk when every byte went out (an empty bank
// has nothing to send and succeeds), SendCancelled when advise returned 0, SendRefused when the
// device refused a packet (packets already sent are not repeated), SendNoPort when the bank's
// port is negative or has no device. advise may be null; it is called with the bytes sent
// before each packet and once more with the whole length at the end.
CSysxBank::SENDRESULT SendSysxBank(const CSysxBank& bank, ISysxSend* advise);

// Results of a capture, the values of CSysxBank's receive results.
enum SYSXRECEIVE {
  SysxReceiveOk = 0,
  SysxReceiveNothing = 2,   // nothing received
  SysxReceiveNotSysx = 3,   // the bank does not begin with 0xF0 and end with 0xF7
  SysxReceiveNoBuffer = 4,  // no queue, no receive buffer, or the data could not be appended
};

// The progress object of a capture: called with the result so far (it may store one), the
// bytes received and the system's free memory; nonzero to go on, 0 to stop.
using SysxReceiveProgress = int (*)(void* context, int* result, unsigned long bytesReceived,
                                    unsigned long freeMemory);

// The capture loop of CSysxBank::Receive: gives device bufferCount buffers of bufferSize bytes,
// sends the request (when given) to every MIDI output port in port order, then appends what
// comes back to the bank until progress returns 0 (a null progress stops at once). The device
// is reset and started again at the end. On any result but SysxReceiveOk the bank is cut back
// to the length it had.
int ReceiveSysxBank(CSysxBank& bank, CMidiInDev* device, SysxReceiveProgress progress,
                    void* context, const unsigned char* request, unsigned int requestLength,
                    int bufferCount, unsigned int bufferSize);
