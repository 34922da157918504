/*
 * Cuts a bank's data into packets for an output device and, the other way round, gathers an input
 * device's buffers into a bank. The static settings that shape the packets are filled on the first
 * send. A capture depends on its order: the queue opens, buffers go to the device, the request
 * goes out, and a loop appends finished buffers to the bank and replaces them. Then the device is
 * reset, the queue drained once more and closed, and the bank judged or cut back.
 */
#include "ports/sysx_send.h"

#include "engine/settings.h"
#include "platform/system/clock.h"
#include "platform/system/memory.h"
#include "ports/midi_in_dev.h"
#include "ports/midi_in_queue.h"
#include "ports/midi_out_dev.h"
#include "ports/out_ports.h"

WORD CSysxSendSettings::m_wPacketSize = CSysxSendSettings::kDefaultPacketSize;
DWORD CSysxSendSettings::m_dwDelayMsecs = CSysxSendSettings::kDefaultDelayMsecs;
int CSysxSendSettings::m_bDelayAfterF7 = 0;
bool CSysxSendSettings::m_bRead = false;

void CSysxSendSettings::ReadOnce() {
  if (m_bRead) return;
  m_bRead = true;
  int size = ReadConfigInt("SysxSendPacketSize", kDefaultPacketSize);
  // A packet of 0 bytes could never carry the bank.
  m_wPacketSize = size > 0 && size <= 0xFFFF ? static_cast<WORD>(size) : kDefaultPacketSize;
  int delay = ReadConfigInt("SysxSendDelayMsecs", static_cast<int>(kDefaultDelayMsecs));
  m_dwDelayMsecs = delay > 0 ? static_cast<DWORD>(delay) : 0;
  m_bDelayAfterF7 = ReadConfigInt("SysxDelayAfterF7", 0) != 0;
}

namespace {
constexpr BYTE kSysxStart = 0xF0;
constexpr BYTE kSysxEnd = 0xF7;
constexpr DWORD kSegment = 0x10000;
}  // namespace

CSysxBank::SENDRESULT SendSysxBank(const CSysxBank& bank, ISysxSend* advise) {
  CSysxSendSettings::ReadOnce();
  if (bank.m_nPort < 0) return CSysxBank::SendNoPort;
  CMidiOutDev* dev = CTheOutPorts::GetMidiOutDev(bank.m_nPort);
  if (!dev) return CSysxBank::SendNoPort;

  // A bank without data counts as empty whatever its stored length says, so the loop below has
  // bytes to read.
  const DWORD length = bank.m_pData ? bank.m_dwLength : 0;
  if (length == 0) {
    if (advise && !advise->OnSysxSendProgress(0)) return CSysxBank::SendCancelled;
    return CSysxBank::SendOk;
  }
  const BYTE* p = bank.m_pData;
  DWORD remaining = length;
  for (;;) {
    const DWORD offset = length - remaining;
    DWORD packet =
        remaining < CSysxSendSettings::m_wPacketSize ? remaining : CSysxSendSettings::m_wPacketSize;
    // At offset 65,000 the boundary is 536 bytes away, so a packet of 1024 is cut to 536 and the
    // next begins at 65,536. The distance is at least 1, so a packet cannot become empty and stall
    // the loop.
    const DWORD toBoundary = kSegment - (offset % kSegment);
    if (packet > toBoundary) packet = toBoundary;
    if (CSysxSendSettings::m_bDelayAfterF7) {
      // The last byte needs no test, since the packet ends there anyway. For F0 01 F7 F0 02 F7 the
      // match at i = 2 gives a packet of 3.
      for (DWORD i = 0; i + 1 < packet; ++i) {
        if (p[i] == kSysxEnd) {
          packet = i + 1;
          break;
        }
      }
    }
    if (advise && !advise->OnSysxSendProgress(offset)) return CSysxBank::SendCancelled;
    if (!dev->SendSysx(p, packet)) return CSysxBank::SendRefused;
    p += packet;
    remaining -= packet;
    if (remaining == 0) {
      // Nothing is left to cancel, so the answer is ignored; returning here also avoids a pause
      // after the last packet.
      if (advise) advise->OnSysxSendProgress(length);
      return CSysxBank::SendOk;
    }
    ClockWaitUntilMs(SysTimeMs() + CSysxSendSettings::m_dwDelayMsecs);
  }
}

namespace {

// Gives the device up to n new buffers; returns how many it took.
int GiveBuffers(CMidiInDev* dev, int n, unsigned int size) {
  int given = 0;
  for (; given < n; ++given) {
    auto* buffer = static_cast<BYTE*>(sysmem::Alloc(size));
    if (!buffer) break;
    if (!dev->AddSysxReceiveBuffer(buffer, size)) {
      // A refused buffer still belongs to this function; an accepted one is freed by DrainBuffers
      // when it comes back through the queue.
      sysmem::Free(buffer);
      break;
    }
  }
  return given;
}

// Takes every buffer waiting in the queue, appending its data to the bank until an append
// fails, and frees it. False when an append failed.
bool DrainBuffers(CSysxBank& bank, int* out) {
  bool ok = true;
  BYTE* data = nullptr;
  DWORD n = 0;
  while (CSysxInQueue::Remove(&data, &n)) {
    --*out;
    // After a failed append the loop goes on without appending, because the buffers still queued
    // have to be freed and counted off.
    if (ok && !bank.AppendData(data, n)) ok = false;
    sysmem::Free(data);
  }
  return ok;
}

void CutBack(CSysxBank& bank, DWORD length) {
  if (bank.m_dwLength <= length) return;
  if (length == 0) {
    bank.RemoveAll();
    return;
  }
  // The block may stay larger when it cannot shrink; the length is what counts.
  if (void* p = sysmem::Realloc(bank.m_pData, bank.m_dwLength, length))
    bank.m_pData = static_cast<BYTE*>(p);
  bank.m_dwLength = length;
}

}  // namespace

int ReceiveSysxBank(CSysxBank& bank, CMidiInDev* device, SysxReceiveProgress progress,
                    void* context, const unsigned char* request, unsigned int requestLength,
                    int bufferCount, unsigned int bufferSize) {
  const DWORD remembered = bank.m_dwLength;
  const unsigned long freeMemory = static_cast<unsigned long>(sysmem::FreeBytes());
  if (!device || !CSysxInQueue::Open(bufferCount)) return SysxReceiveNoBuffer;

  int result = SysxReceiveOk;
  int out = bufferSize ? GiveBuffers(device, bufferCount, bufferSize) : 0;
  if (out == 0) {
    result = SysxReceiveNoBuffer;
  } else {
    // The request follows the buffers, so that a quick answer finds them waiting.
    if (request && requestLength) {
      for (int i = 0; i < CTheOutPorts::GetMidiPortCount(); ++i)
        CTheOutPorts::m_pMidiPorts->GetAt(i)->SendSysx(request, requestLength);
    }
    for (;;) {
      if (!progress || !progress(context, &result, bank.m_dwLength - remembered, freeMemory)) break;
      if (!DrainBuffers(bank, &out)) {
        result = SysxReceiveNoBuffer;
        break;
      }
      // With 8 buffers wanted and 3 drained, out is 5 and needed is 3. If the device takes 2, the
      // missing one is tried again on the next turn; the capture fails when it takes none.
      const int needed = bufferCount - out;
      const int given = GiveBuffers(device, needed, bufferSize);
      out += given;
      if (needed > 0 && given == 0) {
        result = SysxReceiveNoBuffer;
        break;
      }
    }
  }

  // The reset hands back every buffer the device still holds.
  if (device->m_hMidiIn) {
    sysmidi::ResetIn(device->m_hMidiIn);
    device->Start();
  }
  // Collects what the reset handed back, so it must follow the reset and precede the close. A
  // failed append here replaces a result the progress object stored.
  if (!DrainBuffers(bank, &out)) result = SysxReceiveNoBuffer;
  CSysxInQueue::Close();

  if (result == SysxReceiveOk) {
    if (bank.m_dwLength == 0)
      result = SysxReceiveNothing;
    else if (bank.m_pData[0] != kSysxStart || bank.m_pData[bank.m_dwLength - 1] != kSysxEnd)
      result = SysxReceiveNotSysx;
  }
  if (result != SysxReceiveOk) CutBack(bank, remembered);
  return result;
}

CSysxBank::SENDRESULT CSysxBank::Send(ISysxSend* advise) const {
  return SendSysxBank(*this, advise);
}

namespace {
// Adapts the plain callback to the interface: the int result is copied into the enum type the
// object expects, and what it stores there is copied back.
int ForwardReceiveProgress(void* context, int* result, unsigned long bytesReceived,
                           unsigned long freeMemory) {
  auto r = static_cast<CSysxBank::RECEIVERESULT>(*result);
  int goOn =
      static_cast<ISysxReceive*>(context)->OnSysxReceiveProgress(&r, bytesReceived, freeMemory);
  *result = r;
  return goOn;
}
}  // namespace

CSysxBank::RECEIVERESULT CSysxBank::Receive(CMidiInDev* device, ISysxReceive* progress,
                                            const unsigned char* request,
                                            unsigned int requestLength, int bufferCount,
                                            unsigned int bufferSize) {
  // A null progress must become a null function, because the forwarder calls through its context
  // without a test.
  return static_cast<RECEIVERESULT>(
      ReceiveSysxBank(*this, device, progress ? ForwardReceiveProgress : nullptr, progress, request,
                      requestLength, bufferCount, bufferSize));
}
