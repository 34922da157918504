#include "files/smf_writer.h"

#include <algorithm>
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
constexpr int kFirstQueueSize = 127;

long ClampTime(long t) { return t < 0 ? 0 : (t > CEvent::kMaxTime ? CEvent::kMaxTime : t); }

// The instrument that plays a track's channel; without an open engine the bank messages of the
// default method are used.
const CInstrument* InstrumentFor(const CTrack* track, int channel) {
  if (CInstrument* instrument = CTheInstrMap::Get(track->GetPort(), channel)) return instrument;
  static const CInstrument s_fallback("<default>");
  return &s_fallback;
}

// A note's key after transposition: below 0 it goes into the lowest octave, past 127 into the
// top octave from 108.
int TransposedKey(int key, int offset) {
  if (offset == 0) return key & 0x7F;
  int k = (key & 0x7F) + offset;
  if (k < 0) return ((k % 12) + 12) % 12;
  if (k >= 128) return k % 12 + 108;
  return k;
}

int OffsetVelocity(int velocity, int offset) {
  int v = velocity & 0x7F;
  if (offset != 0) {
    v += offset;
    if (v > 127) v = 127;
  }
  return v < 1 ? 1 : v;
}

}  // namespace

// The scratch holder --------------------------------------------------------------------------------

CScratchStream* CScratchStream::Create() {
  if (sysmem::ShouldFail()) return nullptr;
  CScratchStream* scratch = new (std::nothrow) CScratchStream;
  if (!scratch) return nullptr;
  scratch->m_pSeq = CSeq::Create();
  if (scratch->m_pSeq) scratch->m_pTrack = CTrack::Create(scratch->m_pSeq, 1);
  if (scratch->m_pTrack)
    scratch->m_pStream = CStream::Create(scratch->m_pTrack, 1, CStream::AutoShrink, CStream::TrackStream);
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
  while (m_pTrack->GetStreamCount() > 1) CStream::Destroy(m_pTrack->GetStream(m_pTrack->GetStreamCount() - 1));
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
  const int channel = track->GetChan();
  const bool fixedChannel = channel >= 0 && channel <= 15;
  const long timePlus = track->GetTimePlus();
  for (int si = 0; si < track->GetStreamCount(); ++si) {
    const CStream* source = track->GetStream(si);
    for (int i = 0; i < source->GetCount(); ++i) {
      const CEvent& e = source->GetAt(i);
      const int kind = e.GetType();
      const long time = ClampTime(e.GetTime() + timePlus);
      if (kind == CEvent::Text || kind == CEvent::Lyric) {
        // Texts are copied as they are (a copy that loses its text fails the insertion).
        CStream* stream = Room(1);
        if (!stream || !stream->InsertAt(stream->GetCount(), e)) return 0;
        stream->RetimeAt(stream->GetCount() - 1, time);
        continue;
      }
      // MCI commands, audio and notation have no place in the file.
      if (kind != CEvent::Sysx && !e.IsChannelKind()) continue;
      CEvent copy(e);
      copy.SetTime(time);
      if (format0 && e.IsChannelKind() && fixedChannel) copy.SetChan(channel);
      if (format0 && kind == CEvent::Note) {
        if (track->GetKeyPlus() != 0) {
          copy.SetKey(TransposedKey(e.GetKey(), track->GetKeyPlus()));
          copy.SetEnharmonicSpelling(0);
        }
        if (track->GetVelPlus() != 0) copy.SetVel(OffsetVelocity(e.GetVel(), track->GetVelPlus()));
      }
      if (kind == CEvent::Patch) {
        if (!AppendPatch(copy, InstrumentFor(track, fixedChannel ? channel : e.GetChan()))) return 0;
      } else if (!AppendEvent(copy)) {
        return 0;
      }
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
      m_pOrder[k++] = (static_cast<QWORD>(s->GetAt(i).GetTime()) << 40) | (static_cast<QWORD>(si) << 16) |
                      static_cast<QWORD>(i);
  }
  // Already in order when every stream was (the usual case); else sort the keys, which keep
  // equal times in their order of addition.
  if (!std::is_sorted(m_pOrder, m_pOrder + n)) std::sort(m_pOrder, m_pOrder + n);
  m_nOrdered = n;
  return 1;
}

const CEvent& CScratchStream::GetOrdered(long i) const {
  const QWORD key = m_pOrder[i];
  return m_pTrack->GetStream(static_cast<int>((key >> 16) & 0xFFFFFF))->GetAt(static_cast<int>(key & 0xFFFF));
}

// Output -------------------------------------------------------------------------------------------

namespace {

// Buffered output with the file result: the first failure sticks, and later writes are dropped.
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
  LONG Position() const { return m_base + static_cast<LONG>(m_nBuffered); }

  void Bytes(const void* data, DWORD n) {
    const BYTE* p = static_cast<const BYTE*>(data);
    while (n > 0 && Ok()) {
      if (m_nBuffered == sizeof m_buffer) Flush();
      DWORD take = static_cast<DWORD>(sizeof m_buffer) - m_nBuffered;
      if (take > n) take = n;
      std::memcpy(m_buffer + m_nBuffered, p, take);
      m_nBuffered += take;
      p += take;
      n -= take;
    }
  }
  void Byte(int b) {
    if (m_nBuffered == sizeof m_buffer) Flush();
    if (Ok()) m_buffer[m_nBuffered++] = static_cast<BYTE>(b);
  }
  void Quantity(DWORD v) {
    BYTE tmp[5];
    int n = 0;
    tmp[n++] = static_cast<BYTE>(v & 0x7F);
    while (v >>= 7) tmp[n++] = static_cast<BYTE>(0x80 | (v & 0x7F));
    while (n) Byte(tmp[--n]);
  }
  void Big16(DWORD v) {
    Byte(static_cast<int>(v >> 8) & 0xFF);
    Byte(static_cast<int>(v) & 0xFF);
  }
  void Big32(DWORD v) {
    Big16(v >> 16);
    Big16(v & 0xFFFF);
  }

  void Flush() {
    if (m_nBuffered == 0) return;
    DWORD n = m_nBuffered;
    m_nBuffered = 0;
    if (!Ok()) return;
    if (m_file.Write(m_buffer, n) != n) Fail(CSeqFile::FileWriteError);
    m_base += static_cast<LONG>(n);
  }

  // Writes a big-endian 32-bit value at an earlier position and comes back.
  void Patch32(LONG at, DWORD v) {
    Flush();
    if (!Ok()) return;
    const LONG end = m_base;
    BYTE b[4] = {static_cast<BYTE>(v >> 24), static_cast<BYTE>(v >> 16), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v)};
    if (m_file.Seek(at, CFile::begin) != at || m_file.Write(b, 4) != 4 || m_file.Seek(end, CFile::begin) != end)
      Fail(CSeqFile::FileWriteError);
  }

 private:
  CFile& m_file;
  FILERESULT& m_result;
  LONG m_base = 0;  // file position of the buffer's first byte
  DWORD m_nBuffered = 0;
  BYTE m_buffer[16384];
};

// Pending note-offs, earliest first (equal times in the order queued).
class CNoteOffQueue {
 public:
  struct Entry {
    DWORD m_dwTime;
    DWORD m_dwOrder;
    BYTE m_bKey;
    BYTE m_bStatus;
  };

  ~CNoteOffQueue() { sysmem::Free(m_pEntries); }
  bool Create() {
    m_pEntries = static_cast<Entry*>(sysmem::Alloc(sizeof(Entry) * kFirstQueueSize));
    m_nAlloc = m_pEntries ? kFirstQueueSize : 0;
    return m_pEntries != nullptr;
  }
  bool IsEmpty() const { return m_nCount == 0; }
  const Entry& Top() const { return m_pEntries[0]; }
  bool Push(DWORD time, int key, int status) {
    if (m_nCount == m_nAlloc) {
      int grown = m_nAlloc * 2;
      void* p = sysmem::Realloc(m_pEntries, sizeof(Entry) * m_nAlloc, sizeof(Entry) * grown);
      if (!p) return false;
      m_pEntries = static_cast<Entry*>(p);
      m_nAlloc = grown;
    }
    int i = m_nCount++;
    m_pEntries[i] = Entry{time, m_dwNext++, static_cast<BYTE>(key), static_cast<BYTE>(status)};
    while (i > 0 && Before(m_pEntries[i], m_pEntries[(i - 1) / 2])) {
      std::swap(m_pEntries[i], m_pEntries[(i - 1) / 2]);
      i = (i - 1) / 2;
    }
    return true;
  }
  Entry Pop() {
    Entry top = m_pEntries[0];
    m_pEntries[0] = m_pEntries[--m_nCount];
    for (int i = 0;;) {
      int l = 2 * i + 1, r = l + 1, m = i;
      if (l < m_nCount && Before(m_pEntries[l], m_pEntries[m])) m = l;
      if (r < m_nCount && Before(m_pEntries[r], m_pEntries[m])) m = r;
      if (m == i) break;
      std::swap(m_pEntries[i], m_pEntries[m]);
      i = m;
    }
    return top;
  }

 private:
  static bool Before(const Entry& a, const Entry& b) {
    return a.m_dwTime != b.m_dwTime ? a.m_dwTime < b.m_dwTime : a.m_dwOrder < b.m_dwOrder;
  }
  Entry* m_pEntries = nullptr;
  int m_nCount = 0;
  int m_nAlloc = 0;
  DWORD m_dwNext = 0;
};

// One track chunk.
class CTrackChunkWriter {
 public:
  CTrackChunkWriter(CSmfOut& out, CSeq& seq, CTrack& track, CScratchStream& scratch, bool conductor)
      : m_out(out), m_seq(seq), m_track(track), m_scratch(scratch), m_bConductor(conductor) {}
  void Write();

 private:
  void Delta(long time) {
    long delta = time > m_lPrev ? time - m_lPrev : 0;
    m_out.Quantity(static_cast<DWORD>(delta));
    if (time > m_lPrev) m_lPrev = time;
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
  void Port(long time, int port) {
    const BYTE b = static_cast<BYTE>(port);
    Meta(time, 0x21, &b, 1);
  }
  void Status(int status) {
    if (status != m_nRunning) m_out.Byte(status);
    m_nRunning = status;
  }
  // The bank's messages, each from an 0xF0 to the next 0xF7, at the time given (the first) and
  // delta 0 (the others); a message without its 0xF7 and all after it are left out.
  void BankMessages(long time, const CSysxBank& bank);
  void MeterEntry(const CMeterKey& entry);
  void Event(const CEvent& e);

  CSmfOut& m_out;
  CSeq& m_seq;
  CTrack& m_track;
  CScratchStream& m_scratch;
  bool m_bConductor;
  long m_lPrev = 0;
  int m_nRunning = kNoRunningStatus;
  CNoteOffQueue m_noteOffs;
  bool m_bMeterWritten = false;
  int m_nLastBeats = 0;
  int m_nLastUnit = 0;
  int m_nLastKey = 0;
  int m_nKeyPlus = 0;
  int m_nVelPlus = 0;
  int m_nChannel = -1;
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
  if (first || entry.m_nKey != m_nLastKey) {
    const BYTE data[2] = {static_cast<BYTE>(entry.m_nKey), 0};
    Meta(time, 0x59, data, 2);
    m_nLastKey = entry.m_nKey;
  }
  m_bMeterWritten = true;
}

void CTrackChunkWriter::Event(const CEvent& e) {
  const long time = e.GetTime();
  const int kind = e.GetType();
  if (e.IsChannelKind()) {
    const int status = (m_nChannel >= 0 && m_nChannel <= 15) ? (kind | m_nChannel) : e.GetStatus();
    Delta(time);
    Status(status);
    switch (kind) {
      case CEvent::Note: {
        const int key = TransposedKey(e.GetKey(), m_nKeyPlus);
        m_out.Byte(key);
        m_out.Byte(OffsetVelocity(e.GetVel(), m_nVelPlus));
        if (!m_noteOffs.Push(static_cast<DWORD>(time) + e.GetDuration(), key, status)) m_out.Fail(CSeqFile::FileNoMemory);
        break;
      }
      case CEvent::KeyAft:
        m_out.Byte(e.GetKey() & 0x7F);
        m_out.Byte(e.GetPressure() & 0x7F);
        break;
      case CEvent::Control:
        m_out.Byte(e.GetController() & 0x7F);
        m_out.Byte(e.GetValue() & 0x7F);
        break;
      case CEvent::Patch: m_out.Byte(e.GetPatch() & 0x7F); break;
      case CEvent::ChanAft: m_out.Byte(e.GetPressure() & 0x7F); break;
      default:  // pitch wheel
        m_out.Byte(e.GetData1() & 0x7F);
        m_out.Byte(e.GetData2() & 0x7F);
        break;
    }
    return;
  }
  switch (kind) {
    case CEvent::Text: TextMeta(time, 0x01, e.GetText()); return;
    case CEvent::Lyric: TextMeta(time, 0x05, e.GetText()); return;
    case CEvent::Sysx: {
      CSysxBank* bank = nullptr;
      if (!m_seq.GetSysxBanks().Lookup(e.GetSysxBank(), &bank) || !bank) return;
      Port(time, bank->GetPort());
      BankMessages(time, *bank);
      Port(time, bank->GetPort());
      return;
    }
    default: return;  // MCI commands, audio and notation are not written
  }
}

void CTrackChunkWriter::Write() {
  if (!m_out.Ok()) return;
  m_out.Bytes("MTrk", 4);
  const LONG lengthAt = m_out.Position();
  m_out.Big32(0);
  if (!m_out.Ok()) return;
  m_nKeyPlus = m_track.GetKeyPlus();
  m_nVelPlus = m_track.GetVelPlus();
  m_nChannel = m_track.GetChan();

  if (m_bConductor) {
    TextMeta(0, 0x02, m_seq.m_strCopyright.GetText());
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
  if (!m_noteOffs.Create()) {
    m_out.Fail(CSeqFile::FileNoMemory);
    return;
  }
  if (!m_bConductor) {
    if (m_track.GetPort() >= 0) Port(0, m_track.GetPort());
    TextMeta(0, 0x03, m_track.GetName());
  }

  // Five sources in time order; on equal times the earlier source goes first.
  const CMeterMap* meters = m_bConductor ? m_seq.GetMeterMap() : nullptr;
  const CTempoMap* tempos = m_bConductor ? m_seq.GetTempoMap() : nullptr;
  const CMarkerMap* markers = m_bConductor ? m_seq.GetMarkerMap() : nullptr;
  int meter = 0, tempo = 0, marker = 0;
  long event = 0;
  // A locked marker's tick comes from the tempo map: found once per marker.
  long markerTime = 0;
  int markerTimeOf = -1;
  const long events = m_scratch.GetOrderedCount();
  while (m_out.Ok()) {
    enum { None, Meter, Tempo, Marker, NoteOff, Stream } source = None;
    long best = 0;
    auto offer = [&](decltype(source) which, long time) {
      if (source == None || time < best) {
        source = which;
        best = time;
      }
    };
    if (meters && meter < meters->GetCount()) offer(Meter, meters->GetAt(meter).m_lTime);
    if (tempos && tempo < tempos->GetCount()) offer(Tempo, tempos->GetAt(tempo).m_lTime);
    if (markers && marker < markers->GetCount()) {
      if (markerTimeOf != marker) {
        markerTime = markers->GetTickTime(markers->GetAt(marker));
        markerTimeOf = marker;
      }
      offer(Marker, markerTime);
    }
    if (!m_noteOffs.IsEmpty()) offer(NoteOff, static_cast<long>(m_noteOffs.Top().m_dwTime));
    if (event < events) offer(Stream, m_scratch.GetOrdered(event).GetTime());
    switch (source) {
      case None: break;
      case Meter: MeterEntry(meters->GetAt(meter++)); continue;
      case Tempo: {
        DWORD usecs = UsecsToFromTempo100(tempos->GetAt(tempo++).m_wTempo);
        if (usecs > 0xFFFFFF) usecs = 0xFFFFFF;
        const BYTE data[3] = {static_cast<BYTE>(usecs >> 16), static_cast<BYTE>(usecs >> 8), static_cast<BYTE>(usecs)};
        Meta(best, 0x51, data, 3);
        continue;
      }
      case Marker: {
        const CMarker& m = markers->GetAt(marker++);
        TextMeta(best, m.m_bSmpteLocked ? 0x07 : 0x06, m.m_strName.GetText());
        continue;
      }
      case NoteOff: {
        const CNoteOffQueue::Entry off = m_noteOffs.Pop();
        Delta(best);
        Status(off.m_bStatus);
        m_out.Byte(off.m_bKey);
        m_out.Byte(0);
        continue;
      }
      case Stream: Event(m_scratch.GetOrdered(event++)); continue;
    }
    break;
  }

  if (!m_out.Ok()) return;
  const BYTE end[4] = {0x00, 0xFF, 0x2F, 0x00};
  m_out.Bytes(end, 4);
  m_out.Patch32(lengthAt, static_cast<DWORD>(m_out.Position() - lengthAt - 4));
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
    if (out.Start()) {
      WriteHeader(out, 0, 1, seq.GetPPQ());
      scratch->RemoveAll();
      scratch->GetTrack()->SetTrackNumber(1);
      for (CTrack* t = NextTrack(seq, nullptr); t && out.Ok(); t = NextTrack(seq, t))
        if (!scratch->Format0FlattenTrack(seq, t)) out.Fail(CSeqFile::FileNoMemory);
      if (out.Ok() && !scratch->Sort()) out.Fail(CSeqFile::FileNoMemory);
      CTrackChunkWriter(out, seq, *scratch->GetTrack(), *scratch, true).Write();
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
    if (out.Start()) {
      WriteHeader(out, 1, static_cast<int>(seq.GetTracks().GetCount()) + 1, seq.GetPPQ());
      scratch->RemoveAll();
      CTrackChunkWriter(out, seq, *scratch->GetTrack(), *scratch, true).Write();
      for (CTrack* t = NextTrack(seq, nullptr); t && out.Ok(); t = NextTrack(seq, t)) {
        scratch->RemoveAll();
        scratch->GetTrack()->SetTrackNumber(t->GetTrackNumber());
        if (!scratch->FlattenTrackPatchVolPan(t) || !scratch->AppendTrackEvents(t, 0) || !scratch->Sort()) {
          out.Fail(CSeqFile::FileNoMemory);
          break;
        }
        CTrackChunkWriter(out, seq, *t, *scratch, false).Write();
      }
    }
  }
  CScratchStream::Destroy(scratch);
}
