// Round trips over randomly built songs: saving in the current form and loading again gives an
// equal song; saving in the previous form gives the song that form keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "files/files_fixture.h"
#include "model/event.h"
#include "model/seq_bag.h"
#include "model/stream.h"
#include "model/sysx_bank.h"
#include "model/track.h"
#include "platform/radore/aud_event.h"
#include "support/song_equal.h"
#include "support/temp_dir.h"
#include "timemaps/marker_map.h"
#include "timemaps/meter_map.h"
#include "timemaps/tempo_map.h"

namespace {

using R = CSeqFile;

// Builds a song from a seed. All draws come from one generator in a fixed order, so a seed named
// in a failure message rebuilds the same song, and an added draw changes everything after it.
// Values stay within what the current form can carry; where a range looks narrower than its type,
// a wider one would not come back equal.
class SongMaker {
 public:
  explicit SongMaker(unsigned seed) : m_rng(seed) {}

  void Fill(CSeq* s) {
    static const int kPPQs[] = {96, 120, 192, 240, 480, 960};
    s->SetPPQ(kPPQs[Int(0, 5)]);
    Props(s);
    Maps(s);
    int tracks = Int(1, 5);
    // The set keeps track numbers distinct: a number drawn twice leaves the size unchanged and the
    // loop draws again. The tracks are then created in ascending order.
    std::set<int> numbers;
    while (static_cast<int>(numbers.size()) < tracks) numbers.insert(Int(-100, 1000));
    for (int n : numbers) Track(s, n);
    Banks(s);
    Bags(s);
  }

 private:
  // Both ends are included, and lo must not exceed hi.
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_rng); }
  bool Coin() { return Int(0, 1) != 0; }
  // Printable ASCII only: these characters have the same codes in ANSI and OEM, so the conversion
  // of the notes cannot change them, and there is no zero or line break among them.
  std::string Text(int maxLength, bool allowEmpty = true) {
    int n = Int(allowEmpty ? 0 : 1, maxLength);
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>(Int(' ', '~'));
    return s;
  }

  void Props(CSeq* s) {
    s->SetNow(Int(0, 100000));
    s->SetClockSource(static_cast<CSeq::CLOCK>(Int(0, 3)));
    s->m_nSongPosDelay = Int(-32768, 32767);
    s->m_bZeroCtrls = Int(0, 1);
    s->m_bSongPosOut = Int(0, 1);
    s->m_bSendContinue = Int(0, 1);
    s->m_bChase = Int(0, 1);
    s->m_bRange = Int(0, 1);
    s->m_bLoop = Int(0, 1);
    s->m_bLoop2 = Int(0, 1);
    s->m_bSyncOut = Int(0, 1);
    s->m_lLoopStart = Int(-1000000, 1000000);
    s->m_lLoopEnd = Int(0, 0x7FFFFFFF);
    s->m_nRecChanMask = Int(0, 0xFFFF);
    // Starts at 1, because a kind mask of 0 is not taken over on loading.
    s->m_nRecKindMask = Int(1, 255);
    s->m_nAppValue = Int(0, 255);
    for (BYTE& b : s->m_abAppTable) b = static_cast<BYTE>(Int(0, 255));
    s->m_nSyncOutPort = Int(-32768, 32767);
    s->SetMarkMidi(Int(-32768, 32767));
    s->m_bMachineControl = Int(0, 1);
    s->m_nMmcDeviceId = Int(0, 127);
    CMetronome& m = s->m_metronome;
    // The full SHORT range is used for every metronome field; the previous form narrows some of
    // them, which PreviousFormOf works out.
    for (SHORT* f : {&m.m_bOnWhilePlaying, &m.m_bOnWhileRecording, &m.m_nCountInMeasures,
                     &m.m_bAccent, &m.m_nClocksPerBeat, &m.m_nBeatsPerMeasure, &m.m_bUseSpeaker,
                     &m.m_bUseMidiNote, &m.m_nAccentKey, &m.m_nAccentVel, &m.m_nNormalKey,
                     &m.m_nNormalVel, &m.m_nPort, &m.m_nChan})
      *f = static_cast<SHORT>(Int(-32768, 32767));
    // Other modes are written as 0 and would not come back. The port and offsets below keep to a
    // signed byte, the room the echo chunk has for each.
    s->m_echo.m_eMode = static_cast<SHORT>(Int(0, 2));
    s->m_echo.m_nPort = static_cast<SHORT>(Int(-128, 127));
    s->m_echo.m_nChan = static_cast<SHORT>(Int(-1, 15));
    s->m_echo.m_nKeyPlus = static_cast<SHORT>(Int(-128, 127));
    s->m_echo.m_nVelPlus = static_cast<SHORT>(Int(-128, 127));
    // Never empty: an empty title writes no chunk, and the loaded song would keep the title a new
    // song starts with.
    s->m_strTitle = Text(40, false).c_str();
    for (CString* t : {&s->m_strSubtitle, &s->m_strInstructions, &s->m_strAuthor,
                       &s->m_strCopyright, &s->m_strKeywords})
      *t = Text(40).c_str();
    // Notes: lines joined by CR LF; a leading '@' would read as the notes flag.
    std::string notes;
    // The line break goes between lines only, since i is 1 on the last of them. Three lines get
    // two breaks.
    for (int i = Int(0, 4); i > 0; --i) notes += Text(30) + (i > 1 ? "\r\n" : "");
    if (!notes.empty() && notes[0] == '@') notes[0] = '#';
    s->m_strNotes = notes.c_str();
    s->m_bNotesFlag = Int(0, 1);
  }

  void Maps(CSeq* s) {
    CTempoMap* tempo = s->GetTempoMap();
    tempo->SetSmpteFormat(Int(0, 3));
    tempo->SetFrameOffset(Int(-100000, 100000));
    tempo->SetWhichTempoRatioInEffect(Int(0, 2));
    for (int i = 0; i < 3; ++i) tempo->SetTempoRatioValue(i, Int(1, 255));
    CTempo t;
    t.m_wTempo = static_cast<WORD>(Int(2000, 30000));
    // The map starts over with this one tempo, and the changes added below come on top of it.
    ASSERT_TRUE(tempo->Clear(t));
    long at = 0;
    for (int i = Int(0, 6); i > 0; --i) {
      // Steps of at least 1 keep the times ascending and different, so no tempo falls on another.
      at += Int(1, 5000);
      t.m_lTime = at;
      t.m_wTempo = static_cast<WORD>(Int(2000, 30000));
      ASSERT_TRUE(tempo->Add(t));
    }
    CMeterMap* meter = s->GetMeterMap();
    // The first meter stands at measure 1, and steps of 1 to 20 keep later ones on measures of
    // their own.
    int measure = 1;
    for (int i = Int(1, 5); i > 0; --i) {
      CMeterKey k;
      k.m_nMeasure = static_cast<SHORT>(measure);
      k.m_nBeats = static_cast<SHORT>(Int(1, 12));
      k.m_nBeatUnit = static_cast<SHORT>(Int(0, 4));
      k.m_nKey = static_cast<SHORT>(Int(-7, 7));
      ASSERT_TRUE(meter->Add(k));
      measure += Int(1, 20);
    }
    meter->Recalc(0);
    CMarkerMap* markers = s->GetMarkerMap();
    for (int i = Int(0, 5); i > 0; --i) {
      CMarker m(0, Int(0, 1), Text(20).c_str());
      markers->SetTickTime(&m, Int(0, 100000));
      ASSERT_TRUE(markers->Add(m));
    }
  }

  void Track(CSeq* s, int number) {
    CTrack* t = CTrack::Create(s, number);
    ASSERT_NE(t, nullptr);
    t->SetName(Text(30).c_str());
    t->SetPort(Int(-2, 15));
    t->SetTimePlus(Int(-100000, 100000));
    t->SetChan(Int(-1, 15));
    t->SetBank(Int(-1, 16383));
    t->SetPatch(Int(-1, 127));
    t->SetVolume(Int(-1, 127));
    t->SetPan(Int(-1, 127));
    t->SetKeyPlus(Int(-128, 127));
    t->SetVelPlus(Int(-128, 127));
    // The second value is non-zero only together with -127; with any other first value it is 0.
    // The two branches draw these two shapes about equally often.
    if (Coin())
      t->SetSetting(-127, Int(1, 255));
    else
      t->SetSetting(Int(-128, 127), 0);
    t->SetIsMute(Int(0, 1));
    t->SetIsArchived(Int(0, 1));
    // No stream at all is possible too; the previous form gives such a track one empty stream.
    for (int i = Int(0, 3); i > 0; --i) Stream(t);
  }

  void Stream(CTrack* t) {
    CStream* st = CStream::Create(t, 1, CStream::AutoShrink, CStream::TrackStream);
    ASSERT_NE(st, nullptr);
    st->SetName(Text(20).c_str());
    long time = Int(0, 1000);
    for (int i = Int(0, 60); i > 0; --i) {
      // A step of 0 is wanted: events at equal times, within a stream and across streams, put the
      // merge order of the previous form to the test.
      time += Int(0, 50);
      CEvent e = Event();
      e.SetTime(time);
      // Appending is enough, because the times never go down.
      ASSERT_TRUE(st->InsertAt(st->GetCount(), e, 1));
    }
  }

  CEvent Event() {
    // 16 entries for 14 kinds, as Note stands there three times and is drawn more often. The bound
    // in the next draw must follow the length of this table.
    static const int kKinds[] = {
        CEvent::Note,    CEvent::KeyAft, CEvent::Control,    CEvent::Patch,
        CEvent::ChanAft, CEvent::Wheel,  CEvent::Sysx,       CEvent::Text,
        CEvent::Lyric,   CEvent::MCICmd, CEvent::Expression, CEvent::Hairpin,
        CEvent::Chord,   CEvent::Wave,   CEvent::Note,       CEvent::Note};
    int kind = kKinds[Int(0, 15)];
    switch (kind) {
      case CEvent::Note: {
        CEvent e(CEvent::Note);
        e.SetChan(Int(0, 15));
        e.SetKey(Int(0, 127));
        e.SetVel(Int(0, 127));
        e.SetDuration(static_cast<WORD>(Int(0, 65535)));
        e.SetEnharmonicSpelling(Int(0, 3));
        return e;
      }
      case CEvent::KeyAft: {
        CEvent e(CEvent::KeyAft, Int(0, 127), Int(0, 127));
        e.SetChan(Int(0, 15));
        e.SetEnharmonicSpelling(Int(0, 3));
        return e;
      }
      case CEvent::Control: {
        // Controllers 0 and 32 select banks: read back before a patch change they would join it.
        int c = Int(1, 126);
        if (c == 32) c = 33;
        CEvent e(CEvent::Control, c, Int(0, 127));
        e.SetChan(Int(0, 15));
        return e;
      }
      case CEvent::Patch: {
        // Half of the patches have no bank, written -1. The others use the 14 bits that the two
        // bank controllers carry together, 0 to 16383.
        CEvent e(CEvent::Patch, Coin() ? -1 : Int(0, 16383), Int(0, 99));
        e.SetChan(Int(0, 15));
        return e;
      }
      case CEvent::ChanAft:
      case CEvent::Wheel: {
        CEvent e(kind, Int(0, kind == CEvent::Wheel ? 16383 : 127));
        e.SetChan(Int(0, 15));
        return e;
      }
      case CEvent::Sysx: return CEvent(CEvent::Sysx, Int(0, 255));
      case CEvent::Hairpin: {
        CEvent e(CEvent::Hairpin);
        e.SetIsCrescendo(Int(0, 1));
        e.SetDuration(static_cast<WORD>(Int(0, 65535)));
        return e;
      }
      case CEvent::Chord: {
        CEvent e(CEvent::Chord, Text(8).c_str());
        int strings = Int(0, 6);
        // The count goes in first, as the frets and fingers are then set by string index below it.
        EXPECT_TRUE(e.SetGridStringCount(strings));
        for (int i = 0; i < strings; ++i) {
          e.SetFret(i, Int(-1, 24));
          e.SetFinger(i, Int(-1, 4));
        }
        return e;
      }
      case CEvent::Wave: {
        CAudEvent* a = CAudEvent::Create();
        EXPECT_NE(a, nullptr);
        // At least one sample, so that data() points at something to copy.
        std::vector<SHORT> samples(static_cast<std::size_t>(Int(1, 50)));
        for (SHORT& v : samples) v = static_cast<SHORT>(Int(-32768, 32767));
        EXPECT_TRUE(a->SetSamples(samples.data(), static_cast<LONG>(samples.size())));
        // Start, offset and gain come back only from the current form; the previous form yields 0,
        // 0 and 32767.
        a->m_lStart = Int(0, 1000000);
        a->m_lOffset = Int(-100, 100);
        a->m_nGain = static_cast<SHORT>(Int(0, 32767));
        return CEvent(a);
      }
      // Text, lyric, MCI command and expression events all get here, and each is made from a
      // string.
      default: return CEvent(kind, Text(20).c_str());
    }
  }

  void Banks(CSeq* s) {
    // The set avoids duplicate numbers, which Create or a load would meet as a second bank of the
    // same number. Numbers below 0 are drawn on purpose: the current form keeps them and the
    // previous one drops them.
    std::set<int> numbers;
    for (int i = Int(0, 4); i > 0; --i) numbers.insert(Int(-50, 255));
    for (int n : numbers) {
      CSysxBank* b = CSysxBank::Create(s, n);
      ASSERT_NE(b, nullptr);
      // Only the ends are fixed. The bytes between may take any value, F0 and F7 included, so a
      // reader must go by the length.
      std::vector<BYTE> d = {0xF0};
      for (int k = Int(0, 100); k > 0; --k) d.push_back(static_cast<BYTE>(Int(0, 255)));
      d.push_back(0xF7);
      ASSERT_TRUE(b->AppendData(d.data(), d.size()));
      b->SetName(Text(20).c_str());
      b->SetPort(Int(-32768, 32767));
      b->SetAutoSend(Int(0, 1));
    }
  }

  void Bags(CSeq* s) {
    for (int i = Int(0, 3); i > 0; --i) {
      CSeqBag* b = CSeqBag::Create();
      ASSERT_NE(b, nullptr);
      // One bag in four is called FADERS. The prefix on the others keeps a random name from
      // matching a text property such as "Title", which would be read into the song and not into a
      // bag. With 4 + 20 characters a name fits the 32-byte field.
      std::string name = Int(0, 3) == 0 ? "FADERS" : "bag " + Text(20, false);
      b->SetName(name.c_str());
      // At least one byte, since an empty value makes no bag on loading.
      std::vector<unsigned char> d(static_cast<std::size_t>(Int(1, 50)));
      for (unsigned char& c : d) c = static_cast<unsigned char>(Int(0, 255));
      ASSERT_TRUE(b->SetData(d.data(), static_cast<long>(d.size())));
      // A second FADERS is refused. The set owns a bag only once Add has succeeded, so a refused
      // one has to be destroyed here.
      if (!s->GetBags().Add(b)) CSeqBag::Destroy(b);
    }
  }

  std::mt19937 m_rng;
};

// What the previous form keeps of a song, built from the song by hand.
CSeq* PreviousFormOf(const CSeq& song) {
  // The clone is cut down step by step to what a load should give, while song stays as it was for
  // comparison.
  CSeq* e = song.CreateClone();
  if (!e) return nullptr;
  // Four bits of a port: 20 becomes 4, and any negative port becomes -1.
  auto port4 = [](int p) { return p < 0 ? -1 : p > 15 ? p % 16 : p; };
  // Kept by the song file, not by cloning.
  e->m_nAppValue = song.m_nAppValue;
  std::memcpy(e->m_abAppTable, song.m_abAppTable, sizeof e->m_abAppTable);
  // Only the song record's bytes and the short metronome chunk carry the metronome.
  CMetronome& m = e->m_metronome;
  const CMetronome defaults;
  // The record has one unsigned byte for each of these four, so 300 comes back as 44 and -1 as
  // 255.
  m.m_bOnWhilePlaying = static_cast<BYTE>(m.m_bOnWhilePlaying);
  m.m_bOnWhileRecording = static_cast<BYTE>(m.m_bOnWhileRecording);
  m.m_bAccent = static_cast<BYTE>(m.m_bAccent);
  m.m_nCountInMeasures = static_cast<BYTE>(m.m_nCountInMeasures);
  m.m_nClocksPerBeat = defaults.m_nClocksPerBeat;
  m.m_nBeatsPerMeasure = defaults.m_nBeatsPerMeasure;
  m.m_bUseSpeaker = defaults.m_bUseSpeaker;
  m.m_bUseMidiNote = defaults.m_bUseMidiNote;
  m.m_nPort = static_cast<SHORT>(port4(m.m_nPort));
  // One key and one velocity are stored, the normal ones, and the short chunk sets both members of
  // each pair from them.
  m.m_nAccentKey = m.m_nNormalKey;
  m.m_nAccentVel = m.m_nNormalVel;
  e->m_echo.m_nPort = static_cast<SHORT>(port4(e->m_echo.m_nPort));
  e->m_nSyncOutPort = 0;
  bool waves = false;
  for (long ti = 0; ti < e->GetTracks().GetCount(); ++ti) {
    CTrack* t = e->GetTracks().GetAt(ti);
    // One stream per track, named after it: the streams merged in time order, earlier streams
    // first among equal times, without the notation kinds and the enharmonic spellings.
    struct Item {
      long time;
      int stream, index;
    };
    std::vector<Item> items;
    for (int si = 0; si < t->GetStreamCount(); ++si)
      for (int i = 0; i < t->GetStream(si)->GetCount(); ++i)
        items.push_back({t->GetStream(si)->GetAt(i).GetTime(), si, i});
    // The items were collected stream by stream and in index order, so a stable sort settles ties
    // correctly: with events at time 50 in streams 0 and 1, the one from stream 0 stays first. A
    // plain sort could swap them.
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return a.time < b.time; });
    // The merged stream belongs to no track yet. The items point into the old streams, which must
    // therefore live until the last event has been copied over.
    CStream* merged = CStream::Create(nullptr, 1, CStream::AutoShrink, CStream::TakeStream);
    for (const Item& it : items) {
      CEvent ev = t->GetStream(it.stream)->GetAt(it.index);
      int kind = ev.GetType();
      if (kind == CEvent::Expression || kind == CEvent::Hairpin || kind == CEvent::Chord) continue;
      if (kind == CEvent::Note || kind == CEvent::KeyAft) ev.SetEnharmonicSpelling(0);
      if (kind == CEvent::Wave) {
        // Remembered for the clock source, which is settled after all tracks are done.
        waves = true;
        CAudEvent* a = ev.GetAudEvent();
        // The samples are kept, but not their placement and gain, which come back as these values.
        a->m_lStart = 0;
        a->m_lOffset = 0;
        a->m_nGain = 32767;
      }
      merged->InsertAt(merged->GetCount(), ev, 1);
    }
    while (t->GetStreamCount() > 0) CStream::Destroy(t->GetStream(0));
    // The old track chunk keeps four bits of the port; the setting chunk follows the same rule as
    // the track chunk. The port is read before the events, whose first Wave may then move the
    // track to an audio port, as on loading.
    t->SetPort(port4(t->GetPort()));
    // Made even when the track had no stream or held only notation events, as a loaded track has
    // its one stream in any case.
    CStream* only = CStream::Create(t, 1, CStream::AutoShrink, CStream::TrackStream);
    only->SetName(t->GetName());
    only->InsertAt(0, *merged, 0);
    CStream::Destroy(merged);
    // Set again from the original, so that replacing the streams cannot leave a different offset
    // behind.
    t->SetTimePlus(song.GetTracks().GetAt(ti)->GetTimePlus());
  }
  // Loading waves turns an internal clock into the audio clock; any other source stays.
  if (waves && e->GetClockSource() == CSeq::ClockInternal) e->SetClockSource(CSeq::ClockAudio);
  // Runs backwards because Destroy takes the bank out of the list: going forwards, the bank after
  // a destroyed one would be skipped.
  for (long i = e->GetSysxBanks().GetCount() - 1; i >= 0; --i) {
    CSysxBank* b = e->GetSysxBanks().GetAt(i);
    // A bank outside 0 to 255 is not written. The others keep four bits of the port, and a
    // negative port becomes 0 here, not -1 as for tracks.
    if (b->GetNumber() < 0 || b->GetNumber() > 255)
      CSysxBank::Destroy(b);
    else
      b->SetPort(b->GetPort() < 0 ? 0 : b->GetPort() & 15);
  }
  return e;
}

class RoundTripTest : public FilesTest {};

// The kinds of events in a song, and whether a track has several streams.
void Survey(const CSeq& s, std::set<int>* kinds, bool* severalStreams) {
  for (long ti = 0; ti < s.GetTracks().GetCount(); ++ti) {
    const CTrack* t = s.GetTracks().GetAt(ti);
    // Both results are only added to and never reset, so calls for several songs gather one common
    // picture.
    if (t->GetStreamCount() > 1) *severalStreams = true;
    for (int si = 0; si < t->GetStreamCount(); ++si)
      for (int i = 0; i < t->GetStream(si)->GetCount(); ++i)
        kinds->insert(t->GetStream(si)->GetAt(i).GetType());
  }
}

TEST_F(RoundTripTest, CurrentFormKeepsEverything) {
  std::set<int> kinds;
  bool severalStreams = false;
  for (unsigned seed = 1; seed <= 40; ++seed) {
    CSeq* song = NewSong();
    SongMaker(seed).Fill(song);
    Survey(*song, &kinds, &severalStreams);
    CSeqFile::FILERESULT r;
    Bytes file = Save(song, R::TypeNative, &r);
    ASSERT_EQ(r, R::FileOk) << "seed " << seed;
    CSeq* back = Load(file, &r);
    ASSERT_EQ(r, R::FileOk) << "seed " << seed;
    // The bags of back are in reverse order and the songs still count as equal, so the order of
    // bags is checked by the byte comparison below, not here.
    ASSERT_TRUE(SongsEqual(*song, *back)) << "seed " << seed;
    // Each load lists the bags in the reverse order of the file; the third generation writes the
    // bytes of the first.
    CSeq* third = Load(Save(back, R::TypeNative), &r);
    ASSERT_EQ(r, R::FileOk);
    EXPECT_TRUE(Save(third, R::TypeNative) == file) << "seed " << seed;
  }
  // The songs hold every kind of event.
  EXPECT_EQ(kinds.size(), 14u);
  // Makes sure that the seeds include a track with more than one stream.
  EXPECT_TRUE(severalStreams);
}

TEST_F(RoundTripTest, PreviousFormKeepsWhatItCan) {
  TempDir dir;
  for (unsigned seed = 101; seed <= 130; ++seed) {
    CSeq* song = NewSong();
    SongMaker(seed).Fill(song);
    // Save takes the form from the song, so the type has to be set before the direct call.
    song->m_nFileType = R::TypeNativePrevious;
    std::string path = dir.File("song" + std::to_string(seed) + ".seq");
    {
      CBufDiskFile f;
      ASSERT_TRUE(f.Open(path.c_str(), CBufDiskFile::modeWrite));
      ASSERT_EQ(CSeqFile::Save(*song, f), R::FileOk) << "seed " << seed;
      // The writer is closed, and the result checked, before the same path is opened for reading.
      ASSERT_TRUE(f.Close());
    }
    CBufDiskFile f;
    ASSERT_TRUE(f.Open(path.c_str(), CBufDiskFile::modeRead));
    CSeq* back = NewSong();
    // The path is needed besides the open file, because the waves of this form are read through
    // it.
    ASSERT_EQ(CSeqFile::Load(*back, f, path.c_str()), R::FileOk) << "seed " << seed;
    CSeq* expected = PreviousFormOf(*song);
    ASSERT_NE(expected, nullptr);
    // Handed to the fixture, which cleans it up with the other songs even if the comparison below
    // ends the test.
    m_songs.push_back(expected);
    ASSERT_TRUE(SongsEqual(*expected, *back)) << "seed " << seed;
  }
}

}  // namespace
