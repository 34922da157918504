// The timing chunks: ticks per quarter note, SMPTE rate and offset, tempo, meter and key, and
// markers.
#include <cstring>

#include "files/native_chunks.h"
#include "model/seq.h"
#include "platform/zavirev/zstring.h"
#include "timemaps/marker_map.h"
#include "timemaps/meter_map.h"
#include "timemaps/tempo_map.h"

namespace nativefile {

namespace {
// The time is at offset 0 and the tempo at 8; the rest of the 18 bytes is written as zero and
// ignored on reading.
constexpr DWORD kTempoRecord = 18;
constexpr DWORD kMeterRecord = 5;
constexpr DWORD kOldMeterRecord = 12;
constexpr WORD kDefaultTempo = 10000;  // 100 beats per minute

// Code 29 stands for 30 drop-frame, not for a rate of 29; SmpteFormat is the inverse and takes
// unknown codes as plain 30.
int SmpteCode(CTempoMap::SMPTEFORMAT f) {
  switch (f) {
    case CTempoMap::SMPTE_24: return 24;
    case CTempoMap::SMPTE_25: return 25;
    case CTempoMap::SMPTE_30DROP: return 29;
    default: return 30;
  }
}

CTempoMap::SMPTEFORMAT SmpteFormat(int code) {
  switch (code) {
    case 24: return CTempoMap::SMPTE_24;
    case 25: return CTempoMap::SMPTE_25;
    case 29: return CTempoMap::SMPTE_30DROP;
    default: return CTempoMap::SMPTE_30;
  }
}

// Tempo chunks 15 and 4; scale turns the stored value into hundredths of beats per minute.
void ReadTempoList(CLoadContext& ctx, DWORD scale) {
  CTempoMap* map = ctx.m_seq.GetTempoMap();
  if (!map) {
    ctx.Fail(CSeqFile::FileNoMemory);
    return;
  }
  CTempo first;
  first.m_wTempo = kDefaultTempo;
  // The map is reset to the default tempo before the count is read, so a list that is empty or cut
  // short still leaves a tempo in place.
  if (!map->Clear(first)) {
    ctx.Fail(CSeqFile::FileNoMemory);
    return;
  }
  CIn& in = ctx.m_in;
  int count;
  if (!in.U16(&count)) return;
  for (int i = 0; i < count; ++i) {
    BYTE r[kTempoRecord];
    // Leaves the loop, not the function, so that Recalc still runs over the tempos added so far.
    if (!in.Bytes(r, sizeof r)) break;
    // Computed in 32 bits before it is narrowed: 120 whole beats with scale 100 give 12000, while
    // 700 give 70000, which is then limited to 65535.
    DWORD tempo = GetU16(r + 8) * scale;
    CTempo t;
    t.m_lTime = static_cast<LONG>(GetI32(r));
    // Whole beats per minute above 655 do not fit the 16-bit tempo: take the fastest there is.
    t.m_wTempo = static_cast<WORD>(tempo > 0xFFFF ? 0xFFFF : tempo);
    if (!map->Add(t)) {
      ctx.Fail(CSeqFile::FileNoMemory);
      break;
    }
  }
  map->Recalc(0);
}

// Meter chunks 23 and 5.
void ReadMeterList(CLoadContext& ctx, bool old) {
  // Unlike ReadTempoList this does not clear the map; the records are added to what it already
  // holds.
  CMeterMap* map = ctx.m_seq.GetMeterMap();
  if (!map) {
    ctx.Fail(CSeqFile::FileNoMemory);
    return;
  }
  CIn& in = ctx.m_in;
  int count;
  if (!in.U16(&count)) return;
  for (int i = 0; i < count; ++i) {
    // Sized for the longer, older record, so it serves both forms.
    BYTE r[kOldMeterRecord];
    CMeterKey k;
    if (old) {
      if (!in.Bytes(r, kOldMeterRecord)) break;
      k.m_nMeasure = static_cast<SHORT>(GetI16(r + 4));
      k.m_nBeats = r[6];
      k.m_nBeatUnit = r[7];
      // The older record has no key, so each meter gets the one ReadSongProps left in the context;
      // the song record has to be read before this chunk.
      k.m_nKey = static_cast<SHORT>(ctx.m_nOldKey);
    } else {
      if (!in.Bytes(r, kMeterRecord)) break;
      k.m_nMeasure = static_cast<SHORT>(GetI16(r));
      k.m_nBeats = r[2];
      k.m_nBeatUnit = r[3];
      // The key is a signed byte, flats negative: 0xFD is -3, three flats.
      k.m_nKey = static_cast<signed char>(r[4]);
    }
    if (!map->Add(k)) {
      ctx.Fail(CSeqFile::FileNoMemory);
      break;
    }
  }
  map->Recalc(0);
}
}  // namespace

// Reading ----------------------------------------------------------------------------------------

void ReadPPQ(CLoadContext& ctx) {
  int ppq;
  if (ctx.m_in.I16(&ppq)) ctx.m_seq.SetPPQ(ppq);
}

void ReadSmpte(CLoadContext& ctx) {
  CTempoMap* map = ctx.m_seq.GetTempoMap();
  if (!map) {
    ctx.Fail(CSeqFile::FileNoMemory);
    return;
  }
  int code;
  long offset;
  // Both fields are read before the map is changed, so a short chunk leaves format and offset as
  // they were.
  if (!ctx.m_in.I16(&code) || !ctx.m_in.I32(&offset)) return;
  map->SetSmpteFormat(SmpteFormat(code));
  map->SetFrameOffset(static_cast<LONG>(offset));
}

void ReadTempo(CLoadContext& ctx) { ReadTempoList(ctx, 1); }
// Stored in whole beats per minute, hence the factor of 100.
void ReadWholeTempo(CLoadContext& ctx) { ReadTempoList(ctx, 100); }
void ReadMeterKey(CLoadContext& ctx) { ReadMeterList(ctx, false); }
void ReadOldMeter(CLoadContext& ctx) { ReadMeterList(ctx, true); }

void ReadMarkers(CLoadContext& ctx) {
  CMarkerMap* map = ctx.m_seq.GetMarkerMap();
  if (!map) {
    ctx.Fail(CSeqFile::FileNoMemory);
    return;
  }
  CIn& in = ctx.m_in;
  long count;
  if (!in.I32(&count)) return;
  // A failed Add does not break out of the loop; the in.Ok() test ends it.
  for (long i = 0; i < count && in.Ok(); ++i) {
    BYTE r[11];
    if (!in.Bytes(r, sizeof r)) break;
    char name[256];
    int n = r[10];
    // The name is stored without a NUL, which is why SetText is given the length.
    if (!in.Bytes(name, static_cast<DWORD>(n))) break;
    CMarker marker;
    marker.m_bSmpteLocked = static_cast<SHORT>(GetI16(r));
    if (!marker.m_strName.SetText(name, static_cast<std::size_t>(n))) {
      ctx.Fail(CSeqFile::FileNoMemory);
      break;
    }
    // The time is set through the map, the counterpart of GetTickTime in WriteMarkers.
    map->SetTickTime(&marker, static_cast<LONG>(GetI32(r + 2)));
    if (!map->Add(marker)) ctx.Fail(CSeqFile::FileNoMemory);
  }
}

// Writing ----------------------------------------------------------------------------------------

void WritePPQ(COut& out, const CSeq& seq) {
  if (out.ChunkHeader(kPPQ, 2)) out.U16(seq.GetPPQ());
}

void WriteSmpte(COut& out, const CSeq& seq) {
  const CTempoMap* map = seq.GetTempoMap();
  // Without a map the chunk is left out and nothing fails, whereas ReadSmpte reports lack of
  // memory.
  if (!map) return;
  BYTE b[6];
  PutU16(b, static_cast<DWORD>(SmpteCode(map->GetSmpteFormat())));
  PutU32(b + 2, static_cast<DWORD>(map->GetFrameOffset()));
  if (out.ChunkHeader(kSmpte, sizeof b)) out.Bytes(b, sizeof b);
}

void WriteTempo(COut& out, const CSeq& seq) {
  const CTempoMap* map = seq.GetTempoMap();
  if (!map) return;
  int n = map->GetCount();
  // The length is known in advance, so nothing is patched later: three tempos make 2 + 3 * 18 = 56
  // bytes.
  if (!out.ChunkHeader(kTempo, 2 + kTempoRecord * static_cast<DWORD>(n)) || !out.U16(n)) return;
  for (int i = 0; i < n && out.Ok(); ++i) {
    BYTE r[kTempoRecord] = {};
    PutU32(r, static_cast<DWORD>(map->GetAt(i).m_lTime));
    // Already in hundredths of beats per minute, which matches the scale of 1 in ReadTempo.
    PutU16(r + 8, map->GetAt(i).m_wTempo);
    out.Bytes(r, sizeof r);
  }
}

void WriteMeterKey(COut& out, const CSeq& seq) {
  const CMeterMap* map = seq.GetMeterMap();
  if (!map) return;
  int n = map->GetCount();
  // Two bytes of count and 5 for each meter, so four meters make a body of 22 bytes.
  if (!out.ChunkHeader(kMeterKey, 2 + kMeterRecord * static_cast<DWORD>(n)) || !out.U16(n)) return;
  for (int i = 0; i < n && out.Ok(); ++i) {
    const CMeterKey& k = map->GetAt(i);
    BYTE r[kMeterRecord];
    PutU16(r, static_cast<DWORD>(k.m_nMeasure));
    r[2] = static_cast<BYTE>(k.m_nBeats);
    r[3] = static_cast<BYTE>(k.m_nBeatUnit);
    r[4] = static_cast<BYTE>(k.m_nKey);
    out.Bytes(r, sizeof r);
  }
}

void WriteOldMeter(COut& out, const CSeq& seq) {
  const CMeterMap* map = seq.GetMeterMap();
  if (!map) return;
  int n = map->GetCount();
  if (!out.ChunkHeader(kOldMeter, 2 + kOldMeterRecord * static_cast<DWORD>(n)) || !out.U16(n))
    return;
  for (int i = 0; i < n && out.Ok(); ++i) {
    const CMeterKey& k = map->GetAt(i);
    // Measure, beats and unit sit at offsets 4, 6 and 7, where ReadMeterList expects them; the key
    // is not written.
    BYTE r[kOldMeterRecord] = {};
    PutU16(r + 4, static_cast<DWORD>(k.m_nMeasure));
    r[6] = static_cast<BYTE>(k.m_nBeats);
    r[7] = static_cast<BYTE>(k.m_nBeatUnit);
    out.Bytes(r, sizeof r);
  }
}

void WriteMarkers(COut& out, const CSeq& seq) {
  const CMarkerMap* map = seq.GetMarkerMap();
  // A song without markers gets no chunk.
  if (!map || map->GetCount() < 1) return;
  LONG at = out.BeginChunk(kMarkers);
  out.U32(static_cast<DWORD>(map->GetCount()));
  for (int i = 0; i < map->GetCount() && out.Ok(); ++i) {
    const CMarker& m = map->GetAt(i);
    std::size_t len = std::strlen(m.m_strName.GetText());
    // The length has a single byte in the record, so a longer name is cut to 255.
    if (len > 255) len = 255;
    BYTE r[11] = {};
    PutU16(r, static_cast<DWORD>(m.m_bSmpteLocked));
    PutU32(r + 2, static_cast<DWORD>(map->GetTickTime(m)));
    r[10] = static_cast<BYTE>(len);
    if (out.Bytes(r, sizeof r)) out.Bytes(m.m_strName.GetText(), static_cast<DWORD>(len));
  }
  // Names vary in length, so the chunk's size is known only now and is patched in.
  out.EndChunk(at);
}

}  // namespace nativefile
