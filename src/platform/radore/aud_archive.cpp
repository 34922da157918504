/*
 * Stores the audio blocks that a song's events share once each in a pool, and writes each event as
 * a small record that names its clip by position in that pool. Saving runs CreateChunk, AddToChunk
 * for the events, SaveChunk, then Write; loading runs ReadChunk, then Read. Between these calls
 * the state lives in file-wide variables, one save session and one loaded pool, and Clear drops
 * both. An event whose block is not in the pool carries its audio inline in its record, so Write
 * and Read also work without a pool.
 */
#include "platform/radore/aud_archive.h"

#include <cstring>

#include "platform/radore/aud_collections.h"
#include "platform/radore/aud_event.h"
#include "platform/radore/internal.h"
#include "platform/zavirev/file.h"

using radore::CAudSamples;
using radore::CBoundedReader;
using radore::Fail;

namespace {

// The high byte is the major version, the low byte the minor: readers refuse a higher major and
// skip the extra fields of a higher minor.
constexpr WORD kVersion = 0x0100;
constexpr WORD kMajor = 0x01;
constexpr DWORD kHeaderSize = 16;
constexpr DWORD kClipFixed = 4 + 2 + 4;            // rate, origin length, frame count
constexpr DWORD kRecordFixed = 2 + 1 + 4 + 4 + 2;  // version, form, start, offset, gain
enum FORM : BYTE { FORM_EMPTY = 0, FORM_CLIP = 1, FORM_INLINE = 2 };

// The save session: the pool being gathered, then written.
struct SaveEntry {
  // Outlives pBlock: after SaveChunk drops the blocks, FindSaved still turns an id into a clip
  // number, which is its index in the table.
  QWORD id;
  CAudSamples* pBlock;  // held until SaveChunk has written it
};
CFile* g_pSaveFile = nullptr;
bool g_bSaved = false;
LONG g_savedEnd = 0;  // where the saved body ends in the session file
CMemBlock g_save;
long g_nSave = 0;
SaveEntry* SaveTable() { return static_cast<SaveEntry*>(g_save.Data()); }

// The load session: the pool read by ReadChunk.
CMemBlock g_pool;
long g_nPool = 0;
CAudSamples** Pool() { return static_cast<CAudSamples**>(g_pool.Data()); }

void ReleaseSave() {
  for (long i = 0; i < g_nSave; ++i) {
    if (SaveTable()[i].pBlock) SaveTable()[i].pBlock->Release();
  }
  g_save.Release();
  g_nSave = 0;
  g_pSaveFile = nullptr;
  g_bSaved = false;
}

void ReleasePool() {
  // g_nPool counts the slots filled so far, so a pool whose loading stopped half way is released
  // correctly.
  for (long i = 0; i < g_nPool; ++i) Pool()[i]->Release();
  g_pool.Release();
  g_nPool = 0;
}

long FindSaved(QWORD id) {
  for (long i = 0; i < g_nSave; ++i)
    if (SaveTable()[i].id == id) return i;
  return -1;
}

// The origin as stored: its length field is 16 bits.
WORD OriginLength(const CAudSamples* s) {
  // ClipSize and WriteClipData both use this capped length, so the announced size matches the
  // bytes written even for an origin of more than 65535 characters.
  int n = s->Origin().GetLength();
  return static_cast<WORD>(n > 0xFFFF ? 0xFFFF : n);
}

DWORD ClipSize(const CAudSamples* s) {
  // An origin of 5 characters and 100 frames gives 10 + 5 + 200 = 215 bytes.
  return kClipFixed + OriginLength(s) + 2 * static_cast<DWORD>(s->Frames());
}

int WriteClipData(CFile& file, const CAudSamples* s) {
  WORD len = OriginLength(s);
  BYTE b[6];
  radore::PutU32(b, s->Rate());
  radore::PutU16(b + 4, len);
  if (!radore::WriteAll(file, b, 6) || !radore::WriteAll(file, s->Origin().GetText(), len))
    return 0;
  radore::PutU32(b, static_cast<DWORD>(s->Frames()));
  return radore::WriteAll(file, b, 4) && radore::WriteSamples(file, s->Data(), s->Frames());
}

// A reader limited to what the file still holds (no limit when the file cannot tell).
DWORD FileLimit(CFile& file) {
  long left = radore::RemainingBytes(file);
  // A negative count means the length is unknown; larger ones are capped at what 32 bits can hold.
  return left < 0 ? 0xFFFFFFFFu : left > 0xFFFFFFFFL ? 0xFFFFFFFFu : static_cast<DWORD>(left);
}

// Reads the rate, origin and frame count of clip data. The origin goes to `origin` when it is
// not null, and is skipped otherwise.
int ReadClipHead(CBoundedReader& in, DWORD* rate, CString* origin, DWORD* frames) {
  WORD len;
  if (!in.U32(rate) || !in.U16(&len)) return 0;
  if (*rate < radore::kMinRate || *rate > radore::kMaxRate)
    return Fail(AUD_E_RATE, "archived audio at an unsupported rate");
  if (origin && len) {
    char buf[256];
    CMemBlock big;
    char* p = buf;
    if (len > sizeof buf) {
      if (!big.Resize(len)) return Fail(AUD_E_NOMEM, "out of memory reading the archive");
      p = static_cast<char*>(big.Data());
    }
    if (!in.Bytes(p, len)) return 0;
    // The stored name has no terminator; a NUL inside it ends it.
    if (!origin->SetText(p, strnlen(p, len)))
      return Fail(AUD_E_NOMEM, "out of memory reading the archive");
  } else if (!in.Skip(len)) {
    return 0;
  }
  if (!in.U32(frames)) return 0;
  if (*frames > static_cast<DWORD>(radore::kMaxFrames))
    return Fail(AUD_E_TOOLONG, "archived audio too long");
  // Compared in 64 bits, and before ReadClipData allocates anything, so a damaged frame count
  // cannot ask for a block larger than the clip could fill.
  if (static_cast<QWORD>(*frames) * 2 > in.Left())
    return Fail(AUD_E_CORRUPT, "archived audio runs past its clip");
  return 1;
}

// Reads a clip's sample data into a new block at the engine's rate; null on failure.
CAudSamples* ReadClipData(CBoundedReader& in) {
  DWORD rate, frames;
  CString origin;
  if (!ReadClipHead(in, &rate, &origin, &frames)) return nullptr;
  CAudSamples* s = CAudSamples::Create(static_cast<LONG>(frames), rate);
  if (!s || !s->SetOrigin(origin.m_pchData)) {
    if (s) s->Release();
    Fail(AUD_E_NOMEM, "out of memory reading archived audio");
    return nullptr;
  }
  if (!radore::ReadSamples(in, s->Data(), static_cast<LONG>(frames))) {
    s->Release();
    return nullptr;
  }
  if (rate != radore::EngineRate()) {
    CAudSamples* r = s->Resample(radore::EngineRate());
    s->Release();
    if (!r) {
      Fail(AUD_E_NOMEM, "out of memory converting archived audio");
      return nullptr;
    }
    radore::Warn(AUD_W_AUDIOLOST, "archived audio was converted to the engine's sample rate");
    s = r;
  }
  return s;
}

// Walks the clips of an archive body at the file's position: `onCount` gets the clip count
// first, then `visit` each clip with a reader limited to it. Leaves the file after the body.
template <class Visit>
int WalkArchive(CFile& file, Visit visit, bool (*onCount)(DWORD) = nullptr) {
  CBoundedReader outer(file, FileLimit(file), true);
  BYTE magic[4];
  WORD version, headerSize;
  DWORD bodySize, count;
  if (!outer.Bytes(magic, 4)) return 0;
  if (std::memcmp(magic, "RDAR", 4) != 0) return Fail(AUD_E_CORRUPT, "not an audio archive");
  if (!outer.U16(&version) || !outer.U16(&headerSize) || !outer.U32(&bodySize)) return 0;
  if ((version >> 8) > kMajor)
    return Fail(AUD_E_VERSION, "the audio archive is of a later version");
  // bodySize counts the header too; being at least 16 from here on, it cannot wrap when 12, the
  // bytes read so far, is taken off.
  if (headerSize < kHeaderSize || bodySize < headerSize)
    return Fail(AUD_E_CORRUPT, "the audio archive's header is damaged");
  if (bodySize - 12 > outer.Left()) return Fail(AUD_E_READ, "the audio archive is cut short");

  CBoundedReader body(file, bodySize - 12);
  // Of the 16 known header bytes 12 are read already and the count is the last 4; a header of 20
  // would skip 4 more.
  if (!body.U32(&count) || !body.Skip(headerSize - kHeaderSize)) return 0;  // later header fields
  // Each clip needs at least 4 + 10 = 14 bytes, so 28 left allow at most 2 clips. This stops a
  // damaged count before onCount sizes a table by it.
  if (count > body.Left() / (4 + kClipFixed))
    return Fail(AUD_E_CORRUPT, "the audio archive's clip count is damaged");
  if (onCount && !onCount(count)) return 0;
  for (DWORD i = 0; i < count; ++i) {
    DWORD size;
    if (!body.U32(&size)) return 0;
    if (size > body.Left()) return Fail(AUD_E_CORRUPT, "an archived clip runs past the archive");
    CBoundedReader clip(file, size);
    if (!visit(clip)) return 0;
    if (!clip.Skip(clip.Left())) return 0;  // fields a later minor version appends
    // The clip reader moved the file but not body's own count, so body is told of the size here.
    body.Consume(size);
  }
  return body.Skip(body.Left());
}

}  // namespace

namespace radore {
void ArchiveReset() { CAudArchive::Clear(); }
}  // namespace radore

void CAudArchive::Clear() {
  ReleaseSave();
  ReleasePool();
}

int CAudArchive::CreateChunk(CFile& file) {
  Clear();
  // Only the address is kept: the file must live until SaveChunk has run, and Write compares
  // against it to decide whether clip numbers apply.
  g_pSaveFile = &file;
  return 1;
}

int CAudArchive::AddToChunk(const CAudEvent* event) {
  if (!g_pSaveFile || g_bSaved) return Fail(AUD_E_FAILED, "no audio archive is being gathered");
  if (!event) return Fail(AUD_E_ARGUMENT, "no audio event");
  CAudSamples* s = event->Samples();
  if (!s || FindSaved(s->Id()) >= 0) return 1;
  // Growing the table before AddRef means a failure leaves the session unchanged.
  if (!g_save.Resize(static_cast<std::size_t>(g_nSave + 1) * sizeof(SaveEntry)))
    return Fail(AUD_E_NOMEM, "out of memory gathering the audio archive");
  s->AddRef();
  SaveTable()[g_nSave++] = {s->Id(), s};
  return 1;
}

int CAudArchive::SaveChunk() {
  if (!g_pSaveFile || g_bSaved) return Fail(AUD_E_FAILED, "no audio archive is being gathered");
  CFile& file = *g_pSaveFile;
  // Summed in 64 bits and checked before the first byte is written. One clip of 215 bytes gives 16
  // + 4 + 215 = 235.
  QWORD body = kHeaderSize;
  for (long i = 0; i < g_nSave; ++i)
    body += 4 + static_cast<QWORD>(ClipSize(SaveTable()[i].pBlock));
  if (body > 0xFFFFFFFFu)
    return Fail(AUD_E_TOOLONG, "the song's audio is too large for one archive");
  BYTE head[kHeaderSize];
  std::memcpy(head, "RDAR", 4);
  radore::PutU16(head + 4, kVersion);
  radore::PutU16(head + 6, static_cast<WORD>(kHeaderSize));
  radore::PutU32(head + 8, static_cast<DWORD>(body));
  radore::PutU32(head + 12, static_cast<DWORD>(g_nSave));
  if (!radore::WriteAll(file, head, sizeof head)) return 0;
  for (long i = 0; i < g_nSave; ++i) {
    const CAudSamples* s = SaveTable()[i].pBlock;
    BYTE b[4];
    radore::PutU32(b, ClipSize(s));
    if (!radore::WriteAll(file, b, 4) || !WriteClipData(file, s)) return 0;
  }
  // The records that follow refer to the clips by number; the blocks need not be held now.
  for (long i = 0; i < g_nSave; ++i) {
    SaveTable()[i].pBlock->Release();
    SaveTable()[i].pBlock = nullptr;
  }
  g_savedEnd = file.GetPosition();
  // If the file cannot tell its position, Write treats the session as unsaved and stores audio
  // inline.
  g_bSaved = g_savedEnd >= 0;
  return 1;
}

int CAudArchive::Write(CFile& file, const CAudEvent* event) {
  if (!event) return Fail(AUD_E_ARGUMENT, "no audio event");
  const CAudSamples* s = event->Samples();
  // A record may refer to the pool only in the file that holds it, after it.
  bool pooled = s && g_bSaved && g_pSaveFile == &file && file.GetPosition() >= g_savedEnd;
  long clip = pooled ? FindSaved(s->Id()) : -1;
  BYTE form = !s ? FORM_EMPTY : clip >= 0 ? FORM_CLIP : FORM_INLINE;
  // Leaves out the size field itself: an empty record counts 13, a clip reference 17, and a
  // 215-byte clip inline 13 + 215 = 228.
  QWORD size = kRecordFixed + (form == FORM_CLIP ? 4 : form == FORM_INLINE ? ClipSize(s) : 0);
  if (size > 0x7FFFFFFF) return Fail(AUD_E_TOOLONG, "the audio event is too long to write");
  BYTE b[4 + kRecordFixed + 4];
  radore::PutU32(b, static_cast<DWORD>(size));
  radore::PutU16(b + 4, kVersion);
  b[6] = form;
  radore::PutU32(b + 7, static_cast<DWORD>(event->m_lStart));
  radore::PutU32(b + 11, static_cast<DWORD>(event->m_lOffset));
  // A negative gain is stored as 0, which keeps the field within the 32767 that Read accepts.
  radore::PutU16(b + 15, static_cast<WORD>(event->m_nGain < 0 ? 0 : event->m_nGain));
  DWORD n = 4 + kRecordFixed;
  if (form == FORM_CLIP) {
    radore::PutU32(b + n, static_cast<DWORD>(clip));
    n += 4;
  }
  if (!radore::WriteAll(file, b, n)) return 0;
  return form == FORM_INLINE ? WriteClipData(file, s) : 1;
}

int CAudArchive::ReadChunk(CFile& file) {
  Clear();
  auto onCount = [](DWORD count) -> bool {
    if (count && !g_pool.Resize(static_cast<std::size_t>(count) * sizeof(CAudSamples*))) {
      Fail(AUD_E_NOMEM, "out of memory reading the audio archive");
      return false;
    }
    return true;
  };
  int ok = WalkArchive(
      file,
      [](CBoundedReader& clip) -> int {
        CAudSamples* s = ReadClipData(clip);
        if (!s) return 0;
        // The order of storing matters: a record's clip number is the position in this pool.
        Pool()[g_nPool++] = s;
        return 1;
      },
      onCount);
  if (!ok) ReleasePool();
  return ok;
}

int CAudArchive::Read(CFile& file, CAudEvent** event) {
  if (!event) return Fail(AUD_E_ARGUMENT, "no place for the audio event");
  *event = nullptr;
  CBoundedReader outer(file, FileLimit(file), true);
  DWORD size;
  if (!outer.U32(&size)) return 0;
  if (size > outer.Left()) return Fail(AUD_E_READ, "the audio event record is cut short");
  CBoundedReader in(file, size);
  WORD version;
  if (!in.U16(&version)) return 0;
  if ((version >> 8) > kMajor) {
    // Passes over the record so that the file stands after it despite the refusal.
    in.Skip(in.Left());
    return Fail(AUD_E_VERSION, "the audio event record is of a later version");
  }
  BYTE form;
  DWORD start, offset;
  WORD gain;
  if (!in.U8(&form) || !in.U32(&start) || !in.U32(&offset) || !in.U16(&gain)) return 0;
  if (gain > 32767) return Fail(AUD_E_CORRUPT, "the audio event's gain is out of range");

  CAudSamples* s = nullptr;
  bool lost = false;
  if (form == FORM_CLIP) {
    DWORD clip;
    if (!in.U32(&clip)) return 0;
    // With no pool loaded g_nPool is 0, so any clip number ends up as lost audio: the event is
    // still returned, silent, with a warning.
    if (clip < static_cast<DWORD>(g_nPool)) {
      s = Pool()[clip];
      // The pool keeps its own reference, so Clear can drop it while the event lives on.
      s->AddRef();
    } else {
      lost = true;
    }
  } else if (form == FORM_INLINE) {
    s = ReadClipData(in);
    if (!s) return 0;
  } else if (form != FORM_EMPTY) {
    lost = true;  // a form of a later minor version: its audio cannot be shown
  }
  if (!in.Skip(in.Left())) {
    if (s) s->Release();
    return 0;
  }
  CAudEvent* e = CAudEvent::Create();
  if (!e) {
    if (s) s->Release();
    return 0;
  }
  e->Attach(s);
  e->m_lStart = static_cast<LONG>(start);
  e->m_lOffset = static_cast<LONG>(offset);
  e->m_nGain = static_cast<SHORT>(gain);
  if (lost)
    radore::Warn(AUD_W_AUDIOLOST,
                 "an audio event's data is missing from the song; it is kept silent");
  *event = e;
  return 1;
}

int CAudArchive::GetFileRefs(CFile& file, CStringPtrArray& first, CStringPtrArray& second) {
  // Entries already in first are not compared, so a path from an earlier call can appear again.
  long base = first.GetCount();
  return WalkArchive(file, [&](CBoundedReader& clip) -> int {
    DWORD rate, frames;
    CString origin;
    if (!ReadClipHead(clip, &rate, &origin, &frames)) return 0;
    if (origin.IsEmpty()) return 1;
    for (long i = base; i < first.GetCount(); ++i)
      if (*first[i] == origin) return 1;
    // For "drums/kick.wav" the name is "kick.wav"; without a slash it is the whole origin.
    const char* slash = std::strrchr(origin.GetText(), '/');
    CString* path = new (std::nothrow) CString;
    CString* name = path ? new (std::nothrow) CString : nullptr;
    bool ok = name && path->SetText(origin.GetText()) &&
              name->SetText(slash ? slash + 1 : origin.GetText());
    if (ok && first.Add(path)) {
      if (second.Add(name)) return 1;
      // Takes the path out again so that the two arrays stay paired and the deletes below free
      // strings that no array holds.
      first.RemoveAt(first.GetCount() - 1);
    }
    delete path;
    delete name;
    return Fail(AUD_E_NOMEM, "out of memory listing audio files");
  });
}
