// The note-off queue: the ends of the notes the playback pump has sent, in a min-heap on time,
// so that notes stored with a duration go out as note-on/note-off pairs.
//
// The heap lives in a static array of 256 nodes: node 0 is unused, entries occupy nodes 1 to
// m_nSize, so at most 255 note-offs are pending; a further one is dropped. The root (node 1)
// is always the earliest. Entries of equal time leave in no particular order.
//
// Insert runs at interrupt time (the port map, rendering for the pump); the sending operations
// run at interrupt time (the pump) or on the application thread after the timer manager has
// stopped (the transport's Stop). Every operation takes the interrupt mask for its run, so the
// two sides never see a half-moved heap. Nothing here allocates.
#pragma once
#include "platform/types.h"

class CMidiOutDev;

class CNoteOffQueue {
 public:
  struct NODE {
    CMidiOutDev* m_pDev = nullptr;
    long m_lTime = 2147483647L;
    BYTE m_bChan = 0;
    BYTE m_bKey = 0;
  };

  static constexpr int kNodes = 256;

  CNoteOffQueue() = delete;

  // Adds a note-off; dropped when the device is null or 255 entries are pending.
  static void Insert(CMidiOutDev* dev, long time, int chan, int key);
  // Sends and removes every entry whose time is <= t, in time order, to sound at atUs on the
  // SysTimeUs time line (0: now). Then 0 when the queue is empty, else 1 with the earliest
  // remaining time in *next (when next is not null).
  static int SendAndRemoveThroughTime(long t, long* next, QWORD atUs = 0);
  // Sends and removes every entry in time order, to sound at atUs (0: now).
  static void SendAndRemoveAll(QWORD atUs = 0);

  // The earliest pending time into *time; false when the queue is empty.
  static bool NextTime(long* time);
  static int GetCount();
  static int IsEmpty() { return GetCount() == 0; }

  static NODE m_aNodes[kNodes];
  static int m_nSize;

 private:
  // With the mask held: sends the root's note-off and removes it.
  static void SendAndRemoveRoot(QWORD atUs);
};
