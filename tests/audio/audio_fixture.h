// Shared pieces of the audio bridge tests: the audio engine opened with three inputs (left,
// right, mono) and two stereo outputs, the port map told of the outputs, a song, and helpers
// to make Wave events and record sources.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "audio/seq_aud_bridge.h"
#include "model/event.h"
#include "model/seq.h"
#include "model/stream.h"
#include "model/track.h"
#include "platform/radore/radore.h"
#include "platform/system/memory.h"
#include "ports/out_ports.h"
#include "record/audio_record_mapper.h"
#include "record/rec_streams.h"
#include "support/temp_dir.h"
#include "timemaps/tempo_map.h"

namespace audtest {

// SetUp spells the same rate out in its configuration text, so the two must change together.
constexpr LONG kRate = 44100;

// A mono RIFF WAVE file of 16-bit samples at kRate, written byte by byte.
inline void WriteWave(const std::string& path, const std::vector<std::int16_t>& samples) {
  std::vector<std::uint8_t> v;
  // Low byte first, as RIFF stores its numbers; u32 builds on this by writing the low half before
  // the high one.
  auto u16 = [&v](unsigned x) {
    v.push_back(static_cast<std::uint8_t>(x));
    v.push_back(static_cast<std::uint8_t>(x >> 8));
  };
  auto u32 = [&](unsigned x) {
    u16(x & 0xFFFF);
    u16(x >> 16);
  };
  // Copies exactly four characters, so the terminating zero of the literal stays out of the file.
  auto tag = [&v](const char* t) { v.insert(v.end(), t, t + 4); };
  const unsigned bytes = static_cast<unsigned>(samples.size() * 2);
  tag("RIFF");
  // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the fmt chunk and 8 for
  // the data header make 36. With 100 samples, bytes is 200, this field is 236 and the file is 244
  // bytes long.
  u32(36 + bytes);
  tag("WAVE");
  tag("fmt ");
  u32(16);
  u16(1);
  u16(1);
  u32(kRate);
  u32(kRate * 2);
  u16(2);
  u16(16);
  tag("data");
  u32(bytes);
  for (std::int16_t s : samples) u16(static_cast<std::uint16_t>(s));
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size()));
}

// Distinct nonzero samples: 1000, 1007, 1014, ...
inline std::vector<std::int16_t> Ramp(int n) {
  std::vector<std::int16_t> v(static_cast<size_t>(n));
  // The modulo keeps the values inside 16 bits: the largest is 1000 + 7 * 3999 = 28993, and sample
  // 4000 starts again at 1000.
  for (int i = 0; i < n; ++i)
    v[static_cast<size_t>(i)] = static_cast<std::int16_t>(1000 + 7 * (i % 4000));
  return v;
}

class AudioTest : public ::testing::Test {
 protected:
  enum { kInLeft = 0, kInRight = 1, kInMono = 2 };

  void SetUp() override {
    AudClose();
    std::ofstream(m_dir.File("audio.cfg"))
        << "rate = 44100\n"
           "input = left In L\ninput = right In R\ninput = mono In M\n"
           "output = stereo Out A\noutput = stereo Out B\n";
    ASSERT_EQ(AudOpen(m_dir.File("audio.cfg").c_str()), AUD_S_NOHARDWARE);
    // The port count is static and outlives the test, so it is kept here for TearDown to put back.
    m_nSavedAudioPorts = CTheOutPorts::m_nAudioPorts;
    CTheOutPorts::m_nAudioPorts = CAudChannels::GetOutputCount();
    CAudioRecordMapper::ClearAll();
    CRecStreams::GetStreamsLastRecorded().RemoveAll();
    seq = NewSong();
  }
  void TearDown() override {
    // Comes first so that the cleanup below does not run with allocation failures still being
    // injected.
    sysmem::StopFailing();
    // The transport and the last-recorded list hold pointers into the songs, so both let go before
    // the songs are destroyed.
    CAudTransport::SetTracks(nullptr);
    CRecStreams::GetStreamsLastRecorded().RemoveAll();
    for (CSeq* s : m_songs) CSeq::Destroy(s);
    CAudioRecordMapper::ClearAll();
    CTheOutPorts::m_nAudioPorts = m_nSavedAudioPorts;
    AudClose();
  }

  // TearDown destroys each song listed here, so a test that destroys one itself must also take it
  // out of m_songs.
  CSeq* NewSong() {
    CSeq* s = CSeq::Create();
    EXPECT_NE(s, nullptr);
    if (s) m_songs.push_back(s);
    return s;
  }
  static CTrack* NewTrack(CSeq* s, int number, int port = 0) {
    CTrack* t = CTrack::Create(s, number);
    EXPECT_NE(t, nullptr);
    if (t) t->m_nPort = port;
    return t;
  }
  static CStream* NewStream(CTrack* t) {
    CStream* s = CStream::Create(t, 1, CStream::AutoShrink, CStream::TrackStream);
    EXPECT_NE(s, nullptr);
    return s;
  }
  // A Wave event at tick t with frames samples and the given offset.
  static CEvent Wave(long t, int frames = 100, LONG offset = 0) {
    CAudEvent* a = CAudEvent::Create();
    EXPECT_NE(a, nullptr);
    std::vector<std::int16_t> v = Ramp(frames);
    EXPECT_TRUE(a->SetSamples(v.data(), frames));
    a->m_lOffset = offset;
    CEvent e(a);
    e.SetTime(t);
    return e;
  }
  // Inserts in time order; returns the stream's own audio event.
  static CAudEvent* Put(CStream* s, const CEvent& e) {
    // The index found before inserting is also where the stream's copy is read back.
    int i = s->IndexForTimeGT(e.GetTime());
    EXPECT_TRUE(s->InsertAt(i, e, 1));
    return s->GetAt(i).GetAudEvent();
  }
  static CEvent NoteAt(long t) {
    CEvent e(CEvent::Note);
    e.SetTime(t);
    e.SetKey(60);
    e.SetVel(100);
    e.SetDuration(10);
    return e;
  }
  static bool Lists(const CAudTrack* track, const CAudEvent* e) {
    // Compares addresses, not contents, and a null track lists nothing.
    for (long i = 0; track && i < track->GetLength(); ++i)
      if (track->GetAt(i) == e) return true;
    return false;
  }
  // The tempo is in hundredths of a BPM: 9000 is 90 BPM.
  static void SetTempo(CSeq* s, WORD tempo) {
    CTempo t;
    t.m_wTempo = tempo;
    ASSERT_TRUE(s->GetTempoMap()->Clear(t));
  }
  // For example, tick 120 at 120 BPM is half a second, sample 22050.
  static LONG SampleAt(const CSeq* s, long t) { return s->GetTempoMap()->Tick2Sample(t, kRate); }

  TempDir m_dir;
  CSeq* seq = nullptr;
  std::vector<CSeq*> m_songs;
  int m_nSavedAudioPorts = 0;
};

}  // namespace audtest
