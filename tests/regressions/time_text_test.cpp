// Regressions found by fuzzing the position texts (fuzz/fuzz_hmsf_text.cpp; the input is kept
// in tests/regressions/fixtures/hmsf_text/). These matter most in the sanitizer build, where an
// overflow stops the test.
#include <gtest/gtest.h>

#include <cstring>

#include "model/seq.h"
#include "timemaps/tempo_map.h"

namespace {

// The first tick up to `last` whose frame is at least `frame` (frames grow with ticks while
// they fit 32 bits).
LONG FirstTickAtFrame(const CTempoMap& map, LONG frame, LONG last) {
  LONG lo = 0, hi = last;
  while (lo < hi) {
    LONG mid = lo + (hi - lo) / 2;
    if (map.Tick2Frame(mid) >= frame)
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

TEST(TimeTextRegression, DropFrameTextOfAFrameNearTheLimit) {
  // At 0.02 BPM and one tick per quarter a tick lasts 50 minutes, so a late tick lies about two
  // billion frames in; its drop-frame number once overflowed a 32-bit product.
  CSeq* seq = CSeq::Create();
  ASSERT_NE(seq, nullptr);
  seq->SetPPQ(1);
  CTempoMap* tempo = seq->m_pTempoMap;
  tempo->SetSmpteFormat(CTempoMap::SMPTE_30DROP);
  CTempo slow;
  slow.m_wTempo = 2;
  ASSERT_TRUE(tempo->Clear(slow));
  // About 89,910 frames a tick: frames still fit 32 bits at tick 23,880.
  LONG t = FirstTickAtFrame(*tempo, 2146500000, 23880);
  ASSERT_GE(tempo->Tick2Frame(t), 2146500000);
  char text[CTempoMap::kHMSFStrSize];
  std::memset(text, 'x', sizeof text);
  tempo->Tick2HMSFStr(t, text);
  ASSERT_NE(std::memchr(text, 0, sizeof text), nullptr);
  EXPECT_EQ(std::strncmp(text, "23:", 3), 0) << text;  // hours are limited to 23
  int h, m, s, f;
  tempo->Frame2HMSF(tempo->Tick2Frame(t), &h, &m, &s, &f);
  EXPECT_TRUE(m >= 0 && m < 60 && s >= 0 && s < 60 && f >= 0 && f < 30)
      << m << ":" << s << ":" << f;
  CSeq::Destroy(seq);
}

TEST(TimeTextRegression, DropFrameNumberingAtTheEndsOfTheRange) {
  // Below the limit the numbering and its inverse agree; at and past it they stay defined.
  for (LONG n : {0, 1799, 1800, 17981, 17982, 2000000000, 2145000000})
    EXPECT_EQ(DropToNon(NonToDrop(n)), n) << n;
  for (LONG n : {2146000000, 2146500000, 2147483647, -2147483647 - 1, -17982, -1}) {
    LONG d = NonToDrop(n);
    (void)DropToNon(d);
  }
}

}  // namespace
