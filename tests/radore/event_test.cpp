// Audio events: RIFF WAVE import (also from inside a larger file) and export, clones.
#include <cstring>

#include "radore_fixture.h"
#include "support/fault_inject.h"

using namespace radtest;

namespace {

// Exercises CAudEvent against real files in the fixture's temporary directory: wave bytes are
// written out, imported into events, and samples, duration and status compared with what was
// written. Import takes a path, an optional second event for the right channel and a byte offset
// where the wave starts. Failures arrive on two paths, a false return and a pending status that
// TakeStatus fetches, so the tests look at both. Events come from Create and must go back through
// Destroy, which Owned does at scope end, even when an ASSERT leaves a test early.
class AudEventTest : public RadoreTest {
 protected:
  struct Owned {
    CAudEvent* p = CAudEvent::Create();
    ~Owned() { CAudEvent::Destroy(p); }
    CAudEvent* operator->() const { return p; }
  };
  std::string Wave(const char* name, const std::vector<std::int16_t>& frames, int channels,
                   int rate = 44100) {
    std::string path = m_dir.File(name);
    WriteFile(path, WaveBytes(frames, channels, rate));
    return path;
  }
};

// Puts left before right in each frame, the order of stereo wave data: {1, 2} and {3, 4} become
// {1, 3, 2, 4}. The length comes from l, so r must be at least as long.
std::vector<std::int16_t> Interleave(const std::vector<std::int16_t>& l,
                                     const std::vector<std::int16_t>& r) {
  std::vector<std::int16_t> v;
  for (size_t i = 0; i < l.size(); ++i) {
    v.push_back(l[i]);
    v.push_back(r[i]);
  }
  return v;
}

TEST_F(AudEventTest, ImportsMonoWaveAndKeepsMembers) {
  std::vector<std::int16_t> ramp = Ramp(1000, 3);
  std::string path = Wave("mono.wav", ramp, 1);
  Owned e;
  // Placement and gain are set before the import because it must replace the samples and origin
  // but keep these three members.
  e->m_lStart = 500;
  e->m_lOffset = 12;
  e->m_nGain = 1000;
  ASSERT_TRUE(e->ImportRiffWave(path.c_str(), nullptr, 0));
  EXPECT_EQ(e->GetDuration(), 1000);
  EXPECT_EQ(Samples(*e.p), ramp);
  EXPECT_EQ(e->GetSampleRate(), 44100u);
  EXPECT_STREQ(e->GetOrigin(), path.c_str());
  EXPECT_EQ(e->m_lStart, 500);
  EXPECT_EQ(e->m_lOffset, 12);
  EXPECT_EQ(e->m_nGain, 1000);
  EXPECT_EQ(TakeStatus(), AUD_OK);
}

// A wave held inside a larger file, as an old song file holds it: bytes before and after it
// must not be read as part of it.
TEST_F(AudEventTest, ImportsStereoWaveAtOffsetInsideLargerFile) {
  std::vector<std::int16_t> left = Ramp(300, 1), right = Ramp(300, 5000, -3);
  std::vector<std::uint8_t> wave = WaveBytes(Interleave(left, right), 2, 44100);
  std::vector<std::uint8_t> file(777, 0xAB);  // junk before, including a false "RIFF"
  // An importer that searched for the tag instead of going straight to the given offset would stop
  // at this one, at byte 100.
  std::memcpy(file.data() + 100, "RIFF", 4);
  file.reserve(file.size() + wave.size() + 500);
  file.insert(file.end(), wave.begin(), wave.end());
  // Reading samples up to the end of the file, rather than for the length the wave declares, would
  // add these bytes to the result.
  file.insert(file.end(), 500, 0xCD);  // more of the song after the wave
  std::string path = m_dir.File("song.bin");
  WriteFile(path, file);

  Owned a, b;
  // 777 is the size of the leading junk, hence the index of the wave's first byte.
  ASSERT_TRUE(a->ImportRiffWave(path.c_str(), b.p, 777));
  EXPECT_EQ(Samples(*a.p), left);
  EXPECT_EQ(Samples(*b.p), right);

  // Without a second event the two channels are mixed into one.
  Owned m;
  ASSERT_TRUE(m->ImportRiffWave(path.c_str(), nullptr, 777));
  ASSERT_EQ(m->GetDuration(), 300);
  // The mix is the average of both channels, rounded toward zero: the first frame gives (1 + 5000)
  // / 2 = 2500. The sum is computed as int, so it cannot overflow 16 bits.
  for (int i = 0; i < 300; ++i) EXPECT_EQ(m->GetSamples()[i], (left[i] + right[i]) / 2) << i;

  // A mono wave leaves the second event empty.
  std::string mono = Wave("m.wav", left, 1);
  ASSERT_TRUE(a->ImportRiffWave(mono.c_str(), b.p, 0));
  // b still held the right channel of the earlier stereo import, so a zero duration shows that a
  // mono import actively clears the second event.
  EXPECT_EQ(b->GetDuration(), 0);
  EXPECT_EQ(b->GetSamples(), nullptr);
}

TEST_F(AudEventTest, ExportImportRoundTripMonoAndStereo) {
  Owned l, r;
  std::vector<std::int16_t> lv = Ramp(2000, 9), rv = Ramp(1500, 100, 11);
  ASSERT_TRUE(l->SetSamples(lv.data(), 2000));
  ASSERT_TRUE(r->SetSamples(rv.data(), 1500));

  std::string mono = m_dir.File("out-mono.wav");
  ASSERT_TRUE(l->ExportRiffWave(mono.c_str(), nullptr));
  std::vector<std::uint8_t> bytes = ReadFile(mono);
  // 44 bytes is the smallest usual PCM header: 12 for RIFF and WAVE, 24 for the format chunk and 8
  // for the data chunk's header.
  ASSERT_GE(bytes.size(), 44u);
  EXPECT_EQ(std::memcmp(bytes.data(), "RIFF", 4), 0);
  // Bytes 4 to 7 hold the RIFF size, so the form type follows at 8.
  EXPECT_EQ(std::memcmp(bytes.data() + 8, "WAVE", 4), 0);
  Owned back;
  ASSERT_TRUE(back->ImportRiffWave(mono.c_str(), nullptr, 0));
  EXPECT_EQ(Samples(*back.p), lv);

  std::string stereo = m_dir.File("out-stereo.wav");
  ASSERT_TRUE(l->ExportRiffWave(stereo.c_str(), r.p));
  Owned bl, br;
  ASSERT_TRUE(bl->ImportRiffWave(stereo.c_str(), br.p, 0));
  EXPECT_EQ(Samples(*bl.p), lv);
  std::vector<std::int16_t> padded = rv;
  // The longer channel sets the frame count: rv's 1500 samples gain 500 zeros to match the 2000 on
  // the left.
  padded.resize(2000, 0);  // the shorter channel is padded with silence
  EXPECT_EQ(Samples(*br.p), padded);

  // An event without data writes a valid empty wave.
  Owned empty;
  std::string none = m_dir.File("empty.wav");
  ASSERT_TRUE(empty->ExportRiffWave(none.c_str(), nullptr));
  // back still holds 2000 samples from the mono round trip, so the empty wave has to replace them
  // for the duration to reach 0.
  ASSERT_TRUE(back->ImportRiffWave(none.c_str(), nullptr, 0));
  EXPECT_EQ(back->GetDuration(), 0);
}

TEST_F(AudEventTest, OtherSampleRateIsConvertedWithWarning) {
  // A constant signal keeps its value under interpolation, so the expected samples do not depend
  // on how the conversion computes them.
  std::vector<std::int16_t> flat(1000, 1234);
  std::string path = Wave("slow.wav", flat, 1, 22050);
  Owned e;
  ASSERT_TRUE(e->ImportRiffWave(path.c_str(), nullptr, 0));
  // The import succeeds yet leaves a warning status, so a true return does not mean that no status
  // is pending.
  EXPECT_EQ(TakeStatus(), AUD_W_AUDIOLOST);
  // Going from 22050 to 44100 doubles the frames, 1000 to 2000. The last one is checked too,
  // because a conversion that ran past its input could spoil the tail.
  EXPECT_EQ(e->GetDuration(), 2000);
  EXPECT_EQ(e->GetSampleRate(), 44100u);
  EXPECT_EQ(e->GetSamples()[0], 1234);
  EXPECT_EQ(e->GetSamples()[1999], 1234);
}

TEST_F(AudEventTest, ImportFailuresReportStatusAndLeaveEventsUnchanged) {
  std::vector<std::int16_t> pre = Ramp(10);
  std::string good = Wave("good.wav", Ramp(50), 1);
  std::vector<std::uint8_t> goodBytes = ReadFile(good);

  std::string text = m_dir.File("text.wav");
  WriteFile(text, std::vector<std::uint8_t>(100, 'x'));
  std::string three = m_dir.File("three.wav");
  WriteFile(three, WaveBytes(Ramp(30), 3, 44100));
  std::string codec = m_dir.File("codec.wav");
  WriteFile(codec, WaveBytesRaw(std::vector<std::uint8_t>(64, 0), 1, 44100, 16, 0x1234));
  std::string cut = m_dir.File("cut.wav");  // header fine, data chunk cut short
  WriteFile(cut, std::vector<std::uint8_t>(goodBytes.begin(), goodBytes.begin() + 60));
  std::string head = m_dir.File("head.wav");  // ends inside the RIFF header
  WriteFile(head, std::vector<std::uint8_t>(goodBytes.begin(), goodBytes.begin() + 10));
  std::string slow = m_dir.File("slow.wav");
  WriteFile(slow, WaveBytes(Ramp(30), 1, 1000));
  std::string nofmt = m_dir.File("nofmt.wav");
  // The RIFF size of 12 covers "WAVE" (4 bytes) and one data chunk header (8). The sizes are
  // consistent, and what makes the file corrupt is a data chunk with no format chunk before it.
  WriteFile(nofmt,
            {'R', 'I', 'F', 'F', 12, 0, 0, 0, 'W', 'A', 'V', 'E', 'd', 'a', 't', 'a', 0, 0, 0, 0});

  // The offset matters as much as the file: the good wave read from byte 1 starts at "I" and is no
  // wave, one byte past its end is a read failure, and -1 is a bad argument. A directory given as
  // the path counts as a failure to open.
  struct Case {
    std::string path;
    LONG offset;
    AUDSTATUS status;
  } cases[] = {
      {m_dir.File("missing.wav"), 0, AUD_E_OPEN},
      {m_dir.Path(), 0, AUD_E_OPEN},
      {text, 0, AUD_E_NOTWAVE},
      {good, 1, AUD_E_NOTWAVE},
      {three, 0, AUD_E_CHANNELS},
      {codec, 0, AUD_E_ENCODING},
      {cut, 0, AUD_E_READ},
      {head, 0, AUD_E_READ},
      {good, static_cast<LONG>(goodBytes.size()) + 1, AUD_E_READ},
      {good, -1, AUD_E_ARGUMENT},
      {nofmt, 0, AUD_E_CORRUPT},
      {slow, 0, AUD_E_RATE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " at " + std::to_string(c.offset));
    Owned a, b;
    // Different lengths, 10 and 5, let the checks below notice if either event was cleared,
    // overwritten or given the other's data.
    ASSERT_TRUE(a->SetSamples(pre.data(), 10));
    ASSERT_TRUE(b->SetSamples(pre.data(), 5));
    EXPECT_FALSE(a->ImportRiffWave(c.path.c_str(), b.p, c.offset));
    EXPECT_EQ(TakeStatus(), c.status);
    EXPECT_EQ(Samples(*a.p), pre);
    EXPECT_EQ(b->GetDuration(), 5);
  }
}

TEST_F(AudEventTest, ExportToUnwritablePlaceIsWriteFailure) {
  Owned e;
  // An empty event can be exported, as the round trip test shows, so the failure here comes from
  // the missing directories.
  EXPECT_FALSE(e->ExportRiffWave(m_dir.File("no/such/dir.wav").c_str(), nullptr));
  EXPECT_EQ(TakeStatus(), AUD_E_WRITE);
}

TEST_F(AudEventTest, ClonesShareSamplesAndOutliveTheOriginal) {
  // Raw pointers instead of Owned, since the original has to be destroyed halfway through while
  // its clone lives on.
  CAudEvent* e = CAudEvent::Create();
  ASSERT_NE(e, nullptr);
  std::vector<std::int16_t> v = Ramp(100);
  ASSERT_TRUE(e->SetSamples(v.data(), 100));
  e->m_lStart = 77;
  e->m_lOffset = -3;
  e->m_nGain = 5;
  CAudEvent* c = e->CreateClone();
  ASSERT_NE(c, nullptr);
  // Equal pointers mean the clone refers to the same sample storage. Destroying the original must
  // therefore not free it while the clone remains.
  EXPECT_EQ(c->GetSamples(), e->GetSamples());
  EXPECT_EQ(c->m_lStart, 77);
  EXPECT_EQ(c->m_lOffset, -3);
  EXPECT_EQ(c->m_nGain, 5);
  CAudEvent::Destroy(e);
  EXPECT_EQ(Samples(*c), v);
  CAudEvent::Destroy(c);
  CAudEvent::Destroy(nullptr);
}

// Every allocation of an import may fail; each failure must leave the events as they were,
// report lack of memory and leak nothing.
TEST_F(AudEventTest, ImportSurvivesEveryAllocationFailure) {
  std::vector<std::int16_t> l = Ramp(400), r = Ramp(400, 50);
  std::string path = Wave("st.wav", Interleave(l, r), 2, 22050);  // conversion allocates too
  std::vector<std::int16_t> pre = Ramp(3);
  int failures = 0;
  // n selects which allocation fails. Once n exceeds the number the import makes, nothing is
  // injected, the import must succeed and the loop ends.
  for (long n = 1; n < 100; ++n) {
    Owned a, b;
    ASSERT_TRUE(a->SetSamples(pre.data(), 3));
    // Drops any status still pending, so that the one read below belongs to this import.
    AudGetLastError(nullptr);
    int ok = 0;
    const bool injected = sweep::Inject(n, [&] { ok = a->ImportRiffWave(path.c_str(), b.p, 0); });
    if (!injected) {
      ASSERT_TRUE(ok);
      // 400 frames at 22050 become 800 at 44100 in both channels.
      EXPECT_EQ(a->GetDuration(), 800);
      EXPECT_EQ(b->GetDuration(), 800);
      break;
    }
    ++failures;
    EXPECT_FALSE(ok) << n;
    EXPECT_EQ(TakeStatus(), AUD_E_NOMEM) << n;
    EXPECT_EQ(Samples(*a.p), pre) << n;
    // b never received samples in this round, so a duration of 0 is its unchanged state.
    EXPECT_EQ(b->GetDuration(), 0) << n;
  }
  // Guards against a sweep that passes without having made several allocations fail.
  EXPECT_GE(failures, 4);
}

}  // namespace
