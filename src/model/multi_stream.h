// CMultiStream: every event of every stream of every track of a song as one time-ordered list
// with a single running index, without copying. A cursor over a k-way merge: for each stream it
// keeps the index of that stream's next event, and it steps one event at a time.
//
// Merged order: by tick time; among equal times the earlier stream (tracks in dictionary order,
// streams in array order) first; within one stream by index. Advance and Backup are exact
// inverses. A binary heap holds, for the direction the cursor last stepped, each stream's event
// on that side of the cursor as one (time, reference) key: its next event, smallest first, when
// walking forward; its previous event, largest first, when walking back. A step costs O(log k)
// for k streams; a change of direction rebuilds the heap in O(k). IndexForEvent counts each
// stream's events before the event, so it takes one search per stream and no steps; the step after
// it builds the heap.
//
// The view takes no notice of edits: after any change to the song's tracks or streams call
// Rebuild. GetAt(i) at or past the end gives an event of kind None.
#pragma once
#include <cstdint>

#include "engine/collections.h"

class CStream;
class CEvent;

class CMultiStream {
 public:
  enum SEEKMODE { SeekAbsolute = 0, SeekRelative = 1, SeekFromEnd = 2 };

  struct StreamRef {
    CStream* m_pStream;
    int m_ixNext;  // index of the stream's next event not yet passed, 0 to its count
  };

  explicit CMultiStream(CIntToTrackPtrDict& tracks) : m_pTracks(tracks) {}
  ~CMultiStream();
  CMultiStream(const CMultiStream&) = delete;
  CMultiStream& operator=(const CMultiStream&) = delete;

  // Rebuilds the stream references and seeks to the first event at or after t; the position.
  int Rebuild(long t);
  // Position of the first merged event at or after t (the total when none); the cursor stays.
  int IndexForTimeGE(long t);
  // Stream and stream index of merged event i; the outputs are unchanged when i is past the end.
  void GetAt(int i, CStream** stream, int* index);
  const CEvent& GetAt(int i);
  // Merged position of a stream's event; the total when the stream is not in the view.
  int IndexForEvent(const CStream* stream, int index);

  int GetCount() const { return m_nEvents; }
  int GetPos() const { return m_ixPos; }
  int GetStreamRefCount() const { return m_nStreamRefs; }
  const StreamRef& GetStreamRef(int i) const { return m_pStreamRefs[i]; }
  // The reference (for GetStreamRef) of the event at the cursor; -1 at the end.
  int GetRefAtPos() const { return m_ixPos < m_nEvents ? m_ixCurRef : -1; }
  // Moves the cursor (SEEKMODE); the new position.
  int Seek(int mode, int count);

 private:
  int RebuildStreamRefs();
  int Advance();
  int Backup();
  int SeekToTime(long t);
  int GetAtCurPos(CStream** stream, int* index) const;
  // The heap of references that have an event in its direction, smallest key on top. A key is
  // (time, reference) as one number (event times take 24 bits); walking back it is complemented,
  // so the latest time and, among equal times, the highest reference comes first. A jump that
  // knows the cursor's reference (IndexForEvent) leaves it to the next step to build.
  enum class HeapHolds { Nothing, NextEvents, PreviousEvents };
  using HeapKey = std::uint64_t;
  HeapKey KeyFlip() const {
    return m_heapHolds == HeapHolds::PreviousEvents ? ~HeapKey{0} : HeapKey{0};
  }
  HeapKey MakeHeapKey(long time, int ref) const {
    return ((static_cast<HeapKey>(time) << 32) | static_cast<std::uint32_t>(ref)) ^ KeyFlip();
  }
  int HeapTopRef() const { return static_cast<int>((m_pHeap[0] ^ KeyFlip()) & 0xFFFFFFFFu); }
  // The key of reference r's event in the heap's direction; false when it has none.
  bool HeapKeyOf(int r, HeapKey* key) const;
  void HeapSiftDown(int i);
  void HeapBuild(HeapHolds holds);
  void HeapReplaceTop(int r);  // after m_ixNext of the top's reference r moved

  int m_ixPos = 0;
  int m_nEvents = 0;
  StreamRef* m_pStreamRefs = nullptr;
  int m_nStreamRefs = 0;
  int m_ixCurRef = -1;
  HeapKey* m_pHeap = nullptr;  // m_nHeap entries
  int m_nHeap = 0;
  HeapHolds m_heapHolds = HeapHolds::Nothing;
  CIntToTrackPtrDict& m_pTracks;
};
