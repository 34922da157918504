/*
 * Lays out WAVE files byte by byte, makes and reads back sample data, and resets the audio engine
 * around each test. Samples pass from WaveBytes, which turns them into bytes, to WaveBytesRaw,
 * which adds the headers, and WriteFile puts the result on disk. The engine's state outlives a
 * single test, so SetUp and TearDown both close it and clear the simulated open status and last
 * error. A derived fixture has to run the base SetUp before it opens the engine.
 */
#include "radore_fixture.h"

#include <fstream>
#include <iterator>

namespace radtest {
namespace {
// Low byte first, as RIFF needs on any host: 0x1234 becomes 34 12.
void Put16(std::vector<std::uint8_t>& v, unsigned x) {
  v.push_back(static_cast<std::uint8_t>(x));
  v.push_back(static_cast<std::uint8_t>(x >> 8));
}
void Put32(std::vector<std::uint8_t>& v, unsigned x) {
  Put16(v, x & 0xFFFF);
  Put16(v, x >> 16);
}
void PutTag(std::vector<std::uint8_t>& v, const char* t) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(t[i]));
}
}  // namespace

std::vector<std::uint8_t> WaveBytesRaw(const std::vector<std::uint8_t>& data, int channels,
                                       int rate, int bits, int formatTag) {
  std::vector<std::uint8_t> v;
  PutTag(v, "RIFF");
  // The RIFF size leaves out its own 8-byte header: 4 bytes of data give 40 in a file of 48 bytes.
  Put32(v, static_cast<unsigned>(4 + 8 + 16 + 8 + data.size()));
  PutTag(v, "WAVE");
  PutTag(v, "fmt ");
  Put32(v, 16);
  Put16(v, static_cast<unsigned>(formatTag));
  Put16(v, static_cast<unsigned>(channels));
  Put32(v, static_cast<unsigned>(rate));
  // Bytes in one frame over all channels: 16-bit stereo gives 4.
  unsigned block = static_cast<unsigned>(channels * bits / 8);
  Put32(v, static_cast<unsigned>(rate) * block);
  Put16(v, block);
  Put16(v, static_cast<unsigned>(bits));
  PutTag(v, "data");
  Put32(v, static_cast<unsigned>(data.size()));
  v.insert(v.end(), data.begin(), data.end());
  return v;
}

std::vector<std::uint8_t> WaveBytes(const std::vector<std::int16_t>& interleaved, int channels,
                                    int rate, int formatTag) {
  std::vector<std::uint8_t> data;
  for (std::int16_t s : interleaved) Put16(data, static_cast<std::uint16_t>(s));
  return WaveBytesRaw(data, channels, rate, 16, formatTag);
}

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::vector<std::int16_t> Ramp(int n, int start, int step) {
  std::vector<std::int16_t> v(static_cast<size_t>(n));
  // The remainder keeps values inside 16 bits: with start 0 and step 7, index 4286 gives 30002 and
  // wraps to 2.
  for (int i = 0; i < n; ++i)
    v[static_cast<size_t>(i)] = static_cast<std::int16_t>((start + i * step) % 30000);
  return v;
}

std::vector<std::int16_t> Samples(const CAudEvent& e) {
  const SHORT* p = e.GetSamples();
  return p ? std::vector<std::int16_t>(p, p + e.GetDuration()) : std::vector<std::int16_t>{};
}

void RadoreTest::SetUp() {
  ASSERT_FALSE(m_dir.Path().empty());
  AudClose();
  AudSimulateOpenStatus(-1);
  AudGetLastError(nullptr);
}

void RadoreTest::TearDown() {
  // A test that left early through a failed ASSERT may still have allocation failures armed, so
  // they end before the engine is closed.
  sysmem::StopFailing();
  AudClose();
  AudSimulateOpenStatus(-1);
  AudGetLastError(nullptr);
}

void RadoreTest::OpenDefault() { ASSERT_EQ(AudOpen(nullptr), AUD_S_NOHARDWARE); }

}  // namespace radtest
