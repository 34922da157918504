// The song property chunks: the song record, notes, named properties and bags, the text kind
// map, mark-MIDI, machine control, sync output port, MIDI echo, metronome, system-exclusive
// banks and the audio archive.
#include <algorithm>
#include <cstring>

#include "audio/seq_aud_bridge.h"
#include "files/native_chunks.h"
#include "model/event.h"
#include "model/seq.h"
#include "model/seq_bag.h"
#include "model/stream.h"
#include "model/sysx_bank.h"
#include "model/track.h"
#include "platform/radore/aud_archive.h"
#include "platform/radore/audio.h"
#include "platform/system/codepage.h"
#include "platform/system/memory.h"
#include "platform/zavirev/file.h"
#include "timemaps/tempo_map.h"

namespace nativefile {

namespace {
// Size of the fixed song record. Offsets up to 77 carry fields in the code below; the bytes that
// WriteSongProps does not set, among them 78 to 88, go out as zero, and ReadSongProps does not
// look at them.
constexpr DWORD kSongPropsSize = 89;
// The fader chunk stores no name of its own, so ReadFaderBag files its body under this one.
constexpr char kFaderBagName[] = "FADERS";
// A first byte of this value in the stored notes stands for m_bNotesFlag and is not part of the
// text: WriteNotes puts it in front and ReadNotes takes it off.
constexpr BYTE kNotesFlagChar = 0x40;
constexpr DWORD kMaxNotesCount = 0xFFFF;  // the count field holds the text and its NUL

// The six text properties, in the order they are written.
struct TextProperty {
  const char* name;
  // Pointer to the song's member, so that one loop can serve the six properties in both
  // directions.
  CString CSeq::*member;
};
// The names are file format: ReadNamedProperty compares them exactly, case included, and
// WriteNamedProperties copies them into a field of CSeqBag::kNameSize bytes, so a name has to be
// shorter than that.
constexpr TextProperty kTextProperties[] = {
    {"Title", &CSeq::m_strTitle},
    {"Subtitle", &CSeq::m_strSubtitle},
    {"Instructions", &CSeq::m_strInstructions},
    {"Author", &CSeq::m_strAuthor},
    {"Copyright", &CSeq::m_strCopyright},
    {"Keywords", &CSeq::m_strKeywords},
};

// Key signatures of the key index of older files (sharps positive, flats negative).
constexpr signed char kOldKeys[12] = {0, -5, 2, -3, 4, -1, -6, 1, -4, 3, -2, 5};

// The text kind names of the previous event encoding, in the order of the context's codes, and
// the codes the previous form writes for them.
constexpr const char* kTextKindNames[kTextKindCodes] = {"MCICmd", "Text", "Lyric", "Wave"};
// Runs parallel to kTextKindNames: "MCICmd" at index 0 is written with code 3, "Text" at index 1
// with code 1. ReadTextKindMap does not assume these values but takes the codes from the file.
constexpr BYTE kTextKindWritten[kTextKindCodes] = {3, 1, 2, 4};

// Inverse of ClockFromCode; a clock without a case of its own is written as 0, which reads back as
// ClockInternal.
int ClockCode(CSeq::CLOCK c) {
  switch (c) {
    case CSeq::ClockMidi: return 1;
    case CSeq::ClockSmpte: return 3;
    case CSeq::ClockAudio: return 4;
    default: return 0;
  }
}

// Codes without a case, such as 2, fall back to the internal clock, so an unknown value does not
// fail the load.
CSeq::CLOCK ClockFromCode(int code) {
  switch (code) {
    case 1: return CSeq::ClockMidi;
    case 3: return CSeq::ClockSmpte;
    case 4: return CSeq::ClockAudio;
    default: return CSeq::ClockInternal;
  }
}

// Ports of the previous form: four bits, none below 0.
int PreviousPort(int port) { return port < 0 ? -1 : port > 15 ? port % 16 : port; }

// A buffer from the fault-injectable allocator, freed with the object.
class CBuffer {
 public:
  // A failed allocation leaves Get() null and sets no result: whoever uses the buffer has to test
  // it and report FileNoMemory.
  explicit CBuffer(std::size_t n) : m_p(static_cast<char*>(sysmem::Alloc(n))) {}
  ~CBuffer() { sysmem::Free(m_p); }
  // Not copyable, since two objects holding the same pointer would free it twice.
  CBuffer(const CBuffer&) = delete;
  CBuffer& operator=(const CBuffer&) = delete;
  char* Get() const { return m_p; }

 private:
  char* m_p;
};

// Reads n bytes of text into buffer (made with room for n + 1; the caller has checked that the
// chunk holds them) and ends them with a NUL.
bool ReadTextBody(CLoadContext& ctx, const CBuffer& buffer, DWORD n) {
  // The test for a failed allocation sits here, so a caller can make the buffer and pass it on
  // without looking at it first.
  if (!buffer.Get()) {
    ctx.Fail(CSeqFile::FileNoMemory);
    return false;
  }
  if (!ctx.m_in.Bytes(buffer.Get(), n)) return false;
  buffer.Get()[n] = 0;
  return true;
}

// A short name: uint8 length and the bytes (at most 255).
int ReadShortName(CIn& in, char name[256], int* length) {
  // The length byte is 0 to 255, so the longest name plus its NUL just fills the 256 bytes. The
  // length is handed back separately because the bytes may themselves contain a NUL.
  int n;
  if (!in.U8(&n) || !in.Bytes(name, static_cast<DWORD>(n))) return 0;
  name[n] = 0;
  *length = n;
  return 1;
}

void WriteShortName(COut& out, const char* text) {
  std::size_t n = std::strlen(text);
  // Longer names are cut, since the length field is a single byte.
  if (n > 255) n = 255;
  if (out.U8(static_cast<int>(n))) out.Bytes(text, static_cast<DWORD>(n));
}

// A new bag of that name holding the rest of the body.
void ReadBag(CLoadContext& ctx, const char* name, long long length) {
  // Shared by ReadNamedProperty and ReadFaderBag, which pass a length above 0. The bag takes its
  // data from the file directly, not through the reader.
  CIn& in = ctx.m_in;
  CSeqBag* bag = CSeqBag::Create();
  if (!bag) {
    ctx.Fail(CSeqFile::FileNoMemory);
    return;
  }
  bag->SetName(name);
  // Data the file does not hold cannot be read: refused before anything is allocated for it.
  bool read = length <= static_cast<long long>(in.Left()) &&
              bag->ReadFromFile(in.File(), static_cast<long>(length));
  // The bag moved the file behind the reader's back, so the position has to be taken from the file
  // again before the next field is read.
  in.Resync();
  // Until Add succeeds the bag belongs to this function and is destroyed here on failure. A body
  // that is too long, a failed read and a failed Add are all reported as lack of memory.
  if (!read || !ctx.m_seq.GetBags().Add(bag)) {
    CSeqBag::Destroy(bag);
    ctx.Fail(CSeqFile::FileNoMemory);
  }
}

// The common tail of the three bank chunks: creates the bank and reads its data.
void ReadBankData(CLoadContext& ctx, int number, DWORD length, int port, int autoSend,
                  const char* name, int nameLength) {
  // A bank without data is not created at all; its number, name and port are dropped without a
  // failure.
  if (length == 0) return;
  CSysxBank* bank = CSysxBank::Create(&ctx.m_seq, number);
  if (!bank) {
    ctx.Fail(CSeqFile::FileNoMemory);
    return;
  }
  bank->SetAutoSend(autoSend);
  bank->SetPort(port);
  if (!bank->m_strName.SetText(name, static_cast<std::size_t>(nameLength))) {
    ctx.Fail(CSeqFile::FileNoMemory);
    return;
  }
  CIn& in = ctx.m_in;
  // The length comes from the file and is checked against the bound before the bank gets to read
  // that much; File() then puts the file at the first data byte, just after the name.
  if (length > in.Left()) {
    ctx.Fail(CSeqFile::FileReadError);
    return;
  }
  CSysxBank::ADFFRESULT r = bank->AppendDataFromFile(in.File(), length);
  in.Resync();
  // Data that ends early or is not system-exclusive counts as a damaged file; other failures of
  // the append are reported as lack of memory.
  if (r == CSysxBank::AdffShortRead || r == CSysxBank::AdffNotSysx)
    ctx.Fail(CSeqFile::FileReadError);
  else if (r != CSysxBank::AdffOk)
    ctx.Fail(CSeqFile::FileNoMemory);
}
}  // namespace

// Song properties --------------------------------------------------------------------------------

void ReadSongProps(CLoadContext& ctx) {
  BYTE r[kSongPropsSize];
  // The whole record first: a short one sets nothing.
  if (!ctx.m_in.Bytes(r, sizeof r)) return;
  CSeq& seq = ctx.m_seq;
  seq.SetNow(GetI32(r));
  // Older meter records have no key, so the one stored here is kept in the context for
  // ReadMeterList, which sees it only if this chunk comes first. Index 7 gives 1 (one sharp),
  // index 10 gives -2 (two flats); 12 and above leave m_nOldKey as it was.
  if (r[12] < 12) ctx.m_nOldKey = kOldKeys[r[12]];
  seq.SetClockSource(ClockFromCode(r[13]));
  seq.m_nSongPosDelay = GetI16(r + 15);
  seq.m_bZeroCtrls = r[17];
  seq.m_bSongPosOut = r[18];
  seq.m_bSendContinue = r[19];
  seq.m_bChase = r[20];
  seq.m_bRange = r[21];
  seq.m_lLoopEnd = GetI32(r + 22);
  seq.m_bLoop = r[26];
  seq.m_lLoopStart = GetI32(r + 27);
  seq.m_metronome.m_bOnWhilePlaying = r[31];
  seq.m_metronome.m_bOnWhileRecording = r[32];
  seq.m_metronome.m_bAccent = r[33];
  seq.m_metronome.m_nCountInMeasures = r[34];
  // The masks are sets of bits: all 16 of them are kept.
  seq.m_nRecChanMask = static_cast<int>(GetU16(r + 35));
  // A zero mask is taken as not stored and leaves the song's present mask alone.
  if (GetU16(r + 38) != 0) seq.m_nRecKindMask = static_cast<int>(GetU16(r + 38));
  seq.m_nAppValue = r[40];
  // The table's size comes from the member, but its place in the record is fixed: it has to end
  // before offset 57, where the next field starts.
  std::memcpy(seq.m_abAppTable, r + 41, sizeof seq.m_abAppTable);
  seq.m_bLoop2 = r[57];
  if (CTempoMap* map = seq.GetTempoMap()) {
    // There are three ratios, 0 to 2; a larger index, say 7, is brought down to 2.
    map->SetWhichTempoRatioInEffect(r[58] > 2 ? 2 : r[58]);
    for (int i = 0; i < 3; ++i) map->SetTempoRatioValue(i, r[59 + i]);
  }
  // The upper seven bits tell whether the byte was filled in: 0xFE is off, 0xFF is on, and another
  // value, such as 0, leaves m_bSyncOut unchanged.
  if ((r[77] & 0xFE) == 0xFE) seq.m_bSyncOut = r[77] & 1;
  // The end written there is never before the last event's start: as an end mark it keeps the
  // end of a song that ends later (silence at the end) and changes nothing for other songs.
  const LONG end = GetI32(r + 73);
  // Zero or a negative value sets no end mark; a value beyond the largest event time is brought
  // down to it.
  if (end > 0) seq.SetEndMark(end > CEvent::kMaxTime ? CEvent::kMaxTime : end);
}

// Fills a zeroed record at the offsets ReadSongProps uses, so a field moved in one has to move in
// the other. Byte 12, the old key index, stays 0.
void WriteSongProps(COut& out, const CSeq& seq) {
  BYTE r[kSongPropsSize] = {};
  PutU32(r, static_cast<DWORD>(seq.GetNow()));
  r[13] = static_cast<BYTE>(ClockCode(seq.GetClockSource()));
  PutU16(r + 15, static_cast<DWORD>(seq.m_nSongPosDelay));
  r[17] = static_cast<BYTE>(seq.m_bZeroCtrls);
  r[18] = static_cast<BYTE>(seq.m_bSongPosOut);
  r[19] = static_cast<BYTE>(seq.m_bSendContinue);
  r[20] = static_cast<BYTE>(seq.m_bChase);
  r[21] = static_cast<BYTE>(seq.m_bRange);
  PutU32(r + 22, static_cast<DWORD>(seq.m_lLoopEnd));
  r[26] = static_cast<BYTE>(seq.m_bLoop);
  PutU32(r + 27, static_cast<DWORD>(seq.m_lLoopStart));
  r[31] = static_cast<BYTE>(seq.m_metronome.m_bOnWhilePlaying);
  r[32] = static_cast<BYTE>(seq.m_metronome.m_bOnWhileRecording);
  r[33] = static_cast<BYTE>(seq.m_metronome.m_bAccent);
  r[34] = static_cast<BYTE>(seq.m_metronome.m_nCountInMeasures);
  PutU16(r + 35, static_cast<DWORD>(seq.m_nRecChanMask));
  // Tells only whether echo is on. ReadSongProps skips this byte; the mode itself travels in the
  // echo chunk.
  r[37] = seq.m_echo.m_eMode != 0 ? 1 : 0;
  // Just the low eight bits of the mask go out, so byte 39 stays zero.
  PutU16(r + 38, static_cast<DWORD>(seq.m_nRecKindMask) & 0xFF);
  r[40] = static_cast<BYTE>(seq.m_nAppValue);
  std::memcpy(r + 41, seq.m_abAppTable, sizeof seq.m_abAppTable);
  r[57] = static_cast<BYTE>(seq.m_bLoop2);
  if (const CTempoMap* map = seq.GetTempoMap()) {
    r[58] = static_cast<BYTE>(map->GetWhichTempoRatioInEffect());
    for (int i = 0; i < 3; ++i) r[59 + i] = static_cast<BYTE>(map->GetTempoRatioValue(i));
  }
  // Stores the later of the two: with the last event starting at 1920 and an end mark at 3840,
  // 3840 is written.
  PutU32(r + 73, static_cast<DWORD>(std::max(seq.GetLastEventStartTime(), seq.GetEndMark())));
  // Gives 0xFE or 0xFF, the two values ReadSongProps accepts as filled in.
  r[77] = static_cast<BYTE>(0xFE + (seq.m_bSyncOut ? 1 : 0));
  if (out.ChunkHeader(kSongProps, sizeof r)) out.Bytes(r, sizeof r);
}

// Notes ------------------------------------------------------------------------------------------

void ReadNotes(CLoadContext& ctx) {
  CIn& in = ctx.m_in;
  int count;
  if (!in.U16(&count)) return;
  // Checked before the buffer is made, so a count that points past the chunk allocates nothing.
  if (static_cast<DWORD>(count) > in.Left()) {
    in.Fail(CSeqFile::FileReadError);
    return;
  }
  CBuffer raw(static_cast<std::size_t>(count) + 1);
  if (!ReadTextBody(ctx, raw, static_cast<DWORD>(count))) return;
  const char* text = raw.Get();
  int flag = 0;
  // With a count of 0 the buffer holds just its NUL, so this test is false and the notes become
  // empty.
  if (static_cast<BYTE>(*text) == kNotesFlagChar) {
    flag = 1;
    ++text;
  }
  // Every LF becomes CR LF.
  std::size_t len = std::strlen(text), lines = 0;
  // Counting the LFs first gives the exact size: "a\nb\n" has 4 characters and 2 LFs, so 7 bytes
  // hold the expanded text and its NUL.
  for (std::size_t i = 0; i < len; ++i) lines += text[i] == '\n';
  CBuffer expanded(len + lines + 1);
  if (!expanded.Get()) {
    ctx.Fail(CSeqFile::FileNoMemory);
    return;
  }
  char* o = expanded.Get();
  for (std::size_t i = 0; i < len; ++i) {
    if (text[i] == '\n') *o++ = '\r';
    *o++ = text[i];
  }
  *o = 0;
  // Line ends first, character set second; WriteNotes undoes the two steps in reverse order.
  OemToAnsi(expanded.Get(), expanded.Get());
  if (!ctx.m_seq.m_strNotes.SetText(expanded.Get())) {
    ctx.Fail(CSeqFile::FileNoMemory);
    return;
  }
  // Set last, so a failure above leaves the song's flag as it was.
  ctx.m_seq.m_bNotesFlag = flag;
}

void WriteNotes(COut& out, const CSeq& seq) {
  const char* notes = seq.m_strNotes.GetText();
  // Empty notes still get a chunk when the flag is set, as the flag has no other place in the
  // file.
  if (!*notes && !seq.m_bNotesFlag) return;
  std::size_t len = std::strlen(notes);
  // Two bytes more than the text: one for the flag character, one for the NUL.
  CBuffer text(len + 2);
  if (!text.Get()) {
    out.Fail(CSeqFile::FileNoMemory);
    return;
  }
  char* p = text.Get();
  if (seq.m_bNotesFlag) *p++ = static_cast<char>(kNotesFlagChar);
  std::memcpy(p, notes, len + 1);
  AnsiToOem(text.Get(), text.Get());
  // CR LF becomes LF, in place.
  char* o = text.Get();
  for (const char* i = text.Get(); *i; ++i) {
    // Drops a CR only when an LF follows; a lone CR is kept. Looking at i[1] stays inside the
    // buffer because i[0] is not the NUL, and o never gets ahead of i, so nothing unread is
    // overwritten.
    if (i[0] == '\r' && i[1] == '\n') continue;
    *o++ = *i;
  }
  *o = 0;
  // The count field is 16 bits and includes the NUL: a longer text is cut there.
  DWORD n = static_cast<DWORD>(o - text.Get());
  // The limit is 65535 with the NUL, so a longer text is cut to 65534 characters.
  if (n + 1 > kMaxNotesCount) {
    n = kMaxNotesCount - 1;
    text.Get()[n] = 0;
  }
  // The body is the 2-byte count, the text and its NUL: "ab" gives a count of 3 and a length of 5.
  if (out.ChunkHeader(kNotes, 2 + n + 1) && out.U16(static_cast<int>(n + 1)))
    out.Bytes(text.Get(), n + 1);
}

// Named properties and bags ----------------------------------------------------------------------

void ReadNamedProperty(CLoadContext& ctx) {
  CIn& in = ctx.m_in;
  char name[CSeqBag::kNameSize + 1];
  // A name field that the chunk or the file does not hold in full is reported as lack of memory.
  if (in.Left() < CSeqBag::kNameSize) {
    ctx.Fail(CSeqFile::FileNoMemory);
    return;
  }
  if (!in.Bytes(name, CSeqBag::kNameSize)) return;
  // A name that fills the whole field has no NUL, and the comparisons below would run past it.
  name[CSeqBag::kNameSize - 1] = 0;
  // What remains of the body after the name field is the value; its length is not stored
  // separately.
  long long length = ctx.BodyLeft();
  for (const TextProperty& p : kTextProperties) {
    if (std::strcmp(name, p.name) != 0) continue;
    // The body's length comes from the chunk header and may exceed what the file holds, so it is
    // checked before the buffer is allocated.
    if (length > static_cast<long long>(in.Left())) {
      in.Fail(CSeqFile::FileReadError);
      return;
    }
    CBuffer value(static_cast<std::size_t>(length) + 1);
    if (!ReadTextBody(ctx, value, static_cast<DWORD>(length))) return;
    if (!(ctx.m_seq.*p.member).SetText(value.Get(), static_cast<std::size_t>(length)))
      ctx.Fail(CSeqFile::FileNoMemory);
    return;
  }
  // A name outside the table belongs to a bag. An empty body creates none.
  if (length > 0) ReadBag(ctx, name, length);
}

void ReadFaderBag(CLoadContext& ctx) {
  long long length = ctx.BodyLeft();
  if (length > 0) ReadBag(ctx, kFaderBagName, length);
}

void WriteNamedProperties(COut& out, const CSeq& seq) {
  for (const TextProperty& p : kTextProperties) {
    const CString& text = seq.*p.member;
    // After a failure the loop just runs out without writing. An empty property gets no chunk, so
    // loading does not touch that member.
    if (text.IsEmpty() || !out.Ok()) continue;
    DWORD n = static_cast<DWORD>(std::strlen(text.GetText()));
    // Zeroed first, so the name is padded with NULs to the fixed field size.
    char field[CSeqBag::kNameSize] = {};
    std::strcpy(field, p.name);
    if (out.ChunkHeader(kNamedProperty, CSeqBag::kNameSize + n) && out.Bytes(field, sizeof field))
      out.Bytes(text.GetText(), n);
  }
  // The bags write to the file themselves and know nothing of the result kept here, so a false
  // return is turned into the write error.
  if (out.Ok() && !seq.GetBags().WriteAllToFile(out.File())) out.Fail(CSeqFile::FileWriteError);
}

// Text kind map ----------------------------------------------------------------------------------

void ReadTextKindMap(CLoadContext& ctx) {
  // 0xFF marks a kind without a code. It is set before the first read, so kinds that the file does
  // not list, or that a short read cuts off, stay marked.
  for (BYTE& code : ctx.m_abTextKinds) code = 0xFF;
  CIn& in = ctx.m_in;
  int count;
  // The count is signed: a negative one reads no entries.
  if (!in.I16(&count)) return;
  for (int i = 0; i < count; ++i) {
    char name[256];
    int n, code;
    if (!ReadShortName(in, name, &n) || !in.U8(&code)) return;
    // Unknown names are passed over; if a name occurs twice, the later code replaces the earlier.
    for (int k = 0; k < kTextKindCodes; ++k)
      if (std::strcmp(name, kTextKindNames[k]) == 0) ctx.m_abTextKinds[k] = static_cast<BYTE>(code);
  }
}

void WriteTextKindMap(COut& out) {
  // Nothing is tested between here and EndChunk, because writes after a failure do nothing. With
  // the present names the body is 29 bytes: the count, then 8, 6, 7 and 6 for the entries.
  LONG at = out.BeginChunk(kTextKindMap);
  out.U16(kTextKindCodes);
  for (int k = 0; k < kTextKindCodes; ++k) {
    WriteShortName(out, kTextKindNames[k]);
    out.U8(kTextKindWritten[k]);
  }
  out.EndChunk(at);
}

// Small settings ---------------------------------------------------------------------------------

void ReadMarkMidi(CLoadContext& ctx) {
  int size, ignored, value;
  CIn& in = ctx.m_in;
  if (!in.I16(&size)) return;
  // The first word is the size of the record including itself, three 16-bit words, so a value
  // other than 6 is refused as damaged.
  if (size != 6) {
    in.Fail(CSeqFile::FileReadError);
    return;
  }
  if (in.I16(&ignored) && in.I16(&value)) ctx.m_seq.SetMarkMidi(value);
}

void WriteMarkMidi(COut& out, const CSeq& seq) {
  if (out.ChunkHeader(kMarkMidi, 6) && out.U16(6) && out.U16(1)) out.U16(seq.GetMarkMidi());
}

void ReadMachineControl(CLoadContext& ctx) {
  int on, id;
  // Both fields are read before either is stored, so a short chunk changes nothing.
  if (ctx.m_in.I16(&on) && ctx.m_in.I16(&id)) {
    ctx.m_seq.m_bMachineControl = on;
    ctx.m_seq.m_nMmcDeviceId = id;
  }
}

void WriteMachineControl(COut& out, const CSeq& seq) {
  if (out.ChunkHeader(kMachineControl, 4) && out.U16(seq.m_bMachineControl))
    out.U16(seq.m_nMmcDeviceId);
}

void ReadSyncOutPort(CLoadContext& ctx) {
  int port;
  if (ctx.m_in.I16(&port)) ctx.m_seq.m_nSyncOutPort = port;
}

void WriteSyncOutPort(COut& out, const CSeq& seq) {
  if (out.ChunkHeader(kSyncOutPort, 2)) out.U16(seq.m_nSyncOutPort);
}

void ReadEcho(CLoadContext& ctx) {
  CIn& in = ctx.m_in;
  int mode, port, chan, key, vel;
  // Takes the first 6 bytes of the body, before the song's echo is touched; WriteEcho writes 12,
  // and the other 6 are not looked at.
  if (!in.I16(&mode) || !in.I8(&port) || !in.I8(&chan) || !in.I8(&key) || !in.I8(&vel)) return;
  CMidiEcho& echo = ctx.m_seq.m_echo;
  // Modes other than 1 and 2 turn echo off; WriteEcho applies the same rule.
  echo.SetMode(mode == 1 || mode == 2 ? mode : 0);
  echo.m_nPort = static_cast<SHORT>(port);
  echo.m_nChan = static_cast<SHORT>(chan);
  echo.SetKeyPlus(key);
  echo.SetVelPlus(vel);
}

void WriteEcho(COut& out, const CSeq& seq, bool previous) {
  const CMidiEcho& echo = seq.m_echo;
  BYTE b[12] = {};
  PutU16(b, static_cast<DWORD>(echo.m_eMode == 1 || echo.m_eMode == 2 ? echo.m_eMode : 0));
  // The previous form has room for ports 0 to 15, so port 18 is written as 2 there; the current
  // form writes the port's low byte.
  b[2] = static_cast<BYTE>(previous ? PreviousPort(echo.m_nPort) : echo.m_nPort);
  b[3] = static_cast<BYTE>(echo.m_nChan);
  b[4] = static_cast<BYTE>(echo.m_nKeyPlus);
  b[5] = static_cast<BYTE>(echo.m_nVelPlus);
  PutU16(b + 6, 0xFFFF);
  if (out.ChunkHeader(kEcho, sizeof b)) out.Bytes(b, sizeof b);
}

namespace {
// The metronome chunk's fourteen members, in their order.
constexpr SHORT CMetronome::*kMetronomeFields[14] = {
    &CMetronome::m_bOnWhilePlaying,
    &CMetronome::m_bOnWhileRecording,
    &CMetronome::m_nCountInMeasures,
    &CMetronome::m_bAccent,
    &CMetronome::m_nClocksPerBeat,
    &CMetronome::m_nBeatsPerMeasure,
    &CMetronome::m_bUseSpeaker,
    &CMetronome::m_bUseMidiNote,
    &CMetronome::m_nAccentKey,
    &CMetronome::m_nAccentVel,
    &CMetronome::m_nNormalKey,
    &CMetronome::m_nNormalVel,
    &CMetronome::m_nPort,
    &CMetronome::m_nChan,
};
}  // namespace

void ReadMetronome(CLoadContext& ctx) {
  BYTE b[2 * 14];
  if (!ctx.m_in.Bytes(b, sizeof b)) return;
  // Field i lies at offset 2 * i, so the accent key, index 8, is at 16; reordering
  // kMetronomeFields would change the file format. Four of the fields are in the song record too,
  // and the chunk read later wins.
  for (int i = 0; i < 14; ++i)
    ctx.m_seq.m_metronome.*kMetronomeFields[i] = static_cast<SHORT>(GetI16(b + 2 * i));
}

void WriteMetronome(COut& out, const CSeq& seq) {
  BYTE b[2 * 14];
  for (int i = 0; i < 14; ++i)
    PutU16(b + 2 * i, static_cast<DWORD>(seq.m_metronome.*kMetronomeFields[i]));
  if (out.ChunkHeader(kMetronome, sizeof b)) out.Bytes(b, sizeof b);
}

void ReadShortMetronome(CLoadContext& ctx) {
  BYTE b[8];
  if (!ctx.m_in.Bytes(b, sizeof b)) return;
  CMetronome& m = ctx.m_seq.m_metronome;
  m.m_nPort = static_cast<SHORT>(GetI16(b));
  m.m_nChan = static_cast<SHORT>(GetI16(b + 2));
  // This form has one key and one velocity, which serve for both accented and normal beats.
  m.m_nAccentKey = m.m_nNormalKey = static_cast<SHORT>(GetI16(b + 4));
  m.m_nAccentVel = m.m_nNormalVel = static_cast<SHORT>(GetI16(b + 6));
}

void WriteShortMetronome(COut& out, const CSeq& seq) {
  const CMetronome& m = seq.m_metronome;
  // ReadShortMetronome uses the first 8 bytes; the last 6 go out as zero. The accent's own key and
  // velocity have no place here, so the normal ones are written.
  BYTE b[14] = {};
  PutU16(b, static_cast<DWORD>(PreviousPort(m.m_nPort)));
  PutU16(b + 2, static_cast<DWORD>(m.m_nChan));
  PutU16(b + 4, static_cast<DWORD>(m.m_nNormalKey));
  PutU16(b + 6, static_cast<DWORD>(m.m_nNormalVel));
  if (out.ChunkHeader(kShortMetronome, sizeof b)) out.Bytes(b, sizeof b);
}

// System-exclusive banks -------------------------------------------------------------------------

void ReadBank(CLoadContext& ctx) {
  CIn& in = ctx.m_in;
  int number, port, autoSend, n;
  DWORD length;
  char name[256];
  if (!in.I16(&number)) return;
  // Refused before the rest of the header is read, as unsupported content and not as damage.
  if (number >= 256) {
    ctx.Fail(CSeqFile::FileUnsupported);
    return;
  }
  if (!in.U32(&length) || !in.I16(&port) || !in.U8(&autoSend) || !ReadShortName(in, name, &n))
    return;
  ReadBankData(ctx, number, length, port, autoSend, name, n);
}

void ReadSecondBank(CLoadContext& ctx) {
  CIn& in = ctx.m_in;
  int number, packed, n;
  DWORD length;
  char name[256];
  if (!in.I16(&number)) return;
  if (number >= 256) {
    ctx.Fail(CSeqFile::FileUnsupported);
    return;
  }
  if (!in.U32(&length) || !in.U8(&packed) || !ReadShortName(in, name, &n)) return;
  // The high four bits are the port and the lowest bit is auto-send: 0x31 is port 3 with auto-send
  // on.
  ReadBankData(ctx, number, length, packed >> 4, packed & 1, name, n);
}

void ReadFirstBank(CLoadContext& ctx) {
  CIn& in = ctx.m_in;
  int number, length, autoSend, n;
  char name[256];
  if (!in.U8(&number)) return;
  // This form allows bank numbers 0 to 63, the same limit that makes WritePreviousBank choose the
  // second form.
  if (number >= 64) {
    ctx.Fail(CSeqFile::FileUnsupported);
    return;
  }
  if (!in.U16(&length) || !in.U8(&autoSend) || !ReadShortName(in, name, &n)) return;
  // The first form does not store the port: the bank keeps its default.
  ReadBankData(ctx, number, static_cast<DWORD>(length), 0, autoSend, name, n);
}

void WriteBank(COut& out, const CSysxBank& bank) {
  LONG at = out.BeginChunk(kBank);
  out.U16(bank.GetNumber());
  out.U32(bank.GetLength());
  out.U16(bank.GetPort());
  out.U8(bank.GetAutoSend() ? 1 : 0);
  WriteShortName(out, bank.GetName());
  out.Bytes(bank.GetData(), bank.GetLength());
  out.EndChunk(at);
}

void WritePreviousBank(COut& out, const CSysxBank& bank) {
  // The first form stores no port and is used for numbers below 64 and lengths up to 61440. Bank 5
  // with 100 bytes on port 0 takes it; the same bank on port 3 needs the second.
  const bool second = bank.GetLength() >= 61441 || bank.GetNumber() >= 64 || bank.GetPort() != 0;
  LONG at = out.BeginChunk(second ? kSecondBank : kFirstBank);
  if (second) {
    // A negative port also selects the second form, where it is written as 0 since the packed byte
    // has no sign.
    int port = bank.GetPort() < 0 ? 0 : bank.GetPort();
    out.U16(bank.GetNumber());
    out.U32(bank.GetLength());
    out.U8(port * 16 + (bank.GetAutoSend() ? 1 : 0));
  } else {
    out.U8(bank.GetNumber());
    out.U16(static_cast<int>(bank.GetLength()));
    out.U8(bank.GetAutoSend() ? 1 : 0);
  }
  WriteShortName(out, bank.GetName());
  out.Bytes(bank.GetData(), bank.GetLength());
  out.EndChunk(at);
}

// Audio archive ----------------------------------------------------------------------------------

void ReadAudioArchive(CLoadContext& ctx) {
  // The archive reads the file directly: File() first puts it at the reader's position, MapAudio
  // turns the engine's status into the result, and Resync picks up where the archive stopped.
  CAudArchive::ReadChunk(ctx.m_in.File());
  ctx.MapAudio();
  ctx.m_in.Resync();
}

void WriteAudioArchive(COut& out, const CSeq& seq) {
  const CSeqAudBridge* bridge = CSeqAudBridge::Of(&seq);
  if (!bridge || !out.Ok()) return;
  // Asked before BeginChunk, so that giving up here leaves no chunk header behind; it is not a
  // file failure and the result stays as it is.
  if (!CAudArchive::CreateChunk(out.File())) {
    // No session: the audio records carry their own samples.
    AudGetLastError(nullptr);
    return;
  }
  LONG at = out.BeginChunk(kAudioArchive);
  const CIntToTrackPtrDict& tracks = seq.GetTracks();
  for (long ti = 0; ti < tracks.GetCount() && out.Ok(); ++ti) {
    const CTrack* track = tracks.GetAt(ti);
    if (!bridge->GetAudTrack(track->GetTrackNumber())) continue;
    for (int si = 0; si < track->GetStreamCount() && out.Ok(); ++si) {
      const CStream* stream = track->GetStream(si);
      for (int i = 0; i < stream->GetCount(); ++i) {
        const CAudEvent* audio = stream->GetAt(i).GetAudEvent();
        if (!audio) continue;
        if (!CAudArchive::AddToChunk(audio)) {
          out.Fail(CSeqFile::FileWriteError);
          // Leaves only the event loop; the stream and track loops end through their out.Ok()
          // tests.
          break;
        }
      }
    }
  }
  // The collected audio is saved between BeginChunk and EndChunk, so that the patched length
  // covers it.
  if (out.Ok() && !CAudArchive::SaveChunk()) out.Fail(CSeqFile::FileWriteError);
  out.EndChunk(at);
  // Comes last to pick up what the engine noted during the whole save; an earlier failure stays,
  // and a warning is dropped because of the null pointer.
  MapAudioStatus(out.Result(), nullptr);
}

}  // namespace nativefile
