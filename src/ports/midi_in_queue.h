// The two input rings between the MIDI input callback (interrupt time) and their readers.
//
// CMidiInQueue carries short messages with their arrival time on the system clock (ms) from
// the callback to the timer callback, which drains it in time order. CSysxInQueue carries the
// system-exclusive buffers that come back from a device to CSysxBank::Receive; it exists only
// while a dump is being received.
//
// Both are single-writer, single-reader rings: the writer only moves m_ixIn, the reader only
// m_ixOut, each one atomic store, so neither side locks or waits. A full ring refuses the new
// entry (counted in m_dwOverflows) rather than overwriting what has not been read, so a burst
// loses only its newest messages: CMidiInQueue holds up to kSize - 1 messages. Nothing here
// allocates except CSysxInQueue::Open.
#pragma once
#include <atomic>

#include "platform/system/midi.h"
#include "platform/types.h"

class CMidiInQueue {
 public:
  struct NODE {
    DWORD m_dwTime;  // arrival, system ms
    DWORD m_dwMsg;   // packed short message: status in the low byte, then data 1, data 2
    QWORD m_qwUs;    // arrival to the microsecond where the driver knows it (0: not known)
  };
  static constexpr int kSize = 1024;

  CMidiInQueue() = delete;

  // Writer (the input callback).
  static void Add(DWORD time, DWORD msg, QWORD us = 0);
  // Reader: the oldest entry without taking it; false when the ring is empty.
  static bool Peek(DWORD* time, DWORD* msg, QWORD* us = nullptr);
  // Reader: drops the oldest entry; nothing when the ring is empty.
  static void Remove();
  // Reader: drops everything queued.
  static void Clear();
  static bool IsEmpty();
  // Entries waiting.
  static int GetCount();

  static NODE m_aNodes[kSize];
  static std::atomic<WORD> m_ixIn;
  static std::atomic<WORD> m_ixOut;
  static std::atomic<DWORD> m_dwOverflows;
};

class CSysxInQueue {
 public:
  CSysxInQueue() = delete;

  // Makes a queue for up to n headers (n + 1 slots); 0 when one exists already (it is left as
  // it is), n is negative or memory runs out.
  static int Open(int n);
  // Writer (the input callback): queues a header that came back; dropped when no queue exists
  // or the queue is full.
  static void Add(sysmidi::LongHeader* hdr);
  // Reader: takes the oldest header, gives its buffer and recorded byte count, unprepares it
  // with its device and frees it. 0 when there is no queue or it is empty.
  static int Remove(BYTE** data, DWORD* length);
  // Frees the queue. Headers still queued are not freed: their buffers belong to the caller.
  static void Close();
  static bool IsOpen() { return m_SysxQueue != nullptr; }

  static sysmidi::LongHeader** m_SysxQueue;
  static int m_nQueueSize;
  static std::atomic<int> m_ixIn;
  static std::atomic<int> m_ixOut;
  static std::atomic<DWORD> m_dwOverflows;
};
