/*
 * Builds, copies, retypes and edits song events, and converts file records into them. The kind and
 * channel share the low byte of one word with the time above them, and the kind decides whether
 * the data fields or an owned payload (text, audio event or chord) carry the content. Construction
 * and retyping go through SetDefaults, which fills in the fields without freeing anything, so
 * FreePayload has to run first while the old kind is still set. Where memory runs short, text and
 * chord payloads stay null and read back as an empty text.
 */
#include "model/event.h"

#include <cstring>

#include "platform/system/memory.h"

namespace {
// A heap copy of a text for the text kinds; null for a null or empty text or when memory is
// short (read back as "").
char* CopyText(const char* text) {
  if (!text || !*text) return nullptr;
  std::size_t n = std::strlen(text) + 1;
  char* p = static_cast<char*>(sysmem::Alloc(n));
  if (p) std::memcpy(p, text, n);
  return p;
}
}  // namespace

// ChordData --------------------------------------------------------------------------------------

void ChordData::FreeGrid() {
  // The string count is not touched here; SetGridStringCount sets it after replacing the grid.
  sysmem::Free(m_pGrid);
  m_pGrid = nullptr;
}

// The copy is complete or null: each failed step deletes what was built so far.
ChordData* ChordData::CreateCopy(const ChordData& src) {
  ChordData* c = SysNew<ChordData>();
  if (!c) return nullptr;
  if (!c->m_strName.SetText(src.m_strName.m_pchData)) {
    delete c;
    return nullptr;
  }
  if (src.m_nGridStrings > 0 && src.m_pGrid) {
    // Two bytes per string, so a grid of 6 strings takes 12. The count is set only once the grid
    // exists, and a source with a count but no grid is copied as having no strings.
    std::size_t bytes = static_cast<std::size_t>(src.m_nGridStrings) * 2;
    c->m_pGrid = static_cast<signed char*>(sysmem::Alloc(bytes));
    if (!c->m_pGrid) {
      delete c;
      return nullptr;
    }
    std::memcpy(c->m_pGrid, src.m_pGrid, bytes);
    c->m_nGridStrings = src.m_nGridStrings;
  }
  return c;
}

// Construction -----------------------------------------------------------------------------------

bool CEvent::IsPayloadKind(int kind) {
  return kind == Text || kind == Lyric || kind == MCICmd || kind == Wave || kind == Expression ||
         kind == Chord;
}

CEvent::CEvent(int kind) { SetDefaults(kind, 0); }

// Kinds outside the switch ignore v and keep their defaults. The constructor with two values works
// the same way.
CEvent::CEvent(int kind, int v) {
  SetDefaults(kind, 0);
  switch (kind) {
    case ChanAft: m_bData1 = static_cast<BYTE>(v); break;
    case Wheel: SetWheel(v); break;
    case Sysx: m_bData1 = static_cast<BYTE>(v); break;
    default: break;
  }
}

CEvent::CEvent(int kind, int a, int b) {
  SetDefaults(kind, 0);
  switch (kind) {
    case KeyAft:
      SetKey(a);
      SetPressure(b);
      break;
    case Control:
      m_bData1 = static_cast<BYTE>(a);
      m_bData2 = static_cast<BYTE>(b);
      break;
    case Patch:
      SetBank(a);
      SetPatch(b);
      break;
    default: break;
  }
}

CEvent::CEvent(int kind, const char* text) {
  SetDefaults(kind, 0);
  if (kind == Chord || IsTextKind(kind)) SetText(text);
}

// Takes over audioEvent, which FreePayload later destroys. SetDefaults is bypassed because it
// would create an audio event of its own; the status word holds just the kind, so the time is 0.
CEvent::CEvent(CAudEvent* audioEvent) {
  m_dwStatusTime = Wave;
  m_pPayload = audioEvent;
}

// Overwrites the payload pointer without freeing it, so this event must not own a payload when it
// is called. Payloads are cloned and not shared, as each event frees its own. If a text or chord
// copy fails, the kind and time are still taken over and the payload is null.
void CEvent::CopyFrom(const CEvent& other) {
  m_dwStatusTime = other.m_dwStatusTime;
  m_bData1 = m_bData2 = 0;
  m_wWord = 0;
  m_pPayload = nullptr;
  int kind = other.GetType();
  if (IsTextKind(kind)) {
    m_pPayload = CopyText(static_cast<const char*>(other.m_pPayload));
  } else if (kind == Wave) {
    m_pPayload = CloneAudEvent(other.GetAudEvent());
  } else if (kind == Chord) {
    if (other.m_pPayload)
      m_pPayload = ChordData::CreateCopy(*static_cast<const ChordData*>(other.m_pPayload));
  } else {
    m_bData1 = other.m_bData1;
    m_bData2 = other.m_bData2;
    m_wWord = other.m_wWord;
  }
}

void CEvent::FreePayload() {
  // The current kind selects the matching way to release the pointer, so the status byte must not
  // change before this has run.
  int kind = GetType();
  if (IsTextKind(kind)) {
    sysmem::Free(m_pPayload);
  } else if (kind == Wave) {
    DestroyAudEvent(static_cast<CAudEvent*>(m_pPayload));
  } else if (kind == Chord) {
    delete static_cast<ChordData*>(m_pPayload);
  }
  m_pPayload = nullptr;
}

// Kinds and defaults -----------------------------------------------------------------------------

void CEvent::SetDefaults(int kind, long time) {
  // Replaces the whole status word, so a channel kind passed without channel bits starts on
  // channel 0. Callers that want to keep the time read it beforehand and pass it in.
  m_dwStatusTime = static_cast<DWORD>(kind & 0xFF);
  SetTime(time);
  if (IsPayloadKind(kind)) {
    // The payload took the place of the data fields.
    m_bData1 = m_bData2 = 0;
    m_wWord = 0;
  }
  switch (kind) {
    case Note:
      // Key 60, velocity 64 and duration 120, with the spelling bits clear. Fields that a kind
      // does not list in this switch keep what they held.
      m_bData1 = 60;
      m_bData2 = 64;
      m_wWord = 120;
      break;
    case KeyAft:
      m_bData1 = 60;
      m_bData2 = 0;
      break;
    case Control:
      m_bData1 = 1;
      m_bData2 = 0;
      break;
    case Patch:
      m_bData1 = 0;
      SetBank(-1);
      break;
    case ChanAft: m_bData1 = 0; break;
    case Wheel: m_bData1 = m_bData2 = 0; break;
    case Sysx: m_bData1 = 0; break;
    case Text:
    case Lyric:
    case MCICmd:
    case Expression: m_pPayload = nullptr; break;
    case Wave: m_pPayload = CreateAudEvent(); break;
    case Hairpin:
      m_bData1 = 1;
      m_wWord = 120;
      break;
    case Chord: {
      ChordData* c = SysNew<ChordData>();
      // A chord whose name could not be stored is dropped entirely, so an existing default chord
      // has its name.
      if (c && !c->m_strName.SetText("C")) {
        delete c;
        c = nullptr;
      }
      m_pPayload = c;
      break;
    }
    default: break;
  }
}

void CEvent::SetType(int kind) {
  kind &= 0xFF;
  // Setting the same kind again changes nothing; in particular it does not restore the defaults.
  if (kind == GetType()) return;
  long time = GetTime();
  if (IsChannelKind()) {
    if (kind >= 16) {
      // Between channel messages just the upper four bits change, so channel, time and data bytes
      // survive. Status 0x93 set to kind 0xB0 becomes 0xB3, and the old key and velocity bytes now
      // serve as the new kind's data.
      m_dwStatusTime = (m_dwStatusTime & ~DWORD{0xF0}) | static_cast<DWORD>(kind & 0xF0);
      return;
    }
    // A channel message has no payload to free.
    m_pPayload = nullptr;
    SetDefaults(kind, time);
    return;
  }
  FreePayload();
  SetDefaults(kind, time);
}

void CEvent::SetChan(int chan) {
  // For other kinds the low four bits belong to the kind itself, and writing a channel there would
  // turn the event into something else. Channels wrap: 16 is stored as 0.
  if (!IsChannelKind()) return;
  m_dwStatusTime = (m_dwStatusTime & ~DWORD{0x0F}) | static_cast<DWORD>(chan & 0x0F);
}

// Fields -----------------------------------------------------------------------------------------

int CEvent::GetVel() const {
  if (GetType() == Wave) return GainToVel();
  // The top bit is half of the enharmonic spelling and must not leak into the velocity.
  return m_bData2 & 0x7F;
}

void CEvent::SetVel(int vel) {
  if (GetType() == Wave) {
    VelToGain(vel);
    return;
  }
  // Keeps the spelling bit and wraps the value instead of limiting it: 200 is stored as 72.
  m_bData2 = static_cast<BYTE>((m_bData2 & 0x80) | (vel & 0x7F));
}

void CEvent::SetPressure(int v) {
  // Here the pressure takes the whole first byte; otherwise it sits in the second byte below a
  // spelling bit, which is kept.
  if (GetType() == ChanAft)
    m_bData1 = static_cast<BYTE>(v);
  else
    m_bData2 = static_cast<BYTE>((m_bData2 & 0x80) | (v & 0x7F));
}

// Splits a value of 0 to 3 over the top bits of the two data bytes: bit 1 goes to the first, bit 0
// to the second. With key 60, velocity 64 and spelling 3 the bytes become 188 and 192. Key and
// velocity are untouched.
void CEvent::SetEnharmonicSpelling(int s) {
  m_bData1 = static_cast<BYTE>((m_bData1 & 0x7F) | ((s & 2) << 6));
  m_bData2 = static_cast<BYTE>((m_bData2 & 0x7F) | ((s & 1) << 7));
}

// The pointer belongs to the event and is good only until its text, kind or payload changes.
const char* CEvent::GetText() const {
  int kind = GetType();
  if (kind == Chord) {
    const ChordData* c = static_cast<const ChordData*>(m_pPayload);
    return c ? c->m_strName.GetText() : "";
  }
  if (IsTextKind(kind) && m_pPayload) return static_cast<const char*>(m_pPayload);
  return "";
}

void CEvent::SetText(const char* text) {
  int kind = GetType();
  if (kind == Chord) {
    if (m_pPayload) static_cast<ChordData*>(m_pPayload)->m_strName = text;
    return;
  }
  // Only the text kinds own a text; other kinds keep their fields.
  if (!IsTextKind(kind)) return;
  // The old text is freed before the new one is copied, so text must not point into this event's
  // own text. If the copy fails, the event ends up with an empty text, not the old one.
  FreePayload();
  m_pPayload = CopyText(text);
}

void CEvent::SetAudEvent(CAudEvent* audioEvent) {
  if (GetType() != Wave) return;
  // Setting the audio event already held must do nothing, as FreePayload would destroy the very
  // object being kept. Otherwise the event takes ownership of the new one.
  if (audioEvent == m_pPayload) return;
  FreePayload();
  m_pPayload = audioEvent;
}

int CEvent::GetGridStringCount() const {
  const ChordData* c = GetChordData();
  return c ? c->m_nGridStrings : 0;
}

// Gives the chord a fresh grid; the old contents are not carried over, even for an equal count.
// Zero or a negative n removes the grid and counts as success.
int CEvent::SetGridStringCount(int n) {
  ChordData* c = GetChordData();
  if (!c) return 0;
  signed char* grid = nullptr;
  if (n >= 1) {
    grid = static_cast<signed char*>(sysmem::Alloc(static_cast<std::size_t>(n) * 2));
    // The old grid is still in place here, so running out of memory leaves the chord as it was.
    if (!grid) return 0;
    // Filling with 0xFF makes each signed entry -1.
    std::memset(grid, 0xFF, static_cast<std::size_t>(n) * 2);
  }
  c->FreeGrid();
  c->m_pGrid = grid;
  c->m_nGridStrings = n >= 1 ? n : 0;
  return 1;
}

// File records -----------------------------------------------------------------------------------

int SeqEvt::ConvertToCEvent(CEvent& event) const {
  int status = GetStatus();
  int kind = status & 0xF0;
  // Records below 0x90 are refused before the event is touched.
  if (kind < 0x90) return 0;
  if (event.GetStatus() == CEvent::None && !event.m_pPayload) {
    // The usual target, an event of kind None without a payload: the fields the steps below
    // arrive at, set directly. (The kind's defaults are all overwritten, except the bank of a
    // Patch, which stays -1; the fields a kind does not use keep what they held.)
    const int d1 = GetData1(), d2 = GetData2();
    // Status 0x93 at time 480 gives 0x1E093. A Sysx record drops its low four bits, since that
    // kind has no channel. The data bytes are copied whole below, because the record keeps the
    // spelling in the same top bits as the event.
    event.m_dwStatusTime = static_cast<DWORD>(kind == CEvent::Sysx ? CEvent::Sysx : status) |
                           (static_cast<DWORD>(GetTime()) << 8);
    event.m_bData1 = static_cast<BYTE>(d1);
    switch (kind) {
      case CEvent::Note:
        event.m_bData2 = static_cast<BYTE>(d2);
        event.m_wWord = GetWord();
        break;
      case CEvent::KeyAft:
      case CEvent::Control:
      case CEvent::Wheel: event.m_bData2 = static_cast<BYTE>(d2); break;
      case CEvent::Patch: event.m_wWord = 0xFFFF; break;
      default: break;  // ChanAft, Sysx
    }
    return 1;
  }
  // Must come before the setters: it frees any old payload, and SetVel and SetPressure choose
  // their field by the kind.
  event.SetType(kind);
  int d1 = GetData1(), d2 = GetData2();
  switch (kind) {
    case CEvent::Note:
      event.SetKey(d1 & 0x7F);
      event.SetVel(d2 & 0x7F);
      event.SetDuration(GetWord());
      // Puts the two top bits back together: bytes 188 and 64 give key 60, velocity 64 and
      // spelling 2. This also overwrites spelling bits left from the event's former content.
      event.SetEnharmonicSpelling(2 * (d1 >> 7) + (d2 >> 7));
      break;
    case CEvent::KeyAft:
      event.SetKey(d1 & 0x7F);
      event.SetPressure(d2 & 0x7F);
      event.SetEnharmonicSpelling(2 * (d1 >> 7) + (d2 >> 7));
      break;
    case CEvent::Control:
    case CEvent::Wheel:
      event.SetData1(d1);
      event.SetData2(d2);
      break;
    default:  // Patch, ChanAft, Sysx
      event.SetData1(d1);
      break;
  }
  event.SetTime(GetTime());
  // SetType keeps the old channel when the event was a channel message and gives 0 otherwise, so
  // the record's channel has to be set explicitly.
  if (event.IsChannelKind()) event.SetChan(status & 0x0F);
  return 1;
}
