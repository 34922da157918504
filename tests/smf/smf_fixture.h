// Shared pieces of the Standard MIDI File tests: a byte builder for files, a song fixture with
// the default instrument in place, and helpers to load bytes and look at what a song holds.
#pragma once
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "engine/registries.h"
#include "files/seq_file.h"
#include "files/smf_reader.h"
#include "files/smf_writer.h"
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

using Bytes = std::vector<unsigned char>;

namespace smftest {

// Values come in as ints so that bytes above 127, such as 0xF7, need no cast in a braced list.
// Just the low eight bits of each are kept.
inline void Put(Bytes& b, std::initializer_list<int> values) {
  for (int v : values) b.push_back(static_cast<unsigned char>(v));
}
inline void PutText(Bytes& b, const std::string& s) {
  for (char c : s) b.push_back(static_cast<unsigned char>(c));
}
inline void Put32(Bytes& b, unsigned long v) {
  Put(b, {int(v >> 24 & 255), int(v >> 16 & 255), int(v >> 8 & 255), int(v & 255)});
}
// Variable-length quantity: seven bits a byte, high group first, bit 7 set on all but the last
// byte. The groups are collected low end first in tmp and then popped in reverse, so 480 gives 83
// 60 and 0 still gives one byte. Five groups fit in tmp, so v must stay below 2^35.
inline void PutQuantity(Bytes& b, unsigned long v) {
  unsigned char tmp[5];
  int n = 0;
  tmp[n++] = static_cast<unsigned char>(v & 0x7F);
  while (v >>= 7) tmp[n++] = static_cast<unsigned char>(0x80 | (v & 0x7F));
  while (n) b.push_back(tmp[--n]);
}

// Track chunk bodies, event by event.
class Track {
 public:
  // Delta time then raw bytes.
  Track& Ev(unsigned long delta, std::initializer_list<int> bytes) {
    PutQuantity(m_b, delta);
    Put(m_b, bytes);
    return *this;
  }
  // The length is taken from data, so a meta event built here agrees with its bytes. One with a
  // wrong length has to go through Ev as raw bytes.
  Track& Meta(unsigned long delta, int type, const Bytes& data) {
    PutQuantity(m_b, delta);
    Put(m_b, {0xFF, type});
    PutQuantity(m_b, data.size());
    m_b.insert(m_b.end(), data.begin(), data.end());
    return *this;
  }
  Track& Text(unsigned long delta, int type, const std::string& s) {
    return Meta(delta, type, Bytes(s.begin(), s.end()));
  }
  // Tempo is three bytes, high byte first: 400000 becomes 06 1A 80. Bits above the 24th are
  // dropped.
  Track& Tempo(unsigned long delta, unsigned long usecs) {
    return Meta(delta, 0x51,
                Bytes{static_cast<unsigned char>(usecs >> 16),
                      static_cast<unsigned char>(usecs >> 8), static_cast<unsigned char>(usecs)});
  }
  // A system-exclusive event: status (0xF0 or 0xF7), length, the bytes.
  Track& Sysx(unsigned long delta, int status, const Bytes& data) {
    // The status byte is not counted in the length, and no closing F7 is added; data must bring
    // it. Status 0xF0 with 43 10 F7 gives F0 03 43 10 F7.
    PutQuantity(m_b, delta);
    m_b.push_back(static_cast<unsigned char>(status));
    PutQuantity(m_b, data.size());
    m_b.insert(m_b.end(), data.begin(), data.end());
    return *this;
  }
  Track& End(unsigned long delta = 0) { return Ev(delta, {0xFF, 0x2F, 0x00}); }
  const Bytes& Body() const { return m_b; }

 private:
  Bytes m_b;
};

// The fields are 16 bits, high byte first. A length above 6 adds zero bytes to match it, while one
// below 6 changes just the declared number: the six field bytes are still written.
inline Bytes Header(int format, int tracks, int division, unsigned long length = 6) {
  Bytes b;
  PutText(b, "MThd");
  Put32(b, length);
  Put(b,
      {format >> 8, format & 255, tracks >> 8, tracks & 255, division >> 8 & 255, division & 255});
  for (unsigned long i = 6; i < length; ++i) b.push_back(0);
  return b;
}

// A track chunk; lengthDelta makes its declared length wrong on purpose.
inline void PutChunk(Bytes& file, const Track& t, long lengthDelta = 0) {
  PutText(file, "MTrk");
  // The sum is made in signed arithmetic so that a negative lengthDelta can shorten the declared
  // length. The body is written whole either way: four bytes with a delta of -1 are declared as
  // three.
  Put32(file, static_cast<unsigned long>(static_cast<long>(t.Body().size()) + lengthDelta));
  file.insert(file.end(), t.Body().begin(), t.Body().end());
}

inline Bytes File(int format, int division, std::initializer_list<Track> tracks) {
  Bytes b = Header(format, static_cast<int>(tracks.size()), division);
  for (const Track& t : tracks) PutChunk(b, t);
  return b;
}

// The result starts as a failure, so a reader that came back without setting it could not pass for
// a success.
inline CSeqFile::FILERESULT Load(const Bytes& bytes, CSeq* seq) {
  CMemFile file(bytes.data(), static_cast<DWORD>(bytes.size()));
  CSeqFile::FILERESULT result = CSeqFile::FileNoMemory;
  LoadHalvorinMid(file, *seq, &result);
  return result;
}

inline CTrack* TrackOf(CSeq* seq, int number) {
  CTrack* t = nullptr;
  return seq->GetTracks().Lookup(number, &t) ? t : nullptr;
}

inline CStream* StreamOf(CSeq* seq, int number) {
  CTrack* t = TrackOf(seq, number);
  return t && t->GetStreamCount() ? t->GetStream(0) : nullptr;
}

inline CSysxBank* BankOf(CSeq* seq, int number) {
  CSysxBank* b = nullptr;
  return seq->GetSysxBanks().Lookup(number, &b) ? b : nullptr;
}

// A null bank gives empty bytes, so a test that expects data fails on the comparison instead of
// reading through a null pointer.
inline Bytes BankData(const CSysxBank* bank) {
  return bank ? Bytes(bank->GetData(), bank->GetData() + bank->GetLength()) : Bytes();
}

// "kind@time" summaries of a stream's events, with the fields a test cares about.
inline std::string Describe(const CEvent& e) {
  // Text longer than the buffer is cut by snprintf to 159 characters in all, so compare long texts
  // by another way than this summary.
  char buf[160];
  switch (e.GetType()) {
    case CEvent::Note:
      std::snprintf(buf, sizeof buf, "note@%ld c%d k%d v%d d%u", e.GetTime(), e.GetChan(),
                    e.GetKey(), e.GetVel(), e.GetDuration());
      break;
    case CEvent::KeyAft:
      std::snprintf(buf, sizeof buf, "keyaft@%ld c%d k%d p%d", e.GetTime(), e.GetChan(), e.GetKey(),
                    e.GetPressure());
      break;
    case CEvent::Control:
      std::snprintf(buf, sizeof buf, "ctrl@%ld c%d %d=%d", e.GetTime(), e.GetChan(),
                    e.GetController(), e.GetValue());
      break;
    case CEvent::Patch:
      std::snprintf(buf, sizeof buf, "patch@%ld c%d p%d b%d", e.GetTime(), e.GetChan(),
                    e.GetPatch(), e.GetBank());
      break;
    case CEvent::ChanAft:
      std::snprintf(buf, sizeof buf, "chanaft@%ld c%d %d", e.GetTime(), e.GetChan(),
                    e.GetPressure());
      break;
    case CEvent::Wheel:
      std::snprintf(buf, sizeof buf, "wheel@%ld c%d %d", e.GetTime(), e.GetChan(), e.GetWheel());
      break;
    case CEvent::Sysx:
      std::snprintf(buf, sizeof buf, "sysx@%ld bank%d", e.GetTime(), e.GetSysxBank());
      break;
    case CEvent::Text:
      std::snprintf(buf, sizeof buf, "text@%ld %s", e.GetTime(), e.GetText());
      break;
    case CEvent::Lyric:
      std::snprintf(buf, sizeof buf, "lyric@%ld %s", e.GetTime(), e.GetText());
      break;
    // Kinds without a case of their own, such as MCICmd, Chord and Expression, show up as their
    // number and time.
    default: std::snprintf(buf, sizeof buf, "kind%d@%ld", e.GetType(), e.GetTime()); break;
  }
  return buf;
}

inline std::vector<std::string> Events(const CStream* s) {
  std::vector<std::string> v;
  if (s)
    for (int i = 0; i < s->GetCount(); ++i) v.push_back(Describe(s->GetAt(i)));
  return v;
}

// True when the program can be run (midicsv and csvmidi); otherwise the test is skipped, or fails
// when the environment variable CI is set.
inline bool HaveMidicsv() {
  return std::system("command -v midicsv >/dev/null 2>&1 && command -v csvmidi >/dev/null 2>&1") ==
         0;
}

// The chunks of a written file, each as its events: "time: bytes" with the absolute time and
// the event's bytes in hex as they stand in the file (running status left as written). The
// header's fields come first as "MThd format tracks division".
inline std::vector<std::vector<std::string>> Chunks(const Bytes& b) {
  std::vector<std::vector<std::string>> chunks;
  auto hex = [](const unsigned char* p, std::size_t n) {
    std::string s;
    // Room for a space, two hex digits and the terminator. The space goes before every byte but
    // the first, so the strings can be compared exactly, with no blank at the end.
    char buf[4];
    for (std::size_t i = 0; i < n; ++i) {
      std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", p[i]);
      s += buf;
    }
    return s;
  };
  std::size_t pos = 0;
  // Big-endian. Only the top byte needs the cast: shifted left by 24 as an int, a byte above 127
  // would not fit.
  auto u32 = [&](std::size_t at) {
    return (static_cast<unsigned long>(b[at]) << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) |
           b[at + 3];
  };
  while (pos + 8 <= b.size()) {
    std::string type(b.begin() + static_cast<long>(pos), b.begin() + static_cast<long>(pos) + 4);
    unsigned long length = u32(pos + 4);
    std::size_t body = pos + 8, end = body + length;
    // Checked before the body is read. The chunks found so far are kept and the message takes the
    // place of the bad one, so a comparison shows how far the file was good.
    if (end > b.size()) {
      chunks.push_back({"chunk past the end of the file"});
      break;
    }
    std::vector<std::string> events;
    if (type == "MThd") {
      char buf[64];
      std::snprintf(buf, sizeof buf, "MThd %d %d %d", (b[body] << 8) | b[body + 1],
                    (b[body + 2] << 8) | b[body + 3], (b[body + 4] << 8) | b[body + 5]);
      events.push_back(buf);
    } else {
      unsigned long time = 0;
      int running = 0;
      std::size_t p = body;
      // Reads a variable-length quantity and moves p past it: 83 60 gives 3 * 128 + 96 = 480. It
      // stops at the end of the chunk even when bit 7 promises another byte.
      auto quantity = [&]() {
        unsigned long v = 0;
        while (p < end) {
          unsigned char c = b[p++];
          v = (v << 7) | (c & 0x7F);
          if (!(c & 0x80)) break;
        }
        return v;
      };
      while (p < end) {
        time += quantity();
        std::size_t start = p;
        // A delta time with nothing after it yields no event.
        if (p >= end) break;
        unsigned char c = b[p];
        if (c == 0xFF) {
          p += 2;
          unsigned long n = quantity();
          p += n;
          running = 0;
        } else if (c == 0xF0 || c == 0xF7) {
          ++p;
          unsigned long n = quantity();
          p += n;
          running = 0;
        } else {
          if (c & 0x80) {
            running = c;
            ++p;
          }
          // The size comes from the running status and not from c, which may already be a data
          // byte. Program change and channel aftertouch have one data byte, the other channel
          // messages two.
          int kind = running & 0xF0;
          p += (kind == 0xC0 || kind == 0xD0) ? 1 : 2;
        }
        // A length that runs over the chunk is cut here, so the hex dump stays inside the body.
        if (p > end) p = end;
        events.push_back(std::to_string(time) + ": " + hex(&b[start], p - start));
      }
    }
    chunks.push_back(events);
    // The next chunk is found from the declared length, wherever the last event happened to stop.
    pos = end;
  }
  return chunks;
}

// The bytes are returned even when the save failed, so a caller that cares must pass result and
// check it. Any format other than 0 is saved as format 1.
inline Bytes Save(CSeq* seq, int format, CSeqFile::FILERESULT* result = nullptr) {
  CMemFile file;
  CSeqFile::FILERESULT r = CSeqFile::FileOk;
  if (format == 0)
    SaveHalvorinMid0(file, *seq, &r);
  else
    SaveHalvorinMid1(file, *seq, &r);
  if (result) *result = r;
  return Bytes(file.GetData(), file.GetData() + file.GetSize());
}

// The duration is held in 16 bits, so one above 65535 wraps.
inline CEvent Note(long t, int chan, int key, int vel, int duration) {
  CEvent e(CEvent::Note);
  e.SetTime(t);
  e.SetChan(chan);
  e.SetKey(key);
  e.SetVel(vel);
  e.SetDuration(static_cast<WORD>(duration));
  return e;
}

// What a and b mean depends on the kind: controller and value for Control, bank and patch for
// Patch, with -1 for no bank. For kinds below 0x80 and for Sysx, chan is ignored.
inline CEvent Event(int kind, long t, int chan, int a, int b) {
  CEvent e(kind, a, b);
  e.SetTime(t);
  if (kind >= 0x80 && kind != CEvent::Sysx) e.SetChan(chan);
  return e;
}

inline CEvent TextEvent(int kind, long t, const char* text) {
  CEvent e(kind, text);
  e.SetTime(t);
  return e;
}

}  // namespace smftest

// FAIL and GTEST_SKIP both return from the function they stand in, so this belongs directly in the
// test body; in a helper it would end just the helper. With CI set, FAIL returns before the skip
// is reached.
#define SMF_REQUIRE_MIDICSV()                                                                      \
  do {                                                                                             \
    if (!smftest::HaveMidicsv()) {                                                                 \
      if (std::getenv("CI")) FAIL() << "midicsv and csvmidi are needed (scripts/install-deps.sh)"; \
      GTEST_SKIP() << "midicsv and csvmidi are not installed (scripts/install-deps.sh)";           \
    }                                                                                              \
  } while (0)

// A new song per test, the engine's default instrument for bank messages, fault injection off
// afterwards.
class SmfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before it can be replaced, so TearDown can put back the very same pointer, null
    // included.
    m_savedDefault = g_pTheDefaultInstrument;
    if (!g_pTheDefaultInstrument) {
      m_pDefault = CInstrument::Create("<default>");
      ASSERT_NE(m_pDefault, nullptr);
      g_pTheDefaultInstrument = m_pDefault;
    }
    seq = CSeq::Create();
    ASSERT_NE(seq, nullptr);
  }
  // The order matters: fault injection ends before the cleanup, the song goes while the default
  // instrument is still there, and the global is restored before the fixture's own instrument is
  // destroyed, so it is not left pointing at freed memory.
  void TearDown() override {
    sysmem::StopFailing();
    CSeq::Destroy(seq);
    g_pTheDefaultInstrument = m_savedDefault;
    CInstrument::Destroy(m_pDefault);
  }
  // This member hides the free function of the same name inside tests, so loading into another
  // song needs smftest::Load spelled out.
  CSeqFile::FILERESULT Load(const Bytes& bytes) { return smftest::Load(bytes, seq); }

  // A test may destroy this song and put a new one here; TearDown destroys whichever it finds.
  CSeq* seq = nullptr;

 private:
  CInstrument* m_savedDefault = nullptr;
  CInstrument* m_pDefault = nullptr;
};
