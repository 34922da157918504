#include "files/smf_reader.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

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

// The note table ---------------------------------------------------------------------------------

namespace {
constexpr int kChains = 16 * 128;
constexpr DWORD kNoLink = 0xFFFFFFFFu;
constexpr DWORD kFirstLinks = 128;
}  // namespace

struct CReadQueue::CTable {
  struct CLink {
    DWORD m_ixEvent;  // the note-on's stream index
    DWORD m_nNext;    // the next link of the chain, or of the free list
  };
  DWORD m_aHead[kChains];
  DWORD m_aTail[kChains];
  CLink* m_pLinks;
  DWORD m_nLinks;
  DWORD m_nFree;  // the first unused link
};

CReadQueue::CTable* CReadQueue::s_pReadQueue = nullptr;

namespace {
using CTable = CReadQueue::CTable;

// The chain of a channel and key.
inline int Chain(int channel, int key) { return (channel & 15) * 128 + (key & 127); }

// Links [from, to) joined into the free list.
void FreeLinks(CTable& t, DWORD from, DWORD to) {
  for (DWORD i = to; i > from; --i) {
    t.m_pLinks[i - 1].m_nNext = t.m_nFree;
    t.m_nFree = i - 1;
  }
}

// Doubles the links when the free list is empty; false when memory runs out.
bool GrowLinks(CTable& t) {
  const DWORD grown = t.m_nLinks * 2;
  void* p = sysmem::Realloc(t.m_pLinks, sizeof(CTable::CLink) * t.m_nLinks,
                            sizeof(CTable::CLink) * grown);
  if (!p) return false;
  t.m_pLinks = static_cast<CTable::CLink*>(p);
  FreeLinks(t, t.m_nLinks, grown);
  t.m_nLinks = grown;
  return true;
}

// A link off the free list; kNoLink when memory runs out.
inline DWORD NewLink(CTable& t) {
  if (t.m_nFree == kNoLink && !GrowLinks(t)) return kNoLink;
  const DWORD link = t.m_nFree;
  t.m_nFree = t.m_pLinks[link].m_nNext;
  return link;
}
}  // namespace

int CReadQueue::Create() {
  Destroy();
  CTable* t = SysNew<CTable>();
  if (!t) return 0;
  t->m_pLinks = static_cast<CTable::CLink*>(sysmem::Alloc(sizeof(CTable::CLink) * kFirstLinks));
  if (!t->m_pLinks) {
    delete t;
    return 0;
  }
  t->m_nLinks = kFirstLinks;
  t->m_nFree = kNoLink;
  FreeLinks(*t, 0, kFirstLinks);
  for (int i = 0; i < kChains; ++i) t->m_aHead[i] = t->m_aTail[i] = kNoLink;
  s_pReadQueue = t;
  return 1;
}

void CReadQueue::Destroy() {
  if (!s_pReadQueue) return;
  sysmem::Free(s_pReadQueue->m_pLinks);
  delete s_pReadQueue;
  s_pReadQueue = nullptr;
}

long CReadQueue::GetCount() {
  // Counted along the chains: asked once a chunk, it costs less than a count kept per note.
  if (!s_pReadQueue) return 0;
  const CTable& t = *s_pReadQueue;
  long pending = 0;
  for (int chain = 0; chain < kChains; ++chain)
    for (DWORD link = t.m_aHead[chain]; link != kNoLink; link = t.m_pLinks[link].m_nNext) ++pending;
  return pending;
}

namespace {

// Makes the note-on at index pending at the end of its chain; false when memory for the link
// runs out (nothing changed).
inline bool Pend(CTable& t, int chain, DWORD index) {
  const DWORD link = NewLink(t);
  if (link == kNoLink) return false;
  t.m_pLinks[link] = CTable::CLink{index, kNoLink};
  DWORD& head = t.m_aHead[chain];
  if (head == kNoLink)
    head = link;
  else
    t.m_pLinks[t.m_aTail[chain]].m_nNext = link;
  t.m_aTail[chain] = link;
  return true;
}

// Ends the oldest pending note of the chain at time.
inline void End(CTable& t, CStream* stream, long time, int chain) {
  DWORD& head = t.m_aHead[chain];
  if (head == kNoLink) return;
  const CTable::CLink link = t.m_pLinks[head];
  t.m_pLinks[head].m_nNext = t.m_nFree;
  t.m_nFree = head;
  head = link.m_nNext;
  if (head == kNoLink) t.m_aTail[chain] = kNoLink;
  // A note-on that is no longer in the stream has nothing to end.
  if (link.m_ixEvent >= static_cast<DWORD>(stream->GetCount())) return;
  const int i = static_cast<int>(link.m_ixEvent);
  const long start = stream->GetAt(i).GetTime();
  long duration = time - start;
  if (duration < 0) duration = 0;
  if (duration > 0xFFFF) duration = 0xFFFF;
  stream->SetDurationAt(i, static_cast<WORD>(duration));
}

}  // namespace

int CReadQueue::Insert(CStream* stream, long, int channel, int key, long index) {
  if (!s_pReadQueue || !stream || index < 0 || index >= stream->GetCount()) return 1;
  const int i = static_cast<int>(index);
  // The reader makes its note-ons with the end mark already in place.
  if (!Pend(*s_pReadQueue, Chain(channel, key), static_cast<DWORD>(index))) return 0;
  if (stream->GetAt(i).GetDuration() != kEnd) stream->RetimeAt(i, stream->GetAt(i).GetTime(), kEnd);
  return 1;
}

void CReadQueue::Remove(CStream* stream, long time, int channel, int key) {
  if (!s_pReadQueue || !stream) return;
  End(*s_pReadQueue, stream, time, Chain(channel, key));
}

void CReadQueue::RemoveChannel(CStream* stream, long time, int channel) {
  if (!s_pReadQueue || !stream) return;
  // Every End gives one link back, so each chain runs out.
  for (int key = 0; key < 128; ++key) {
    const int chain = Chain(channel, key);
    while (s_pReadQueue->m_aHead[chain] != kNoLink) End(*s_pReadQueue, stream, time, chain);
  }
}

// The reader -------------------------------------------------------------------------------------

namespace {

using FILERESULT = CSeqFile::FILERESULT;

constexpr QWORD kTimeCap = QWORD{1} << 40;  // absolute file times saturate here
constexpr int kNoStatus = 0;
constexpr int kNoChannel = -1;
constexpr int kSeveralChannels = -2;
constexpr int kNoPort = 255;
// The chunk bytes for which a chunk's streams are made with room at once (4 M events at most).
constexpr DWORD kPresizeBytes = DWORD{16} << 20;

// The chunk's channel tracker after a status byte on channel.
inline int TrackedChannel(int tracker, int channel) {
  return tracker == kNoChannel ? channel : tracker != channel ? kSeveralChannels : tracker;
}
// A file time after delta more ticks.
inline QWORD TimeAfter(QWORD time, QWORD delta) {
  return time + delta > kTimeCap ? kTimeCap : time + delta;
}

DWORD BigEndian32(const BYTE* p) {
  return (static_cast<DWORD>(p[0]) << 24) | (static_cast<DWORD>(p[1]) << 16) |
         (static_cast<DWORD>(p[2]) << 8) | p[3];
}

// The channels that a multi-channel track chunk's time-0 properties came from, to be put back
// as events.
struct CTimeZeroProps {
  int m_nVolumeChan = -1;
  int m_nPanChan = -1;
  int m_nPatchChan = -1;
};

// Song time from file time: file time x m_qwMul / m_qwDiv when m_bScale, at most the event
// record's last tick.
struct CTimeScale {
  bool m_bScale = false;
  QWORD m_qwMul = 1;
  QWORD m_qwDiv = 1;
  long SongTime(QWORD t) const {
    const QWORD v = m_bScale ? t * m_qwMul / m_qwDiv : t;
    return v > static_cast<QWORD>(CEvent::kMaxTime) ? CEvent::kMaxTime : static_cast<long>(v);
  }
};

// A track that the current track chunk feeds, and the scratch stream its events gather in.
struct CChunkStream {
  int m_nNumber = -1;
  CTrack* m_pTrack = nullptr;
  CStream* m_pStream = nullptr;
};
// A chunk feeds one track, or in format 0 one track per channel.
constexpr int kMaxChunkStreams = 16;

// A tempo, time signature, key signature or marker of any track chunk, kept until every chunk
// is read and then put into the maps in time order.
struct CMapEvent {
  long m_lTime;     // song ticks
  int m_nChunk;     // the track chunk, counted from 0
  DWORD m_dwOrder;  // order of reading
  int m_nClass;     // what ties are settled among: kTempo, kMeter, kKey, kMarker
  BYTE m_aData[4];
  int m_nMarkerType;
  char* m_pszText;  // a marker's name (sysmem), else null
};
enum { kTempoClass = 0, kMeterClass = 1, kKeyClass = 2, kMarkerClass = 3 };

// The song texts that the first track chunk's text events at time 0 carry, as the writer
// writes them: "Author: ..." and so on.
struct CTextLabel {
  const char* m_pszLabel;
  CString CSeq::*m_pText;
};
constexpr CTextLabel kTextLabels[] = {
    {"Subtitle: ", &CSeq::m_strSubtitle}, {"Instructions: ", &CSeq::m_strInstructions},
    {"Author: ", &CSeq::m_strAuthor},     {"Keywords: ", &CSeq::m_strKeywords},
    {"Notes: ", &CSeq::m_strNotes},
};

class CSmfLoader {
 public:
  CSmfLoader(CFile& file, CSeq& seq, CSeqLoadReport* report)
      : m_file(file), m_seq(seq), m_pReport(report) {}
  ~CSmfLoader() { FreeMapEvents(); }

  FILERESULT Run();
  // Leaves the file at the byte after the last one read.
  void LeaveFile() {
    const LONG pos = Pos();
    if (m_lFilePos != pos) m_file.Seek(pos, CFile::begin);
  }

 private:
  // Reading. The file is read a window at a time into m_aWindow, and bytes are taken from
  // there; a failure empties the window, so that every later read goes the slow way and finds
  // the result set.
  bool Ok() const { return m_result == CSeqFile::FileOk; }
  void Fail(FILERESULT r) {
    if (Ok()) {
      m_result = r;
      m_pEnd = m_pCur;
    }
  }
  // A read past the end of the data: the file is cut short there.
  void FailShort() {
    if (Ok()) m_bEndOfData = true;
    Fail(CSeqFile::FileReadError);
  }
  void Warn(CSeqLoadReport::KIND kind, LONG offset, int chunk, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  // The reason of a failure without one of its own, at the current place.
  void GiveUpReason();
  void Reason(CSeqLoadReport::KIND kind, LONG offset, const char* text) {
    if (m_pReport) m_pReport->Fail(kind, offset, m_nChunkNo, "%s", text);
  }
  // The position of the next byte to read.
  LONG Pos() const { return m_lWindowPos + static_cast<LONG>(m_pCur - m_aWindow); }
  DWORD Left() const {
    const LONG pos = Pos();
    return pos < m_size ? static_cast<DWORD>(m_size - pos) : 0;
  }
  // Reads the next window from Pos(); false when nothing more can be had (the result is left
  // to the caller).
  bool Fill();
  bool ReadBytes(void* buffer, DWORD n);
  bool ReadByte(int* value) {
    if (m_pCur != m_pEnd) {
      *value = *m_pCur++;
      return true;
    }
    return ReadByteFilling(value);
  }
  bool ReadByteFilling(int* value);
  bool ReadQuantity(QWORD* value) {
    // Seven bits a byte, most significant first; a quantity longer than the format's four
    // bytes is read to its end and saturates instead of wrapping.
    QWORD v = 0;
    int b = 0;
    do {
      if (!ReadByte(&b)) return false;
      v = (v << 7) | static_cast<QWORD>(b & 0x7F);
      if (v > 0xFFFFFFFFu) v = 0xFFFFFFFFu;
    } while (b & 0x80);
    *value = v;
    return true;
  }
  bool Skip(QWORD n);
  bool SeekTo(LONG pos);
  // A text of n bytes, terminated; null (and the result set) on failure. Free with sysmem::Free.
  char* ReadText(QWORD n);

  // Header and chunks.
  bool FindRiffData();
  bool ReadHeader(BYTE fields[6]);
  void SetTiming(int division);
  void ReadChunks(int trackCount);
  void ReadTrackChunk(LONG at, DWORD length);
  bool EndTest();
  void EndOfTrack();
  void RestoreTimeZeroProps(CTrack* track, CStream* stream);
  CChunkStream* FindChunkStream(int number);
  // Gives every scratch stream of the chunk to its track and forgets them.
  void HandOverChunkStreams();

  // Events.
  long Now() const { return m_scale.SongTime(m_qwTime); }
  int ChunkTrackNumber() const { return m_nIndex < 0 ? 0 : m_nIndex; }
  // The track of a channel's messages: the channel itself in format 0, else the chunk's track.
  int TrackNumberFor(int channel) const { return m_nFormat == 0 ? channel : ChunkTrackNumber(); }
  // The scratch stream of the track in this chunk, creating the track and the stream when
  // needed; null (and the result set) on failure.
  CStream* StreamOf(int number, CTrack** track = nullptr) {
    if (CStream* stream = MadeStreamOf(number, track)) return stream;
    return FindStream(number, track);
  }
  // The scratch stream of the track when the chunk has made it already, else null.
  CStream* MadeStreamOf(int number, CTrack** track) {
    if (number == m_nCachedTrack && m_pCachedStream) {
      if (track) *track = m_pCachedTrack;
      return m_pCachedStream;
    }
    // Format 0 moves from channel to channel.
    if (number >= 0 && number < kMaxChunkStreams && m_apByNumber[number]) {
      const CChunkStream& cs = *m_apByNumber[number];
      m_nCachedTrack = number;
      m_pCachedTrack = cs.m_pTrack;
      m_pCachedStream = cs.m_pStream;
      if (track) *track = cs.m_pTrack;
      return cs.m_pStream;
    }
    return nullptr;
  }
  CStream* FindStream(int number, CTrack** track);
  bool Append(CStream* stream, const CEvent& event) {
    if (stream->InsertAt(stream->GetCount(), event)) return true;
    Fail(CSeqFile::FileNoMemory);
    return false;
  }
  bool AppendText(CStream* stream, const CEvent& event, const char* text);
  // The message of the running status whose first data byte (below 0x80) was just read.
  void ChannelMessage(int data1);
  // Reads on while the next events are channel messages whose bytes are all in the window,
  // before the chunk's declared end: what the chunk loop does with them, taking the bytes
  // straight from the window. Stops at a failure, or with m_pCur at the start of the first
  // event it leaves to the loop: any other message, a stray byte, a delta longer than four
  // bytes, a track whose stream is not made yet, the last bytes of the window.
  void ReadPlainMessages(QWORD declaredEnd);
  // Whether a channel message of the kind has a second data byte.
  static bool HasData2(int kind) { return kind != CEvent::Patch && kind != CEvent::ChanAft; }
  // Stores a channel message whose data bytes (below 0x80) are read: time is its song time,
  // atZero whether its file time is 0. False when that failed (the result is set).
  [[gnu::always_inline]] bool StoreMessage(CStream* stream, CTrack* track, int status, int data1,
                                           int data2, long time, bool atZero);
  void SystemExclusive();
  void Continuation();
  void CloseUnfinishedSysx() {
    if (m_bSysxOpen) CloseSysx();
  }
  void CloseSysx();
  bool Meta();  // true at the end of the track
  void TextMeta(int type, QWORD length);
  // Sets the song text that a labelled text event carries, when the song has none yet.
  bool SongText(const char* text);
  void ConductorMeta(int type, const BYTE* data, QWORD length);
  void SmpteOffset(const BYTE* data, QWORD length);
  // Keeps a map event for later; text (sysmem) passes to it. False when memory ran out.
  bool KeepMapEvent(int klass, int type, const BYTE* data, char* text);
  void ApplyMapEvents();
  void ApplyMapEvent(const CMapEvent& e);
  void FreeMapEvents();

  CFile& m_file;
  CSeq& m_seq;
  CSeqLoadReport* m_pReport;
  FILERESULT m_result = CSeqFile::FileOk;
  bool m_bEndOfData = false;  // the failure was a read past the end of the data
  LONG m_start = 0;
  LONG m_size = 0;
  // The window: m_aWindow[0] is the byte at m_lWindowPos, m_pEnd ends what was read.
  static constexpr DWORD kWindow = 16384;
  BYTE m_aWindow[kWindow];
  const BYTE* m_pCur = m_aWindow;
  const BYTE* m_pEnd = m_aWindow;
  LONG m_lWindowPos = 0;
  LONG m_lFilePos = 0;  // the file's own position
  LONG m_lDataEnd = 0;  // where the file's data end: its size, or where a read came back short

  int m_nFormat = 0;
  CTimeScale m_scale;
  bool m_bSmpte = false;
  int m_nBankCounter = 0;
  int m_nIndex = -1;
  int m_nChunkNo = 0;   // the track chunk being read, counted from 1 (0: none yet)
  long m_lEndMark = 0;  // the latest end of track
  bool m_bTitleRead = false;
  bool m_bSmpteOffsetRead = false;
  bool m_bSysxWarned = false;
  CMapEvent* m_pMapEvents = nullptr;
  long m_nMapEvents = 0;
  long m_nMapAlloc = 0;

  // Per track chunk.
  long m_lEvents = 0;          // events read
  bool m_bChunkNamed = false;  // a track name event was read
  long m_lStray = 0;           // bytes passed over, the first at m_lStrayAt
  LONG m_lStrayAt = 0;
  QWORD m_qwTime = 0;
  int m_nStatus = kNoStatus;
  int m_nChanTracker = kNoChannel;
  int m_nPort = kNoPort;
  bool m_bBankTime = false;
  QWORD m_qwBankTime = 0;
  CSysxBank* m_pBank = nullptr;  // the bank of the current bank time
  bool m_bSysxOpen = false;      // the last message is unfinished (more packets follow)
  CTimeZeroProps m_props;
  int m_nConductorPort = kNoPort;  // a port event at time 0 of the first chunk

  // The events a scratch stream of this chunk is made with room for.
  int m_nChunkEvents = 1;
  CChunkStream m_aChunkStreams[kMaxChunkStreams];
  // The chunk's streams of the track numbers below kMaxChunkStreams (format 0: the channels).
  CChunkStream* m_apByNumber[kMaxChunkStreams] = {};
  int m_nChunkStreams = 0;

  // The last stream found, by track number.
  int m_nCachedTrack = -1;
  CStream* m_pCachedStream = nullptr;
  CTrack* m_pCachedTrack = nullptr;
};

bool CSmfLoader::Fill() {
  const LONG pos = Pos();
  m_lWindowPos = pos;
  m_pCur = m_pEnd = m_aWindow;
  if (pos >= m_lDataEnd) return false;
  const DWORD want = static_cast<DWORD>(m_lDataEnd - pos) < kWindow
                         ? static_cast<DWORD>(m_lDataEnd - pos)
                         : kWindow;
  if (m_lFilePos != pos) {
    if (m_file.Seek(pos, CFile::begin) != pos) {
      m_lFilePos = -1;
      return false;
    }
    m_lFilePos = pos;
  }
  // A file may hand over less than asked; the data end where it hands over nothing more.
  DWORD got = 0;
  while (got < want) {
    const DWORD n = m_file.Read(m_aWindow + got, want - got);
    if (n > want - got) {
      m_lFilePos = -1;  // a count past the request: where the file stands is unknown
      break;
    }
    if (n == 0) break;
    got += n;
  }
  if (m_lFilePos >= 0) m_lFilePos += static_cast<LONG>(got);
  if (got < want) m_lDataEnd = pos + static_cast<LONG>(got);
  m_pEnd = m_aWindow + got;
  return got > 0;
}

bool CSmfLoader::ReadBytes(void* buffer, DWORD n) {
  if (!Ok()) return false;
  BYTE* out = static_cast<BYTE*>(buffer);
  while (n > 0) {
    if (m_pCur == m_pEnd && !Fill()) {
      if (m_lFilePos >= 0 && Pos() >= m_size) m_bEndOfData = true;
      Fail(CSeqFile::FileReadError);
      return false;
    }
    DWORD take = static_cast<DWORD>(m_pEnd - m_pCur);
    if (take > n) take = n;
    std::memcpy(out, m_pCur, take);
    m_pCur += take;
    out += take;
    n -= take;
  }
  return true;
}

bool CSmfLoader::ReadByteFilling(int* value) {
  if (!Ok()) return false;
  if (!Fill()) {
    if (m_lFilePos >= 0 && Pos() >= m_size) m_bEndOfData = true;
    Fail(CSeqFile::FileReadError);
    return false;
  }
  *value = *m_pCur++;
  return true;
}

bool CSmfLoader::SeekTo(LONG pos) {
  if (!Ok()) return false;
  if (pos < 0) {
    Fail(CSeqFile::FileReadError);
    return false;
  }
  // Inside the window the bytes are at hand; elsewhere the next read fills a new window there.
  if (pos >= m_lWindowPos && pos - m_lWindowPos <= static_cast<LONG>(m_pEnd - m_aWindow)) {
    m_pCur = m_aWindow + (pos - m_lWindowPos);
  } else {
    m_lWindowPos = pos;
    m_pCur = m_pEnd = m_aWindow;
  }
  return true;
}

bool CSmfLoader::Skip(QWORD n) {
  if (!Ok()) return false;
  // Skipping past the end of the file is a short read.
  if (n > Left()) {
    FailShort();
    return false;
  }
  return n == 0 || SeekTo(Pos() + static_cast<LONG>(n));
}

char* CSmfLoader::ReadText(QWORD n) {
  if (!Ok()) return nullptr;
  if (n > Left()) {
    FailShort();
    return nullptr;
  }
  char* text = static_cast<char*>(sysmem::Alloc(static_cast<std::size_t>(n) + 1));
  if (!text) {
    Fail(CSeqFile::FileNoMemory);
    return nullptr;
  }
  if (!ReadBytes(text, static_cast<DWORD>(n))) {
    sysmem::Free(text);
    return nullptr;
  }
  return text;
}

// Header -----------------------------------------------------------------------------------------

void CSmfLoader::Warn(CSeqLoadReport::KIND kind, LONG offset, int chunk, const char* format, ...) {
  if (!m_pReport) return;
  char text[sizeof CSeqLoadReport::CItem::m_szText];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  m_pReport->Warn(kind, offset, chunk, "%s", text);
}

FILERESULT CSmfLoader::Run() {
  m_start = m_file.GetPosition();
  if (m_start < 0) return CSeqFile::FileReadError;
  LONG size = m_file.Seek(0, CFile::end);
  if (size < 0 || m_file.Seek(m_start, CFile::begin) != m_start) return CSeqFile::FileReadError;
  m_size = size;
  m_lDataEnd = size;
  m_lWindowPos = m_lFilePos = m_start;
  if (size == m_start) {
    if (m_pReport) m_pReport->Fail(CSeqLoadReport::Empty, m_start, 0, "the file is empty");
    return CSeqFile::FileReadError;
  }
  if (!FindRiffData()) return m_result;

  BYTE fields[6] = {};
  if (!ReadHeader(fields)) {
    if (m_bEndOfData) Reason(CSeqLoadReport::Truncated, Pos(), "the file ends inside the header");
    return m_result;
  }
  int format = (fields[0] << 8) | fields[1];
  const int trackCount = (fields[2] << 8) | fields[3];
  const int division = (fields[4] << 8) | fields[5];
  if (format > 2) {
    // A format field of no known format before track chunks: read as format 1.
    BYTE next[4] = {};
    const LONG at = Pos();
    const bool track = Left() >= 4 && ReadBytes(next, 4) && std::memcmp(next, "MTrk", 4) == 0;
    SeekTo(at);
    if (!track) {
      Reason(CSeqLoadReport::NotSong, at - 6,
             "a header of no known format (its format field is not 0, 1 or 2)");
      return CSeqFile::FileNotSong;
    }
    Warn(CSeqLoadReport::Format, at - 6, 0, "format field %d is no known format; read as format 1",
         format);
    format = 1;
  }
  // Without a division no time can be converted.
  if (division == 0 ||
      ((division & 0x8000) && ((division & 0xFF) == 0 || (division >> 8) == 0x80))) {
    Reason(CSeqLoadReport::NotSong, Pos() - 2, "the header's division gives no time (0 ticks)");
    return CSeqFile::FileNotSong;
  }
  if (format == 2) {
    Warn(CSeqLoadReport::Format, Pos() - 6, 0,
         "format 2: the patterns are independent sequences, played here side by side (one track "
         "each)");
  }
  m_nFormat = format;
  m_seq.m_nFileType = format == 0 ? CSeqFile::TypeMidi0 : CSeqFile::TypeMidi1;
  if (m_pReport && !*m_pReport->GetFileKind()) {
    char kind[40];
    std::snprintf(kind, sizeof kind, "Standard MIDI File, format %d", format);
    m_pReport->SetFileKind(kind);
  }

  if (!CReadQueue::Create()) return CSeqFile::FileNoMemory;
  SetTiming(division);
  if (Ok()) ReadChunks(trackCount);
  CReadQueue::Destroy();
  // The maps are filled from what was read, also after a failure.
  if (m_result != CSeqFile::FileNoMemory) {
    const FILERESULT r = m_result;
    m_result = CSeqFile::FileOk;
    ApplyMapEvents();
    if (r != CSeqFile::FileOk) m_result = r;
  }
  if (m_lEndMark > m_seq.GetEndMark()) m_seq.SetEndMark(m_lEndMark);
  if (!Ok()) GiveUpReason();
  return m_result;
}

void CSmfLoader::GiveUpReason() {
  switch (m_result) {
    case CSeqFile::FileNoMemory: Reason(CSeqLoadReport::Limit, Pos(), "out of memory"); break;
    case CSeqFile::FileReadError:
      Reason(CSeqLoadReport::Truncated, Pos(),
             m_bEndOfData ? "the file ends here" : "the file cannot be read here");
      break;
    default: break;
  }
}

bool CSmfLoader::FindRiffData() {
  // A RIFF MIDI file: "RIFF", its length, "RMID", then chunks (lengths little-endian, bodies
  // padded to even lengths), one of them "data" with the Standard MIDI File.
  if (Left() < 12) return true;
  BYTE riff[12];
  if (!ReadBytes(riff, 12)) return false;
  if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "RMID", 4) != 0)
    return SeekTo(m_start);
  if (m_pReport) m_pReport->SetFileKind("RIFF MIDI file");
  while (Ok()) {
    const LONG at = Pos();
    BYTE chunk[8];
    if (Left() < 8) {
      Reason(CSeqLoadReport::NotSong, at, "a RIFF MIDI file without a \"data\" chunk");
      Fail(CSeqFile::FileNotSong);
      return false;
    }
    if (!ReadBytes(chunk, 8)) return false;
    const DWORD length = static_cast<DWORD>(chunk[4]) | (static_cast<DWORD>(chunk[5]) << 8) |
                         (static_cast<DWORD>(chunk[6]) << 16) |
                         (static_cast<DWORD>(chunk[7]) << 24);
    if (std::memcmp(chunk, "data", 4) == 0) {
      if (length > Left()) {
        Warn(CSeqLoadReport::Truncated, at, 0,
             "the \"data\" chunk's declared length runs past the end of the file");
      } else {
        // The Standard MIDI File ends where its chunk ends.
        m_size = Pos() + static_cast<LONG>(length);
        if (m_lDataEnd > m_size) m_lDataEnd = m_size;
      }
      m_start = Pos();
      return true;
    }
    if (static_cast<QWORD>(length) + (length & 1) > Left()) {
      Reason(CSeqLoadReport::NotSong, at, "a RIFF MIDI file without a \"data\" chunk");
      Fail(CSeqFile::FileNotSong);
      return false;
    }
    Skip(static_cast<QWORD>(length) + (length & 1));
  }
  return false;
}

bool CSmfLoader::ReadHeader(BYTE fields[6]) {
  BYTE chunk[8];
  if (!ReadBytes(chunk, 8)) return false;
  DWORD length = BigEndian32(chunk + 4);
  if (std::memcmp(chunk, "MThd", 4) != 0 || length < 6) {
    // Some programs put a 128-byte header of their own before the file.
    if (m_size - m_start < 128 + 8) {
      Reason(CSeqLoadReport::NotSong, m_start, "no \"MThd\" header: not a Standard MIDI File");
      Fail(CSeqFile::FileNotSong);
      return false;
    }
    if (!SeekTo(m_start + 128) || !ReadBytes(chunk, 8)) return false;
    length = BigEndian32(chunk + 4);
    if (std::memcmp(chunk, "MThd", 4) != 0 || length < 6) {
      Reason(CSeqLoadReport::NotSong, m_start, "no \"MThd\" header: not a Standard MIDI File");
      Fail(CSeqFile::FileNotSong);
      return false;
    }
    Warn(CSeqLoadReport::Skipped, m_start, 0, "128 bytes before the \"MThd\" header passed over");
  }
  return ReadBytes(fields, 6) && Skip(length - 6);
}

void CSmfLoader::SetTiming(int division) {
  if (!(division & 0x8000)) {
    m_seq.SetPPQ(division);
    const int songTicks = m_seq.GetPPQ();
    m_scale.m_bScale = songTicks != division;
    m_scale.m_qwMul = static_cast<QWORD>(songTicks);
    m_scale.m_qwDiv = static_cast<QWORD>(division);
    // Until a tempo event says otherwise, a Standard MIDI File plays at 120 BPM.
    if (CTempoMap* tempos = m_seq.GetTempoMap()) {
      CTempo tempo;
      tempo.m_wTempo = 12000;
      if (!tempos->Add(tempo)) Fail(CSeqFile::FileNoMemory);
    }
    return;
  }
  // Real time: frames per second (as a negative number) and ticks per frame; 29 stands for
  // 29.97 drop frame. At 120.00 BPM a quarter note lasts half a second, so the song takes half
  // the file's ticks per second as its resolution.
  const int fps = -static_cast<signed char>(division >> 8);
  const int ticksPerFrame = division & 0xFF;
  const QWORD fps100 = fps == 29 ? 2997 : static_cast<QWORD>(fps) * 100;
  const QWORD ticksPerSecond100 = fps100 * static_cast<QWORD>(ticksPerFrame);
  QWORD ppq = (ticksPerSecond100 + 100) / 200;
  if (ppq < 24) ppq = 24;
  m_seq.SetPPQ(static_cast<int>(ppq));
  m_bSmpte = true;
  m_scale.m_bScale = true;
  // song ticks = file ticks x (2 x PPQ) / ticks per second
  m_scale.m_qwMul = 200 * static_cast<QWORD>(m_seq.GetPPQ());
  m_scale.m_qwDiv = ticksPerSecond100;
  if (CTempoMap* tempos = m_seq.GetTempoMap()) {
    switch (fps) {
      case 24: tempos->SetSmpteFormat(CTempoMap::SMPTE_24); break;
      case 25: tempos->SetSmpteFormat(CTempoMap::SMPTE_25); break;
      case 29: tempos->SetSmpteFormat(CTempoMap::SMPTE_30DROP); break;
      default: tempos->SetSmpteFormat(CTempoMap::SMPTE_30); break;
    }
    CTempo tempo;
    tempo.m_lTime = 0;
    tempo.m_wTempo = 12000;
    if (!tempos->Add(tempo)) Fail(CSeqFile::FileNoMemory);
  }
}

void CSmfLoader::ReadChunks(int trackCount) {
  // Every track chunk the file holds is read, whatever the header counts; the index only
  // numbers their tracks.
  int read = 0;
  while (Ok() && Left() > 0) {
    const LONG at = Pos();
    if (Left() < 8) {
      Warn(CSeqLoadReport::Skipped, at, 0, "%lu bytes after the last chunk passed over",
           static_cast<unsigned long>(Left()));
      break;
    }
    BYTE chunk[8];
    if (!ReadBytes(chunk, 8)) break;
    const DWORD length = BigEndian32(chunk + 4);
    if (std::memcmp(chunk, "MTrk", 4) != 0) {
      if (length > Left()) {
        char name[5];
        for (int i = 0; i < 4; ++i)
          name[i] = chunk[i] >= 0x20 && chunk[i] < 0x7F ? static_cast<char>(chunk[i]) : '?';
        name[4] = 0;
        Warn(CSeqLoadReport::Skipped, at, 0,
             "a chunk \"%s\" of %lu bytes runs past the end of the file; passed over", name,
             static_cast<unsigned long>(length));
        // The file is left where the song's chunks end.
        SeekTo(at);
        break;
      }
      Skip(length);
      continue;
    }
    m_nChunkNo = read + 1;
    // A failure keeps its cause: a chunk that ran out of memory is not a damaged file.
    ReadTrackChunk(at, length);
    if (!Ok()) break;
    if (read == 0) {
      // When the first chunk made track 0, the next chunk is track 1; else it is track 0.
      m_nIndex = m_seq.GetTracks().Lookup(0, nullptr) ? 0 : -1;
    }
    ++m_nIndex;
    ++read;
  }
  if (!Ok()) GiveUpReason();
  m_nChunkNo = 0;
  if (Ok() && read != trackCount)
    Warn(CSeqLoadReport::TrackCount, m_start + 10, 0,
         "the header declares %d track chunk%s; %d read", trackCount, trackCount == 1 ? "" : "s",
         read);
}

// Track chunks -----------------------------------------------------------------------------------

void CSmfLoader::ReadTrackChunk(LONG at, DWORD length) {
  const QWORD declaredEnd = static_cast<QWORD>(Pos()) + length;
  // The chunk's stream gets room for what its bytes are likely to hold (an event takes 4 bytes
  // or more, note-offs included, in most files), so that it seldom grows. Format 0 spreads them
  // over up to 16 channels, seldom evenly: there each channel starts with a small share and
  // grows, so that room made for quiet channels does not double the memory a load takes.
  const DWORD bytes = length < Left() ? length : Left();
  m_nChunkEvents = static_cast<int>((bytes < kPresizeBytes ? bytes : kPresizeBytes) /
                                    (m_nFormat == 0 ? 256 : 4));
  m_qwTime = 0;
  m_nStatus = kNoStatus;
  m_nChanTracker = kNoChannel;
  m_nPort = kNoPort;
  m_bBankTime = false;
  m_pBank = nullptr;
  m_bSysxOpen = false;
  m_props = CTimeZeroProps();
  m_nConductorPort = kNoPort;
  m_lEvents = 0;
  m_lStray = 0;
  m_bChunkNamed = false;

  bool ended = false, endEvent = false, readOn = false;
  while (Ok()) {
    ReadPlainMessages(declaredEnd);
    if (!Ok()) break;
    if (static_cast<QWORD>(Pos()) == declaredEnd) {
      if (EndTest()) {
        ended = true;
        break;
      }
      readOn = true;
    }
    QWORD delta;
    int b;
    if (!ReadQuantity(&delta)) break;
    const LONG eventAt = Pos();
    if (!ReadByte(&b)) break;
    ++m_lEvents;
    m_qwTime = TimeAfter(m_qwTime, delta);
    if (b == 0xF7) {
      Continuation();
      continue;
    }
    CloseUnfinishedSysx();
    int data1 = -1;  // a channel message's first data byte, once read
    if (b == 0xF0) {
      SystemExclusive();
    } else if (b == 0xFF) {
      if (Meta()) {
        ended = endEvent = true;
        break;
      }
    } else if (b >= 0x80 && b <= 0xEF) {
      m_nStatus = b;
      m_nChanTracker = TrackedChannel(m_nChanTracker, b & 0x0F);
      if (ReadByte(&data1) && data1 >= 0x80) {
        // A status without its data: the byte is the next event's.
        SeekTo(Pos() - 1);
        if (m_lStray++ == 0) m_lStrayAt = eventAt;
        data1 = -1;
      }
    } else if (b < 0x80) {
      if (m_nStatus == kNoStatus && m_lStray++ == 0) m_lStrayAt = eventAt;
      data1 = b;
    } else {
      // 0xF1 to 0xFE have no place in a file: a system common message is passed over with its
      // data bytes (and ends the running status), a real-time byte alone.
      if (m_lStray++ == 0) m_lStrayAt = eventAt;
      if (b <= 0xF6) {
        m_nStatus = kNoStatus;
        for (int n = b == 0xF2 ? 2 : (b == 0xF1 || b == 0xF3) ? 1 : 0; n > 0; --n) {
          int data;
          if (!ReadByte(&data)) break;
          if (data >= 0x80) {
            SeekTo(Pos() - 1);
            break;
          }
        }
      }
    }
    if (data1 >= 0) ChannelMessage(data1);
  }
  // A file cut short inside the chunk keeps what was read before its end.
  bool cut = false;
  if (m_result == CSeqFile::FileReadError && m_bEndOfData) {
    m_result = CSeqFile::FileOk;
    m_bEndOfData = false;
    cut = true;
  }
  const long pending = CReadQueue::GetCount();
  if ((ended || cut) && Ok()) {
    CloseUnfinishedSysx();
    EndOfTrack();
  }
  // What the chunk read goes to the song even when reading failed.
  HandOverChunkStreams();
  if (!Ok()) return;
  const int no = m_nChunkNo;
  if (cut) {
    if (declaredEnd > static_cast<QWORD>(m_size))
      Warn(CSeqLoadReport::Truncated, at, no, "declared length runs past the end; %ld events read",
           m_lEvents);
    else
      Warn(CSeqLoadReport::Truncated, at, no, "the file ends inside the track; %ld events read",
           m_lEvents);
  } else if (readOn) {
    Warn(CSeqLoadReport::ChunkLength, at, no,
         "declared length is %lu bytes short; read on to its end-of-track event",
         static_cast<unsigned long>(static_cast<QWORD>(Pos()) - declaredEnd));
  } else if (!endEvent) {
    Warn(CSeqLoadReport::NoEndOfTrack, at, no,
         "no end-of-track event; the track ends at its declared length");
  } else if (static_cast<QWORD>(Pos()) < declaredEnd) {
    // Bytes after the end-of-track event within the declared length belong to no event.
    Warn(CSeqLoadReport::Skipped, at, no, "%lu bytes after the end-of-track event passed over",
         static_cast<unsigned long>(declaredEnd - static_cast<QWORD>(Pos())));
    SeekTo(static_cast<LONG>(declaredEnd));
  }
  if (m_lStray > 0)
    Warn(CSeqLoadReport::Skipped, m_lStrayAt, no, "%ld stray status or data byte%s passed over",
         m_lStray, m_lStray == 1 ? "" : "s");
  if (pending > 0)
    Warn(CSeqLoadReport::HangingNotes, at, no,
         "%ld note%s without a note-off end at the end of the track", pending,
         pending == 1 ? "" : "s");
}

CChunkStream* CSmfLoader::FindChunkStream(int number) {
  if (number >= 0 && number < kMaxChunkStreams) return m_apByNumber[number];
  for (int i = 0; i < m_nChunkStreams; ++i)
    if (m_aChunkStreams[i].m_nNumber == number) return &m_aChunkStreams[i];
  return nullptr;
}

void CSmfLoader::HandOverChunkStreams() {
  for (int i = 0; i < m_nChunkStreams; ++i) {
    CChunkStream& cs = m_aChunkStreams[i];
    if (!cs.m_pStream->HandOutTo(cs.m_pTrack)) Fail(CSeqFile::FileNoMemory);
    CStream::Destroy(cs.m_pStream);
    cs = CChunkStream();
  }
  m_nChunkStreams = 0;
  for (CChunkStream*& cs : m_apByNumber) cs = nullptr;
  m_nCachedTrack = -1;
  m_pCachedStream = nullptr;
  m_pCachedTrack = nullptr;
}

bool CSmfLoader::EndTest() {
  // The declared length is reached. It was right when the next chunk header fits the file, or
  // when the file ends here; otherwise the track goes on past it to its end-of-track event.
  const LONG noted = Pos();
  bool ends = noted >= m_size;
  if (!ends) {
    BYTE chunk[8];
    DWORD got = 0;
    while (got < 8 && (m_pCur != m_pEnd || Fill())) chunk[got++] = *m_pCur++;
    if (got == 8 && std::memcmp(chunk, "MTrk", 4) == 0 &&
        static_cast<QWORD>(noted) + BigEndian32(chunk + 4) + 8 <= static_cast<QWORD>(m_size))
      ends = true;
  }
  SeekTo(noted);
  return ends;
}

void CSmfLoader::EndOfTrack() {
  const long end = Now();
  if (end > m_lEndMark) m_lEndMark = end;
  auto finish = [&](CChunkStream& cs, int channel) {
    if (channel >= 0) {
      CReadQueue::RemoveChannel(cs.m_pStream, end, channel);
    } else {
      for (int c = 0; c < 16; ++c) CReadQueue::RemoveChannel(cs.m_pStream, end, c);
    }
    if (cs.m_pStream->GetCount() == 0) cs.m_pTrack->SetIsMute(1);
  };
  if (m_nFormat != 0) {
    CTrack* track = nullptr;
    if (m_nConductorPort != kNoPort && m_seq.GetTracks().Lookup(0, &track))
      track->SetPort(m_nConductorPort);
    if (CChunkStream* cs = FindChunkStream(ChunkTrackNumber())) {
      finish(*cs, -1);
      if (m_nChanTracker >= 0)
        cs->m_pTrack->SetChan(m_nChanTracker);
      else if (m_nChanTracker == kSeveralChannels)
        RestoreTimeZeroProps(cs->m_pTrack, cs->m_pStream);
    }
    return;
  }
  for (int channel = 0; channel < 16; ++channel) {
    if (CChunkStream* cs = FindChunkStream(channel)) {
      finish(*cs, channel);
      cs->m_pTrack->SetChan(channel);
    }
  }
}

void CSmfLoader::RestoreTimeZeroProps(CTrack* track, CStream* stream) {
  // Every pending note has ended, so events may go in at the front: patch first, then volume
  // and pan, as a track with a channel sends them when it starts.
  int at = 0;
  if (m_props.m_nPatchChan >= 0 && track->GetPatch() != -1) {
    CEvent patch(CEvent::Patch, track->GetBank(), track->GetPatch());
    patch.SetChan(m_props.m_nPatchChan);
    if (!stream->InsertAt(at++, patch)) return Fail(CSeqFile::FileNoMemory);
    track->SetBank(-1);
    track->SetPatch(-1);
  }
  if (m_props.m_nVolumeChan >= 0 && track->GetVolume() != -1) {
    CEvent volume(CEvent::Control, 7, track->GetVolume());
    volume.SetChan(m_props.m_nVolumeChan);
    if (!stream->InsertAt(at++, volume)) return Fail(CSeqFile::FileNoMemory);
    track->SetVolume(-1);
  }
  if (m_props.m_nPanChan >= 0 && track->GetPan() != -1) {
    CEvent pan(CEvent::Control, 10, track->GetPan());
    pan.SetChan(m_props.m_nPanChan);
    if (!stream->InsertAt(at++, pan)) return Fail(CSeqFile::FileNoMemory);
    track->SetPan(-1);
  }
  if (at > 0 && track->GetIsMute()) track->SetIsMute(0);
}

// Events -----------------------------------------------------------------------------------------

CStream* CSmfLoader::FindStream(int number, CTrack** trackOut) {
  CChunkStream* cs = FindChunkStream(number);
  if (!cs) {
    if (m_nChunkStreams == kMaxChunkStreams) {
      Fail(CSeqFile::FileNoMemory);
      return nullptr;
    }
    CTrack* track = nullptr;
    if (!m_seq.GetTracks().Lookup(number, &track)) {
      track = CTrack::Create(&m_seq, number);
      if (!track) {
        Fail(CSeqFile::FileNoMemory);
        return nullptr;
      }
    }
    CStream* stream = CStream::CreateScratch(track, m_nChunkEvents);
    if (!stream) {
      Fail(CSeqFile::FileNoMemory);
      return nullptr;
    }
    // The few removals of the reader (bank selects folded into a patch, a patch that becomes
    // the track's) must not give back the room made for the chunk.
    stream->SetAutoShrink(CStream::NoAutoShrink);
    cs = &m_aChunkStreams[m_nChunkStreams++];
    cs->m_nNumber = number;
    cs->m_pTrack = track;
    cs->m_pStream = stream;
    if (number >= 0 && number < kMaxChunkStreams) m_apByNumber[number] = cs;
  }
  m_nCachedTrack = number;
  m_pCachedTrack = cs->m_pTrack;
  m_pCachedStream = cs->m_pStream;
  if (trackOut) *trackOut = cs->m_pTrack;
  return cs->m_pStream;
}

bool CSmfLoader::AppendText(CStream* stream, const CEvent& event, const char* text) {
  // An event whose text could not be copied has lost it.
  if (*text && !event.GetPayload()) {
    Fail(CSeqFile::FileNoMemory);
    return false;
  }
  return Append(stream, event);
}

void CSmfLoader::ChannelMessage(int data1) {
  if (m_nStatus == kNoStatus) return;
  m_bBankTime = false;
  CTrack* track = nullptr;
  CStream* stream = StreamOf(TrackNumberFor(m_nStatus & 0x0F), &track);
  if (!stream) return;
  int data2 = 0;
  if (HasData2(m_nStatus & 0xF0)) {
    if (!ReadByte(&data2)) return;
    data2 &= 0x7F;
  }
  StoreMessage(stream, track, m_nStatus, data1, data2, Now(), m_qwTime == 0);
}

void CSmfLoader::ReadPlainMessages(QWORD declaredEnd) {
  // The longest message taken here: a delta of four bytes, a status and two data bytes.
  constexpr long kLongest = 7;
  const BYTE* p = m_pCur;
  if (m_pEnd - p < kLongest || m_bSysxOpen) return;
  // Every event taken starts before stop: all its bytes are in the window, and the loop's test
  // of the declared end (at an event's start) cannot hold there.
  const BYTE* stop = m_pEnd - kLongest;
  const QWORD pos = static_cast<QWORD>(Pos());
  if (declaredEnd >= pos && declaredEnd - pos < static_cast<QWORD>(stop - p))
    stop = p + (declaredEnd - pos);
  // The loop's state in locals, written back at the end.
  QWORD fileTime = m_qwTime;
  int status = m_nStatus;
  int tracker = m_nChanTracker;
  long events = 0;
  const CTimeScale scale = m_scale;
  // The stream of the running status's track: the same until a status byte names another.
  int number = status == kNoStatus ? -1 : TrackNumberFor(status & 0x0F);
  CTrack* track = nullptr;
  CStream* stream = number < 0 ? nullptr : MadeStreamOf(number, &track);
  while (p < stop) {
    const BYTE* q = p;
    // Four bytes hold 28 bits: no saturation.
    DWORD delta = 0;
    int b, n = 0;
    do {
      b = *q++;
      delta = (delta << 7) | static_cast<DWORD>(b & 0x7F);
    } while ((b & 0x80) && ++n < 4);
    if (b & 0x80) break;
    int data1 = *q++;
    if (data1 >= 0x80) {
      // A status of its own, with its first data byte; a system message or a status without
      // its data is the loop's.
      if (data1 > 0xEF || *q >= 0x80) break;
      const int next = data1;
      data1 = *q++;
      const int channel = next & 0x0F;
      const int nextNumber = TrackNumberFor(channel);
      if (nextNumber != number || !stream) {
        CTrack* nextTrack = nullptr;
        CStream* nextStream = MadeStreamOf(nextNumber, &nextTrack);
        if (!nextStream) break;
        number = nextNumber;
        track = nextTrack;
        stream = nextStream;
      }
      // The running status and the chunk's channels follow a status byte.
      status = next;
      tracker = TrackedChannel(tracker, channel);
    } else if (!stream) {
      break;  // a stray data byte (no running status), or a track whose stream is not made yet
    }
    int data2 = 0;
    if (HasData2(status & 0xF0)) data2 = *q++ & 0x7F;
    p = q;
    ++events;
    fileTime = TimeAfter(fileTime, delta);
    // A failure stands after the message, as in the loop.
    m_pCur = p;
    if (!StoreMessage(stream, track, status, data1, data2, scale.SongTime(fileTime), fileTime == 0))
      break;
  }
  if (events > 0) m_bBankTime = false;
  m_lEvents += events;
  m_qwTime = fileTime;
  m_nStatus = status;
  m_nChanTracker = tracker;
  m_pCur = p;
}

inline bool CSmfLoader::StoreMessage(CStream* stream, CTrack* track, int status, int data1,
                                     int data2, long time, bool atZero) {
  // The fields are the data bytes as they stand: key and velocity with spelling 0, key and
  // pressure, controller and value, a channel pressure in data 1, the wheel's low and high
  // seven bits.
  const int kind = status & 0xF0;
  const int channel = status & 0x0F;
  switch (kind) {
    case 0x80:
    case 0x90:
      if (kind == 0x90 && data2 > 0) {
        if (!Append(stream, CEvent::Message(status, time, data1, data2, CReadQueue::kEnd)))
          return false;
        const int index = stream->GetCount() - 1;
        if (!Pend(*CReadQueue::s_pReadQueue, Chain(channel, data1), static_cast<DWORD>(index))) {
          // A note the table could not take keeps the duration a new note has.
          stream->SetDurationAt(index, CEvent(CEvent::Note).GetDuration());
          Fail(CSeqFile::FileNoMemory);
          return false;
        }
      } else {
        End(*CReadQueue::s_pReadQueue, stream, time, Chain(channel, data1));
      }
      return true;
    case CEvent::Control:
      if (atZero && data1 == 7 && track->GetVolume() == -1) {
        track->SetVolume(data2);
        m_props.m_nVolumeChan = channel;
        return true;
      }
      if (atZero && data1 == 10 && track->GetPan() == -1) {
        track->SetPan(data2);
        m_props.m_nPanChan = channel;
        return true;
      }
      return Append(stream, CEvent::Message(status, time, data1, data2, 0));
    case CEvent::Patch: {
      CEvent event(CEvent::Patch);
      event.SetTime(time);
      event.SetChan(channel);
      event.SetPatch(data1);
      event.SetBank(-1);
      // The bank select messages just before fold into the patch event.
      if (!CInstrument::CombineBankAndPatch(event, stream, stream->GetCount())) {
        Fail(CSeqFile::FileNoMemory);
        return false;
      }
      if (atZero && track->GetPatch() == -1) {
        const int last = stream->GetCount() - 1;
        const int bank = stream->GetAt(last).GetBank();
        stream->RemoveAt(last);
        track->SetBank(bank);
        track->SetPatch(data1);
        m_props.m_nPatchChan = channel;
      }
      return true;
    }
    default:  // key pressure, channel pressure, wheel
      return Append(stream, CEvent::Message(status, time, data1, data2, 0));
  }
}

void CSmfLoader::SystemExclusive() {
  QWORD n;
  if (!ReadQuantity(&n)) return;
  if (n > Left()) return FailShort();
  if (!m_bBankTime || m_qwTime != m_qwBankTime) {
    m_pBank = nullptr;
    if (m_nBankCounter > 255) {
      // No bank numbers are left: the message is passed over (continuation packets of it then
      // read as escapes, which are passed over too).
      if (!m_bSysxWarned)
        Warn(CSeqLoadReport::Limit, Pos(), m_nChunkNo,
             "more than 256 system-exclusive times; the later messages are left out");
      m_bSysxWarned = true;
      Skip(n);
      return;
    }
    CSysxBank* bank = CSysxBank::Create(&m_seq, m_nBankCounter);
    if (!bank) return Fail(CSeqFile::FileNoMemory);
    m_pBank = bank;
    m_bBankTime = true;
    m_qwBankTime = m_qwTime;
    if (m_qwTime == 0) {
      bank->SetAutoSend(1);
    } else {
      const int channel = m_nStatus == kNoStatus ? 0 : (m_nStatus & 0x0F);
      CStream* stream = StreamOf(TrackNumberFor(channel));
      if (!stream) return;
      CEvent reference(CEvent::Sysx, m_nBankCounter);
      reference.SetTime(Now());
      if (!Append(stream, reference)) return;
    }
    if (m_nPort != kNoPort) bank->SetPort(m_nPort);
    ++m_nBankCounter;
  }
  BYTE* data = static_cast<BYTE*>(sysmem::Alloc(static_cast<std::size_t>(n) + 1));
  if (!data) return Fail(CSeqFile::FileNoMemory);
  data[0] = 0xF0;
  if (ReadBytes(data + 1, static_cast<DWORD>(n))) {
    if (m_pBank && !m_pBank->AppendData(data, static_cast<unsigned long>(n) + 1))
      Fail(CSeqFile::FileNoMemory);
    m_bSysxOpen = data[n] != 0xF7;
  }
  sysmem::Free(data);
}

void CSmfLoader::Continuation() {
  QWORD n;
  if (!ReadQuantity(&n)) return;
  if (n > Left()) return FailShort();
  if (!m_bSysxOpen) {
    // An escape: bytes to be sent as they are, which no bank holds.
    m_bBankTime = false;
    Skip(n);
    return;
  }
  // The next packet of an unfinished message.
  if (n == 0) return;
  BYTE* data = static_cast<BYTE*>(sysmem::Alloc(static_cast<std::size_t>(n)));
  if (!data) return Fail(CSeqFile::FileNoMemory);
  if (ReadBytes(data, static_cast<DWORD>(n))) {
    if (m_pBank && !m_pBank->AppendData(data, static_cast<unsigned long>(n)))
      Fail(CSeqFile::FileNoMemory);
    m_bSysxOpen = data[n - 1] != 0xF7;
  }
  sysmem::Free(data);
}

void CSmfLoader::CloseSysx() {
  m_bSysxOpen = false;
  if (!m_pBank) return;
  const unsigned char end = 0xF7;
  if (!m_pBank->AppendData(&end, 1)) Fail(CSeqFile::FileNoMemory);
}

bool CSmfLoader::Meta() {
  m_bBankTime = false;
  int type;
  QWORD length;
  if (!ReadByte(&type) || !ReadQuantity(&length)) return false;
  if (length > Left()) {
    FailShort();
    return false;
  }
  if (type >= 0x01 && type <= 0x07) {
    TextMeta(type, length);
    return false;
  }
  // The other meta events the reader uses are short; the rest of a longer one is skipped.
  BYTE data[4] = {};
  const DWORD take =
      length < sizeof data ? static_cast<DWORD>(length) : static_cast<DWORD>(sizeof data);
  if (!ReadBytes(data, take) || !Skip(length - take)) return false;
  switch (type) {
    case 0x2F: return true;
    case 0x21:
      if (length >= 1) {
        // A port number is a data byte: a value with bit 7 set would become a port the native
        // file cannot keep as a MIDI port.
        const BYTE port = data[0] & 0x7F;
        m_nPort = port;
        if (m_qwTime == 0 && m_nFormat != 0) {
          CTrack* track = nullptr;
          if (m_nIndex == -1)
            m_nConductorPort = port;  // for track 0 if the chunk makes it
          else if (StreamOf(ChunkTrackNumber(), &track))
            track->SetPort(port);
        }
      }
      return false;
    case 0x7F:
      if (length == 3 && data[0] == 0x00 && data[1] == 0x00 && data[2] == 0x41)
        m_seq.SetMarkMidi(1);
      return false;
    case 0x54: SmpteOffset(data, length); return false;
    default:
      // Every track chunk's tempo, time and key signatures go to the maps.
      ConductorMeta(type, data, length);
      return false;
  }
}

void CSmfLoader::SmpteOffset(const BYTE* data, QWORD length) {
  // hr (rate code in bits 5 and 6), mn, se, fr, ff: the SMPTE time of the song's start. The
  // first one read counts; the fractional frames are left out.
  if (length < 4 || m_bSmpteOffsetRead) return;
  CTempoMap* tempos = m_seq.GetTempoMap();
  if (!tempos) return;
  const int rate = (data[0] >> 5) & 3, h = data[0] & 0x1F, m = data[1], sec = data[2], fr = data[3];
  m_bSmpteOffsetRead = true;
  // Files timed in frames keep the rate their division gives.
  if (!m_bSmpte) tempos->SetSmpteFormat(rate);
  if (h > 23 || m > 59 || sec > 59 || fr >= tempos->GetFpsForNumbering()) {
    Warn(CSeqLoadReport::Skipped, Pos(), m_nChunkNo,
         "SMPTE offset %d:%d:%d:%d is no time of day; left out", h, m, sec, fr);
    return;
  }
  tempos->SetFrameOffset(tempos->HMSF2Frame(h, m, sec, fr, 0));
}

void CSmfLoader::ConductorMeta(int type, const BYTE* data, QWORD length) {
  switch (type) {
    case 0x51:
      // Files timed in frames keep their time whatever tempo they name.
      if (length >= 3 && !m_bSmpte && !KeepMapEvent(kTempoClass, type, data, nullptr))
        Fail(CSeqFile::FileNoMemory);
      return;
    case 0x58:
      if (length >= 4 && !KeepMapEvent(kMeterClass, type, data, nullptr))
        Fail(CSeqFile::FileNoMemory);
      return;
    case 0x59:
      if (length >= 2 && !KeepMapEvent(kKeyClass, type, data, nullptr))
        Fail(CSeqFile::FileNoMemory);
      return;
    default: return;
  }
}

bool CSmfLoader::KeepMapEvent(int klass, int type, const BYTE* data, char* text) {
  if (m_nMapEvents == m_nMapAlloc) {
    const long grown = m_nMapAlloc ? m_nMapAlloc * 2 : 64;
    void* p =
        sysmem::Realloc(m_pMapEvents, sizeof(CMapEvent) * static_cast<std::size_t>(m_nMapAlloc),
                        sizeof(CMapEvent) * static_cast<std::size_t>(grown));
    if (!p) {
      sysmem::Free(text);
      return false;
    }
    m_pMapEvents = static_cast<CMapEvent*>(p);
    m_nMapAlloc = grown;
  }
  CMapEvent& e = m_pMapEvents[m_nMapEvents];
  e.m_lTime = Now();
  e.m_nChunk = m_nChunkNo;
  e.m_dwOrder = static_cast<DWORD>(m_nMapEvents);
  e.m_nClass = klass;
  std::memset(e.m_aData, 0, sizeof e.m_aData);
  if (data) std::memcpy(e.m_aData, data, sizeof e.m_aData);
  e.m_nMarkerType = type;
  e.m_pszText = text;
  ++m_nMapEvents;
  return true;
}

void CSmfLoader::FreeMapEvents() {
  for (long i = 0; i < m_nMapEvents; ++i) sysmem::Free(m_pMapEvents[i].m_pszText);
  sysmem::Free(m_pMapEvents);
  m_pMapEvents = nullptr;
  m_nMapEvents = m_nMapAlloc = 0;
}

void CSmfLoader::ApplyMapEvents() {
  // In time order, so that a meter change finds its measure in the map as it stands then; the
  // tempos of a time come before its markers, whose SMPTE times depend on them. Among the events
  // of one class at one time, those of the first track chunk that has any are taken (in their
  // order, so that the last of them is in effect), the others left out; markers of a later
  // chunk are left out only where an earlier chunk has one of the same name there.
  std::sort(m_pMapEvents, m_pMapEvents + m_nMapEvents, [](const CMapEvent& a, const CMapEvent& b) {
    if (a.m_lTime != b.m_lTime) return a.m_lTime < b.m_lTime;
    if (a.m_nClass != b.m_nClass) return a.m_nClass < b.m_nClass;
    return a.m_dwOrder < b.m_dwOrder;
  });
  for (long i = 0; i < m_nMapEvents && Ok();) {
    const CMapEvent& first = m_pMapEvents[i];
    long j = i;
    for (; j < m_nMapEvents; ++j) {
      const CMapEvent& e = m_pMapEvents[j];
      if (e.m_lTime != first.m_lTime || e.m_nClass != first.m_nClass) break;
      bool take = e.m_nChunk == first.m_nChunk;
      if (!take && e.m_nClass == kMarkerClass) {
        take = true;
        for (long k = i; k < j && take; ++k)
          if (m_pMapEvents[k].m_nChunk < e.m_nChunk &&
              std::strcmp(m_pMapEvents[k].m_pszText, e.m_pszText) == 0)
            take = false;
      }
      if (take) ApplyMapEvent(e);
    }
    i = j;
  }
  FreeMapEvents();
}

void CSmfLoader::ApplyMapEvent(const CMapEvent& e) {
  const long time = e.m_lTime;
  const BYTE* data = e.m_aData;
  switch (e.m_nClass) {
    case kTempoClass: {
      CTempoMap* tempos = m_seq.GetTempoMap();
      if (!tempos) return;
      const DWORD usecs = (static_cast<DWORD>(data[0]) << 16) | (data[1] << 8) | data[2];
      DWORD value = UsecsToFromTempo100(usecs);
      if (value > 0xFFFF) value = 0xFFFF;
      if (value == 0) value = 1;
      CTempo tempo;
      tempo.m_lTime = time;
      tempo.m_wTempo = static_cast<WORD>(value);
      if (!tempos->Add(tempo)) Fail(CSeqFile::FileNoMemory);
      return;
    }
    case kMeterClass:
    case kKeyClass: {
      CMeterMap* meters = m_seq.GetMeterMap();
      if (!meters) return;
      CMeterKey entry = meters->GetAt(meters->IndexForTime(time));
      // The measure at the time, as the map counts it; a change past the last measure that 16
      // bits can number has no place in the map.
      const std::int64_t measures =
          entry.m_nTicksPerMeasure != 0
              ? (static_cast<std::int64_t>(time) - entry.m_lTime) / entry.m_nTicksPerMeasure
              : 0;
      const std::int64_t measure = entry.m_nMeasure + measures;
      if (measure < entry.m_nMeasure || measure > 32767) return;
      entry.m_nMeasure = static_cast<SHORT>(measure);
      if (e.m_nClass == kMeterClass) {
        entry.m_nBeats = data[0];
        entry.m_nBeatUnit = data[1];
      } else {
        entry.m_nKey = static_cast<signed char>(data[0]);
        entry.m_bMinor = data[1] == 1 ? 1 : 0;
      }
      if (!meters->Add(entry)) Fail(CSeqFile::FileNoMemory);
      return;
    }
    default: {
      CMarkerMap* markers = m_seq.GetMarkerMap();
      if (!markers) return;
      const char* text = e.m_pszText ? e.m_pszText : "";
      CMarker marker(0, e.m_nMarkerType == 0x07 ? 1 : 0, text);
      markers->SetTickTime(&marker, time);
      if (std::strcmp(marker.m_strName.GetText(), text) != 0 || !markers->Add(marker))
        Fail(CSeqFile::FileNoMemory);
      return;
    }
  }
}

void CSmfLoader::TextMeta(int type, QWORD length) {
  char* text = ReadText(length);
  if (!text) return;
  const long time = Now();
  const bool conductor = m_nIndex == -1;
  if (type == 0x02) {
    if (!m_seq.m_strCopyright.SetText(text)) Fail(CSeqFile::FileNoMemory);
  } else if (type == 0x05) {
    CStream* stream = StreamOf(m_nFormat == 0 ? 0 : ChunkTrackNumber());
    CEvent lyric(CEvent::Lyric, text);
    lyric.SetTime(time);
    if (stream) AppendText(stream, lyric, text);
  } else if (conductor && type == 0x03 && m_qwTime == 0 && !m_bTitleRead) {
    // The first chunk's sequence name is the song's title, unless the song has one.
    m_bTitleRead = true;
    if (std::strcmp(m_seq.m_strTitle.GetText(), "untitled") == 0 && !m_seq.m_strTitle.SetText(text))
      Fail(CSeqFile::FileNoMemory);
  } else if (conductor && type == 0x01 && m_qwTime == 0 && SongText(text)) {
    // A song text, as the writer writes them.
  } else if (conductor || type == 0x06 || type == 0x07) {
    // The conductor's texts, and the markers and cue points of every chunk, mark places in
    // the song.
    if (!KeepMapEvent(kMarkerClass, type, nullptr, text)) Fail(CSeqFile::FileNoMemory);
    return;  // the text went with the event
  } else {
    CTrack* track = nullptr;
    CStream* stream = StreamOf(m_nFormat == 0 ? 0 : ChunkTrackNumber(), &track);
    if (stream) {
      // A text at time 0 names a track that no track name event names.
      if (type == 0x03 || (type == 0x01 && m_qwTime == 0 && !m_bChunkNamed && !*track->GetName())) {
        m_bChunkNamed = true;
        track->SetName(text);
        stream->SetName(text);
        if (std::strcmp(track->GetName(), text) != 0 || std::strcmp(stream->GetName(), text) != 0)
          Fail(CSeqFile::FileNoMemory);
      } else {
        CEvent event(CEvent::Text, text);
        event.SetTime(time);
        AppendText(stream, event, text);
      }
    }
  }
  sysmem::Free(text);
}

bool CSmfLoader::SongText(const char* text) {
  for (const CTextLabel& label : kTextLabels) {
    const std::size_t n = std::strlen(label.m_pszLabel);
    CString& member = m_seq.*label.m_pText;
    if (std::strncmp(text, label.m_pszLabel, n) != 0 || *member.GetText()) continue;
    if (label.m_pText == &CSeq::m_strNotes) {
      // The song's notes hold their lines as CR LF, as the native file gives them back: a
      // lone LF becomes CR LF.
      const char* from = text + n;
      std::size_t len = 0;
      for (const char* c = from; *c; ++c) len += 1 + (*c == '\n' && (c == from || c[-1] != '\r'));
      char* lines = static_cast<char*>(sysmem::Alloc(len + 1));
      if (lines) {
        char* o = lines;
        for (const char* c = from; *c; ++c) {
          if (*c == '\n' && (c == from || c[-1] != '\r')) *o++ = '\r';
          *o++ = *c;
        }
        *o = 0;
      }
      if (!lines || !member.SetText(lines)) Fail(CSeqFile::FileNoMemory);
      sysmem::Free(lines);
      return true;
    }
    if (!member.SetText(text + n)) Fail(CSeqFile::FileNoMemory);
    return true;
  }
  return false;
}

}  // namespace

void LoadHalvorinMid(CFile& file, CSeq& seq, CSeqFile::FILERESULT* result, CSeqLoadReport* report) {
  CSmfLoader loader(file, seq, report);
  const FILERESULT r = loader.Run();
  loader.LeaveFile();
  if (result) *result = r;
}
