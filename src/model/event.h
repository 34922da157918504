// CEvent: one event of a song. A MIDI channel message, a reference to a system-exclusive bank,
// a text, lyric or MCI command, an audio clip, or a notation marking (expression text, hairpin,
// chord symbol).
//
// Record layout and size. The record keeps the fields of the classic 8-byte event: status in
// bits 0-7 and the 24-bit time in bits 8-31 of the first word, then data 1, data 2 and the
// 16-bit word. The payload kinds (Text, Lyric, MCICmd, Wave, Expression, Chord) held their
// payload pointer in those last 32 bits; a pointer on a 64-bit machine does not fit there, so
// the record is widened to 16 bytes and the pointer lives in its own 8-byte field after the
// word. We chose the wider record over a 32-bit payload handle because a handle needs a global
// table (allocation, a lock against interrupt-time readers, a lifetime of its own), while the
// wider record keeps each event self-contained. A stream holds at most 32,510 events, so a full
// stream is about 520 KB. For payload kinds the three data fields stay zero.
//
// The record is trivially relocatable: streams move records as raw bytes and treat a
// zero-filled slot as an event of kind None at time 0 (which is exactly what the default
// constructor makes), so a slot can be cleared with zero bytes and then assigned.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/types.h"
#include "platform/zavirev/zstring.h"

class CAudEvent;
class CSeq;

// The payload of a Chord event.
struct ChordData {
  CString m_strName;               // chord symbol; "C" for a new chord
  int m_nGridStrings = 0;          // strings of the fretboard grid; 0 for none
  signed char* m_pGrid = nullptr;  // per string: finger, then fret; -1 means none

  ChordData() = default;
  ~ChordData() { FreeGrid(); }
  ChordData(const ChordData&) = delete;
  ChordData& operator=(const ChordData&) = delete;
  void FreeGrid();
  // A copy of name, count and grid; null when memory is short.
  static ChordData* CreateCopy(const ChordData& src);
};

class CEvent {
 public:
  enum TYPE {
    None = 0,
    Text = 1,
    Lyric = 2,
    MCICmd = 3,
    Wave = 4,
    Expression = 5,
    Hairpin = 6,
    Chord = 7,
    Note = 0x90,
    KeyAft = 0xA0,
    Control = 0xB0,
    Patch = 0xC0,
    ChanAft = 0xD0,
    Wheel = 0xE0,
    Sysx = 0xF0,
  };
  // Two bits: the high one is bit 7 of data 1, the low one bit 7 of data 2. Kept, never
  // interpreted.
  enum ENHARMONICSPELLING { Spelling0 = 0, Spelling1 = 1, Spelling2 = 2, Spelling3 = 3 };
  typedef signed char FINGER;

  static constexpr long kMaxTime = 0xFFFFFF;

  // Kind None at time 0: every field zero (the member initializers below).
  CEvent() = default;
  // A channel message's record (a status of 0x80 to 0xEF: kind and channel) with its fields as
  // they stand, no defaults of the kind; inline, for the file readers' bulk.
  static CEvent Message(int status, long time, int data1, int data2, WORD word) {
    CEvent event;
    const DWORD statusTime = static_cast<DWORD>(status & 0xFF) | (static_cast<DWORD>(time) << 8);
    if constexpr (std::endian::native == std::endian::little) {
      // The 8 bytes of fields as one value, so that they are written (and copied) at once.
      const std::uint64_t fields = statusTime | (std::uint64_t{static_cast<BYTE>(data1)} << 32) |
                                   (std::uint64_t{static_cast<BYTE>(data2)} << 40) |
                                   (std::uint64_t{word} << 48);
      std::memcpy(static_cast<void*>(&event), &fields, 8);
    } else {
      event.m_dwStatusTime = statusTime;
      event.m_bData1 = static_cast<BYTE>(data1);
      event.m_bData2 = static_cast<BYTE>(data2);
      event.m_wWord = word;
    }
    return event;
  }
  // The 8 bytes of fields as one value, as Message makes them: status and time in the low 32
  // bits, then data 1, data 2 and the word; inline, for the file writers' bulk.
  std::uint64_t GetFields() const {
    if constexpr (std::endian::native == std::endian::little) {
      std::uint64_t fields;
      std::memcpy(&fields, static_cast<const void*>(this), 8);
      return fields;
    } else {
      return m_dwStatusTime | (std::uint64_t{m_bData1} << 32) | (std::uint64_t{m_bData2} << 40) |
             (std::uint64_t{m_wWord} << 48);
    }
  }
  explicit CEvent(int kind);
  CEvent(int kind, int v);
  CEvent(int kind, int a, int b);
  CEvent(int kind, const char* text);
  // A Wave event that takes ownership of the audio event.
  explicit CEvent(CAudEvent* audioEvent);
  // Copies of events without a payload (the channel kinds and Sysx, the bulk of every song)
  // are plain field copies done inline; the rest goes through CopyFrom and FreePayload.
  CEvent(const CEvent& other) {
    if (other.IsBare())
      CopyBare(other);
    else
      CopyFrom(other);
  }
  CEvent& operator=(const CEvent& other) {
    if (this == &other) return *this;
    if (m_pPayload) FreePayload();
    if (other.IsBare())
      CopyBare(other);
    else
      CopyFrom(other);
    return *this;
  }
  // Nothing to free without a payload pointer, whatever the kind.
  ~CEvent() {
    if (m_pPayload) FreePayload();
  }

  // Kind and status.
  int GetStatus() const { return static_cast<int>(m_dwStatusTime & 0xFF); }
  // The kind: the status below 16, else the status with the channel cleared.
  int GetType() const {
    int s = GetStatus();
    return s < 16 ? s : (s & 0xF0);
  }
  // Status with the low nibble cleared: 0 for the special kinds.
  int GetMidiType() const { return GetStatus() & 0xF0; }
  bool IsChannelKind() const { return GetStatus() >= 16 && GetType() != Sysx; }
  bool HasPayload() const { return IsPayloadKind(GetType()); }
  static bool IsPayloadKind(int kind);
  static bool IsTextKind(int kind) {
    return kind == Text || kind == Lyric || kind == MCICmd || kind == Expression;
  }
  void SetType(int kind);
  int GetChan() const { return GetStatus() & 0x0F; }
  // Only for channel kinds: replaces the low nibble of the status.
  void SetChan(int chan);

  // Time: 24 bits, unsigned.
  long GetTime() const { return static_cast<long>(m_dwStatusTime >> 8); }
  void SetTime(long t) { m_dwStatusTime = (m_dwStatusTime & 0xFF) | (static_cast<DWORD>(t) << 8); }

  // Raw fields as laid out.
  int GetData1() const { return m_bData1; }
  int GetData2() const { return m_bData2; }
  WORD GetWord() const { return m_wWord; }
  void SetData1(int v) { m_bData1 = static_cast<BYTE>(v); }
  void SetData2(int v) { m_bData2 = static_cast<BYTE>(v); }
  void SetWord(WORD w) { m_wWord = w; }

  // Note and key aftertouch.
  int GetKey() const { return m_bData1 & 0x7F; }
  void SetKey(int key) { m_bData1 = static_cast<BYTE>((m_bData1 & 0x80) | (key & 0x7F)); }
  // Velocity (or key pressure) in bits 0-6 of data 2; a Wave event's velocity is its gain.
  int GetVel() const;
  void SetVel(int vel);
  int GetPressure() const { return GetType() == ChanAft ? m_bData1 : (m_bData2 & 0x7F); }
  void SetPressure(int v);
  // Note and Hairpin duration in ticks.
  WORD GetDuration() const { return m_wWord; }
  void SetDuration(WORD d) { m_wWord = d; }
  ENHARMONICSPELLING GetEnharmonicSpelling() const {
    return static_cast<ENHARMONICSPELLING>(((m_bData1 >> 6) & 2) | ((m_bData2 >> 7) & 1));
  }
  void SetEnharmonicSpelling(int s);

  // Control.
  int GetController() const { return m_bData1; }
  void SetController(int c) { m_bData1 = static_cast<BYTE>(c); }
  int GetValue() const { return m_bData2; }
  void SetValue(int v) { m_bData2 = static_cast<BYTE>(v); }

  // Patch: patch in data 1, bank in the word (-1 for none).
  int GetPatch() const { return m_bData1; }
  void SetPatch(int p) { m_bData1 = static_cast<BYTE>(p); }
  int GetBank() const { return static_cast<SHORT>(m_wWord); }
  void SetBank(int b) { m_wWord = static_cast<WORD>(b); }

  // Wheel: the raw 14-bit value, data 1 its low 7 bits.
  int GetWheel() const { return (m_bData1 & 0x7F) | ((m_bData2 & 0x7F) << 7); }
  void SetWheel(int v) {
    m_bData1 = static_cast<BYTE>(v & 0x7F);
    m_bData2 = static_cast<BYTE>(static_cast<WORD>(v) >> 7);
  }

  // Sysx: number of a system-exclusive bank of the song.
  int GetSysxBank() const { return m_bData1; }
  void SetSysxBank(int n) { m_bData1 = static_cast<BYTE>(n); }

  // Hairpin.
  int GetIsCrescendo() const { return m_bData1; }
  void SetIsCrescendo(int f) { m_bData1 = f ? 1 : 0; }

  // Text kinds and Chord: "" when there is no text.
  const char* GetText() const;
  void SetText(const char* text);

  // Wave.
  CAudEvent* GetAudEvent() const {
    return GetType() == Wave ? static_cast<CAudEvent*>(m_pPayload) : nullptr;
  }
  void SetAudEvent(CAudEvent* audioEvent);

  // Chord grid.
  ChordData* GetChordData() const {
    return GetType() == Chord ? static_cast<ChordData*>(m_pPayload) : nullptr;
  }
  int GetGridStringCount() const;
  int SetGridStringCount(int n);
  int GetFinger(int i) const { return GetChordData()->m_pGrid[2 * i]; }
  void SetFinger(int i, int finger) {
    GetChordData()->m_pGrid[2 * i] = static_cast<signed char>(finger);
  }
  int GetFret(int i) const { return GetChordData()->m_pGrid[2 * i + 1]; }
  void SetFret(int i, int fret) {
    GetChordData()->m_pGrid[2 * i + 1] = static_cast<signed char>(fret);
  }

  // Times through the song's tempo map at the audio transport's sample rate.
  long GetSampleTime(const CSeq* seq) const;
  long GetTickDuration(const CSeq* seq) const;
  long GetSampleDuration(const CSeq* seq) const;

  // Raw payload pointer (null for kinds without one).
  void* GetPayload() const { return m_pPayload; }

 private:
  // Writes kind and time, then the kind's defaults.
  void SetDefaults(int kind, long time);
  void FreePayload();
  void CopyFrom(const CEvent& other);
  // A status of 16 or more is a channel kind or Sysx, never a payload kind; with no payload
  // pointer either, a copy is the fields as they are.
  bool IsBare() const { return m_pPayload == nullptr && (m_dwStatusTime & 0xF0) != 0; }
  void CopyBare(const CEvent& other) {
    // The classic fields are the record's first 8 bytes: one copy.
    static_assert(offsetof(CEvent, m_pPayload) == 8, "the payload pointer follows the fields");
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), 8);
    m_pPayload = nullptr;
  }
  // The audio-event side of Wave events.
  static CAudEvent* CreateAudEvent();
  static CAudEvent* CloneAudEvent(const CAudEvent* audioEvent);
  static void DestroyAudEvent(CAudEvent* audioEvent);
  int GainToVel() const;
  void VelToGain(int vel);

  friend struct SeqEvt;

  DWORD m_dwStatusTime = 0;  // status in bits 0-7, time in bits 8-31
  BYTE m_bData1 = 0;
  BYTE m_bData2 = 0;
  WORD m_wWord = 0;
  void* m_pPayload = nullptr;
};

static_assert(sizeof(CEvent) == 16,
              "event records are 16 bytes: the 8-byte classic fields and a payload pointer");

// The 8-byte event record of the native song file: time (24 bits, little-endian, bytes 0-2),
// status (byte 3), data 1 (byte 4), data 2 (byte 5), word (bytes 6-7, little-endian).
struct SeqEvt {
  BYTE m_ab[8] = {};

  long GetTime() const { return m_ab[0] | (m_ab[1] << 8) | (static_cast<long>(m_ab[2]) << 16); }
  int GetStatus() const { return m_ab[3]; }
  int GetData1() const { return m_ab[4]; }
  int GetData2() const { return m_ab[5]; }
  WORD GetWord() const { return static_cast<WORD>(m_ab[6] | (m_ab[7] << 8)); }

  // Fills a freshly constructed event from this record; 0 (event untouched) for records whose
  // kind is below 0x90.
  int ConvertToCEvent(CEvent& event) const;
};
static_assert(sizeof(SeqEvt) == 8, "file event records are 8 bytes");
