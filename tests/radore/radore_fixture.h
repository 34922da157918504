// Shared pieces of the audio engine tests: WAVE files built byte by byte (independently of the
// engine's own writer), and a fixture that opens the engine and puts everything back after.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/radore/radore.h"
#include "platform/system/memory.h"
#include "platform/zavirev/zstring.h"
#include "support/temp_dir.h"

namespace radtest {

// A RIFF WAVE file: format tag (1 = PCM), channels, rate, bits, and interleaved 16-bit frames
// (for other bit depths the data bytes are given raw).
std::vector<std::uint8_t> WaveBytes(const std::vector<std::int16_t>& interleaved, int channels,
                                    int rate, int formatTag = 1);
std::vector<std::uint8_t> WaveBytesRaw(const std::vector<std::uint8_t>& data, int channels,
                                       int rate, int bits, int formatTag);
void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> ReadFile(const std::string& path);

// 0, 1, 2, ... scaled: a ramp whose every sample is distinct, for telling offsets apart.
std::vector<std::int16_t> Ramp(int n, int start = 0, int step = 7);
std::vector<std::int16_t> Samples(const CAudEvent& e);

// The last status of the audio engine (reading clears it).
inline AUDSTATUS TakeStatus() { return AudGetLastError(nullptr); }

class RadoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Opens the engine with the built-in configuration.
  void OpenDefault();
  TempDir m_dir;
};

}  // namespace radtest
