#include "files/smf_reader.h"

#include <cstdint>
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
  long m_nPending;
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
  void* p = sysmem::Realloc(t.m_pLinks, sizeof(CTable::CLink) * t.m_nLinks, sizeof(CTable::CLink) * grown);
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

long CReadQueue::GetCount() { return s_pReadQueue ? s_pReadQueue->m_nPending : 0; }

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
  ++t.m_nPending;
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
  if (t.m_nPending > 0) --t.m_nPending;
  // A note-on that is no longer in the stream has nothing to end.
  if (link.m_ixEvent >= static_cast<DWORD>(stream->GetCount())) return;
  const int i = static_cast<int>(link.m_ixEvent);
  const long start = stream->GetAt(i).GetTime();
  long duration = time - start;
  if (duration < 0) duration = 0;
  if (duration > 0xFFFF) duration = 0xFFFF;
  stream->RetimeAt(i, start, duration);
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

DWORD BigEndian32(const BYTE* p) {
  return (static_cast<DWORD>(p[0]) << 24) | (static_cast<DWORD>(p[1]) << 16) | (static_cast<DWORD>(p[2]) << 8) | p[3];
}

// The channels that a multi-channel track chunk's time-0 properties came from, to be put back
// as events.
struct CTimeZeroProps {
  int m_nVolumeChan = -1;
  int m_nPanChan = -1;
  int m_nPatchChan = -1;
};

// A track that the current track chunk feeds, and the scratch stream its events gather in.
struct CChunkStream {
  int m_nNumber = -1;
  CTrack* m_pTrack = nullptr;
  CStream* m_pStream = nullptr;
};
// A chunk feeds one track, or in format 0 one track per channel.
constexpr int kMaxChunkStreams = 16;

class CSmfLoader {
 public:
  CSmfLoader(CFile& file, CSeq& seq) : m_file(file), m_seq(seq) {}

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
  bool ReadHeader(BYTE fields[6]);
  void SetTiming(int division);
  void ReadChunks(int trackCount);
  void ReadTrackChunk(DWORD length);
  bool EndTest();
  void EndOfTrack();
  void RestoreTimeZeroProps(CTrack* track, CStream* stream);
  CChunkStream* FindChunkStream(int number);
  // Gives every scratch stream of the chunk to its track and forgets them.
  void HandOverChunkStreams();

  // Events.
  long SongTime(QWORD t) const;
  long Now() const { return SongTime(m_qwTime); }
  int ChunkTrackNumber() const { return m_nIndex < 0 ? 0 : m_nIndex; }
  // The track of a channel's messages: the channel itself in format 0, else the chunk's track.
  int TrackNumberFor(int channel) const { return m_nFormat == 0 ? channel : ChunkTrackNumber(); }
  // The scratch stream of the track in this chunk, creating the track and the stream when
  // needed; null (and the result set) on failure.
  CStream* StreamOf(int number, CTrack** track = nullptr) {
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
    return FindStream(number, track);
  }
  CStream* FindStream(int number, CTrack** track);
  bool Append(CStream* stream, const CEvent& event) {
    if (stream->InsertAt(stream->GetCount(), event)) return true;
    Fail(CSeqFile::FileNoMemory);
    return false;
  }
  bool AppendText(CStream* stream, const CEvent& event, const char* text);
  void ChannelMessage(int data1);
  void SystemExclusive();
  void Continuation();
  void CloseUnfinishedSysx() {
    if (m_bSysxOpen) CloseSysx();
  }
  void CloseSysx();
  bool Meta();  // true at the end of the track
  void TextMeta(int type, QWORD length);
  void ConductorMeta(int type, const BYTE* data, QWORD length);

  // A channel message's event: made from the kind's event on the channel, with the message's
  // fields set (a Note also gets the note table's end mark as its duration).
  CEvent MakeEvent(int kind, int channel, long time, int data1, int data2, WORD word) const {
    CEvent event(m_aKindEvents[(kind >> 4) - 9][channel]);
    event.SetTime(time);
    event.SetData1(data1);
    event.SetData2(data2);
    event.SetWord(word);
    return event;
  }

  CFile& m_file;
  CSeq& m_seq;
  FILERESULT m_result = CSeqFile::FileOk;
  LONG m_start = 0;
  // For each channel kind (0x90 to 0xE0) and channel, the event CEvent(kind) on that channel.
  CEvent m_aKindEvents[6][16];
  LONG m_size = 0;
  // The window: m_aWindow[0] is the byte at m_lWindowPos, m_pEnd ends what was read.
  static constexpr DWORD kWindow = 16384;
  BYTE m_aWindow[kWindow];
  const BYTE* m_pCur = m_aWindow;
  const BYTE* m_pEnd = m_aWindow;
  LONG m_lWindowPos = 0;
  LONG m_lFilePos = 0;   // the file's own position
  LONG m_lDataEnd = 0;   // where the file's data end: its size, or where a read came back short

  int m_nFormat = 0;
  // Song time = file time x m_qwMul / m_qwDiv when m_bScale.
  bool m_bScale = false;
  bool m_bSmpte = false;
  QWORD m_qwMul = 1;
  QWORD m_qwDiv = 1;
  int m_nBankCounter = 0;
  int m_nIndex = -1;

  // Per track chunk.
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
  const DWORD want = static_cast<DWORD>(m_lDataEnd - pos) < kWindow ? static_cast<DWORD>(m_lDataEnd - pos) : kWindow;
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
    Fail(CSeqFile::FileReadError);
    return false;
  }
  return n == 0 || SeekTo(Pos() + static_cast<LONG>(n));
}

char* CSmfLoader::ReadText(QWORD n) {
  if (!Ok()) return nullptr;
  if (n > Left()) {
    Fail(CSeqFile::FileReadError);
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

long CSmfLoader::SongTime(QWORD t) const {
  QWORD v = m_bScale ? t * m_qwMul / m_qwDiv : t;
  return v > static_cast<QWORD>(CEvent::kMaxTime) ? CEvent::kMaxTime : static_cast<long>(v);
}

// Header -----------------------------------------------------------------------------------------

FILERESULT CSmfLoader::Run() {
  m_start = m_file.GetPosition();
  if (m_start < 0) return CSeqFile::FileReadError;
  LONG size = m_file.Seek(0, CFile::end);
  if (size < 0 || m_file.Seek(m_start, CFile::begin) != m_start) return CSeqFile::FileReadError;
  m_size = size;
  m_lDataEnd = size;
  m_lWindowPos = m_lFilePos = m_start;

  BYTE fields[6] = {};
  if (!ReadHeader(fields)) return m_result;
  const int format = (fields[0] << 8) | fields[1];
  const int trackCount = (fields[2] << 8) | fields[3];
  const int division = (fields[4] << 8) | fields[5];
  if (format > 2) return CSeqFile::FileNotSong;
  // Without a division no time can be converted.
  if (division == 0 || ((division & 0x8000) && ((division & 0xFF) == 0 || (division >> 8) == 0x80)))
    return CSeqFile::FileNotSong;
  m_nFormat = format;
  m_seq.m_nFileType = format == 0 ? CSeqFile::TypeMidi0 : CSeqFile::TypeMidi1;

  if (!CReadQueue::Create()) return CSeqFile::FileNoMemory;
  for (int k = 0; k < 6; ++k) {
    for (int channel = 0; channel < 16; ++channel) {
      CEvent& event = m_aKindEvents[k][channel];
      event = CEvent((k + 9) << 4);
      event.SetChan(channel);
    }
  }
  SetTiming(division);
  if (Ok()) ReadChunks(trackCount);
  CReadQueue::Destroy();
  return m_result;
}

bool CSmfLoader::ReadHeader(BYTE fields[6]) {
  BYTE chunk[8];
  if (!ReadBytes(chunk, 8)) return false;
  DWORD length = BigEndian32(chunk + 4);
  if (std::memcmp(chunk, "MThd", 4) != 0 || length < 6) {
    // Some programs put a 128-byte header of their own before the file.
    if (!SeekTo(m_start + 128) || !ReadBytes(chunk, 8)) return false;
    length = BigEndian32(chunk + 4);
    if (std::memcmp(chunk, "MThd", 4) != 0 || length < 6) {
      Fail(CSeqFile::FileNotSong);
      return false;
    }
  }
  return ReadBytes(fields, 6) && Skip(length - 6);
}

void CSmfLoader::SetTiming(int division) {
  if (!(division & 0x8000)) {
    m_seq.SetPPQ(division);
    const int songTicks = m_seq.GetPPQ();
    m_bScale = songTicks != division;
    m_qwMul = static_cast<QWORD>(songTicks);
    m_qwDiv = static_cast<QWORD>(division);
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
  m_bScale = true;
  // song ticks = file ticks x (2 x PPQ) / ticks per second
  m_qwMul = 200 * static_cast<QWORD>(m_seq.GetPPQ());
  m_qwDiv = ticksPerSecond100;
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
  // Track chunks are counted as they are read; the index only numbers their tracks.
  for (int read = 0; read < trackCount && Ok();) {
    BYTE chunk[8];
    if (!ReadBytes(chunk, 8)) break;
    const DWORD length = BigEndian32(chunk + 4);
    if (std::memcmp(chunk, "MTrk", 4) != 0) {
      Skip(length);
      continue;
    }
    // A failure keeps its cause: a chunk that ran out of memory is not a damaged file.
    ReadTrackChunk(length);
    if (!Ok()) break;
    if (read == 0) {
      // When the first chunk made track 0, the next chunk is track 1; else it is track 0.
      m_nIndex = m_seq.GetTracks().Lookup(0, nullptr) ? 0 : -1;
    }
    ++m_nIndex;
    ++read;
  }
}

// Track chunks -----------------------------------------------------------------------------------

void CSmfLoader::ReadTrackChunk(DWORD length) {
  const QWORD declaredEnd = static_cast<QWORD>(Pos()) + length;
  // The chunk's stream gets room for what its bytes are likely to hold (an event takes 4 bytes
  // or more, note-offs included, in most files), so that it seldom grows. Format 0 spreads them
  // over up to 16 channels, seldom evenly: there each channel starts with a small share and
  // grows, so that room made for quiet channels does not double the memory a load takes.
  const DWORD bytes = length < Left() ? length : Left();
  m_nChunkEvents = static_cast<int>((bytes < kPresizeBytes ? bytes : kPresizeBytes) / (m_nFormat == 0 ? 256 : 4));
  m_qwTime = 0;
  m_nStatus = kNoStatus;
  m_nChanTracker = kNoChannel;
  m_nPort = kNoPort;
  m_bBankTime = false;
  m_pBank = nullptr;
  m_bSysxOpen = false;
  m_props = CTimeZeroProps();
  m_nConductorPort = kNoPort;

  bool ended = false;
  while (Ok()) {
    if (static_cast<QWORD>(Pos()) == declaredEnd && EndTest()) {
      ended = true;
      break;
    }
    QWORD delta;
    int b;
    if (!ReadQuantity(&delta) || !ReadByte(&b)) break;
    m_qwTime += delta;
    if (m_qwTime > kTimeCap) m_qwTime = kTimeCap;
    if (b == 0xF7) {
      Continuation();
      continue;
    }
    CloseUnfinishedSysx();
    if (b == 0xF0) {
      SystemExclusive();
    } else if (b == 0xFF) {
      if (Meta()) {
        ended = true;
        break;
      }
    } else if (b >= 0x80 && b <= 0xEF) {
      m_nStatus = b;
      const int channel = b & 0x0F;
      if (m_nChanTracker == kNoChannel)
        m_nChanTracker = channel;
      else if (m_nChanTracker != channel)
        m_nChanTracker = kSeveralChannels;
      int data1;
      if (ReadByte(&data1)) ChannelMessage(data1);
    } else if (b < 0x80) {
      ChannelMessage(b);
    }
    // 0xF1 to 0xFE have no place in a file: the byte alone is passed over.
  }
  if (ended && Ok()) {
    CloseUnfinishedSysx();
    EndOfTrack();
  }
  // What the chunk read goes to the song even when reading failed.
  HandOverChunkStreams();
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
    if (m_nConductorPort != kNoPort && m_seq.GetTracks().Lookup(0, &track)) track->SetPort(m_nConductorPort);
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
  if (m_nStatus == kNoStatus || data1 >= 0x80) return;
  m_bBankTime = false;
  const int kind = m_nStatus & 0xF0;
  const int channel = m_nStatus & 0x0F;
  CTrack* track = nullptr;
  CStream* stream = StreamOf(TrackNumberFor(channel), &track);
  if (!stream) return;
  const long time = Now();
  const bool atZero = m_qwTime == 0;
  int data2 = 0;
  if (kind != CEvent::Patch && kind != CEvent::ChanAft) {
    if (!ReadByte(&data2)) return;
    data2 &= 0x7F;
  }
  // Both data bytes are below 0x80 here, so the fields are the bytes as they stand: key and
  // velocity with spelling 0, key and pressure, controller and value, a channel pressure in
  // data 1, the wheel's low and high seven bits.
  switch (kind) {
    case 0x80:
    case 0x90:
      if (kind == 0x90 && data2 > 0) {
        if (!Append(stream, MakeEvent(CEvent::Note, channel, time, data1, data2, CReadQueue::kEnd))) return;
        const int index = stream->GetCount() - 1;
        if (!Pend(*CReadQueue::s_pReadQueue, Chain(channel, data1), static_cast<DWORD>(index))) {
          // A note the table could not take keeps the duration a new note has.
          stream->RetimeAt(index, time, CEvent(CEvent::Note).GetDuration());
          Fail(CSeqFile::FileNoMemory);
        }
      } else {
        End(*CReadQueue::s_pReadQueue, stream, time, Chain(channel, data1));
      }
      return;
    case CEvent::KeyAft:
      Append(stream, MakeEvent(kind, channel, time, data1, data2, 0));
      return;
    case CEvent::Control:
      if (atZero && data1 == 7 && track->GetVolume() == -1) {
        track->SetVolume(data2);
        m_props.m_nVolumeChan = channel;
        return;
      }
      if (atZero && data1 == 10 && track->GetPan() == -1) {
        track->SetPan(data2);
        m_props.m_nPanChan = channel;
        return;
      }
      Append(stream, MakeEvent(kind, channel, time, data1, data2, 0));
      return;
    case CEvent::Patch: {
      CEvent event(CEvent::Patch);
      event.SetTime(time);
      event.SetChan(channel);
      event.SetPatch(data1);
      event.SetBank(-1);
      // The bank select messages just before fold into the patch event.
      if (!CInstrument::CombineBankAndPatch(event, stream, stream->GetCount())) {
        Fail(CSeqFile::FileNoMemory);
        return;
      }
      if (atZero && track->GetPatch() == -1) {
        const int last = stream->GetCount() - 1;
        const int bank = stream->GetAt(last).GetBank();
        stream->RemoveAt(last);
        track->SetBank(bank);
        track->SetPatch(data1);
        m_props.m_nPatchChan = channel;
      }
      return;
    }
    case CEvent::ChanAft:
      Append(stream, MakeEvent(kind, channel, time, data1, 0, 0));
      return;
    case CEvent::Wheel:
      Append(stream, MakeEvent(kind, channel, time, data1, data2, 0));
      return;
    default:
      return;
  }
}

void CSmfLoader::SystemExclusive() {
  QWORD n;
  if (!ReadQuantity(&n)) return;
  if (n > Left()) return Fail(CSeqFile::FileReadError);
  if (!m_bBankTime || m_qwTime != m_qwBankTime) {
    m_pBank = nullptr;
    if (m_nBankCounter > 255) {
      // No bank numbers are left: the message is passed over (continuation packets of it then
      // read as escapes, which are passed over too).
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
    if (m_pBank && !m_pBank->AppendData(data, static_cast<unsigned long>(n) + 1)) Fail(CSeqFile::FileNoMemory);
    m_bSysxOpen = data[n] != 0xF7;
  }
  sysmem::Free(data);
}

void CSmfLoader::Continuation() {
  QWORD n;
  if (!ReadQuantity(&n)) return;
  if (n > Left()) return Fail(CSeqFile::FileReadError);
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
    if (m_pBank && !m_pBank->AppendData(data, static_cast<unsigned long>(n))) Fail(CSeqFile::FileNoMemory);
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
    Fail(CSeqFile::FileReadError);
    return false;
  }
  if (type >= 0x01 && type <= 0x07) {
    TextMeta(type, length);
    return false;
  }
  // The other meta events the reader uses are short; the rest of a longer one is skipped.
  BYTE data[4] = {};
  const DWORD take = length < sizeof data ? static_cast<DWORD>(length) : static_cast<DWORD>(sizeof data);
  if (!ReadBytes(data, take) || !Skip(length - take)) return false;
  switch (type) {
    case 0x2F:
      return true;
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
      if (length == 3 && data[0] == 0x00 && data[1] == 0x00 && data[2] == 0x41) m_seq.SetMarkMidi(1);
      return false;
    default:
      if (m_nIndex == -1) ConductorMeta(type, data, length);
      return false;
  }
}

void CSmfLoader::ConductorMeta(int type, const BYTE* data, QWORD length) {
  const long time = Now();
  switch (type) {
    case 0x51: {
      // Files timed in frames keep their time whatever tempo they name.
      if (length < 3 || m_bSmpte) return;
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
    case 0x58:
    case 0x59: {
      if (length < (type == 0x58 ? 4u : 2u)) return;
      CMeterMap* meters = m_seq.GetMeterMap();
      if (!meters) return;
      CMeterKey entry = meters->GetAt(meters->IndexForTime(time));
      // The measure at the time, as the map counts it; a change past the last measure that 16
      // bits can number has no place in the map.
      const std::int64_t measures =
          entry.m_nTicksPerMeasure != 0 ? (static_cast<std::int64_t>(time) - entry.m_lTime) / entry.m_nTicksPerMeasure : 0;
      const std::int64_t measure = entry.m_nMeasure + measures;
      if (measure < entry.m_nMeasure || measure > 32767) return;
      entry.m_nMeasure = static_cast<SHORT>(measure);
      if (type == 0x58) {
        entry.m_nBeats = data[0];
        entry.m_nBeatUnit = data[1];
      } else {
        entry.m_nKey = static_cast<signed char>(data[0]);
      }
      if (!meters->Add(entry)) Fail(CSeqFile::FileNoMemory);
      return;
    }
    default:
      return;
  }
}

void CSmfLoader::TextMeta(int type, QWORD length) {
  char* text = ReadText(length);
  if (!text) return;
  const long time = Now();
  if (type == 0x02) {
    if (!m_seq.m_strCopyright.SetText(text)) Fail(CSeqFile::FileNoMemory);
  } else if (type == 0x05) {
    CStream* stream = StreamOf(m_nFormat == 0 ? 0 : ChunkTrackNumber());
    CEvent lyric(CEvent::Lyric, text);
    lyric.SetTime(time);
    if (stream) AppendText(stream, lyric, text);
  } else if (m_nIndex == -1) {
    // The conductor's texts mark places in the song.
    if (CMarkerMap* markers = m_seq.GetMarkerMap()) {
      CMarker marker(0, type == 0x07 ? 1 : 0, text);
      markers->SetTickTime(&marker, time);
      if (std::strcmp(marker.m_strName.GetText(), text) != 0 || !markers->Add(marker)) Fail(CSeqFile::FileNoMemory);
    }
  } else {
    CTrack* track = nullptr;
    CStream* stream = StreamOf(m_nFormat == 0 ? 0 : ChunkTrackNumber(), &track);
    if (stream) {
      if (type == 0x03 || (type == 0x01 && m_qwTime == 0 && !*track->GetName())) {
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

}  // namespace

void LoadHalvorinMid(CFile& file, CSeq& seq, CSeqFile::FILERESULT* result) {
  CSmfLoader loader(file, seq);
  const FILERESULT r = loader.Run();
  loader.LeaveFile();
  if (result) *result = r;
}
