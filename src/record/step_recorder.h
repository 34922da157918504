// The step recorder: enters input one step at a time into a stream while the transport is
// stopped. Every event gets the step time; notes get the step's duration and, when set, its
// velocity. When the last held key is released it posts kStepMessage to its window, which
// answers by moving the step on (CTransport::SetStepRecordProps).
//
// OnData runs at interrupt time and appends only into the stream's existing capacity; a full
// stream drops the event. A program change folds the bank selects entered just before it into
// its bank (CInstrument::CombineBankAndPatch) where that keeps the stream's storage in place;
// otherwise it is appended unfolded after them, since interrupt time may not allocate.
//
// The step-complete notification is the posted message kStepMessage (0x8064) with both
// parameters 0, which the application takes from the notification queue (platform/system/
// notify.h).
#pragma once
#include "platform/system/notify.h"
#include "platform/types.h"

class CStream;

class CStepRecorder {
 public:
  static constexpr unsigned kStepMessage = 0x8064;

  CStepRecorder(CStream* stream, AppWindow window) : m_pStream(stream), m_hwnd(window) {}

  void SetStepRecordProps(long time, WORD duration, int velocity) {
    m_lTime = time;
    m_wDuration = duration;
    m_nVelocity = velocity;
  }
  // One input message; notesDown is the count of input notes still held after it.
  void OnData(int status, int data1, int data2, int notesDown);

  long m_lTime = 0;
  CStream* m_pStream;
  AppWindow m_hwnd;
  WORD m_wDuration = 0;
  int m_nVelocity = 0;
};
