#include "files/smf_writer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "engine/registries.h"
#include "instr/inst_map.h"
#include "instr/instrument.h"
#include "model/event.h"
#include "model/seq.h"
#include "model/stream.h"
#include "model/sysx_bank.h"
#include "model/track.h"
#include "platform/system/memory.h"
#include "platform/zavirev/file.h"
#include "timemaps/marker_map.h"
#include "timemaps/meter_map.h"
#include "timemaps/tempo_map.h"

namespace {

using FILERESULT = CSeqFile::FILERESULT;

constexpr int kNoRunningStatus = -1;

long ClampTime(long t) { return t < 0 ? 0 : (t > CEvent::kMaxTime ? CEvent::kMaxTime : t); }
// The time after a stream's last event: later than every note-off's, earlier than the note-off
// that ends them (kAfterAll).
constexpr DWORD kEventsDone = 0x7FFFFFFE;
// An event's time in the file under a track's time offset (its own time is always in range:
// only an offset needs the clamp).
long TimeIn(const CEvent& e, long plus) {
  return plus == 0 ? e.GetTime() : ClampTime(e.GetTime() + plus);
}

// Whether a record's status is a channel message whose item is made from its own bytes: notes
// (and note-offs), key and channel pressure, controllers and the pitch wheel. Not patch changes,
// whose banks split off, nor the kinds that are not channel messages.
constexpr bool IsPlainMessage(int status) { return (0x6F00 >> (status >> 4)) & 1; }

// The instrument that plays a track's channel; without an open engine the bank messages of the
// default method are used.
const CInstrument* InstrumentFor(const CTrack* track, int channel) {
  if (CInstrument* instrument = CTheInstrMap::Get(track->GetPort(), channel)) return instrument;
  static const CInstrument s_fallback("<default>");
  return &s_fallback;
}

// A note's key after transposition: below 0 it goes into the lowest octave, past 127 into the
// top octave from 108.
constexpr int TransposedKey(int key, int offset) {
  if (offset == 0) return key & 0x7F;
  int k = (key & 0x7F) + offset;
  if (k < 0) return ((k % 12) + 12) % 12;
  if (k >= 128) return k % 12 + 108;
  return k;
}

constexpr int OffsetVelocity(int velocity, int offset) {
  int v = velocity & 0x7F;
  if (offset != 0) {
    v += offset;
    if (v > 127) v = 127;
  }
  return v < 1 ? 1 : v;
}

// The events of a stream of a track as a file holds them, in the stream's order: the track's
// time offset applied, what a file cannot hold left out, patch changes split into the bank
// select messages and program change of their instrument, and in format 0 the track's channel
// and note offsets applied. A run over events of the scratch stream takes them as they are.
// Each item is an event and its time in the file; the event is the stream's own record where
// only the time changes, else a changed copy held by the run until the next item.
class CTrackRun {
 public:
  // The events [begin, end) of a scratch stream, as they are.
  void InitRaw(const CStream* stream, int begin, int end) {
    m_lTimePlus = 0;
    m_pStream = stream;
    m_ix = begin;
    m_nEnd = end;
    m_bRaw = true;
  }
  void Init(const CStream* stream, const CTrack* track, bool format0) {
    m_pStream = stream;
    m_ix = 0;
    m_nEnd = stream->GetCount();
    m_bRaw = false;
    m_bFormat0 = format0;
    m_pTrack = track;
    m_lTimePlus = track->GetTimePlus();
    m_nChannel = track->GetChan();
    m_bFixedChannel = m_nChannel >= 0 && m_nChannel <= 15;
    m_nKeyPlus = track->GetKeyPlus();
    m_nVelPlus = track->GetVelPlus();
  }

  // Narrows the run to the one event at index: its items alone.
  void Only(int index) {
    m_ix = index;
    m_nEnd = index + 1;
    m_nSplit = m_ixSplit = 0;
  }

  // Whether the items to come are in time order (times never fall).
  bool InOrder() const {
    long last = 0;
    for (int i = m_ix; i < m_nEnd; ++i) {
      const long time = TimeOf(m_pStream->GetAt(i));
      if (time < last) return false;
      last = time;
    }
    return true;
  }

  // Moves to the next item; false when there is none.
  bool Next() {
    if (m_ixSplit < m_nSplit) {
      m_pEvent = &m_aSplit[m_ixSplit++];
      return true;
    }
    while (m_ix < m_nEnd) {
      const CEvent& e = m_pStream->GetAt(m_ix++);
      m_lTime = TimeOf(e);
      if (GoesAsItIs(e, m_bRaw, m_bFormat0)) {
        m_pEvent = &e;
        return true;
      }
      const int kind = e.GetType();
      // MCI commands, audio and notation have no place in the file.
      if (kind != CEvent::Sysx && !e.IsChannelKind()) continue;
      if (Adjust(e, kind)) return true;
    }
    return false;
  }
  const CEvent& Event() const { return *m_pEvent; }
  long Time() const { return m_lTime; }

  // Hands the current item and every one after it to take(event, time), in order; false as
  // soon as take returns false. Runs of events that go to the file as they are walk with the
  // position and the run's settings in locals: what take stores could change any member.
  template <typename Take>
  bool TakeRest(Take&& take) {
    do {
      if (!take(Event(), Time())) return false;
      if (m_ixSplit < m_nSplit) continue;
      const CStream* stream = m_pStream;
      const long plus = m_lTimePlus;
      const bool raw = m_bRaw, format0 = m_bFormat0;
      const int end = m_nEnd;
      int ix = m_ix;
      for (; ix < end; ++ix) {
        const CEvent& e = stream->GetAt(ix);
        if (!GoesAsItIs(e, raw, format0)) break;  // left out or changed: Next() sees to it
        if (!take(e, TimeIn(e, plus))) return false;
      }
      m_ix = ix;
    } while (Next());
    return true;
  }

 private:
  // Whether the event goes to the file as it is (only its time may change): everything of a
  // raw run, texts and lyrics, and outside format 0 system exclusive and channel messages but
  // patch changes, whose banks split off.
  static bool GoesAsItIs(const CEvent& e, bool raw, bool format0) {
    const int kind = e.GetType();
    return raw || kind == CEvent::Text || kind == CEvent::Lyric ||
           (!format0 && kind != CEvent::Patch && (kind == CEvent::Sysx || e.IsChannelKind()));
  }
  long TimeOf(const CEvent& e) const { return TimeIn(e, m_lTimePlus); }

  // The item of an event that changes on its way to the file: false when it gives none.
  bool Adjust(const CEvent& e, int kind) {
    m_copy = e;
    m_copy.SetTime(m_lTime);
    if (m_bFormat0 && e.IsChannelKind() && m_bFixedChannel) m_copy.SetChan(m_nChannel);
    if (m_bFormat0 && kind == CEvent::Note) {
      if (m_nKeyPlus != 0) {
        m_copy.SetKey(TransposedKey(e.GetKey(), m_nKeyPlus));
        m_copy.SetEnharmonicSpelling(0);
      }
      if (m_nVelPlus != 0) m_copy.SetVel(OffsetVelocity(e.GetVel(), m_nVelPlus));
    }
    if (kind == CEvent::Patch) {
      // A bank the method cannot send: playback sends nothing for this patch change either.
      const CInstrument* instrument =
          InstrumentFor(m_pTrack, m_bFixedChannel ? m_nChannel : e.GetChan());
      m_nSplit = instrument->SeparateBankAndPatch(m_copy, m_aSplit);
      m_ixSplit = 0;
      if (m_nSplit == 0) return false;
      m_pEvent = &m_aSplit[m_ixSplit++];
      return true;
    }
    m_pEvent = &m_copy;
    return true;
  }

  const CStream* m_pStream = nullptr;
  int m_ix = 0;
  int m_nEnd = 0;
  bool m_bRaw = true;
  bool m_bFormat0 = false;
  const CTrack* m_pTrack = nullptr;
  long m_lTimePlus = 0;
  int m_nChannel = -1;
  bool m_bFixedChannel = false;
  int m_nKeyPlus = 0;
  int m_nVelPlus = 0;
  const CEvent* m_pEvent = nullptr;
  long m_lTime = 0;
  CEvent m_copy;
  CEvent m_aSplit[3];
  unsigned int m_nSplit = 0;
  unsigned int m_ixSplit = 0;
};

}  // namespace

// The scratch holder
// --------------------------------------------------------------------------------

CScratchStream* CScratchStream::Create() {
  if (sysmem::ShouldFail()) return nullptr;
  CScratchStream* scratch = new (std::nothrow) CScratchStream;
  if (!scratch) return nullptr;
  scratch->m_pSeq = CSeq::Create();
  if (scratch->m_pSeq) scratch->m_pTrack = CTrack::Create(scratch->m_pSeq, 1);
  if (scratch->m_pTrack)
    scratch->m_pStream =
        CStream::Create(scratch->m_pTrack, 1, CStream::AutoShrink, CStream::TrackStream);
  if (!scratch->m_pStream) {
    Destroy(scratch);
    return nullptr;
  }
  return scratch;
}

void CScratchStream::Destroy(CScratchStream* scratch) { delete scratch; }

CScratchStream::~CScratchStream() {
  FreeOrder();
  // The song takes its track and the track's streams with it.
  CSeq::Destroy(m_pSeq);
}

void CScratchStream::FreeOrder() {
  sysmem::Free(m_pOrder);
  m_pOrder = nullptr;
  m_nOrdered = 0;
}

void CScratchStream::RemoveAll() {
  FreeOrder();
  while (m_pTrack->GetStreamCount() > 1)
    CStream::Destroy(m_pTrack->GetStream(m_pTrack->GetStreamCount() - 1));
  m_pStream->RemoveAll();
}

long CScratchStream::GetCount() const {
  long n = 0;
  for (int i = 0; i < m_pTrack->GetStreamCount(); ++i) n += m_pTrack->GetStream(i)->GetCount();
  return n;
}

CStream* CScratchStream::Room(int n) {
  CStream* last = m_pTrack->GetStream(m_pTrack->GetStreamCount() - 1);
  if (last->GetCount() + n <= CStream::kMaxEvents) return last;
  return CStream::Create(m_pTrack, 1, CStream::AutoShrink, CStream::TrackStream);
}

int CScratchStream::AppendEvent(const CEvent& event) {
  CStream* stream = Room(1);
  return stream && stream->InsertAt(stream->GetCount(), event);
}

int CScratchStream::AppendPatch(const CEvent& patch, const CInstrument* instrument) {
  CEvent events[3];
  unsigned int n = instrument->SeparateBankAndPatch(patch, events);
  // A bank the method cannot send: playback sends nothing for this patch change either.
  if (n == 0) return 1;
  CStream* stream = Room(static_cast<int>(n));
  if (!stream) return 0;
  for (unsigned int i = 0; i < n; ++i)
    if (!stream->InsertAt(stream->GetCount(), events[i])) return 0;
  return 1;
}

int CScratchStream::FlattenTrackPatchVolPan(CTrack* track) {
  const int channel = track->GetChan();
  if (channel < 0 || channel > 15) return 1;
  if (track->GetPatch() != -1) {
    CEvent patch(CEvent::Patch, track->GetBank(), track->GetPatch());
    patch.SetChan(channel);
    if (!AppendPatch(patch, InstrumentFor(track, channel))) return 0;
  }
  if (track->GetVolume() >= 0) {
    CEvent volume(CEvent::Control, 7, track->GetVolume());
    volume.SetChan(channel);
    if (!AppendEvent(volume)) return 0;
  }
  if (track->GetPan() >= 0) {
    CEvent pan(CEvent::Control, 10, track->GetPan());
    pan.SetChan(channel);
    if (!AppendEvent(pan)) return 0;
  }
  return 1;
}

int CScratchStream::AppendTrackEvents(CTrack* track, int format0) {
  for (int si = 0; si < track->GetStreamCount(); ++si) {
    CTrackRun run;
    run.Init(track->GetStream(si), track, format0 != 0);
    while (run.Next()) {
      const CEvent& e = run.Event();
      const int kind = e.GetType();
      if (kind == CEvent::Text || kind == CEvent::Lyric) {
        // Texts are copied as they are (a copy that loses its text fails the insertion).
        CStream* stream = Room(1);
        if (!stream || !stream->InsertAt(stream->GetCount(), e)) return 0;
        stream->RetimeAt(stream->GetCount() - 1, run.Time());
        continue;
      }
      CEvent copy(e);
      copy.SetTime(run.Time());
      if (!AppendEvent(copy)) return 0;
    }
  }
  return 1;
}

int CScratchStream::Format0FlattenTrack(CSeq&, CTrack* track) {
  if (!track) return 1;
  FreeOrder();
  return FlattenTrackPatchVolPan(track) && AppendTrackEvents(track, 1);
}

int CScratchStream::Sort() {
  FreeOrder();
  const long n = GetCount();
  if (n == 0) return 1;
  m_pOrder = static_cast<QWORD*>(sysmem::Alloc(sizeof(QWORD) * static_cast<std::size_t>(n)));
  if (!m_pOrder) return 0;
  long k = 0;
  for (int si = 0; si < m_pTrack->GetStreamCount(); ++si) {
    const CStream* s = m_pTrack->GetStream(si);
    for (int i = 0; i < s->GetCount(); ++i)
      m_pOrder[k++] = (static_cast<QWORD>(s->GetAt(i).GetTime()) << 40) |
                      (static_cast<QWORD>(si) << 16) | static_cast<QWORD>(i);
  }
  // Already in order when every stream was (the usual case); else sort the keys, which keep
  // equal times in their order of addition.
  if (!std::is_sorted(m_pOrder, m_pOrder + n)) std::sort(m_pOrder, m_pOrder + n);
  m_nOrdered = n;
  return 1;
}

const CEvent& CScratchStream::GetOrdered(long i) const {
  const QWORD key = m_pOrder[i];
  return m_pTrack->GetStream(static_cast<int>((key >> 16) & 0xFFFFFF))
      ->GetAt(static_cast<int>(key & 0xFFFF));
}

// Output
// -------------------------------------------------------------------------------------------

namespace {

// The one or two bytes of every delta time below 2^14 (as a little-endian value), looked up
// rather than made in the writers' loops.
struct CShortDeltas {
  DWORD bytes[0x4000];  // the bytes in the low 16 bits, their count times 8 above
  constexpr CShortDeltas() : bytes() {
    for (DWORD v = 0; v < 0x4000; ++v)
      bytes[v] = v < 0x80 ? v | 8u << 16 : ((v >> 7) | 0x80) | (v & 0x7F) << 8 | 16u << 16;
  }
};
constexpr CShortDeltas kShortDeltas;

// Buffered output with the file result: the first failure sticks, and what is written after it
// never reaches the file (the buffer is dropped instead of written).
class CSmfOut {
 public:
  CSmfOut(CFile& file, FILERESULT& result) : m_file(file), m_result(result) {}
  ~CSmfOut() { Flush(); }

  bool Ok() const { return m_result == CSeqFile::FileOk; }
  void Fail(FILERESULT r) {
    if (Ok()) m_result = r;
  }
  // Takes the file's position; FileWriteError when the file cannot tell it.
  bool Start() {
    m_base = m_file.GetPosition();
    if (m_base < 0) {
      Fail(CSeqFile::FileWriteError);
      return false;
    }
    return true;
  }
  LONG Position() const { return m_base + static_cast<LONG>(m_p - m_buffer); }

  void Bytes(const void* data, DWORD n) {
    const BYTE* p = static_cast<const BYTE*>(data);
    while (n > 0 && Ok()) {
      if (m_p == End()) Flush();
      DWORD take = static_cast<DWORD>(End() - m_p);
      if (take > n) take = n;
      std::memcpy(m_p, p, take);
      m_p += take;
      p += take;
      n -= take;
    }
  }
  // Room for n bytes (at most kRoom) and where they go: the caller writes them there and
  // hands back the position after them with Took.
  static constexpr int kRoom = 16;
  BYTE* Take(int n) {
    if (End() - m_p < n) Flush();
    return m_p;
  }
  void Took(BYTE* p) { m_p = p; }
  // The bytes left in the buffer from p.
  long Left(const BYTE* p) const { return static_cast<long>(m_buffer + sizeof m_buffer - p); }
  // Hands back p and gives the position with room for kRoom bytes there: p itself unless the
  // buffer is nearly full, null once the output has failed.
  BYTE* Room(BYTE* p) {
    if (End() - p >= kRoom) [[likely]]
      return p;
    m_p = p;
    Flush();
    return Ok() ? m_p : nullptr;
  }
  // A variable-length quantity at p; the position after it.
  static BYTE* PutQuantity(BYTE* p, DWORD v) {
    if (v < 0x80) {
      *p++ = static_cast<BYTE>(v);
      return p;
    }
    BYTE tmp[5];
    int n = 0;
    tmp[n++] = static_cast<BYTE>(v & 0x7F);
    while (v >>= 7) tmp[n++] = static_cast<BYTE>(0x80 | (v & 0x7F));
    while (n) *p++ = tmp[--n];
    return p;
  }
  // A delta time at p; the position after it. Below 2^14 (nearly always) its one or two bytes
  // are looked up and written without branching on which.
  static BYTE* PutDeltaQuantity(BYTE* p, DWORD v) {
    if (v >= 0x4000) [[unlikely]]
      return PutQuantity(p, v);
    const DWORD bytes = kShortDeltas.bytes[v];
    p[0] = static_cast<BYTE>(bytes);
    p[1] = static_cast<BYTE>(bytes >> 8);
    return p + (bytes >> 19);
  }
  void Byte(int b) {
    BYTE* p = Take(1);
    *p = static_cast<BYTE>(b);
    Took(p + 1);
  }
  void Quantity(DWORD v) { Took(PutQuantity(Take(5), v)); }
  void Big16(DWORD v) {
    Byte(static_cast<int>(v >> 8) & 0xFF);
    Byte(static_cast<int>(v) & 0xFF);
  }
  void Big32(DWORD v) {
    Big16(v >> 16);
    Big16(v & 0xFFFF);
  }

  void Flush() {
    const DWORD n = static_cast<DWORD>(m_p - m_buffer);
    m_p = m_buffer;
    if (n == 0 || !Ok()) return;
    if (m_file.Write(m_buffer, n) != n) Fail(CSeqFile::FileWriteError);
    m_base += static_cast<LONG>(n);
  }

  // Writes a big-endian 32-bit value at an earlier position and comes back.
  void Patch32(LONG at, DWORD v) {
    Flush();
    if (!Ok()) return;
    const LONG end = m_base;
    BYTE b[4] = {static_cast<BYTE>(v >> 24), static_cast<BYTE>(v >> 16), static_cast<BYTE>(v >> 8),
                 static_cast<BYTE>(v)};
    if (m_file.Seek(at, CFile::begin) != at || m_file.Write(b, 4) != 4 ||
        m_file.Seek(end, CFile::begin) != end)
      Fail(CSeqFile::FileWriteError);
  }

 private:
  BYTE* End() { return m_buffer + sizeof m_buffer; }

  CFile& m_file;
  FILERESULT& m_result;
  LONG m_base = 0;  // file position of the buffer's first byte
  BYTE m_buffer[16384];
  BYTE* m_p = m_buffer;
};

// What a track chunk holds, gathered before it is written: its events and map entries in file
// order as compact items, and the note-offs made from the notes' durations, sorted apart.
// Writing then interleaves the two arrays without a queue.
struct CChunkItem {
  // The kinds of items that are not channel messages (in m_bStatus, with m_bSize kOtherEvent or
  // kMapEntry).
  enum Kind : BYTE { TextKind, SysxKind, MeterKind, TempoKind };
  static constexpr BYTE kOtherEvent = 0x40;
  static constexpr BYTE kMapEntry = 0x80;

  LONG m_lTime;
  BYTE m_bStatus;  // a channel message's status, else the kind
  BYTE m_bData1;   // a text's meta type
  BYTE m_bData2;
  BYTE m_bSize;  // a channel message's data bytes (1 or 2), else kOtherEvent or kMapEntry
  union {
    const char* m_pszText;
    const CSysxBank* m_pBank;
    const CMeterKey* m_pMeter;
    DWORD m_dwUsecs;
  };
  bool IsChannel() const { return m_bSize < kOtherEvent; }
  bool IsMap() const { return m_bSize == kMapEntry; }
};
static_assert(sizeof(CChunkItem) == 16,
              "items are kept small: the biggest track has one per event");

// The arrays of one save, reused from chunk to chunk. A note-off is one 64-bit value: its time
// above the index of its note-on's item, which also gives its status and key.
class CChunkItems {
 public:
  CChunkItems() = default;
  ~CChunkItems() {
    sysmem::Free(m_pItems);
    sysmem::Free(m_pOffs);
    sysmem::Free(m_pSpare);
    sysmem::Free(m_pCounts);
    sysmem::Free(m_pMessages);
    sysmem::Free(m_pMerged);
  }
  CChunkItems(const CChunkItems&) = delete;
  CChunkItems& operator=(const CChunkItems&) = delete;

  void Clear() {
    m_nItems = 0;
    m_nOffs = 0;
  }
  // The next item, to be filled in by the caller; null when memory runs out.
  CChunkItem* AddItem() {
    if (m_nItems == m_nItemAlloc && !Grow(&m_pItems, &m_nItemAlloc)) return nullptr;
    return &m_pItems[m_nItems++];
  }
  // Takes back the item just added.
  void DropItem() { --m_nItems; }
  // A note-off at time `end` for the item just added; false when memory runs out.
  bool AddNoteOff(LONG end) {
    if (m_nOffs == m_nOffAlloc && !Grow(&m_pOffs, &m_nOffAlloc)) return false;
    m_pOffs[m_nOffs++] = Off(end, static_cast<DWORD>(m_nItems - 1));
    return true;
  }
  // Room for n note-offs (and the one that ends them), to be filled in by the caller and
  // counted with SetOffCount; null when memory runs out.
  QWORD* OffRoom(long n) {
    m_nOffs = 0;
    return Room(&m_pOffs, &m_nOffAlloc, n + 1);
  }
  void SetOffCount(long n) { m_nOffs = n; }
  // Room for n messages of the direct writer (see CTrackChunkWriter::WriteStream): a stream's
  // events, and all its messages in file order. Null when memory runs out.
  QWORD* MessageRoom(long n) { return Room(&m_pMessages, &m_nMessageAlloc, n); }
  QWORD* MergedRoom(long n) { return Room(&m_pMerged, &m_nMergedAlloc, n); }
  // Orders the note-offs by time, equal times in the order of their notes, and ends them with
  // one that no item's time reaches; false when memory runs out.
  bool SortOffs();
  // SortOffs, and ends the items with one that comes after every note-off.
  bool Finish();

  const CChunkItem* Items() const { return m_pItems; }
  long ItemCount() const { return m_nItems; }
  const QWORD* Offs() const { return m_pOffs; }
  long OffCount() const { return m_nOffs; }
  static LONG OffTime(QWORD off) { return static_cast<LONG>(off >> 32); }
  static DWORD OffNote(QWORD off) { return static_cast<DWORD>(off); }
  static QWORD Off(LONG end, DWORD note) {
    return static_cast<QWORD>(static_cast<DWORD>(end)) << 32 | note;
  }
  static constexpr LONG kAfterAll = 0x7FFFFFFF;  // later than any time in a chunk

 private:
  template <typename T>
  static T* Room(T** block, long* alloc, long n) {
    while (*alloc < n || !*block)
      if (!Grow(block, alloc)) return nullptr;
    return *block;
  }
  template <typename T>
  static bool Grow(T** block, long* alloc) {
    const long grown = *alloc < 256 ? 256 : *alloc * 2;
    // Every slot is written before it is read: no zero-fill.
    const std::size_t bytes = sizeof(T) * static_cast<std::size_t>(grown);
    void* p =
        *block ? sysmem::ReallocUninitialized(*block, bytes) : sysmem::AllocUninitialized(bytes);
    if (!p) return false;
    *block = static_cast<T*>(p);
    *alloc = grown;
    return true;
  }

  CChunkItem* m_pItems = nullptr;
  long m_nItems = 0;
  long m_nItemAlloc = 0;
  QWORD* m_pOffs = nullptr;
  long m_nOffs = 0;
  long m_nOffAlloc = 0;
  QWORD* m_pSpare = nullptr;  // the radix sort's second array
  long m_nSpareAlloc = 0;
  static constexpr DWORD kDigits = 1u << 13;  // of the radix sort
  DWORD (*m_pCounts)[kDigits] = nullptr;      // its counts of each digit in both passes
  QWORD* m_pMessages = nullptr;
  long m_nMessageAlloc = 0;
  QWORD* m_pMerged = nullptr;
  long m_nMergedAlloc = 0;
};

bool CChunkItems::Finish() {
  if (m_nItems == m_nItemAlloc && !Grow(&m_pItems, &m_nItemAlloc)) return false;
  if (!SortOffs()) return false;
  CChunkItem& last = m_pItems[m_nItems];
  last = CChunkItem{};
  last.m_lTime = kAfterAll;
  last.m_bSize = CChunkItem::kOtherEvent;
  return true;
}

bool CChunkItems::SortOffs() {
  if (m_nOffs == m_nOffAlloc && !Grow(&m_pOffs, &m_nOffAlloc)) return false;
  // The note-offs are in the order of their notes: when no note ends inside an earlier one they
  // are in time order already, else a stable radix sort of their times orders them, which makes
  // no comparisons to mispredict. A few are sorted by insertion instead: the radix sort's
  // counts would cost more than they.
  constexpr long kFewOffs = 256;
  const bool sorted = std::is_sorted(m_pOffs, m_pOffs + m_nOffs);
  if (!sorted && m_nOffs <= kFewOffs) {
    for (long i = 1; i < m_nOffs; ++i) {
      const QWORD off = m_pOffs[i];
      long j = i;
      for (; j > 0 && OffTime(m_pOffs[j - 1]) > OffTime(off); --j) m_pOffs[j] = m_pOffs[j - 1];
      m_pOffs[j] = off;
    }
  } else if (!sorted) {
    if (m_nSpareAlloc < m_nOffAlloc) {
      sysmem::Free(m_pSpare);
      m_pSpare =
          static_cast<QWORD*>(sysmem::Alloc(sizeof(QWORD) * static_cast<std::size_t>(m_nOffAlloc)));
      m_nSpareAlloc = m_pSpare ? m_nOffAlloc : 0;
      if (!m_pSpare) return false;
    }
    // Two passes of 13 bits: a note ends before tick 2^24 + 2^16. The counts of both passes
    // are made in one walk.
    constexpr int kDigitBits = 13;
    static_assert(kDigits == 1u << kDigitBits, "a digit's counts");
    static_assert(2 * kDigitBits >= 25, "two passes hold every time a note can end at");
    auto digit = [](QWORD off, int pass) {
      return (off >> (32 + pass * kDigitBits)) & (kDigits - 1);
    };
    if (!m_pCounts &&
        !(m_pCounts = static_cast<DWORD(*)[kDigits]>(sysmem::Alloc(sizeof(DWORD) * 2 * kDigits))))
      return false;
    // The walks keep the count and the arrays in locals: their stores could change a member.
    DWORD(*counts)[kDigits] = m_pCounts;
    const long n = m_nOffs;
    QWORD* from = m_pOffs;
    QWORD* to = m_pSpare;
    std::fill(&counts[0][0], &counts[0][0] + 2 * kDigits, 0u);
    for (long i = 0; i < n; ++i) {
      ++counts[0][digit(from[i], 0)];
      ++counts[1][digit(from[i], 1)];
    }
    for (int pass = 0; pass < 2; ++pass) {
      DWORD at = 0;
      for (DWORD d = 0; d < kDigits; ++d) {
        const DWORD count = counts[pass][d];
        counts[pass][d] = at;
        at += count;
      }
      DWORD* next = counts[pass];
      for (long i = 0; i < n; ++i) to[next[digit(from[i], pass)]++] = from[i];
      std::swap(from, to);
    }
    // Two passes leave the sorted note-offs where they began.
  }
  // The last note-off belongs to no item written.
  m_pOffs[m_nOffs] = Off(kAfterAll, 0xFFFFFFFFu);
  return true;
}

// The events of a track chunk in the order the file takes them: by time, and equal times in
// the order they were added to the scratch stream (what the flattening put there first, then
// each stream of each track in turn). Either the scratch stream's sorted order, or a merge of
// runs that are each in time order, which gives the same order without copying the events:
// the run added first wins equal times.
class CEventFeed {
 public:
  CEventFeed() = default;
  ~CEventFeed() {
    if (m_pRuns != m_aRuns) delete[] m_pRuns;
    if (m_pHeap != m_aHeap) delete[] m_pHeap;
  }
  CEventFeed(const CEventFeed&) = delete;
  CEventFeed& operator=(const CEventFeed&) = delete;

  // The sorted events of the scratch holder.
  void FromScratch(const CScratchStream& scratch) {
    m_pScratch = &scratch;
    m_lNext = 0;
    NextOrdered();
  }

  // Room for n runs; false when memory runs out.
  bool Reserve(int n) {
    if (n <= kInlineRuns) return true;
    m_pRuns = SysNewArray<CTrackRun>(static_cast<std::size_t>(n));
    m_pHeap = m_pRuns ? SysNewArray<QWORD>(static_cast<std::size_t>(n)) : nullptr;
    if (!m_pHeap) {
      delete[] m_pRuns;
      m_pRuns = m_aRuns;
      return false;
    }
    return true;
  }
  // The next run, set up by the caller; at most the number reserved.
  CTrackRun& AddRun() { return m_pRuns[m_nRuns++]; }
  // Starts the merge; false (nothing started) when a run is not in time order.
  bool StartMerge() {
    for (int i = 0; i < m_nRuns; ++i)
      if (!m_pRuns[i].InOrder()) return false;
    m_nHeap = 0;
    for (int i = 0; i < m_nRuns; ++i)
      if (m_pRuns[i].Next()) m_pHeap[m_nHeap++] = KeyOf(i);
    for (int i = m_nHeap / 2 - 1; i >= 0; --i) SiftDown(i, m_pHeap[i]);
    Current();
    return true;
  }

  bool HasEvent() const { return m_pEvent != nullptr; }
  long Time() const { return m_lTime; }
  const CEvent& Event() const { return *m_pEvent; }
  // Hands every event left to take(event, time) in order; false as soon as take returns false.
  // The last run with events is walked without the merge.
  template <typename Take>
  bool TakeAll(Take&& take) {
    for (; HasEvent(); Next()) {
      if (!m_pScratch && m_nHeap == 1) {
        if (!m_pRuns[RunOf(m_pHeap[0])].TakeRest(take)) return false;
        m_nHeap = 0;
        m_pEvent = nullptr;
        return true;
      }
      if (!take(Event(), Time())) return false;
    }
    return true;
  }
  void Next() {
    if (m_pScratch) {
      ++m_lNext;
      NextOrdered();
      return;
    }
    const int run = RunOf(m_pHeap[0]);
    if (m_pRuns[run].Next()) {
      // Alone in the heap a run keeps its old key: nothing is compared with it any more.
      if (m_nHeap > 1) SiftDown(0, KeyOf(run));
    } else if (--m_nHeap > 0) {
      SiftDown(0, m_pHeap[m_nHeap]);
    }
    Current();
  }

 private:
  static constexpr int kInlineRuns = 64;

  void NextOrdered() {
    if (m_lNext < m_pScratch->GetOrderedCount()) {
      m_pEvent = &m_pScratch->GetOrdered(m_lNext);
      m_lTime = m_pEvent->GetTime();
    } else {
      m_pEvent = nullptr;
    }
  }
  void Current() {
    if (m_nHeap == 0) {
      m_pEvent = nullptr;
      return;
    }
    const CTrackRun& run = m_pRuns[RunOf(m_pHeap[0])];
    m_pEvent = &run.Event();
    m_lTime = run.Time();
  }
  // A heap entry: the run's time (never negative) above its number, so that the earlier run
  // wins equal times.
  QWORD KeyOf(int run) const {
    return (static_cast<QWORD>(m_pRuns[run].Time()) << 32) | static_cast<DWORD>(run);
  }
  static int RunOf(QWORD key) { return static_cast<int>(key & 0xFFFFFFFFu); }
  // Puts key in the hole at i, moving the hole down past every smaller child.
  void SiftDown(int i, QWORD key) {
    for (;;) {
      int child = 2 * i + 1;
      if (child >= m_nHeap) break;
      if (child + 1 < m_nHeap && m_pHeap[child + 1] < m_pHeap[child]) ++child;
      if (key < m_pHeap[child]) break;
      m_pHeap[i] = m_pHeap[child];
      i = child;
    }
    m_pHeap[i] = key;
  }

  const CScratchStream* m_pScratch = nullptr;
  long m_lNext = 0;
  CTrackRun m_aRuns[kInlineRuns];
  QWORD m_aHeap[kInlineRuns];
  CTrackRun* m_pRuns = m_aRuns;
  QWORD* m_pHeap = m_aHeap;
  int m_nRuns = 0;
  int m_nHeap = 0;
  const CEvent* m_pEvent = nullptr;
  long m_lTime = 0;
};

// One track chunk, written in steps: the chunk's start, the conductor's song texts or the
// track's port and name, the items (events, map entries and note-offs, gathered and then
// written in file order), and the end.
class CTrackChunkWriter {
 public:
  // The feed is Write's alone: WriteStream takes none.
  CTrackChunkWriter(CSmfOut& out, CSeq& seq, CTrack& track, CEventFeed* feed, CChunkItems& items,
                    bool conductor)
      : m_out(out), m_seq(seq), m_track(track), m_pFeed(feed), m_items(items),
        m_bConductor(conductor), m_nKeyPlus(track.GetKeyPlus()), m_nVelPlus(track.GetVelPlus()),
        m_nChannel(track.GetChan()) {}
  void Write();
  // A track chunk of format 1 whose events are the flattened properties (all at time 0, no
  // notes) and one stream: written straight from the stream's records, without gathering items
  // (the usual track, and most of a big song's save). The same bytes as Write with a feed of
  // the two; false, with nothing written, when the stream is not in time order.
  bool WriteStream(const CStream& properties, const CStream& stream);

 private:
  // "MTrk" and room for the length; false when the output has failed.
  bool StartChunk();
  void SongTexts();
  void TrackPortAndName();
  // Gathers the chunk's items: the maps' entries (in the conductor) and the feed's events in
  // time order, each map's entries before the events at equal times, and a note-off for each
  // note. False when memory runs out.
  [[gnu::noinline]] bool GatherItems();
  // Writes the items and note-offs in time order; at equal times a note-off goes after the map
  // entries and before the events (never before its own note).
  void WriteItems();
  // The end of track, at the song's end mark in the conductor, and the chunk's length.
  void EndChunk();

  [[gnu::always_inline]] bool AddEvent(const CEvent& e, long time);
  // The item of an event of the feed: NoteItem for a note (its note-on), OtherItem for any
  // other event written, NoItem for one that writes nothing.
  enum ItemKind { NoItem, NoteItem, OtherItem };
  [[gnu::always_inline]] ItemKind ItemOf(const CEvent& e, long time, CChunkItem* item) const;
  // Writes one item with what it needs around it (a note-on without its note-off).
  void WriteItem(const CChunkItem& item);
  // Each event's message and the note-offs (see WriteStream); their count.
  [[gnu::noinline]] long GatherMessages(const CStream& stream, QWORD* messages, QWORD* offs,
                                        bool* inOrder) const;
  // Merges a stream's messages with the sorted note-offs into file order.
  [[gnu::noinline]] void MergeMessages(const QWORD* messages, long events, QWORD* merged);
  // Writes the merged messages of a stream.
  [[gnu::noinline]] void WriteMerged(const CStream& stream, const QWORD* merged, long count);
  // Writes a message the loop of WriteMerged leaves out: one that is not a plain message, a
  // note of length 0 with its note-off, or one whose delta takes more than two bytes.
  [[gnu::noinline]] void WriteUncommon(const CStream& stream, QWORD message);
  // Writes the items of the stream's event at index by the run's rules.
  [[gnu::noinline]] void WriteAdjusted(const CStream& stream, int index);
  // An item that is not a channel message, its payload left to the caller; null when memory
  // runs out.
  CChunkItem* AddOther(long time, CChunkItem::Kind kind, BYTE size, int type) {
    CChunkItem* item = m_items.AddItem();
    if (!item) return nullptr;
    item->m_lTime = static_cast<LONG>(time);
    item->m_bStatus = kind;
    item->m_bData1 = static_cast<BYTE>(type);
    item->m_bData2 = 0;
    item->m_bSize = size;
    return item;
  }
  void WriteOther(const CChunkItem& item);

  void Delta(long time) { m_out.Took(PutDelta(m_out.Take(CSmfOut::kRoom), time, &m_lPrev)); }
  // A channel message at p (room taken before): its delta time, the status unless it is the
  // running one, and its data bytes (size 1 or 2; the second is written either way).
  static BYTE* PutChannel(BYTE* p, long time, long* prev, int* running, BYTE status, BYTE data1,
                          BYTE data2, int size) {
    p = PutDelta(p, time, prev);
    *p = status;
    p += status != *running;
    *running = status;
    p[0] = data1;
    p[1] = data2;
    return p + size;
  }
  // The delta time from *prev at p (room taken before), moving *prev on; the position after it.
  // A time before the last one gets delta 0.
  static BYTE* PutDelta(BYTE* p, long time, long* prev) {
    const long delta = std::max(time - *prev, 0L);
    *prev = std::max(*prev, time);
    return CSmfOut::PutDeltaQuantity(p, static_cast<DWORD>(delta));
  }
  void Meta(long time, int type, const void* data, DWORD n) {
    Delta(time);
    m_out.Byte(0xFF);
    m_out.Byte(type);
    m_out.Quantity(n);
    m_out.Bytes(data, n);
    m_nRunning = kNoRunningStatus;
  }
  // Text meta events without text are not written.
  void TextMeta(long time, int type, const char* text) {
    if (text && *text) Meta(time, type, text, static_cast<DWORD>(std::strlen(text)));
  }
  // Text events, lyrics and markers are written also when their text is empty.
  void TextEvent(long time, int type, const char* text) {
    Meta(time, type, text ? text : "", text ? static_cast<DWORD>(std::strlen(text)) : 0);
  }
  void LabelledText(const char* label, const char* text) {
    if (!text || !*text) return;
    const std::size_t a = std::strlen(label), b = std::strlen(text);
    char* both = static_cast<char*>(sysmem::Alloc(a + b + 1));
    if (!both) return m_out.Fail(CSeqFile::FileNoMemory);
    std::memcpy(both, label, a);
    std::memcpy(both + a, text, b + 1);
    Meta(0, 0x01, both, static_cast<DWORD>(a + b));
    sysmem::Free(both);
  }
  void SmpteOffset();
  static bool TextAtStart(const CTrack& track);
  void Port(long time, int port) {
    const BYTE b = static_cast<BYTE>(port);
    Meta(time, 0x21, &b, 1);
  }
  // The bank's messages, each from an 0xF0 to the next 0xF7, at the time given (the first) and
  // delta 0 (the others); a message without its 0xF7 and all after it are left out.
  void BankMessages(long time, const CSysxBank& bank);
  void MeterEntry(const CMeterKey& entry);

  CSmfOut& m_out;
  CSeq& m_seq;
  CTrack& m_track;
  CEventFeed* m_pFeed;
  CChunkItems& m_items;
  bool m_bConductor;
  LONG m_lengthAt = 0;
  long m_lPrev = 0;
  int m_nRunning = kNoRunningStatus;
  bool m_bMeterWritten = false;
  int m_nLastBeats = 0;
  int m_nLastUnit = 0;
  int m_nLastKey = 0;
  int m_nLastMinor = 0;
  const int m_nKeyPlus;
  const int m_nVelPlus;
  const int m_nChannel;
};

void CTrackChunkWriter::BankMessages(long time, const CSysxBank& bank) {
  const BYTE* data = bank.GetData();
  const DWORD length = bank.GetLength();
  DWORD p = 0;
  while (p < length && data[p] == 0xF0) {
    DWORD q = p + 1;
    while (q < length && data[q] != 0xF7) ++q;
    if (q >= length) break;
    Delta(time);
    m_out.Byte(0xF0);
    m_out.Quantity(q - p);
    m_out.Bytes(data + p + 1, q - p);
    m_nRunning = kNoRunningStatus;
    p = q + 1;
  }
}

void CTrackChunkWriter::MeterEntry(const CMeterKey& entry) {
  const long time = entry.m_lTime;
  const bool first = !m_bMeterWritten;
  if (first || entry.m_nBeats != m_nLastBeats || entry.m_nBeatUnit != m_nLastUnit) {
    const int unit = entry.m_nBeatUnit & 0xFF;
    const BYTE data[4] = {static_cast<BYTE>(entry.m_nBeats), static_cast<BYTE>(unit),
                          static_cast<BYTE>(unit < 7 ? 96 >> unit : 0), 8};
    Meta(time, 0x58, data, 4);
    m_nLastBeats = entry.m_nBeats;
    m_nLastUnit = entry.m_nBeatUnit;
  }
  const int minor = entry.m_bMinor ? 1 : 0;
  if (first || entry.m_nKey != m_nLastKey || minor != m_nLastMinor) {
    const BYTE data[2] = {static_cast<BYTE>(entry.m_nKey), static_cast<BYTE>(minor)};
    Meta(time, 0x59, data, 2);
    m_nLastKey = entry.m_nKey;
    m_nLastMinor = minor;
  }
  m_bMeterWritten = true;
}

bool CTrackChunkWriter::TextAtStart(const CTrack& track) {
  for (int si = 0; si < track.GetStreamCount(); ++si) {
    const CStream* s = track.GetStream(si);
    for (int i = 0; i < s->GetCount() && s->GetAt(i).GetTime() + track.GetTimePlus() <= 0; ++i)
      if (s->GetAt(i).GetType() == CEvent::Text) return true;
  }
  return false;
}

void CTrackChunkWriter::SmpteOffset() {
  // Written when the song starts at another SMPTE time or rate than a new song does.
  const CTempoMap* tempos = m_seq.GetTempoMap();
  if (!tempos ||
      (tempos->GetFrameOffset() == 90 && tempos->GetSmpteFormat() == CTempoMap::SMPTE_30))
    return;
  int h = 0, m = 0, s = 0, f = 0;
  const LONG frame = tempos->GetFrameOffset();
  tempos->Frame2HMSF(frame < 0 ? 0 : frame, &h, &m, &s, &f);
  if (h > 23) h = 23;
  const BYTE data[5] = {static_cast<BYTE>(tempos->GetMtcFormatBitMask() | h), static_cast<BYTE>(m),
                        static_cast<BYTE>(s), static_cast<BYTE>(f), 0};
  Meta(0, 0x54, data, 5);
}

void CTrackChunkWriter::Write() {
  if (!StartChunk()) return;
  if (!GatherItems()) {
    m_out.Fail(CSeqFile::FileNoMemory);
    return;
  }
  if (m_bConductor)
    SongTexts();
  else
    TrackPortAndName();
  WriteItems();
  EndChunk();
}

bool CTrackChunkWriter::StartChunk() {
  if (!m_out.Ok()) return false;
  m_out.Bytes("MTrk", 4);
  m_lengthAt = m_out.Position();
  m_out.Big32(0);
  return m_out.Ok();
}

void CTrackChunkWriter::SongTexts() {
  // The title as the sequence name (the default title is none), the others as text events that
  // the reader takes back by their labels.
  const char* title = m_seq.m_strTitle.GetText();
  if (title && std::strcmp(title, "untitled") != 0) TextMeta(0, 0x03, title);
  TextMeta(0, 0x02, m_seq.m_strCopyright.GetText());
  LabelledText("Subtitle: ", m_seq.m_strSubtitle.GetText());
  LabelledText("Instructions: ", m_seq.m_strInstructions.GetText());
  LabelledText("Author: ", m_seq.m_strAuthor.GetText());
  LabelledText("Keywords: ", m_seq.m_strKeywords.GetText());
  LabelledText("Notes: ", m_seq.m_strNotes.GetText());
  SmpteOffset();
  if (m_seq.GetMarkMidi() != 0) {
    const BYTE mark[3] = {0x00, 0x00, 0x41};
    Meta(0, 0x7F, mark, 3);
  }
  bool banks = false;
  CIntToSysxBankPtrDict& dict = m_seq.GetSysxBanks();
  for (long i = 0; i < dict.GetCount(); ++i) {
    CSysxBank* bank = dict.GetAt(i);
    if (!bank || !bank->GetAutoSend()) continue;
    Port(0, bank->GetPort());
    BankMessages(0, *bank);
    banks = true;
  }
  if (banks) Port(0, 0);
}

void CTrackChunkWriter::TrackPortAndName() {
  if (m_track.GetPort() >= 0) Port(0, m_track.GetPort());
  // A track without a name whose first events hold a text gets an empty name, so that the
  // text is not read back as its name.
  if (!*m_track.GetName() && TextAtStart(m_track)) Meta(0, 0x03, "", 0);
  TextMeta(0, 0x03, m_track.GetName());
}

inline bool CTrackChunkWriter::AddEvent(const CEvent& e, long time) {
  CChunkItem* item = m_items.AddItem();
  if (!item) return false;
  switch (ItemOf(e, time, item)) {
    case NoItem: m_items.DropItem(); return true;
    case NoteItem: return m_items.AddNoteOff(static_cast<LONG>(time + e.GetDuration()));
    default: return true;
  }
}

inline CTrackChunkWriter::ItemKind CTrackChunkWriter::ItemOf(const CEvent& e, long time,
                                                             CChunkItem* item) const {
  const int kind = e.GetType();
  item->m_lTime = static_cast<LONG>(time);
  if (!e.IsChannelKind()) {
    item->m_bData2 = 0;
    item->m_bSize = CChunkItem::kOtherEvent;
    switch (kind) {
      case CEvent::Text:
      case CEvent::Lyric:
        item->m_bStatus = CChunkItem::TextKind;
        item->m_bData1 = kind == CEvent::Text ? 0x01 : 0x05;
        item->m_pszText = e.GetText();
        return OtherItem;
      case CEvent::Sysx: {
        CSysxBank* bank = nullptr;
        if (!m_seq.GetSysxBanks().Lookup(e.GetSysxBank(), &bank) || !bank) return NoItem;
        item->m_bStatus = CChunkItem::SysxKind;
        item->m_bData1 = 0;
        item->m_pBank = bank;
        return OtherItem;
      }
      default: return NoItem;  // MCI commands, audio and notation are not written
    }
  }
  item->m_bStatus = static_cast<BYTE>((m_nChannel >= 0 && m_nChannel <= 15) ? (kind | m_nChannel)
                                                                            : e.GetStatus());
  item->m_bSize = 2;
  switch (kind) {
    case CEvent::Note:
      item->m_bData1 = static_cast<BYTE>(TransposedKey(e.GetKey(), m_nKeyPlus));
      item->m_bData2 = static_cast<BYTE>(
          OffsetVelocity(e.GetData2(), m_nVelPlus));  // a note's velocity is data 2
      return NoteItem;
    case CEvent::KeyAft:
      item->m_bData1 = static_cast<BYTE>(e.GetKey() & 0x7F);
      item->m_bData2 = static_cast<BYTE>(e.GetPressure() & 0x7F);
      return OtherItem;
    case CEvent::Control:
      item->m_bData1 = static_cast<BYTE>(e.GetController() & 0x7F);
      item->m_bData2 = static_cast<BYTE>(e.GetValue() & 0x7F);
      return OtherItem;
    case CEvent::Patch:
      item->m_bData1 = static_cast<BYTE>(e.GetPatch() & 0x7F);
      item->m_bData2 = 0;
      item->m_bSize = 1;
      return OtherItem;
    case CEvent::ChanAft:
      item->m_bData1 = static_cast<BYTE>(e.GetPressure() & 0x7F);
      item->m_bData2 = 0;
      item->m_bSize = 1;
      return OtherItem;
    default:  // pitch wheel
      item->m_bData1 = static_cast<BYTE>(e.GetData1() & 0x7F);
      item->m_bData2 = static_cast<BYTE>(e.GetData2() & 0x7F);
      return OtherItem;
  }
}

bool CTrackChunkWriter::GatherItems() {
  CEventFeed& feed = *m_pFeed;
  m_items.Clear();
  // While a map has entries left, the earliest of the four sources goes next, the earlier
  // source at equal times. The maps do not change while the chunk is written, so the time of
  // each one's next entry is kept.
  const CMeterMap* meters = m_bConductor ? m_seq.GetMeterMap() : nullptr;
  const CTempoMap* tempos = m_bConductor ? m_seq.GetTempoMap() : nullptr;
  const CMarkerMap* markers = m_bConductor ? m_seq.GetMarkerMap() : nullptr;
  int meter = 0, tempo = 0, marker = 0;
  long nextMeter = 0, nextTempo = 0, nextMarker = 0;
  bool haveMeter = false, haveTempo = false, haveMarker = false;
  auto meterTime = [&] {
    haveMeter = meters && meter < meters->GetCount();
    if (haveMeter) nextMeter = meters->GetAt(meter).m_lTime;
  };
  auto tempoTime = [&] {
    haveTempo = tempos && tempo < tempos->GetCount();
    if (haveTempo) nextTempo = tempos->GetAt(tempo).m_lTime;
  };
  // A locked marker's tick comes from the tempo map: found once per marker.
  auto markerTime = [&] {
    haveMarker = markers && marker < markers->GetCount();
    if (haveMarker) nextMarker = markers->GetTickTime(markers->GetAt(marker));
  };
  meterTime();
  tempoTime();
  markerTime();
  while (haveMeter || haveTempo || haveMarker) {
    enum { Meter, Tempo, Marker, Stream } source = Meter;
    long best = 0;
    bool found = false;
    auto offer = [&](decltype(source) which, long time) {
      if (!found || time < best) {
        source = which;
        best = time;
        found = true;
      }
    };
    if (haveMeter) offer(Meter, nextMeter);
    if (haveTempo) offer(Tempo, nextTempo);
    if (haveMarker) offer(Marker, nextMarker);
    if (feed.HasEvent()) offer(Stream, feed.Time());
    switch (source) {
      case Meter: {
        CChunkItem* item = AddOther(best, CChunkItem::MeterKind, CChunkItem::kMapEntry, 0);
        if (!item) return false;
        item->m_pMeter = &meters->GetAt(meter++);
        meterTime();
        break;
      }
      case Tempo: {
        CChunkItem* item = AddOther(best, CChunkItem::TempoKind, CChunkItem::kMapEntry, 0x51);
        if (!item) return false;
        const DWORD usecs = UsecsToFromTempo100(tempos->GetAt(tempo++).m_wTempo);
        item->m_dwUsecs = usecs > 0xFFFFFF ? 0xFFFFFF : usecs;
        tempoTime();
        break;
      }
      case Marker: {
        const CMarker& m = markers->GetAt(marker++);
        CChunkItem* item = AddOther(best, CChunkItem::TextKind, CChunkItem::kMapEntry,
                                    m.m_bSmpteLocked ? 0x07 : 0x06);
        if (!item) return false;
        item->m_pszText = m.m_strName.GetText();
        markerTime();
        break;
      }
      case Stream:
        if (!AddEvent(feed.Event(), best)) return false;
        feed.Next();
        break;
    }
  }
  return feed.TakeAll([this](const CEvent& e, long time) { return AddEvent(e, time); }) &&
         m_items.Finish();
}

void CTrackChunkWriter::WriteItems() {
  // The loop keeps the output position, the last time and the running status in locals: its
  // byte stores could change any member, which would be read again after each one.
  CSmfOut& out = m_out;
  const CChunkItem* items = m_items.Items();
  const QWORD* offs = m_items.Offs();
  long item = 0, off = 0;
  long prev = m_lPrev;
  int running = m_nRunning;
  BYTE* p = out.Take(CSmfOut::kRoom);
  // Each step takes the next note-off or the next item, choosing without a branch: a note-off
  // goes first when its note has been written and it is earlier, or as early as an event.
  for (long left = m_items.ItemCount() + m_items.OffCount(); left > 0; --left) {
    const QWORD nextOff = offs[off];
    const LONG offTime = CChunkItems::OffTime(nextOff);
    const DWORD note = CChunkItems::OffNote(nextOff);
    const CChunkItem& next = items[item];
    const bool takeOff = (static_cast<long>(note) < item) &
                         ((offTime < next.m_lTime) | ((offTime == next.m_lTime) & !next.IsMap()));
    // The note's item for a note-off (its status and key), chosen by a mask, not a branch.
    const long mask = -static_cast<long>(takeOff);
    const CChunkItem& from = items[item ^ ((item ^ static_cast<long>(note)) & mask)];
    const LONG time =
        static_cast<LONG>(next.m_lTime ^ ((next.m_lTime ^ offTime) & static_cast<LONG>(mask)));
    const BYTE data2 = static_cast<BYTE>(from.m_bData2 & ~mask);
    off += takeOff;
    item += !takeOff;
    if (!from.IsChannel()) [[unlikely]] {
      out.Took(p);
      m_lPrev = prev;
      m_nRunning = running;
      WriteOther(from);
      if (!out.Ok()) return;
      p = out.Take(CSmfOut::kRoom);
      prev = m_lPrev;
      running = m_nRunning;
      continue;
    }
    // Delta (0 for a time before the last), status unless running, and the data bytes.
    p = PutDelta(p, time, &prev);
    *p = from.m_bStatus;
    p += from.m_bStatus != running;
    running = from.m_bStatus;
    p[0] = from.m_bData1;
    p[1] = data2;
    p = out.Room(p + from.m_bSize);
    if (!p) [[unlikely]]
      return;
  }
  out.Took(p);
  m_lPrev = prev;
  m_nRunning = running;
}

void CTrackChunkWriter::WriteItem(const CChunkItem& item) {
  if (!item.IsChannel()) return WriteOther(item);
  m_out.Took(PutChannel(m_out.Take(CSmfOut::kRoom), item.m_lTime, &m_lPrev, &m_nRunning,
                        item.m_bStatus, item.m_bData1, item.m_bData2, item.m_bSize));
}

// The direct writer's messages: a 64-bit value each, the file time above a word that holds the
// message (status, data 1, data 2 and a byte of flags; an event that is not a plain message
// holds its index instead). An event's flags have kEventFlag, a note-off's do not, so that a
// note-off is the smaller value at equal times and goes first.
namespace message {
constexpr DWORD kSizeMask = 0x03;    // of the data bytes
constexpr DWORD kOffAfter = 0x04;    // a note of length 0: its note-off follows at once
constexpr DWORD kOtherEvent = 0x08;  // through the run's rules; the low 24 bits its index
constexpr DWORD kNoteFlag = 0x10;    // a note's message (the writer does not look at it)
constexpr DWORD kEventFlag = 0x80;
inline QWORD Make(DWORD time, DWORD word) { return static_cast<QWORD>(time) << 32 | word; }
inline DWORD Time(QWORD m) { return static_cast<DWORD>(m >> 32); }
}  // namespace message

// By a record's status: the word of its message before the status in the file and the data
// bytes (the flags: the size of its data, kNoteFlag for a note; kOtherEvent for a record that
// is not a plain message), and the mask of the status in the file (none for another event).
struct CWordHeads {
  DWORD head[256], statusMask[256];
  constexpr CWordHeads() : head(), statusMask() {
    for (int status = 0; status < 256; ++status) {
      const bool plain = IsPlainMessage(status);
      const DWORD flags = plain ? ((status & 0xE0) == 0xC0 ? 1 : 2) |
                                      ((status & 0xF0) == 0x90 ? message::kNoteFlag : 0)
                                : message::kOtherEvent;
      head[status] = (flags | message::kEventFlag) << 24;
      statusMask[status] = plain ? 0xFF : 0;
    }
  }
};
constexpr CWordHeads kWordHeads;

// The data bytes of a plain message by its record's data byte: the first half as they are, the
// second for notes (the key transposed, the velocity offset). Made once for a track without
// offsets.
struct CDataBytes {
  static constexpr DWORD kNoteHalf = 0x80;
  BYTE data1[256], data2[256];
  CDataBytes() = default;
  constexpr CDataBytes(int keyPlus, int velPlus) : data1(), data2() {
    for (int v = 0; v < 128; ++v) {
      data1[v] = data2[v] = static_cast<BYTE>(v);
      data1[kNoteHalf + v] = static_cast<BYTE>(TransposedKey(v, keyPlus));
      data2[kNoteHalf + v] = static_cast<BYTE>(OffsetVelocity(v, velPlus));
    }
  }
};
constexpr CDataBytes kDataWithoutOffsets(0, 0);

long CTrackChunkWriter::GatherMessages(const CStream& stream, QWORD* messages, QWORD* offs,
                                       bool* inOrder) const {
  // Each status's word before the data bytes, with the status in the file (a simple loop that
  // the compiler does in vectors).
  const bool fixed = m_nChannel >= 0 && m_nChannel <= 15;
  const DWORD keep = fixed ? 0xF0 : 0xFF, channel = fixed ? static_cast<DWORD>(m_nChannel) : 0;
  DWORD head[256];
  for (DWORD status = 0; status < 256; ++status)
    head[status] =
        kWordHeads.head[status] | (((status & keep) | channel) & kWordHeads.statusMask[status]);
  CDataBytes withOffsets;
  const CDataBytes* data = &kDataWithoutOffsets;
  if (m_nKeyPlus != 0 || m_nVelPlus != 0) {
    withOffsets = CDataBytes(m_nKeyPlus, m_nVelPlus);
    data = &withOffsets;
  }
  constexpr DWORD kNoteHalf = CDataBytes::kNoteHalf;
  // Each event's message, and the note-off of each note (as Write gathers them, but a note of
  // length 0, whose note-off follows it at once); the same walk finds whether the stream is in
  // time order. Each record's fields are taken as one value.
  const long n = stream.GetCount();
  const CEvent* events = n > 0 ? &stream.GetAt(0) : nullptr;
  const long plus = m_track.GetTimePlus();
  long count = 0, last = 0;
  bool ordered = true;
  for (long i = 0; i < n; ++i) {
    const CEvent& e = events[i];
    const QWORD fields = e.GetFields();
    const long time = plus == 0 ? static_cast<long>((fields >> 8) & 0xFFFFFF) : TimeIn(e, plus);
    ordered &= time >= last;
    last = time;
    const DWORD head_ = head[fields & 0xFF];
    const DWORD half = (head_ >> 21) & kNoteHalf;  // kNoteFlag
    const DWORD key = data->data1[half | ((fields >> 32) & 0x7F)];
    const DWORD length = static_cast<DWORD>(fields >> 48);
    const DWORD lengthZero = length == 0;
    const DWORD note = head_ | key << 8 |
                       static_cast<DWORD>(data->data2[half | ((fields >> 40) & 0x7F)]) << 16 |
                       (lengthZero & (half >> 7)) << 26;  // kOffAfter
    const DWORD word = head_ & message::kOtherEvent << 24 ? head_ | static_cast<DWORD>(i) : note;
    messages[i] = message::Make(static_cast<DWORD>(time), word);
    // Written for every event, kept for the notes.
    offs[count] =
        message::Make(static_cast<DWORD>(time) + length, (head_ & 0xFF) | key << 8 | 2u << 24);
    count += (half >> 7) & (lengthZero ^ 1);
  }
  *inOrder = ordered;
  return count;
}

bool CTrackChunkWriter::WriteStream(const CStream& properties, const CStream& stream) {
  const long n = stream.GetCount();
  QWORD* messages = m_items.MessageRoom(n + 1);
  QWORD* offs = messages ? m_items.OffRoom(n) : nullptr;
  if (!offs) {
    m_out.Fail(CSeqFile::FileNoMemory);
    return true;
  }
  bool inOrder = true;
  const long count = GatherMessages(stream, messages, offs, &inOrder);
  if (!inOrder) return false;
  messages[n] = message::Make(kEventsDone, 0);
  m_items.SetOffCount(count);
  QWORD* merged = m_items.SortOffs() ? m_items.MergedRoom(n + count) : nullptr;
  if (!merged) {
    m_out.Fail(CSeqFile::FileNoMemory);
    return true;
  }
  MergeMessages(messages, n, merged);
  if (!StartChunk()) return true;
  TrackPortAndName();
  // The properties win equal times against the stream, and they are all at time 0; they go
  // as they are, as a raw run gives them.
  CChunkItem item;
  for (int i = 0; i < properties.GetCount(); ++i) {
    const CEvent& e = properties.GetAt(i);
    if (ItemOf(e, e.GetTime(), &item) != NoItem) WriteItem(item);
  }
  WriteMerged(stream, merged, n + count);
  EndChunk();
  return true;
}

void CTrackChunkWriter::MergeMessages(const QWORD* messages, long events, QWORD* merged) {
  // A note-off goes first when it is as early as the event (no map entries here, and a note
  // ends later than it starts): the smaller message goes first. Each step's choice waits for
  // the one before it, so the merge runs as kParts merges side by side: part k starts at the
  // k-th fraction of the events and at the first note-off not before its first event. The
  // note-off after the last (kAfterAll) and the message after the last event (kEventsDone)
  // end each part where the next one starts.
  constexpr int kParts = 4;
  const QWORD* offs = m_items.Offs();
  const long nOffs = m_items.OffCount();
  long ev[kParts + 1], off[kParts + 1], at[kParts + 1];
  for (int k = 0; k <= kParts; ++k) {
    ev[k] = events * k / kParts;
    off[k] = k == kParts ? nOffs : std::lower_bound(offs, offs + nOffs, messages[ev[k]]) - offs;
    at[k] = ev[k] + off[k];
  }
  long end[kParts];
  for (int k = 0; k < kParts; ++k) end[k] = at[k + 1];
  auto step = [&](int k) {
    const QWORD o = offs[off[k]], e = messages[ev[k]];
    const bool takeOff = o < e;
    merged[at[k]++] = takeOff ? o : e;
    off[k] += takeOff;
    ev[k] += !takeOff;
  };
  long together = end[0] - at[0];
  for (int k = 1; k < kParts; ++k) together = std::min(together, end[k] - at[k]);
  for (long i = 0; i < together; ++i)
    for (int k = 0; k < kParts; ++k) step(k);
  for (int k = 0; k < kParts; ++k)
    while (at[k] < end[k]) step(k);
}

void CTrackChunkWriter::WriteAdjusted(const CStream& stream, int index) {
  CTrackRun run;
  run.Init(&stream, &m_track, false);
  run.Only(index);
  CChunkItem item;
  while (run.Next())
    if (ItemOf(run.Event(), run.Time(), &item) != NoItem) WriteItem(item);
}

void CTrackChunkWriter::WriteUncommon(const CStream& stream, QWORD next) {
  const DWORD word = static_cast<DWORD>(next);
  const DWORD flags = word >> 24;
  if (flags & message::kOtherEvent) return WriteAdjusted(stream, static_cast<int>(word & 0xFFFFFF));
  const long time = message::Time(next);
  const BYTE status = static_cast<BYTE>(word), data1 = static_cast<BYTE>(word >> 8);
  BYTE* p = PutChannel(m_out.Take(CSmfOut::kRoom), time, &m_lPrev, &m_nRunning, status, data1,
                       static_cast<BYTE>(word >> 16), static_cast<int>(flags & message::kSizeMask));
  if (flags & message::kOffAfter)
    p = PutChannel(p, time, &m_lPrev, &m_nRunning, status, data1, 0, 2);
  m_out.Took(p);
}

void CTrackChunkWriter::WriteMerged(const CStream& stream, const QWORD* merged, long count) {
  // The loop keeps the output position, the last time and the running status in locals (see
  // WriteItems). Times never fall here. A message writes 8 bytes and keeps at most 5, so the
  // buffer's room is looked at once for as many messages as surely fit.
  constexpr DWORD kUncommon = (message::kOtherEvent | message::kOffAfter) << 24;
  constexpr long kStored = 8, kKept = 5;
  CSmfOut& out = m_out;
  DWORD prev = static_cast<DWORD>(m_lPrev);
  DWORD running = static_cast<DWORD>(m_nRunning);
  BYTE* p = out.Take(CSmfOut::kRoom);
  for (long m = 0; m < count && p;) {
    const long stop = std::min(count, m + (out.Left(p) - kStored) / kKept + 1);
    for (; m < stop; ++m) {
      const QWORD next = merged[m];
      const DWORD word = static_cast<DWORD>(next);
      const DWORD time = message::Time(next);
      const DWORD delta = time - prev;
      if ((word & kUncommon) | (delta >= 0x4000)) [[unlikely]]
        break;
      prev = time;
      // The message's bytes gathered in one value and written at once: the delta's one or two
      // bytes, the status unless it is the running one, and the data bytes.
      const DWORD deltaBytes = kShortDeltas.bytes[delta];
      const DWORD deltaBits = deltaBytes >> 16;
      const DWORD status = word & 0xFF;
      const DWORD same = status == running;
      running = status;
      const QWORD tail = (word & 0xFFFFFF) >> (8 * same);
      const QWORD bytes = (deltaBytes & 0xFFFF) | tail << deltaBits;
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &bytes, 8);
      } else {
        for (int b = 0; b < 8; ++b) p[b] = static_cast<BYTE>(bytes >> (8 * b));
      }
      p += (deltaBits >> 3) + 1 - same + ((word >> 24) & message::kSizeMask);
    }
    if (m < stop) {
      out.Took(p);
      m_lPrev = prev;
      m_nRunning = static_cast<int>(running);
      WriteUncommon(stream, merged[m++]);
      prev = static_cast<DWORD>(m_lPrev);
      running = static_cast<DWORD>(m_nRunning);
      p = out.Ok() ? out.Take(CSmfOut::kRoom) : nullptr;
    } else {
      p = out.Room(p);
    }
  }
  if (!p) return;
  out.Took(p);
  m_lPrev = prev;
  m_nRunning = static_cast<int>(running);
}

void CTrackChunkWriter::WriteOther(const CChunkItem& item) {
  const long time = item.m_lTime;
  switch (item.m_bStatus) {
    case CChunkItem::TextKind: TextEvent(time, item.m_bData1, item.m_pszText); return;
    case CChunkItem::SysxKind:
      Port(time, item.m_pBank->GetPort());
      BankMessages(time, *item.m_pBank);
      Port(time, item.m_pBank->GetPort());
      return;
    case CChunkItem::MeterKind: MeterEntry(*item.m_pMeter); return;
    case CChunkItem::TempoKind: {
      const DWORD usecs = item.m_dwUsecs;
      const BYTE data[3] = {static_cast<BYTE>(usecs >> 16), static_cast<BYTE>(usecs >> 8),
                            static_cast<BYTE>(usecs)};
      Meta(time, 0x51, data, 3);
      return;
    }
    default: return;
  }
}

void CTrackChunkWriter::EndChunk() {
  if (!m_out.Ok()) return;
  // The conductor ends at the song's end mark, so that silence at the end stays.
  if (m_bConductor && m_seq.GetEndMark() > m_lPrev)
    Delta(m_seq.GetEndMark());
  else
    m_out.Byte(0);
  const BYTE end[3] = {0xFF, 0x2F, 0x00};
  m_out.Bytes(end, 3);
  m_out.Patch32(m_lengthAt, static_cast<DWORD>(m_out.Position() - m_lengthAt - 4));
}

void WriteHeader(CSmfOut& out, int format, int tracks, int division) {
  out.Bytes("MThd", 4);
  out.Big32(6);
  out.Big16(static_cast<DWORD>(format));
  out.Big16(static_cast<DWORD>(tracks));
  out.Big16(static_cast<DWORD>(division));
}

// The song's tracks by ascending number: the next one after `after` (null after the last).
CTrack* NextTrack(const CSeq& seq, const CTrack* after) {
  const CIntToTrackPtrDict& tracks = seq.GetTracks();
  CTrack* next = nullptr;
  for (long i = 0; i < tracks.GetCount(); ++i) {
    CTrack* t = tracks.GetAt(i);
    if (!t || (after && t->GetTrackNumber() <= after->GetTrackNumber())) continue;
    if (!next || t->GetTrackNumber() < next->GetTrackNumber()) next = t;
  }
  return next;
}

// The song's tracks by ascending number, sorted once: a search for each next track made a save
// of many tracks quadratic. Without memory for the order, each next track is searched for.
class CTrackOrder {
 public:
  explicit CTrackOrder(const CSeq& seq) : m_seq(seq) {
    const CIntToTrackPtrDict& tracks = seq.GetTracks();
    m_nCount = tracks.GetCount();
    if (m_nCount < 2 || !(m_pTracks = SysNewArray<CTrack*>(static_cast<std::size_t>(m_nCount))))
      return;
    for (long i = 0; i < m_nCount; ++i) m_pTracks[i] = tracks.GetAt(i);
    std::sort(m_pTracks, m_pTracks + m_nCount, [](const CTrack* a, const CTrack* b) {
      return a->GetTrackNumber() < b->GetTrackNumber();
    });
  }
  ~CTrackOrder() { delete[] m_pTracks; }
  CTrackOrder(const CTrackOrder&) = delete;
  CTrackOrder& operator=(const CTrackOrder&) = delete;
  CTrack* First() {
    m_nNext = 0;
    return Next(nullptr);
  }
  CTrack* Next(const CTrack* after) {
    if (!m_pTracks) return NextTrack(m_seq, after);
    return m_nNext < m_nCount ? m_pTracks[m_nNext++] : nullptr;
  }

 private:
  const CSeq& m_seq;
  CTrack** m_pTracks = nullptr;
  long m_nCount = 0;
  long m_nNext = 0;
};

}  // namespace

namespace {

// Adds the runs of a track to the feed: first the scratch stream's events [begin, end), which
// the flattening of the track put there, then each stream of the track.
void AddTrackRuns(CEventFeed& feed, const CStream* scratch, int begin, int end, CTrack* track,
                  bool format0) {
  feed.AddRun().InitRaw(scratch, begin, end);
  for (int si = 0; si < track->GetStreamCount(); ++si)
    feed.AddRun().Init(track->GetStream(si), track, format0);
}

}  // namespace

void SaveHalvorinMid0(CFile& file, CSeq& seq, CSeqFile::FILERESULT* result) {
  if (!result) return;
  CScratchStream* scratch = CScratchStream::Create();
  if (!scratch) {
    *result = CSeqFile::FileNoMemory;
    return;
  }
  {
    CSmfOut out(file, *result);
    CTrackOrder order(seq);
    CEventFeed feed;
    CChunkItems items;
    if (out.Start()) {
      WriteHeader(out, 0, 1, seq.GetPPQ());
      scratch->RemoveAll();
      scratch->GetTrack()->SetTrackNumber(1);
      // Every track's flattened properties and streams, merged when each stream is in time
      // order; else copied into the scratch stream and sorted.
      int runs = 0;
      for (CTrack* t = order.First(); t; t = order.Next(t)) runs += 1 + t->GetStreamCount();
      bool merged = feed.Reserve(runs);
      if (!merged) out.Fail(CSeqFile::FileNoMemory);
      CStream* flat = scratch->GetStream();
      for (CTrack* t = order.First(); t && merged; t = order.Next(t)) {
        const int begin = flat->GetCount();
        if (!scratch->FlattenTrackPatchVolPan(t)) {
          out.Fail(CSeqFile::FileNoMemory);
          merged = false;
        } else if (scratch->GetTrack()->GetStreamCount() > 1) {
          merged = false;  // the flattened properties alone filled a stream
        } else {
          AddTrackRuns(feed, flat, begin, flat->GetCount(), t, true);
        }
      }
      if (merged) merged = feed.StartMerge();
      if (!merged && out.Ok()) {
        scratch->RemoveAll();
        for (CTrack* t = order.First(); t && out.Ok(); t = order.Next(t))
          if (!scratch->Format0FlattenTrack(seq, t)) out.Fail(CSeqFile::FileNoMemory);
        if (out.Ok() && !scratch->Sort()) out.Fail(CSeqFile::FileNoMemory);
        feed.FromScratch(*scratch);
      }
      CTrackChunkWriter(out, seq, *scratch->GetTrack(), &feed, items, true).Write();
    }
  }
  CScratchStream::Destroy(scratch);
}

void SaveHalvorinMid1(CFile& file, CSeq& seq, CSeqFile::FILERESULT* result) {
  if (!result) return;
  CScratchStream* scratch = CScratchStream::Create();
  if (!scratch) {
    *result = CSeqFile::FileNoMemory;
    return;
  }
  {
    CSmfOut out(file, *result);
    CTrackOrder order(seq);
    CChunkItems items;
    if (out.Start()) {
      WriteHeader(out, 1, static_cast<int>(seq.GetTracks().GetCount()) + 1, seq.GetPPQ());
      scratch->RemoveAll();
      {
        CEventFeed conductor;
        conductor.FromScratch(*scratch);
        CTrackChunkWriter(out, seq, *scratch->GetTrack(), &conductor, items, true).Write();
      }
      for (CTrack* t = order.First(); t && out.Ok(); t = order.Next(t)) {
        scratch->RemoveAll();
        scratch->GetTrack()->SetTrackNumber(t->GetTrackNumber());
        if (!scratch->FlattenTrackPatchVolPan(t)) {
          out.Fail(CSeqFile::FileNoMemory);
          break;
        }
        if (t->GetStreamCount() == 1 && scratch->GetTrack()->GetStreamCount() == 1 &&
            CTrackChunkWriter(out, seq, *t, nullptr, items, false)
                .WriteStream(*scratch->GetStream(), *t->GetStream(0)))
          continue;
        CEventFeed feed;  // its runs are made at once: only for the general merge
        if (!feed.Reserve(1 + t->GetStreamCount())) {
          out.Fail(CSeqFile::FileNoMemory);
          break;
        }
        // The flattened properties and the track's streams, merged when each stream is in time
        // order; else copied into the scratch stream and sorted.
        bool merged = false;
        if (scratch->GetTrack()->GetStreamCount() == 1) {
          AddTrackRuns(feed, scratch->GetStream(), 0, scratch->GetStream()->GetCount(), t, false);
          merged = feed.StartMerge();
        }
        if (!merged) {
          if (!scratch->AppendTrackEvents(t, 0) || !scratch->Sort()) {
            out.Fail(CSeqFile::FileNoMemory);
            break;
          }
          feed.FromScratch(*scratch);
        }
        CTrackChunkWriter(out, seq, *t, &feed, items, false).Write();
      }
    }
  }
  CScratchStream::Destroy(scratch);
}

void SaveHalvorinRmid(CFile& file, CSeq& seq, CSeqFile::FILERESULT* result) {
  if (!result) return;
  const LONG start = file.GetPosition();
  if (start < 0) {
    *result = CSeqFile::FileWriteError;
    return;
  }
  auto le32 = [](BYTE* p, DWORD v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
  };
  BYTE head[20];
  std::memcpy(head, "RIFF\0\0\0\0RMIDdata\0\0\0\0", 20);
  if (file.Write(head, 20) != 20) {
    *result = CSeqFile::FileWriteError;
    return;
  }
  SaveHalvorinMid1(file, seq, result);
  if (*result != CSeqFile::FileOk) return;
  const LONG end = file.GetPosition();
  if (end < start + 20) {
    *result = CSeqFile::FileWriteError;
    return;
  }
  const DWORD data = static_cast<DWORD>(end - start - 20);
  // A chunk of odd length is padded to an even one.
  const BYTE pad = 0;
  if ((data & 1) && file.Write(&pad, 1) != 1) {
    *result = CSeqFile::FileWriteError;
    return;
  }
  le32(head + 4, 4 + 8 + data + (data & 1));
  le32(head + 16, data);
  const LONG after = end + static_cast<LONG>(data & 1);
  if (file.Seek(start, CFile::begin) != start || file.Write(head, 20) != 20 ||
      file.Seek(after, CFile::begin) != after)
    *result = CSeqFile::FileWriteError;
}
