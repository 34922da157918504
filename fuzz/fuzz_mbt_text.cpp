// The measure:beat:tick text parser (CMeterMap::MBTStr2MBT) and the meter map's conversions
// around it. The input chooses a resolution and a few meter changes, a tick to write as text and
// read back, and a text to parse.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <string>

#include "model/seq.h"
#include "support/fuzz_support.h"
#include "support/time_text_ref.h"
#include "timemaps/meter_map.h"

namespace {

void CheckParse(const std::string& text) {
  std::string copy = text;
  int m = -99, b = -99, t = -99;
  CMeterMap::MBTStr2MBT(copy.c_str(), &m, &b, &t);
  FUZZ_CHECK(copy == text, "the parser changed its text");
  FUZZ_CHECK(m >= 1 && m <= 32767 && b >= 1 && b <= 32767 && t >= 0 && t <= 32767,
             "parts out of range: %d:%d:%d", m, b, t);
  // The same reading done independently: missing parts give 1, 1, 0; 0 becomes 1.
  std::vector<fuzz::RefPart> parts = fuzz::RefReadParts(text, 3);
  long want[3] = {1, 1, 0};
  for (std::size_t i = 0; i < parts.size(); ++i)
    if (parts[i].set) want[i] = parts[i].value > 32767 ? 32767 : parts[i].value;
  if (want[0] == 0) want[0] = 1;
  if (want[1] == 0) want[1] = 1;
  FUZZ_CHECK(m == want[0] && b == want[1] && t == want[2], "read %d:%d:%d, expected %ld:%ld:%ld", m,
             b, t, want[0], want[1], want[2]);
  // A null text reads as "" and null outputs are allowed.
  CMeterMap::MBTStr2MBT(copy.c_str(), nullptr, nullptr, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  CSeq* seq = CSeq::Create();
  FUZZ_CHECK(seq, "CSeq::Create");
  // Measures below 1 are outside the map's domain: they are added (the map must stay safe to
  // use) but the order promises are only checked without them.
  bool sane = true, ordered = true;
  int ppq = in.ConsumeIntegralInRange<int>(1, 1920);
  seq->SetPPQ(ppq);
  sane = sane && ppq >= 24 && ppq <= 960;
  CMeterMap* meter = seq->m_pMeterMap;
  int changes = in.ConsumeIntegralInRange<int>(0, 8);
  for (int i = 0; i < changes; ++i) {
    CMeterKey key;
    key.m_nMeasure = in.ConsumeIntegral<SHORT>();
    key.m_nBeats = in.ConsumeIntegral<SHORT>();
    key.m_nBeatUnit = in.ConsumeIntegral<SHORT>();
    key.m_nKey = in.ConsumeIntegral<SHORT>();
    ordered = ordered && key.m_nMeasure >= 1;
    sane = sane && key.m_nBeats >= 1 && key.m_nBeats <= 64 && key.m_nBeatUnit >= 0 &&
           key.m_nBeatUnit <= 6;
    if (in.ConsumeBool() && meter->GetCount() > 1) {
      meter->RemoveAt(in.ConsumeIntegralInRange<int>(0, meter->GetCount() - 1));
    } else {
      FUZZ_CHECK(meter->Add(key), "Add failed without a fault");
    }
  }
  // The map's promises after every edit.
  FUZZ_CHECK(meter->GetCount() >= 1, "empty meter map");
  FUZZ_CHECK(meter->GetAt(0).m_nMeasure == 1 && meter->GetAt(0).m_lTime == 0,
             "entry 0 is not 1 at 0");
  for (int i = 1; ordered && i < meter->GetCount(); ++i)
    FUZZ_CHECK(meter->GetAt(i).m_nMeasure > meter->GetAt(i - 1).m_nMeasure,
               "measures not increasing at %d", i);
  sane = sane && ordered;
  // Ticks per measure are kept to 16 bits: the round trip needs them whole and positive.
  for (int i = 0; i < meter->GetCount(); ++i) {
    const CMeterKey& k = meter->GetAt(i);
    sane = sane && k.m_nTicksPerBeat > 0 && k.m_nTicksPerMeasure > 0 &&
           static_cast<long>(k.m_nBeats) * k.m_nTicksPerBeat == k.m_nTicksPerMeasure;
  }

  // A tick written as text and read back.
  LONG tick = in.ConsumeIntegralInRange<LONG>(0, 0xFFFFFF);
  int pad = in.ConsumeBool();
  char buffer[CMeterMap::kMBTStrSize];
  std::memset(buffer, 0x55, sizeof buffer);
  meter->Tick2MBTStr(tick, buffer, pad);
  FUZZ_CHECK(std::memchr(buffer, 0, sizeof buffer), "Tick2MBTStr did not terminate its text");
  int m, b, t;
  meter->Tick2MBT(tick, &m, &b, &t);
  int rm, rb, rt;
  CMeterMap::MBTStr2MBT(buffer, &rm, &rb, &rt);
  // Positions are 16-bit: the round trip holds while the true measure number fits.
  const CMeterKey& in_effect = meter->GetAt(meter->IndexForTime(tick));
  long trueMeasure =
      in_effect.m_nTicksPerMeasure > 0
          ? (tick - in_effect.m_lTime) / in_effect.m_nTicksPerMeasure + in_effect.m_nMeasure
          : in_effect.m_nMeasure;
  if (sane && trueMeasure < 32767 && m >= 1 && b >= 1 && t >= 0 && t < 32767) {
    FUZZ_CHECK(rm == m && rb == b && rt == t, "\"%s\" read back as %d:%d:%d, written from %d:%d:%d",
               buffer, rm, rb, rt, m, b, t);
    LONG back = meter->MBT2Tick(rm, rb, rt);
    FUZZ_CHECK(back == tick, "tick %ld -> \"%s\" -> tick %ld", static_cast<long>(tick), buffer,
               static_cast<long>(back));
  }

  std::string text = in.ConsumeRemainingBytesAsString();
  CheckParse(text);
  int pm, pb, pt;
  CMeterMap::MBTStr2MBT(text.c_str(), &pm, &pb, &pt);
  (void)meter->MBT2Tick(pm, pb, pt);
  CMeterMap::MBTStr2MBT(nullptr, &pm, &pb, &pt);
  FUZZ_CHECK(pm == 1 && pb == 1 && pt == 0, "null text read as %d:%d:%d", pm, pb, pt);
  CSeq::Destroy(seq);
  return 0;
}
