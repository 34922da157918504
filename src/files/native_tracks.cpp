// The track and event chunks: tracks with their properties, streams with their events in the
// current and previous encodings, waves embedded in previous-form files, and the expansion of
// track loops from old files.
#include <cstdio>
#include <cstring>

#include "files/native_chunks.h"
#include "instr/inst_map.h"
#include "instr/instrument.h"
#include "model/event.h"
#include "model/seq.h"
#include "model/stream.h"
#include "model/track.h"
#include "platform/radore/aud_archive.h"
#include "platform/radore/aud_channels.h"
#include "platform/radore/aud_event.h"
#include "platform/system/memory.h"
#include "platform/system/tempfile.h"
#include "platform/zavirev/collections.h"
#include "platform/zavirev/file.h"
#include "ports/out_ports.h"
#include "timemaps/meter_map.h"

namespace nativefile {

namespace {
constexpr int kSecondFormStreamSize = 12000;  // chunk 18 starts a new stream after this many
constexpr int kUnmarkedWord = 0x8001;
constexpr int kLoopToSongEnd = 9999;
constexpr long kLoopSongMeasures = 250;

// Which form an event chunk is in.
enum EVENTFORM { FormCurrent, FormSecond, FormFirst };

// A zero-initialised buffer from the fault-injectable allocator, freed with the object.
class CBuffer {
 public:
  CBuffer() = default;
  ~CBuffer() { sysmem::Free(m_p); }
  CBuffer(const CBuffer&) = delete;
  CBuffer& operator=(const CBuffer&) = delete;
  char* Allocate(std::size_t n) {
    sysmem::Free(m_p);
    m_p = static_cast<char*>(sysmem::Alloc(n));
    return m_p;
  }
  char* Get() const { return m_p; }

 private:
  char* m_p = nullptr;
};

// The track of that number, created when the song has none; null (FileNoMemory) on failure.
CTrack* FindOrCreateTrack(CLoadContext& ctx, int number) {
  CTrack* track = nullptr;
  if (ctx.m_seq.GetTracks().Lookup(number, &track)) return track;
  track = CTrack::Create(&ctx.m_seq, number);
  if (!track) ctx.Fail(CSeqFile::FileNoMemory);
  return track;
}

// The track number that begins every track chunk, and its track.
CTrack* ReadTrackNumber(CLoadContext& ctx) {
  int number;
  if (!ctx.m_in.I16(&number)) return nullptr;
  return FindOrCreateTrack(ctx, number);
}

int ReadShortText(CIn& in, char text[256], int* length) {
  int n;
  if (!in.U8(&n) || !in.Bytes(text, static_cast<DWORD>(n))) return 0;
  text[n] = 0;
  *length = n;
  return 1;
}

void WriteShortText(COut& out, const char* text, std::size_t n) {
  if (n > 255) n = 255;
  if (out.U8(static_cast<int>(n))) out.Bytes(text, static_cast<DWORD>(n));
}

// The channel whose instrument handles a patch change: the track's, or the event's own when the
// track plays every event on its own channel.
CInstrument* InstrumentFor(const CTrack& track, const CEvent& event) {
  int chan = track.GetChan() >= 0 ? track.GetChan() : event.GetChan();
  return CTheInstrMap::Get(track.GetPort(), chan);
}

// The track setting as the track chunks hold it: a nonzero high byte wins.
void SetTrackSetting(CTrack* track, int high, int low) {
  if (high != 0)
    track->SetSetting(-127, high);
  else
    track->SetSetting(static_cast<signed char>(low), 0);
}

// Reading events ---------------------------------------------------------------------------------

// Adds a new event at the stream's end; a patch change goes through its instrument, which folds
// the bank select messages just before it into it.
int AddEvent(CLoadContext& ctx, CStream* stream, const CTrack& track, const CEvent& event) {
  int ok;
  CInstrument* instrument =
      event.GetType() == CEvent::Patch ? InstrumentFor(track, event) : nullptr;
  if (instrument)
    ok = CInstrument::CombineBankAndPatch(event, stream, stream->GetCount());
  else
    ok = stream->InsertAt(stream->GetCount(), event, 1);
  if (!ok) ctx.Fail(CSeqFile::FileNoMemory);
  return ok;
}

// length bytes of text into a new buffer (terminated); null after a failure.
char* ReadTextBytes(CLoadContext& ctx, DWORD length, CBuffer& buffer) {
  CIn& in = ctx.m_in;
  if (length > in.Left()) {
    in.Fail(CSeqFile::FileReadError);
    return nullptr;
  }
  if (!buffer.Allocate(static_cast<std::size_t>(length) + 1)) {
    ctx.Fail(CSeqFile::FileNoMemory);
    return nullptr;
  }
  if (!in.Bytes(buffer.Get(), length)) return nullptr;
  return buffer.Get();
}

// A text event of kind; 0 after a failure.
int ReadTextEvent(CLoadContext& ctx, int kind, long time, DWORD length, CEvent* event) {
  CBuffer buffer;
  char* text = ReadTextBytes(ctx, length, buffer);
  if (!text) return 0;
  *event = CEvent(kind, text);
  if (*text && !event->GetPayload()) {
    ctx.Fail(CSeqFile::FileNoMemory);
    return 0;
  }
  event->SetTime(time);
  return 1;
}

int ReadChordEvent(CLoadContext& ctx, long time, CEvent* event) {
  CIn& in = ctx.m_in;
  DWORD length;
  if (!in.U32(&length)) return 0;
  CBuffer buffer;
  char* name = ReadTextBytes(ctx, length, buffer);
  if (!name) return 0;
  *event = CEvent(CEvent::Chord);
  ChordData* chord = event->GetChordData();
  if (!chord || !chord->m_strName.SetText(name)) {
    ctx.Fail(CSeqFile::FileNoMemory);
    return 0;
  }
  int strings;
  if (!in.U8(&strings)) return 0;
  if (strings > 0) {
    if (static_cast<DWORD>(2 * strings) > in.Left()) {
      in.Fail(CSeqFile::FileReadError);
      return 0;
    }
    if (!event->SetGridStringCount(strings)) {
      ctx.Fail(CSeqFile::FileNoMemory);
      return 0;
    }
    for (int i = 0; i < strings; ++i) {
      int fret, finger;
      if (!in.I8(&fret) || !in.I8(&finger)) return 0;
      event->SetFret(i, fret);
      event->SetFinger(i, finger);
    }
  }
  event->SetTime(time);
  return 1;
}

// A wave embedded in a previous-form file: the audio engine reads it from the song file itself.
// Adds an event for each channel that holds audio.
void ReadEmbeddedWave(CLoadContext& ctx, CStream* stream, const CTrack& track, long time) {
  CIn& in = ctx.m_in;
  DWORD length;
  if (!in.U32(&length)) return;
  LONG at = in.Position();
  if (length > in.Left()) {
    in.Fail(CSeqFile::FileReadError);
    return;
  }
  CAudEvent* first = CAudEvent::Create();
  CAudEvent* second = CAudEvent::Create();
  if (!first || !second) {
    CAudEvent::Destroy(first);
    CAudEvent::Destroy(second);
    ctx.Fail(CSeqFile::FileNoMemory);
  } else if (!first->ImportRiffWave(ctx.m_pszPathName, second, at)) {
    CAudEvent::Destroy(first);
    CAudEvent::Destroy(second);
    // The audio engine's status says why (lack of memory, an encoding it cannot decode); a
    // read failure when it says nothing more.
    ctx.MapAudio();
    ctx.Fail(CSeqFile::FileReadError);
  } else {
    for (CAudEvent* audio : {first, second}) {
      if (audio->GetDuration() <= 0) {
        CAudEvent::Destroy(audio);
        continue;
      }
      CEvent event(audio);  // owns the audio event from here on
      event.SetTime(time);
      if (ctx.Ok()) AddEvent(ctx, stream, track, event);
    }
  }
  in.SeekTo(at + static_cast<LONG>(length));
  ctx.MapAudio();
  if (ctx.m_seq.GetClockSource() == CSeq::ClockInternal) ctx.m_seq.SetClockSource(CSeq::ClockAudio);
}

// Reads one record and adds its events. 0 after a failure.
int ReadRecord(CLoadContext& ctx, EVENTFORM form, CStream* stream, const CTrack& track) {
  CIn& in = ctx.m_in;
  SeqEvt record;
  if (form == FormFirst) {
    if (!in.Bytes(record.m_ab, sizeof record.m_ab)) return 0;
    CEvent event;
    if (!record.ConvertToCEvent(event)) {
      ctx.Fail(CSeqFile::FileReadError);
      return 0;
    }
    return AddEvent(ctx, stream, track, event);
  }
  if (!in.Bytes(record.m_ab, 4)) return 0;
  const long time = static_cast<long>(GetU24(record.m_ab));
  const int kind = record.m_ab[3];
  if (kind >= 0x90) {
    DWORD more = kind < 0xA0 ? 4 : (kind >= 0xC0 && kind < 0xE0) || kind >= 0xF0 ? 1 : 2;
    if (!in.Bytes(record.m_ab + 4, more)) return 0;
    CEvent event;
    if (!record.ConvertToCEvent(event)) {
      ctx.Fail(CSeqFile::FileReadError);
      return 0;
    }
    return AddEvent(ctx, stream, track, event);
  }

  CEvent event;
  DWORD length;
  int textKind = 0;
  if (form == FormSecond) {
    // The previous encoding names its text and wave kinds in the text kind map.
    const BYTE* codes = ctx.m_abTextKinds;
    if (kind == codes[CodeText])
      textKind = CEvent::Text;
    else if (kind == codes[CodeLyric])
      textKind = CEvent::Lyric;
    else if (kind == codes[CodeMciCmd])
      textKind = CEvent::MCICmd;
    else if (kind == codes[CodeWave]) {
      ReadEmbeddedWave(ctx, stream, track, time);
      return ctx.Ok();
    }
  } else if (kind == CEvent::Text || kind == CEvent::Lyric || kind == CEvent::MCICmd) {
    textKind = kind;
  }
  if (textKind) {
    if (!in.U32(&length) || !ReadTextEvent(ctx, textKind, time, length, &event)) return 0;
    return AddEvent(ctx, stream, track, event);
  }
  if (form == FormCurrent) {
    switch (kind) {
      case CEvent::Wave: {
        CAudEvent* audio = nullptr;
        int ok = CAudArchive::Read(in.File(), &audio);
        in.Resync();
        ctx.MapAudio();
        if (!ok || !audio) {
          CAudEvent::Destroy(audio);
          ctx.Fail(CSeqFile::FileReadError);
          return 0;
        }
        CEvent wave(audio);  // owns the audio event from here on
        wave.SetTime(time);
        // The audio engine's record must end within the chunk.
        if (in.GetBound() >= 0 && in.Position() > in.GetBound()) {
          ctx.Fail(CSeqFile::FileReadError);
          return 0;
        }
        return ctx.Ok() && AddEvent(ctx, stream, track, wave);
      }
      case CEvent::Expression: {
        int ignored;
        if (!in.I16(&ignored) || !in.U32(&length) ||
            !ReadTextEvent(ctx, CEvent::Expression, time, length, &event))
          return 0;
        return AddEvent(ctx, stream, track, event);
      }
      case CEvent::Hairpin: {
        BYTE b[8];
        if (!in.Bytes(b, sizeof b)) return 0;
        event = CEvent(CEvent::Hairpin);
        event.SetIsCrescendo(GetI16(b));
        event.SetDuration(static_cast<WORD>(GetU16(b + 2)));
        event.SetTime(time);
        return AddEvent(ctx, stream, track, event);
      }
      case CEvent::Chord:
        if (!ReadChordEvent(ctx, time, &event)) return 0;
        return AddEvent(ctx, stream, track, event);
      default: break;
    }
  }
  // Any other kind is skipped by its length.
  return in.U32(&length) && in.Skip(length);
}

// A new stream of the track, named.
CStream* NewLoadStream(CLoadContext& ctx, CTrack* track, const char* name) {
  CStream* stream = CStream::Create(track, 1, CStream::AutoShrink, CStream::TrackStream);
  if (!stream) {
    ctx.Fail(CSeqFile::FileNoMemory);
    return nullptr;
  }
  stream->SetName(name);
  if (std::strcmp(stream->GetName(), name) != 0) ctx.Fail(CSeqFile::FileNoMemory);
  return stream;
}

void ReadEventChunk(CLoadContext& ctx, EVENTFORM form) {
  CIn& in = ctx.m_in;
  CTrack* track = ReadTrackNumber(ctx);
  if (!track) return;
  char name[256];
  int n = 0;
  CStream* stream = nullptr;
  if (form == FormCurrent) {
    stream = CStream::Create(track, 1, CStream::AutoShrink, CStream::TrackStream);
    if (!stream) {
      ctx.Fail(CSeqFile::FileNoMemory);
      return;
    }
    if (!ReadShortText(in, name, &n)) return;
    stream->SetName(name);
    if (std::strcmp(stream->GetName(), name) != 0) ctx.Fail(CSeqFile::FileNoMemory);
  } else {
    // The previous forms name their streams after the track.
    std::size_t len = std::strlen(track->GetName());
    n = static_cast<int>(len > 255 ? 255 : len);
    std::memcpy(name, track->GetName(), static_cast<std::size_t>(n));
    name[n] = 0;
    stream = NewLoadStream(ctx, track, name);
    if (!stream) return;
  }
  DWORD count = 0;
  if (form == FormFirst) {
    int c;
    if (in.U16(&c)) count = static_cast<DWORD>(c);
  } else {
    in.U32(&count);
  }
  // More records than a stream holds are read into a scratch stream, sorted there and handed
  // to the track as several streams of the same name. (Chunk 18 makes its own streams of 12000
  // events as it reads.)
  CStream* scratch = nullptr;
  if (form != FormSecond && count > static_cast<DWORD>(CStream::kMaxEvents) && ctx.Ok()) {
    scratch = CStream::CreateScratch(nullptr, 1);
    if (scratch) scratch->SetName(stream->GetName());
    if (!scratch || std::strcmp(scratch->GetName(), stream->GetName()) != 0) {
      CStream::Destroy(scratch);
      ctx.Fail(CSeqFile::FileNoMemory);
      return;
    }
  }
  CStream* target = scratch ? scratch : stream;
  for (DWORD i = 0; i < count && ctx.Ok(); ++i) {
    if (form == FormSecond && target->GetCount() >= kSecondFormStreamSize) {
      target->TemporalSort();
      target = NewLoadStream(ctx, track, name);
      if (!target) return;
      if (!ctx.Ok()) break;
    }
    if (!ReadRecord(ctx, form, target, *track)) break;
  }
  target->TemporalSort();
  if (!scratch) return;
  // What was read stays, also after a failure: the empty stream made first gives way to the
  // streams the scratch stream fills.
  if (scratch->HandOutTo(track))
    CStream::Destroy(stream);
  else
    ctx.Fail(CSeqFile::FileNoMemory);
  CStream::Destroy(scratch);
}

// Writing events ---------------------------------------------------------------------------------

// Copies the temporary wave file into the song file; the number of bytes copied, or -1.
long CopyFile(COut& out, const char* path) {
  CBufDiskFile src(8192);
  if (!src.Open(path, CBufDiskFile::modeRead)) {
    out.Fail(CSeqFile::FileReadError);
    return -1;
  }
  DWORD size = 4096;
  BYTE* buffer = nullptr;
  while (size > 0 && !(buffer = static_cast<BYTE*>(sysmem::Alloc(size)))) size /= 2;
  if (!buffer) {
    out.Fail(CSeqFile::FileNoMemory);
    return -1;
  }
  long total = 0;
  for (;;) {
    DWORD n = src.Read(buffer, size);
    if (n == 0 || !out.Bytes(buffer, n)) break;
    total += static_cast<long>(n);
  }
  sysmem::Free(buffer);
  src.Close();
  return out.Ok() ? total : -1;
}

// An audio event as a complete RIFF WAVE file inside the record. A wave that cannot be
// exported ends the save: its audio would otherwise be lost without a word.
int WriteEmbeddedWave(COut& out, const CEvent& event) {
  const CAudEvent* audio = event.GetAudEvent();
  char path[1024];
  if (!CreateTempFile(nullptr, "WAV", path, sizeof path)) {
    out.Fail(CSeqFile::FileWriteError);
    return 0;
  }
  int exported = audio->ExportRiffWave(path, nullptr);
  MapAudioStatus(out.Result(), nullptr);
  if (!exported) {
    out.Fail(CSeqFile::FileWriteError);
  } else {
    BYTE h[4];
    PutU24(h, static_cast<DWORD>(event.GetTime()));
    h[3] = CEvent::Wave;
    if (out.Bytes(h, sizeof h)) {
      LONG at = out.File().GetPosition();
      if (at < 0) out.Fail(CSeqFile::FileWriteError);
      if (out.U32(0)) {
        long copied = CopyFile(out, path);
        if (copied >= 0) out.PatchU32(at, static_cast<DWORD>(copied));
      }
    }
  }
  std::remove(path);
  return out.Ok();
}

// A text as uint32 length and bytes, after the record header (and a marker word for kind 5).
int WriteTextRecord(COut& out, const BYTE* header, DWORD headerSize, const char* text) {
  DWORD n = static_cast<DWORD>(std::strlen(text));
  BYTE b[10];
  std::memcpy(b, header, headerSize);
  PutU32(b + headerSize, n);
  return out.Bytes(b, headerSize + 4) && out.Bytes(text, n);
}

// The records of one event; how many were written, or -1 after a failure.
int WriteRecords(COut& out, const CEvent& event, const CTrack& owner, bool previous) {
  BYTE b[12];
  PutU24(b, static_cast<DWORD>(event.GetTime()));
  const int kind = event.GetType();
  b[3] = static_cast<BYTE>(event.GetStatus());
  // Previous encoding: no enharmonic spelling in the top bits.
  const BYTE mask = previous ? 0x7F : 0xFF;
  DWORD n = 0;
  switch (kind) {
    case CEvent::Note:
      b[4] = static_cast<BYTE>(event.GetData1() & mask);
      b[5] = static_cast<BYTE>(event.GetData2() & mask);
      PutU16(b + 6, event.GetDuration());
      n = 8;
      break;
    case CEvent::KeyAft:
      b[4] = static_cast<BYTE>(event.GetData1() & mask);
      b[5] = static_cast<BYTE>(event.GetData2() & mask);
      n = 6;
      break;
    case CEvent::Control:
    case CEvent::Wheel:
      b[4] = static_cast<BYTE>(event.GetData1());
      b[5] = static_cast<BYTE>(event.GetData2());
      n = 6;
      break;
    case CEvent::ChanAft:
    case CEvent::Sysx:
      b[4] = static_cast<BYTE>(event.GetData1());
      n = 5;
      break;
    case CEvent::Patch: {
      // The bank goes out as the instrument's bank select messages before the program change.
      CEvent parts[3];
      const CInstrument* instrument = InstrumentFor(owner, event);
      unsigned count = instrument ? instrument->SeparateBankAndPatch(event, parts) : 0;
      if (count == 0) {
        // No instrument, or a bank its method cannot select: the program change alone.
        parts[0] = event;
        count = 1;
      }
      for (unsigned i = 0; i < count; ++i) {
        const CEvent& e = parts[i];
        BYTE r[6];
        PutU24(r, static_cast<DWORD>(e.GetTime()));
        r[3] = static_cast<BYTE>(e.GetStatus());
        r[4] = static_cast<BYTE>(e.GetData1());
        r[5] = static_cast<BYTE>(e.GetData2());
        if (!out.Bytes(r, e.GetType() == CEvent::Patch ? 5 : 6)) return -1;
      }
      return static_cast<int>(count);
    }
    case CEvent::Text:
    case CEvent::Lyric:
    case CEvent::MCICmd: return WriteTextRecord(out, b, 4, event.GetText()) ? 1 : -1;
    case CEvent::Wave:
      // An audio event that never got its audio object holds nothing to write.
      if (!event.GetAudEvent()) return 0;
      if (previous) return WriteEmbeddedWave(out, event) ? 1 : -1;
      if (!out.Bytes(b, 4)) return -1;
      if (!CAudArchive::Write(out.File(), event.GetAudEvent())) {
        MapAudioStatus(out.Result(), nullptr);
        out.Fail(CSeqFile::FileWriteError);
        return -1;
      }
      MapAudioStatus(out.Result(), nullptr);
      return out.Ok() ? 1 : -1;
    case CEvent::Expression:
      if (previous) return 0;
      PutU16(b + 4, kUnmarkedWord);
      return WriteTextRecord(out, b, 6, event.GetText()) ? 1 : -1;
    case CEvent::Hairpin:
      if (previous) return 0;
      PutU16(b + 4, static_cast<DWORD>(event.GetIsCrescendo()));
      PutU16(b + 6, event.GetDuration());
      PutU16(b + 8, kUnmarkedWord);
      PutU16(b + 10, kUnmarkedWord);
      n = 12;
      break;
    case CEvent::Chord: {
      if (previous) return 0;
      const ChordData* chord = event.GetChordData();
      if (!chord) return 0;
      if (!WriteTextRecord(out, b, 4, chord->m_strName.GetText())) return -1;
      int strings = chord->m_pGrid ? chord->m_nGridStrings : 0;
      if (strings > 255) strings = 255;
      if (!out.U8(strings)) return -1;
      for (int i = 0; i < strings; ++i) {
        BYTE pair[2] = {static_cast<BYTE>(event.GetFret(i)), static_cast<BYTE>(event.GetFinger(i))};
        if (!out.Bytes(pair, 2)) return -1;
      }
      return 1;
    }
    default:
      // Kinds without a record (an event of no kind) are left out.
      return 0;
  }
  return out.Bytes(b, n) ? 1 : -1;
}
}  // namespace

void WriteEvents(COut& out, const CStream& stream, const CTrack& owner, bool previous) {
  LONG at = out.BeginChunk(previous ? kSecondEvents : kEvents);
  out.U16(owner.GetTrackNumber());
  if (!previous) WriteShortText(out, stream.GetName(), std::strlen(stream.GetName()));
  LONG countAt = out.Ok() ? out.File().GetPosition() : -1;
  if (out.Ok() && countAt < 0) out.Fail(CSeqFile::FileWriteError);
  out.U32(static_cast<DWORD>(stream.GetCount()));
  DWORD records = 0;
  for (int i = 0; i < stream.GetCount() && out.Ok(); ++i) {
    int n = WriteRecords(out, stream.GetAt(i), owner, previous);
    if (n < 0) break;
    records += static_cast<DWORD>(n);
  }
  if (records != static_cast<DWORD>(stream.GetCount())) out.PatchU32(countAt, records);
  out.EndChunk(at);
}

// Reading track chunks ---------------------------------------------------------------------------

namespace {
// A stored audio port (negative) whose output is not on this machine becomes the first audio
// output, and a track that was meant for one side of a stereo pair keeps its side through the
// pan. Both track chunk forms read ports this way, so a song reads back the same from either.
void SetStoredPort(CTrack* track, int port) {
  if (port >= 0 || CTheOutPorts::GetAudioOutChan(port) >= 0) {
    track->SetPort(port);
    return;
  }
  track->SetPort(CTheOutPorts::ConvertAudioChannelToPortNumber(0));
  if (CAudChannels::GetOutputCount() == 1 &&
      CAudChannels::GetOutputBus(0) == CAudChannels::BUS_STEREO) {
    if (port == -3) track->SetPan(0);
    if (port == -2) track->SetPan(127);
  }
}
}  // namespace

void ReadEvents(CLoadContext& ctx) { ReadEventChunk(ctx, FormCurrent); }
void ReadSecondEvents(CLoadContext& ctx) { ReadEventChunk(ctx, FormSecond); }
void ReadFirstEvents(CLoadContext& ctx) { ReadEventChunk(ctx, FormFirst); }

void ReadTrack(CLoadContext& ctx) {
  CIn& in = ctx.m_in;
  CTrack* track = ReadTrackNumber(ctx);
  if (!track) return;
  char name[256];
  int n, bank, patch, volume, pan, key, vel, high, low, reserved, port, chan, mute, archived;
  long time;
  if (!ReadShortText(in, name, &n) || !in.I16(&bank) || !in.I16(&patch) || !in.I16(&volume) ||
      !in.I16(&pan) || !in.I8(&key) || !in.I8(&vel) || !in.I32(&time) || !in.U8(&high) ||
      !in.I8(&low) || !in.U8(&reserved) || !in.Skip(static_cast<DWORD>(reserved)) ||
      !in.I8(&port) || !in.I8(&chan) || !in.U8(&mute) || !in.U8(&archived))
    return;
  if (!track->m_strName.SetText(name, static_cast<std::size_t>(n))) {
    ctx.Fail(CSeqFile::FileNoMemory);
    return;
  }
  track->SetBank(bank);
  track->SetPatch(patch);
  track->SetVolume(volume);
  track->SetPan(pan);
  track->SetKeyPlus(key);
  track->SetVelPlus(vel);
  // The port before the time offset: setting an audio port clears the offset, and the offset
  // read here is the one the track had.
  SetStoredPort(track, port);
  track->SetTimePlus(time);
  SetTrackSetting(track, high, low);
  track->SetChan(chan);
  track->SetIsMute(mute);
  track->SetIsArchived(archived);
}

void ReadOldTrack(CLoadContext& ctx) {
  CIn& in = ctx.m_in;
  CTrack* track = ReadTrackNumber(ctx);
  if (!track) return;
  char first[256], second[256];
  int n1, n2, chan, key, vel, port, flags;
  if (!ReadShortText(in, first, &n1) || !ReadShortText(in, second, &n2) || !in.I8(&chan) ||
      !in.I8(&key) || !in.I8(&vel) || !in.I8(&port) || !in.U8(&flags))
    return;
  if (n1 > 0 || n2 > 0) {
    char name[256 + 3 + 256];
    if (n1 > 0 && n2 > 0)
      std::snprintf(name, sizeof name, "%s | %s", first, second);
    else
      std::snprintf(name, sizeof name, "%s", n1 > 0 ? first : second);
    if (!track->m_strName.SetText(name)) {
      ctx.Fail(CSeqFile::FileNoMemory);
      return;
    }
  }
  track->SetChan(chan);
  track->SetKeyPlus(key);
  track->SetVelPlus(vel);
  SetStoredPort(track, port);
  track->SetIsMute(flags & 0x02);
  track->SetIsArchived(flags & 0x10);
}

void ReadTrackName(CLoadContext& ctx) {
  CTrack* track = ReadTrackNumber(ctx);
  char name[256];
  int n;
  if (!track || !ReadShortText(ctx.m_in, name, &n)) return;
  if (!track->m_strName.SetText(name, static_cast<std::size_t>(n)))
    ctx.Fail(CSeqFile::FileNoMemory);
}

void ReadShortTimeOffset(CLoadContext& ctx) {
  CTrack* track = ReadTrackNumber(ctx);
  int t;
  if (track && ctx.m_in.I16(&t)) track->SetTimePlus(t);
}

void ReadLongTimeOffset(CLoadContext& ctx) {
  CTrack* track = ReadTrackNumber(ctx);
  long t;
  if (track && ctx.m_in.I32(&t)) track->SetTimePlus(t);
}

void ReadTrackPatch(CLoadContext& ctx) {
  CTrack* track = ReadTrackNumber(ctx);
  int v;
  if (track && ctx.m_in.I16(&v)) track->SetPatch(v);
}

void ReadTrackBank(CLoadContext& ctx) {
  CTrack* track = ReadTrackNumber(ctx);
  int v;
  if (track && ctx.m_in.I16(&v)) track->SetBank(v);
}

void ReadTrackVolume(CLoadContext& ctx) {
  CTrack* track = ReadTrackNumber(ctx);
  int volume, pan;
  if (track && ctx.m_in.I16(&volume) && ctx.m_in.I16(&pan)) {
    track->SetVolume(volume);
    track->SetPan(pan);
  }
}

void ReadTrackSetting(CLoadContext& ctx) {
  CTrack* track = ReadTrackNumber(ctx);
  int high, low, zero;
  if (track && ctx.m_in.U8(&high) && ctx.m_in.I8(&low) && ctx.m_in.I16(&zero))
    SetTrackSetting(track, high, low);
}

void ReadTrackLoop(CLoadContext& ctx) {
  CIn& in = ctx.m_in;
  int number, count;
  if (!in.I16(&number) || !in.U16(&count)) return;
  if (!ctx.m_pLoopTable) {
    ctx.Fail(CSeqFile::FileNoMemory);
    return;
  }
  if (count <= 1) return;
  CTrack* track = FindOrCreateTrack(ctx, number);
  if (track && !ctx.m_pLoopTable->Set(reinterpret_cast<SLOT>(track), count))
    ctx.Fail(CSeqFile::FileNoMemory);
}

void ExpandTrackLoops(CLoadContext& ctx) {
  CSeq& seq = ctx.m_seq;
  CMeterMap* meter = seq.GetMeterMap();
  if (!ctx.m_pLoopTable || !meter) return;
  // The song's length in measures, at least 250.
  long songMeasures = meter->Tick2Meas(meter->TickNextMeas(seq.GetLastEventStartTime()) - 1);
  if (songMeasures < 1) songMeasures = 1;
  if (songMeasures < kLoopSongMeasures) songMeasures = kLoopSongMeasures;
  for (long i = 0; i < ctx.m_pLoopTable->GetCount(); ++i) {
    SLOT key, value;
    ctx.m_pLoopTable->GetAt(i, &key, &value);
    CTrack* track = reinterpret_cast<CTrack*>(key);
    long count = static_cast<long>(value);
    if (count <= 1 || track->GetStreamCount() < 1) continue;
    CStream* first = track->GetStream(0);
    // Copies of an empty stream would hold nothing but a start time, which no file keeps:
    // the song would be as long as the loop in this load and lose that length on its save.
    if (first->GetCount() == 0) continue;
    const long next = meter->TickNextMeas(first->GetLastEventStartTime());
    // Past the measures the meter map can count, the next measure comes out before the last
    // event (or below 0): copies placed by it would start before their time.
    if (next <= first->GetLastEventStartTime()) {
      ctx.m_bLoopWarning = 1;
      continue;
    }
    long measures = meter->Tick2Meas(next - 1);
    if (measures < 1) measures = 1;
    const long covering = (measures + songMeasures - 1) / measures;
    if (count == kLoopToSongEnd) {
      count = covering < 1 ? 1 : covering;
    } else if (count * measures > songMeasures) {
      count = covering < 1 ? 1 : covering;
      ctx.m_bLoopWarning = 1;
    }
    const long start = first->GetStartTime();
    const long span = first->GetLastEventStartTime() - start;
    for (long k = 1; k < count; ++k) {
      const long at = start + k * next;
      // Event times have 24 bits: copies that would not fit are not made.
      if (at + span > CEvent::kMaxTime) {
        ctx.m_bLoopWarning = 1;
        break;
      }
      CStream* clone = first->CreateClone(track, CStream::WithEvents, CStream::WithProps);
      if (!clone) {
        ctx.Fail(CSeqFile::FileNoMemory);
        continue;
      }
      clone->SetStartTime(at, 1);
    }
  }
}

// Writing track chunks ---------------------------------------------------------------------------

void WriteTrack(COut& out, const CTrack& track) {
  LONG at = out.BeginChunk(kTrack);
  out.U16(track.GetTrackNumber());
  WriteShortText(out, track.GetName(), std::strlen(track.GetName()));
  BYTE b[20];
  PutU16(b, static_cast<DWORD>(track.GetBank()));
  PutU16(b + 2, static_cast<DWORD>(track.GetPatch()));
  PutU16(b + 4, static_cast<DWORD>(track.GetVolume()));
  PutU16(b + 6, static_cast<DWORD>(track.GetPan()));
  b[8] = static_cast<BYTE>(track.GetKeyPlus());
  b[9] = static_cast<BYTE>(track.GetVelPlus());
  PutU32(b + 10, static_cast<DWORD>(track.GetTimePlus()));
  b[14] = static_cast<BYTE>(track.GetSettingHigh());
  b[15] = static_cast<BYTE>(track.GetSettingLow());
  b[16] = 0;  // no reserved text
  b[17] = static_cast<BYTE>(track.GetPort());
  b[18] = static_cast<BYTE>(track.GetChan());
  b[19] = static_cast<BYTE>(track.GetIsMute());
  out.Bytes(b, sizeof b);
  out.U8(track.GetIsArchived());
  out.EndChunk(at);
}

void WriteOldTrack(COut& out, const CTrack& track) {
  LONG at = out.BeginChunk(kOldTrack);
  out.U16(track.GetTrackNumber());
  const char* name = track.GetName();
  std::size_t len = std::strlen(name);
  std::size_t first = len < 15 ? len : 15;
  std::size_t second = len - first < 15 ? len - first : 15;
  WriteShortText(out, name, first);
  WriteShortText(out, name + first, second);
  int port = track.GetPort() < 0    ? -1
             : track.GetPort() > 15 ? track.GetPort() % 16
                                    : track.GetPort();
  BYTE b[5] = {
      static_cast<BYTE>(track.GetChan()), static_cast<BYTE>(track.GetKeyPlus()),
      static_cast<BYTE>(track.GetVelPlus()), static_cast<BYTE>(port),
      static_cast<BYTE>((track.GetIsMute() ? 0x02 : 0) | (track.GetIsArchived() ? 0x10 : 0))};
  out.Bytes(b, sizeof b);
  out.EndChunk(at);
}

void WriteTrackName(COut& out, const CTrack& track) {
  LONG at = out.BeginChunk(kTrackName);
  out.U16(track.GetTrackNumber());
  WriteShortText(out, track.GetName(), std::strlen(track.GetName()));
  out.EndChunk(at);
}

void WriteTrackProps(COut& out, const CTrack& track) {
  const int number = track.GetTrackNumber();
  if (track.GetBank() != -1 && out.ChunkHeader(kTrackBank, 4) && out.U16(number))
    out.U16(track.GetBank());
  if (track.GetPatch() != -1 && out.ChunkHeader(kTrackPatch, 4) && out.U16(number))
    out.U16(track.GetPatch());
  if (track.GetTimePlus() != 0) {
    long t = track.GetTimePlus();
    int clamped = t > 32767 ? 32767 : t < -32767 ? -32767 : static_cast<int>(t);
    if (out.ChunkHeader(kShortTimeOffset, 4) && out.U16(number)) out.U16(clamped);
    if (out.ChunkHeader(kLongTimeOffset, 6) && out.U16(number)) out.U32(static_cast<DWORD>(t));
  }
  if ((track.GetVolume() != -1 || track.GetPan() != -1) && out.ChunkHeader(kTrackVolume, 6) &&
      out.U16(number) && out.U16(track.GetVolume()))
    out.U16(track.GetPan());
  if (out.ChunkHeader(kTrackSetting, 6) && out.U16(number) && out.U8(track.GetSettingHigh()) &&
      out.U8(track.GetSettingLow()))
    out.U16(0);
}

}  // namespace nativefile
