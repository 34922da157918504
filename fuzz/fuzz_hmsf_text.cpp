// The H:M:S:F text parser (CTempoMap::HMSFStr2HMSF, HMSFStr2MBT) and the tempo map's frame
// conversions around it. The input chooses a resolution, SMPTE format, frame offset and a few
// tempo changes, a tick to write as text and read back, and a text to parse.
#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <cstring>
#include <string>

#include "model/seq.h"
#include "support/fuzz_support.h"
#include "support/time_text_ref.h"
#include "timemaps/meter_map.h"
#include "timemaps/tempo_map.h"

namespace {

// Compares the parser with the separate reading in fuzz::RefReadParts: a part that is missing or
// not set must come out as 0, and hours above 23 as 23, so an hour part of 30 is expected as 23.
void CheckParse(const std::string& text) {
  std::string copy = text;
  // Starting from -99 instead of 0 makes an output the parser never writes differ from the default
  // of 0.
  int h = -99, m = -99, s = -99, f = -99;
  CTempoMap::HMSFStr2HMSF(copy.c_str(), &h, &m, &s, &f);
  FUZZ_CHECK(copy == text, "the parser changed its text");
  std::vector<fuzz::RefPart> parts = fuzz::RefReadParts(text, 4);
  long want[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < parts.size(); ++i)
    if (parts[i].set) want[i] = parts[i].value;
  // Only the hours are capped; minutes, seconds and frames must come back as the reference read
  // them.
  if (want[0] > 23) want[0] = 23;
  FUZZ_CHECK(h == want[0] && m == want[1] && s == want[2] && f == want[3],
             "read %d:%d:%d:%d, expected %ld:%ld:%ld:%ld", h, m, s, f, want[0], want[1], want[2],
             want[3]);
  CTempoMap::HMSFStr2HMSF(copy.c_str(), nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  CSeq* seq = CSeq::Create();
  FUZZ_CHECK(seq, "CSeq::Create");
  seq->SetPPQ(in.ConsumeIntegralInRange<int>(1, 1920));
  CTempoMap* tempo = seq->m_pTempoMap;
  tempo->SetSmpteFormat(in.ConsumeIntegralInRange<int>(0, 3));
  tempo->SetFrameOffset(in.ConsumeIntegralInRange<LONG>(-100000, 3000000));
  int changes = in.ConsumeIntegralInRange<int>(0, 8);
  for (int i = 0; i < changes; ++i) {
    CTempo entry;
    entry.m_lTime = in.ConsumeIntegralInRange<LONG>(-1000, 0xFFFFFF);
    entry.m_wTempo = in.ConsumeIntegral<WORD>();
    // The entry's fields are consumed before this choice, so a removal uses up the same input and
    // drops the entry. The count test keeps the last entry from being removed, but index 0 can be
    // picked while others remain.
    if (in.ConsumeBool() && tempo->GetCount() > 1) {
      tempo->RemoveAt(in.ConsumeIntegralInRange<int>(0, tempo->GetCount() - 1));
    } else {
      FUZZ_CHECK(tempo->Add(entry), "Add failed without a fault");
    }
  }
  FUZZ_CHECK(tempo->GetCount() >= 1 && tempo->GetAt(0).m_lTime == 0, "entry 0 is not at tick 0");
  // Strictly increasing also means that two changes at one tick may not leave two entries.
  for (int i = 1; i < tempo->GetCount(); ++i)
    FUZZ_CHECK(tempo->GetAt(i).m_lTime > tempo->GetAt(i - 1).m_lTime, "times not increasing at %d",
               i);
  CMeterKey key;
  key.m_nMeasure = in.ConsumeIntegralInRange<SHORT>(1, 500);
  key.m_nBeats = in.ConsumeIntegral<SHORT>();
  key.m_nBeatUnit = in.ConsumeIntegral<SHORT>();
  FUZZ_CHECK(seq->m_pMeterMap->Add(key), "meter Add failed without a fault");

  // A tick written as text and read back: the same frame, as long as the hours fit.
  LONG tick = in.ConsumeIntegralInRange<LONG>(0, 0xFFFFFF);
  char buffer[CTempoMap::kHMSFStrSize];
  // With no zero bytes in the buffer beforehand, a terminator found below must have been written
  // by the call.
  std::memset(buffer, 0x55, sizeof buffer);
  tempo->Tick2HMSFStr(tick, buffer);
  FUZZ_CHECK(std::memchr(buffer, 0, sizeof buffer), "Tick2HMSFStr did not terminate its text");
  LONG frame = tempo->Tick2Frame(tick);
  int h, m, s, f;
  tempo->Frame2HMSF(frame, &h, &m, &s, &f);
  // Hours above 23 are left out because the parser caps them: 24:00:00:00 would read back as
  // 23:00:00:00.
  if (frame >= 0 && h <= 23) {
    int rh, rm, rs, rf;
    CTempoMap::HMSFStr2HMSF(buffer, &rh, &rm, &rs, &rf);
    FUZZ_CHECK(rh == h && rm == m && rs == s && rf == f, "\"%s\" read back as %d:%d:%d:%d", buffer,
               rh, rm, rs, rf);
    // The comparison is by frame, not tick, since several ticks can fall within one frame.
    LONG back = tempo->HMSF2Frame(rh, rm, rs, rf, 0);
    FUZZ_CHECK(back == frame, "frame %ld -> \"%s\" -> frame %ld", static_cast<long>(frame), buffer,
               static_cast<long>(back));
  }

  std::string text = in.ConsumeRemainingBytesAsString();
  CheckParse(text);
  // INT_MIN marks an output as unwritten; the values themselves are not compared with a reference.
  int mm = INT_MIN, bb = INT_MIN, tt = INT_MIN;
  tempo->HMSFStr2MBT(text.c_str(), &mm, &bb, &tt);
  FUZZ_CHECK(mm != INT_MIN && bb != INT_MIN && tt != INT_MIN, "HMSFStr2MBT left a part unset");
  tempo->HMSFStr2MBT(nullptr, &mm, &bb, &tt);
  CSeq::Destroy(seq);
  return 0;
}
