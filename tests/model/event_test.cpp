/*
 * Checks an event that packs time, status, two data bytes and a word, and whose special kinds own
 * a text, chord or audio payload. Construction, SetType, copying and assignment move events
 * between these forms, so the tests look at what is kept, what falls back to defaults and whether
 * payloads are shared. Later tests convert 8-byte file records into events, and the last one
 * measures durations against a song's tempo. Payloads are not freed by hand here, since the events
 * own them.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "model/event.h"
#include "model/seq.h"
#include "model_fixture.h"
#include "platform/radore/aud_event.h"
#include "platform/radore/aud_transport.h"
#include "platform/system/memory.h"
#include "support/fault_inject.h"
#include "timemaps/tempo_map.h"

namespace {

// One row: the kind passed to the constructor and the raw fields expected from it. Time is missing
// because it must be 0 for each kind.
struct DefaultsCase {
  int kind;
  int status, data1, data2;
  WORD word;
};

// The defaults of each kind, with its fields as laid out.
TEST(Event, DefaultsOfEveryKind) {
  const DefaultsCase cases[] = {
      {CEvent::None, 0, 0, 0, 0},          {CEvent::Note, 0x90, 60, 64, 120},
      {CEvent::KeyAft, 0xA0, 60, 0, 0},    {CEvent::Control, 0xB0, 1, 0, 0},
      {CEvent::Patch, 0xC0, 0, 0, 0xFFFF}, {CEvent::ChanAft, 0xD0, 0, 0, 0},
      {CEvent::Wheel, 0xE0, 0, 0, 0},      {CEvent::Sysx, 0xF0, 0, 0, 0},
      {CEvent::Hairpin, 6, 1, 0, 120},     {0x93, 0x93, 0, 0, 0},  // a channel nibble: no defaults
  };
  for (const DefaultsCase& c : cases) {
    CEvent e(c.kind);
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(e.GetStatus(), c.status);
    EXPECT_EQ(e.GetTime(), 0);
    EXPECT_EQ(e.GetData1(), c.data1);
    EXPECT_EQ(e.GetData2(), c.data2);
    EXPECT_EQ(e.GetWord(), c.word);
  }
  // The word 0xFFFF from the table reads back as bank -1.
  CEvent patch(CEvent::Patch);
  EXPECT_EQ(patch.GetBank(), -1);
  CEvent chord(CEvent::Chord);
  EXPECT_STREQ(chord.GetText(), "C");
  EXPECT_EQ(chord.GetGridStringCount(), 0);
  CEvent wave(CEvent::Wave);
  ASSERT_NE(wave.GetAudEvent(), nullptr);
  // These kinds store an empty text as a null payload, yet GetText still returns a usable empty
  // string.
  for (int kind : {CEvent::Text, CEvent::Lyric, CEvent::MCICmd, CEvent::Expression}) {
    CEvent t(kind);
    EXPECT_EQ(t.GetPayload(), nullptr);
    EXPECT_STREQ(t.GetText(), "");
  }
}

TEST(Event, ConstructorsWithValues) {
  // The low seven bits go to data1 and the rest to data2: 0x2345 splits into 0x45 and 0x46, and
  // GetWheel joins them again.
  CEvent wheel(CEvent::Wheel, 0x2345);  // 14-bit raw value
  EXPECT_EQ(wheel.GetData1(), 0x2345 & 0x7F);
  EXPECT_EQ(wheel.GetData2(), 0x2345 >> 7);
  EXPECT_EQ(wheel.GetWheel(), 0x2345);
  EXPECT_EQ(CEvent(CEvent::ChanAft, 77).GetData1(), 77);
  EXPECT_EQ(CEvent(CEvent::Sysx, 12).GetSysxBank(), 12);
  EXPECT_EQ(CEvent(CEvent::Note, 5).GetData1(), 60);  // other kinds: defaults only

  CEvent key(CEvent::KeyAft, 64, 90);
  EXPECT_EQ(key.GetKey(), 64);
  EXPECT_EQ(key.GetPressure(), 90);
  CEvent ctl(CEvent::Control, 7, 100);
  EXPECT_EQ(ctl.GetController(), 7);
  EXPECT_EQ(ctl.GetValue(), 100);
  CEvent patch(CEvent::Patch, 3, 42);  // bank, then patch
  EXPECT_EQ(patch.GetBank(), 3);
  EXPECT_EQ(patch.GetPatch(), 42);

  EXPECT_STREQ(CEvent(CEvent::Lyric, "la").GetText(), "la");
  EXPECT_STREQ(CEvent(CEvent::Chord, "Am7").GetText(), "Am7");
  EXPECT_EQ(CEvent(CEvent::Note, "ignored").GetData1(), 60);
}

TEST(Event, TimeKeepsLow24BitsAndStatusApart) {
  CEvent e(CEvent::Note);
  e.SetChan(5);
  // 16777216 is 2 to the 24th, so the sum wraps to 300. The excess must not spill into the status,
  // which stays 0x95: Note on channel 5.
  e.SetTime(16777216 + 300);
  EXPECT_EQ(e.GetTime(), 300);
  EXPECT_EQ(e.GetStatus(), 0x95);
  e.SetTime(16777215);
  EXPECT_EQ(e.GetTime(), 16777215);
  EXPECT_EQ(e.GetChan(), 5);
}

TEST(Event, SetTypeBetweenChannelKindsKeepsChannelAndData) {
  CEvent e(CEvent::Note);
  e.SetChan(5);
  e.SetTime(480);
  e.SetKey(70);
  e.SetVel(99);
  e.SetDuration(333);
  // Just the high nibble of the status changes, 0x95 to 0xB5. The data bytes stay and are read
  // under new names: key 70 becomes the controller and velocity 99 its value.
  e.SetType(CEvent::Control);
  EXPECT_EQ(e.GetStatus(), 0xB5);
  EXPECT_EQ(e.GetController(), 70);
  EXPECT_EQ(e.GetValue(), 99);
  EXPECT_EQ(e.GetWord(), 333);
  EXPECT_EQ(e.GetTime(), 480);
}

TEST(Event, SetTypeToAndFromSpecialKinds) {
  CEvent e = NoteAt(480, 70, 333);
  // Text is a special kind, so the note's data is dropped and the payload starts out null. Keeping
  // the old bytes would leave something that could be taken for a pointer.
  e.SetType(CEvent::Text);
  EXPECT_EQ(e.GetStatus(), CEvent::Text);
  EXPECT_EQ(e.GetTime(), 480);
  EXPECT_EQ(e.GetPayload(), nullptr);
  EXPECT_EQ(e.GetData1(), 0);

  CEvent t = TextAt(50, "hello");
  t.SetType(CEvent::Note);  // the text is freed (the leak checker watches), defaults applied
  EXPECT_EQ(t.GetStatus(), 0x90);
  EXPECT_EQ(t.GetKey(), 60);
  EXPECT_EQ(t.GetDuration(), 120);
  EXPECT_EQ(t.GetTime(), 50);
  EXPECT_EQ(t.GetPayload(), nullptr);

  // Without the reset to defaults, the 9 in data1 would come through as the key.
  CEvent s(CEvent::Sysx, 9);  // Sysx counts as special: defaults, bank 0
  s.SetType(CEvent::Note);
  EXPECT_EQ(s.GetKey(), 60);

  // Setting the type an event already has must change nothing. Going through the usual reset would
  // free the text.
  CEvent same = TextAt(0, "keep");
  same.SetType(CEvent::Text);
  EXPECT_STREQ(same.GetText(), "keep");

  CEvent w(CEvent::Wave);
  w.SetType(CEvent::Chord);
  EXPECT_STREQ(w.GetText(), "C");
}

TEST(Event, TextsAreOwnedAndCopied) {
  CEvent e = TextAt(0, "abc");
  // An empty text frees the old one and stores null instead of a one-byte string.
  e.SetText("");
  EXPECT_EQ(e.GetPayload(), nullptr);
  EXPECT_STREQ(e.GetText(), "");
  e.SetText("xyz");
  CEvent copy(e);
  EXPECT_NE(copy.GetPayload(), e.GetPayload());
  EXPECT_STREQ(copy.GetText(), "xyz");
  // Assignment that freed the old payload before copying would read freed memory here.
  CEvent& alias = copy;
  copy = alias;  // self-assignment keeps the text
  EXPECT_STREQ(copy.GetText(), "xyz");
  CEvent other(CEvent::MCICmd, "play cd");
  copy = other;
  EXPECT_EQ(copy.GetType(), CEvent::MCICmd);
  EXPECT_STREQ(copy.GetText(), "play cd");

  // SetText on a kind without text leaves the event alone.
  CEvent n = NoteAt(10, 64);
  // The payload must read as null on a note even though its data bytes are in use.
  n.SetText("nope");
  EXPECT_EQ(n.GetKey(), 64);
  EXPECT_EQ(n.GetPayload(), nullptr);
}

TEST(Event, FailedTextCopyLeavesNullText) {
  CEvent e = TextAt(0, "abc");
  // The copy constructor cannot return an error, so a failed allocation shows as a text event with
  // a null payload. Failing is switched off before the checks so that it covers just the copy.
  sysmem::FailNth(1);
  CEvent copy(e);
  sysmem::StopFailing();
  EXPECT_EQ(copy.GetPayload(), nullptr);
  EXPECT_STREQ(copy.GetText(), "");
}

TEST(Event, ChordCopiesAreIndependent) {
  CEvent c(CEvent::Chord, "G");
  // A new grid starts with -1 for each finger and fret, which keeps "not set" apart from fret 0.
  ASSERT_EQ(c.SetGridStringCount(6), 1);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(c.GetFinger(i), -1);
    EXPECT_EQ(c.GetFret(i), -1);
  }
  c.SetFret(0, 3);
  c.SetFinger(0, 2);
  // Both the name and the grid must be duplicated. A shared grid would let the copy's fret 5 show
  // up in the original.
  CEvent copy(c);
  copy.SetFret(0, 5);
  copy.SetText("G7");
  EXPECT_EQ(c.GetFret(0), 3);
  EXPECT_EQ(c.GetFinger(0), 2);
  EXPECT_STREQ(c.GetText(), "G");
  EXPECT_EQ(copy.GetFret(0), 5);
  EXPECT_EQ(copy.GetFinger(0), 2);
  EXPECT_EQ(copy.GetGridStringCount(), 6);

  EXPECT_EQ(c.SetGridStringCount(0), 1);
  EXPECT_EQ(c.GetGridStringCount(), 0);
  EXPECT_EQ(c.GetChordData()->m_pGrid, nullptr);
}

TEST(Event, FailedGridAllocationKeepsOldGrid) {
  CEvent c(CEvent::Chord, "D");
  ASSERT_EQ(c.SetGridStringCount(4), 1);
  c.SetFret(3, 7);
  // The new grid has to be allocated before the old one is released. Otherwise fret 7 would be
  // lost when the allocation fails.
  sweep::Inject(1, [&] { EXPECT_EQ(c.SetGridStringCount(6), 0); });
  EXPECT_EQ(c.GetGridStringCount(), 4);
  EXPECT_EQ(c.GetFret(3), 7);
}

TEST(Event, EnharmonicSpellingUsesOnlyTheTwoHighBits) {
  CEvent e = NoteAt(0, 61);
  e.SetVel(100);
  // The spelling, 0 to 3, is split over bit 7 of the two data bytes: its high bit sits in data1
  // and its low bit in data2. Key and velocity must be read without those bits.
  for (int s = 0; s < 4; ++s) {
    e.SetEnharmonicSpelling(s);
    EXPECT_EQ(e.GetEnharmonicSpelling(), s);
    EXPECT_EQ(e.GetKey(), 61);
    EXPECT_EQ(e.GetVel(), 100);
  }
  // 2 is binary 10, so just data1 gets the bit: 0x80 | 61.
  e.SetEnharmonicSpelling(2);
  EXPECT_EQ(e.GetData1(), 0x80 | 61);
  EXPECT_EQ(e.GetData2(), 100);
  e.SetVel(5);  // velocity leaves bit 7 alone
  e.SetEnharmonicSpelling(1);
  e.SetVel(6);
  EXPECT_EQ(e.GetData2(), 0x80 | 6);
}

TEST(Event, WaveVelocityGoesThroughTheGain) {
  CEvent w(CEvent::Wave);
  w.SetVel(127);
  EXPECT_EQ(w.GetAudEvent()->m_nGain, 32767);
  w.GetAudEvent()->m_nGain = 16384;
  // 16384 * 127 / 32767 is about 63.5, which rounds up to 64; cutting it off would give 63.
  EXPECT_EQ(w.GetVel(), 64);
  w.SetVel(0);
  EXPECT_EQ(w.GetAudEvent()->m_nGain, 0);
  w.SetVel(64);
  EXPECT_EQ(w.GetAudEvent()->m_nGain, 16513);  // 64 * 32767 / 127 = 16512.5, rounded
}

TEST(Event, WaveOwnsItsAudioEvent) {
  CAudEvent* a = CAudEvent::Create();
  ASSERT_NE(a, nullptr);
  a->m_nGain = 1000;
  // The event takes over the pointer itself, while copying the event clones the audio event. After
  // this line the test must not destroy a.
  CEvent w(a);
  EXPECT_EQ(w.GetType(), CEvent::Wave);
  EXPECT_EQ(w.GetTime(), 0);
  EXPECT_EQ(w.GetAudEvent(), a);
  CEvent copy(w);
  ASSERT_NE(copy.GetAudEvent(), nullptr);
  EXPECT_NE(copy.GetAudEvent(), a);
  EXPECT_EQ(copy.GetAudEvent()->m_nGain, 1000);
  CAudEvent* b = CAudEvent::Create();
  copy.SetAudEvent(b);  // the clone is destroyed (the leak checker watches)
  EXPECT_EQ(copy.GetAudEvent(), b);
}

// A raw record with the result of its conversion. Rows with ok 0 expect zeros because the target
// is a fresh event that must stay untouched.
struct ConvertCase {
  BYTE record[8];
  int ok;
  int status, data1, data2;
  WORD word;
  long time;
};

TEST(Event, ConvertFileRecords) {
  // Bytes 0 to 2 hold the time, low byte first, then come the status, two data bytes and a word,
  // also low byte first. Just the Note row keeps the word, 34 12 giving 0x1234; the Control row
  // drops its 0x55 bytes, and the Patch row drops its second data byte.
  const ConvertCase cases[] = {
      // time 0x012345, Note on channel 3, key 0x3C with spelling bit, velocity 0x64 with bit.
      {{0x45, 0x23, 0x01, 0x93, 0xBC, 0xE4, 0x34, 0x12}, 1, 0x93, 0xBC, 0xE4, 0x1234, 0x012345},
      {{0x10, 0, 0, 0xA1, 0x3C, 0x20, 0, 0}, 1, 0xA1, 0x3C, 0x20, 0, 0x10},
      {{0x20, 0, 0, 0xB2, 7, 100, 0x55, 0x55}, 1, 0xB2, 7, 100, 0, 0x20},
      {{0x30, 0, 0, 0xC4, 42, 9, 5, 0}, 1, 0xC4, 42, 0, 0xFFFF, 0x30},  // bank stays -1
      {{0x40, 0, 0, 0xD5, 33, 9, 0, 0}, 1, 0xD5, 33, 0, 0, 0x40},
      {{0x50, 0, 0, 0xE6, 0x11, 0x22, 0, 0}, 1, 0xE6, 0x11, 0x22, 0, 0x50},
      {{0x60, 0, 0, 0xF0, 4, 0, 0, 0}, 1, 0xF0, 4, 0, 0, 0x60},
      {{0x70, 0, 0, 0x85, 1, 2, 3, 4}, 0, 0, 0, 0, 0, 0},  // below 0x90: untouched
      {{0x70, 0, 0, 0x01, 1, 2, 3, 4}, 0, 0, 0, 0, 0, 0},
  };
  for (const ConvertCase& c : cases) {
    SeqEvt rec;
    std::memcpy(rec.m_ab, c.record, 8);
    CEvent e;
    SCOPED_TRACE(c.record[3]);
    EXPECT_EQ(rec.ConvertToCEvent(e), c.ok);
    EXPECT_EQ(e.GetStatus(), c.status);
    EXPECT_EQ(e.GetData1(), c.data1);
    EXPECT_EQ(e.GetData2(), c.data2);
    EXPECT_EQ(e.GetWord(), c.word);
    EXPECT_EQ(e.GetTime(), c.time);
  }
  SeqEvt note;
  // 0xBC is 0x3C with bit 7 set, and 0x64 has that bit clear, which gives spelling 2 and key 0x3C.
  const BYTE bytes[8] = {0, 0, 0, 0x90, 0xBC, 0x64, 0, 0};
  std::memcpy(note.m_ab, bytes, 8);
  CEvent e;
  note.ConvertToCEvent(e);
  EXPECT_EQ(e.GetEnharmonicSpelling(), 2);
  EXPECT_EQ(e.GetKey(), 0x3C);
}

TEST_F(SongTest, DurationsInTicksAndSamples) {
  // The expected values are built from the current rate, so the test holds at whatever rate the
  // transport reports.
  const LONG rate = static_cast<LONG>(CAudTransport::GetSampleRate());
  ASSERT_GT(rate, 0);
  // 100 BPM at 120 PPQ: one second is 200 ticks.
  CEvent n = NoteAt(1000, 60, 200);
  EXPECT_EQ(n.GetTickDuration(seq), 200);
  EXPECT_EQ(n.GetSampleDuration(seq), rate);
  CEvent h(CEvent::Hairpin);
  EXPECT_EQ(h.GetTickDuration(seq), 120);
  EXPECT_EQ(CEvent(CEvent::Control).GetTickDuration(seq), 0);
  EXPECT_EQ(CEvent(CEvent::Control).GetSampleDuration(seq), 0);

  CEvent w(CEvent::Wave);
  // Half a second of silence. A wave's length comes from its samples, and its tick duration is
  // worked out from them: half of 200 ticks is 100.
  std::vector<SHORT> samples(static_cast<std::size_t>(rate) / 2, 0);
  ASSERT_TRUE(w.GetAudEvent()->SetSamples(samples.data(), static_cast<LONG>(samples.size())));
  w.SetTime(5000);  // measured from the song start, not the event's time
  EXPECT_EQ(w.GetSampleDuration(seq), rate / 2);
  EXPECT_EQ(w.GetTickDuration(seq), 100);
  // Tick 200 is one second into the song, hence exactly one rate's worth of samples.
  w.SetTime(200);
  EXPECT_EQ(w.GetSampleTime(seq), rate);
}

}  // namespace
