// End to end on the virtual clock and the virtual MIDI driver: a song with two MIDI tracks and
// an audio track is saved, loaded and played; the mix holds the clip where the tempo map puts
// it, on the clock the MIDI goes out by. And audio recorded through the transport comes back as
// a new stream of its input's track.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "audio/seq_aud_bridge.h"
#include "audio_fixture.h"
#include "engine/seq_open.h"
#include "files/seq_file.h"
#include "platform/system/clock.h"
#include "platform/system/midi.h"
#include "platform/system/midi_virtual.h"
#include "platform/zavirev/file.h"
#include "platform/zavirev/zstring.h"
#include "play/transport.h"

namespace {

using audtest::kRate;

constexpr DWORD kStartMs = 100000;
constexpr long kClipTick = 480;
constexpr int kPeriodMs = 2;  // the timer's period
constexpr int kClipFrames = 2205;

class AudioEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VIRIVU_CONFIG_DIR", m_dir.Path().c_str(), 1);
    std::ofstream(m_dir.File("VIRIVU.INI"))
        << "[Options]\nSendLocalOff=0\n"
        << "[MIDI Output Devices]\n0=Out A\n1=Out B\nMaxOutPort=1\n";
    SetClockDriver(ClockDriver::VIRTUAL);
    VirtualClockSet(kStartMs);
    ASSERT_EQ(sysmidi::UseDriver("virtual"), sysmidi::kMidiOk);
    sysmidi::virt::Reset();
    sysmidi::virt::AddOutput("Out A");
    sysmidi::virt::AddOutput("Out B");
    // The built-in audio configuration: inputs "Input 1" (left) and "Input 2" (right), one
    // stereo output.
    ASSERT_EQ(SeqOpen(nullptr), SEQOPEN_OK);
    // The audio engine follows the sequencer's clock. The transport hands it the time master
    // when a start finds the clock source changed, and closing the audio engine drops it; set
    // it for this session so that every test plays under it.
    CAudTransport::SetTimeMaster(&CTransport::m_TimeMaster);
    m_clip = audtest::Ramp(kClipFrames);
    m_wave = m_dir.File("Clip.wav");
    audtest::WriteWave(m_wave, m_clip);
  }
  void TearDown() override {
    if (CTransport::m_bPlay) CTransport::Stop(1);
    CTransport::StopRecord();
    CTransport::SetPlaySeq(nullptr);
    CTransport::Idle();
    for (CSeq* s : m_songs) CSeq::Destroy(s);
    SeqClose();
    sysmidi::virt::Reset();
    SetClockDriver(ClockDriver::REAL);
  }

  CSeq* NewSong() {
    CSeq* s = CSeq::Create();
    EXPECT_NE(s, nullptr);
    m_songs.push_back(s);
    return s;
  }
  static void Note(CStream* s, long t, int chan, int key) {
    CEvent e(CEvent::Note);
    e.SetTime(t);
    e.SetChan(chan);
    e.SetKey(key);
    e.SetVel(100);
    e.SetDuration(60);
    ASSERT_TRUE(s->InsertAt(s->IndexForTimeGT(t), e));
  }
  // Two MIDI tracks on the two ports and an audio track with the clip at kClipTick.
  CSeq* MakeSong(WORD tempo, int clipKey = 60) {
    CSeq* s = NewSong();
    CTempo t;
    t.m_wTempo = tempo;
    EXPECT_TRUE(s->GetTempoMap()->Clear(t));
    CTrack* a = CTrack::Create(s, 1);
    a->m_nPort = 0;
    CStream* sa = CStream::Create(a, 1, CStream::AutoShrink, CStream::TrackStream);
    for (long tick : {0L, 240L, kClipTick, 720L})
      Note(sa, tick, 0, tick == kClipTick ? clipKey : 60);
    CTrack* b = CTrack::Create(s, 2);
    b->m_nPort = 1;
    CStream* sb = CStream::Create(b, 1, CStream::AutoShrink, CStream::TrackStream);
    for (long tick : {120L, 360L}) Note(sb, tick, 1, 64);
    CTrack* c = CTrack::Create(s, 3);
    CStream* sc = CStream::Create(c, 1, CStream::AutoShrink, CStream::TrackStream);
    CAudEvent* clip = CAudEvent::Create();
    EXPECT_TRUE(clip->ImportRiffWave(m_wave.c_str(), nullptr, 0));
    CEvent wave(clip);
    wave.SetTime(kClipTick);
    EXPECT_TRUE(sc->InsertAt(0, wave));
    EXPECT_LT(c->GetPort(), 0) << "the first Wave event moved the track to the audio port";
    return s;
  }
  CSeq* SaveAndLoad(CSeq* song) {
    std::string path = m_dir.File("song.vrv");
    {
      CBufDiskFile f;
      EXPECT_TRUE(f.Open(path.c_str(), CBufDiskFile::modeWrite));
      EXPECT_EQ(CSeqFile::Save(*song, f), CSeqFile::FileOk);
      EXPECT_TRUE(f.Close());
    }
    {
      CBufDiskFile f;
      EXPECT_TRUE(f.Open(path.c_str(), CBufDiskFile::modeRead));
      CStringPtrArray refs;
      EXPECT_EQ(CSeqFile::GetAudioFileReferences(f, refs, 0), CSeqFile::FileOk);
      std::string lower = m_wave;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(refs.GetCount(), 1);
      if (refs.GetCount() == 1) {
        EXPECT_STREQ(refs.GetAt(0)->GetText(), lower.c_str());
      }
      for (long i = 0; i < refs.GetCount(); ++i) delete refs.GetAt(i);
    }
    CSeq* back = NewSong();
    CBufDiskFile f;
    EXPECT_TRUE(f.Open(path.c_str(), CBufDiskFile::modeRead));
    EXPECT_EQ(CSeqFile::Load(*back, f, path.c_str()), CSeqFile::FileOk);
    return back;
  }
  // Plays the song on the virtual clock a millisecond at a time, the audio device playing the
  // frames of each millisecond as it passes, until the transport stops.
  std::vector<float> Play(CSeq* song, DWORD maxMs, bool toTheEnd = true) {
    std::vector<float> out(2 * static_cast<size_t>(kRate) * (maxMs / 1000 + 1), 0.0f);
    EXPECT_EQ(CTransport::SetPlaySeq(song), 1);
    sysmidi::virt::ClearLog();
    m_playStartMs = SysTimeMs();
    EXPECT_EQ(CTransport::Start(), 1);
    QWORD played = 0;
    for (DWORD ms = 1; ms <= maxMs; ++ms) {
      VirtualClockAdvance(1);
      QWORD due = static_cast<QWORD>(ms) * kRate / 1000;
      CAudTransport::AdvanceFrames(static_cast<DWORD>(due - played), out.data() + 2 * played);
      played = due;
      if (CTransport::Idle() != CTransport::IDLE_NOTHING) break;
    }
    EXPECT_EQ(CAudTransport::GetTimeMaster(), &CTransport::m_TimeMaster);
    if (toTheEnd) {
      EXPECT_FALSE(CTransport::m_bPlay) << "the song ended";
    } else {
      EXPECT_EQ(CTransport::Stop(0), 1);
    }
    return out;
  }
  // First frame from `from` on that is not silent on the left, or -1.
  static long Onset(const std::vector<float>& out, size_t from = 0) {
    for (size_t f = from; 2 * f < out.size(); ++f)
      if (out[2 * f] != 0.0f) return static_cast<long>(f);
    return -1;
  }
  // Frame of the nth note-on of the key on the device, on the audio clock.
  long NoteOnFrame(unsigned device, int key, int nth) const {
    int seen = 0;
    for (const auto& m : sysmidi::virt::Log()) {
      if (m.isLong || m.device != device || (m.msg & 0xF0) != 0x90 ||
          ((m.msg >> 8) & 0x7F) != DWORD(key) || ((m.msg >> 16) & 0x7F) == 0)
        continue;
      if (seen++ == nth)
        return static_cast<long>((m.timeMs - m_playStartMs) * static_cast<long long>(kRate) / 1000);
    }
    return -1;
  }

  TempDir m_dir;
  std::vector<CSeq*> m_songs;
  std::vector<std::int16_t> m_clip;
  std::string m_wave;
  DWORD m_playStartMs = 0;
};

class AudioPlaybackTest : public AudioEndToEnd, public ::testing::WithParamInterface<WORD> {};

TEST_P(AudioPlaybackTest, TheMixHoldsTheClipWhereTheTempoMapAndTheMidiPutIt) {
  CSeq* song = SaveAndLoad(MakeSong(GetParam()));
  CTrack* audioTrack = nullptr;
  ASSERT_TRUE(song->GetTracks().Lookup(3, &audioTrack));
  ASSERT_NE(audioTrack->GetAudTrack(), nullptr);
  EXPECT_EQ(audioTrack->GetPort(), -1);

  std::vector<float> out = Play(song, 8000);
  EXPECT_EQ(CAudTransport::m_pTracks, &CSeqAudBridge::Of(song)->GetAudTracks());

  long onset = Onset(out);
  const long expected = song->GetTempoMap()->Tick2Sample(kClipTick, kRate);
  const long period = kRate * kPeriodMs / 1000;
  ASSERT_GE(onset, 0) << "the clip was not heard";
  EXPECT_LE(std::labs(onset - expected), period) << "onset " << onset << ", tempo map " << expected;
  // The note at the clip's tick went out at the same moment, within a timer period (and the
  // log's millisecond).
  const long note = NoteOnFrame(0, 60, 2);
  ASSERT_GE(note, 0);
  EXPECT_LE(std::labs(onset - note), period + kRate / 1000)
      << "onset " << onset << ", note " << note;
  // The whole clip, at full level on both sides, and nothing after it.
  for (int k = 0; k < kClipFrames; ++k) {
    ASSERT_EQ(out[2 * size_t(onset + k)], m_clip[size_t(k)] / 32768.0f) << k;
    ASSERT_EQ(out[2 * size_t(onset + k) + 1], m_clip[size_t(k)] / 32768.0f) << k;
  }
  for (size_t f = size_t(onset + kClipFrames); 2 * f < out.size(); ++f)
    ASSERT_EQ(out[2 * f], 0.0f) << f;
  // The MIDI tracks played: four notes on port 0 and two on port 1.
  int ons[2] = {0, 0};
  for (const auto& m : sysmidi::virt::Log())
    if (!m.isLong && (m.msg & 0xF0) == 0x90 && ((m.msg >> 16) & 0x7F) != 0 && m.device < 2)
      ++ons[m.device];
  EXPECT_EQ(ons[0], 4);
  EXPECT_EQ(ons[1], 2);
}

INSTANTIATE_TEST_SUITE_P(Tempos, AudioPlaybackTest, ::testing::Values(WORD(12000), WORD(7500)),
                         [](const ::testing::TestParamInfo<WORD>& i) {
                           return "Bpm" + std::to_string(i.param / 100);
                         });

// A loop that holds the clip plays it again in every pass, with the note at its tick.
TEST_F(AudioEndToEnd, EveryLoopPassPlaysTheClipAgain) {
  CSeq* song = SaveAndLoad(MakeSong(12000, 72));
  song->m_bRange = song->m_bLoop = song->m_bLoop2 = 1;
  song->m_lLoopStart = 240;
  song->m_lLoopEnd = 720;
  // At 120 BPM the first pass lasts 3 s (to tick 720) and every later one 2 s (from tick 240):
  // the clip plays at 2, 4 and 6 s.
  std::vector<float> out = Play(song, 6500, false);
  const long period = kRate * kPeriodMs / 1000;
  size_t from = 0;
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    long onset = Onset(out, from);
    long note = NoteOnFrame(0, 72, pass);
    ASSERT_GE(note, 0);
    ASSERT_GE(onset, 0);
    EXPECT_LE(std::labs(onset - note), period + kRate / 1000)
        << "onset " << onset << ", note " << note;
    for (int k = 0; k < kClipFrames; ++k)
      ASSERT_EQ(out[2 * size_t(onset + k)], m_clip[size_t(k)] / 32768.0f) << k;
    from = size_t(onset + kClipFrames);
  }
  EXPECT_EQ(Onset(out, from), -1);
}

// The armed input's record source, heard while the transport records, becomes a Wave event of
// the input's track at the start of the run.
TEST_F(AudioEndToEnd, AudioRecordedThroughTheTransportBecomesANewStream) {
  CSeq* song = NewSong();
  CTrack* midi = CTrack::Create(song, 1);
  Note(CStream::Create(midi, 1, CStream::AutoShrink, CStream::TrackStream), 0, 0, 60);
  ASSERT_TRUE(CAudChannels::SetRecordSource(0, m_wave.c_str()));
  CAudioRecordMapper::SetDestinationTrackForInput(0, 9);
  ASSERT_EQ(CTransport::SetPlaySeq(song), 1);
  ASSERT_EQ(CTransport::StartRecord(), 1);
  ASSERT_EQ(CTransport::Start(), 1);
  for (int ms = 0; ms < 500; ++ms) {
    VirtualClockAdvance(1);
    CTransport::Idle();
  }
  long stopTick;
  {
    CCritSection mask;
    stopTick = song->GetNow();
  }
  ASSERT_EQ(CTransport::Stop(0), 1);

  CTrack* t = nullptr;
  ASSERT_TRUE(song->GetTracks().Lookup(9, &t));
  ASSERT_EQ(t->GetStreamCount(), 1);
  CStream* s = t->GetStream(0);
  ASSERT_EQ(s->GetCount(), 1);
  EXPECT_TRUE(CTransport::GetStreamsLastRecorded().Find(s, nullptr));
  const CEvent& e = s->GetAt(0);
  ASSERT_EQ(e.GetType(), CEvent::Wave);
  EXPECT_EQ(e.GetTime(), 0);
  const CAudEvent* a = e.GetAudEvent();
  EXPECT_EQ(a->m_lStart, 0);
  // As long as the run, to the tick the song reached; the source plays into the take from its
  // start.
  const long frames = song->GetTempoMap()->Tick2Sample(stopTick, kRate);
  EXPECT_NEAR(a->GetDuration(), frames, kRate * kPeriodMs / 1000);
  ASSERT_GE(a->GetDuration(), 100);
  for (int k = 0; k < 100; ++k) ASSERT_EQ(a->GetSamples()[k], m_clip[size_t(k)]) << k;
  // Into the audio port of input 0, hard left as its bus is.
  EXPECT_EQ(t->GetPort(), CTheOutPorts::ConvertAudioChannelToPortNumber(0));
  EXPECT_EQ(t->GetPan(), 0);
  ASSERT_NE(t->GetAudTrack(), nullptr);
  EXPECT_EQ(t->GetAudTrack()->GetAt(0), a);
}

}  // namespace
