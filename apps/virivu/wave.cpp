/*
 * Turns float stereo frames into 16-bit little-endian samples behind a 44-byte RIFF header. Open
 * must come first, since it sets the stream and rate and puts out the header; each Write then
 * converts a block and adds to the frame count, from which Finish works out the sizes it writes
 * over that header. Header bytes from Open and all samples pass through Put.
 */
#include "wave.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace {

void Le16(std::vector<unsigned char>& v, unsigned x) {
  v.push_back(static_cast<unsigned char>(x));
  v.push_back(static_cast<unsigned char>(x >> 8));
}
void Le32(std::vector<unsigned char>& v, std::uint32_t x) {
  Le16(v, x & 0xFFFF);
  Le16(v, x >> 16);
}

}  // namespace

WaveWriter::~WaveWriter() = default;

std::vector<unsigned char> WaveWriter::Header(std::uint32_t dataBytes) const {
  std::vector<unsigned char> h;
  h.reserve(44);
  const unsigned channels = 2, bits = 16;
  h.insert(h.end(), {'R', 'I', 'F', 'F'});
  // The RIFF size leaves out its own 8 bytes: 4 for WAVE, 24 for the fmt chunk and 8 for the data
  // chunk's head make 36.
  Le32(h, 36 + dataBytes);
  h.insert(h.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  Le32(h, 16);
  Le16(h, 1);  // PCM
  Le16(h, channels);
  Le32(h, m_rate);
  Le32(h, m_rate * channels * bits / 8);
  Le16(h, channels * bits / 8);
  Le16(h, bits);
  h.insert(h.end(), {'d', 'a', 't', 'a'});
  Le32(h, dataBytes);
  return h;
}

bool WaveWriter::Open(std::FILE* out, bool seekable, unsigned rate) {
  m_rate = rate;
  m_file = out;
  m_seekable = seekable;
  if (!m_file) {
    m_error = "no stream to write";
    return false;
  }
  // A failed ftell falls back to the streamed form, so Finish won't seek.
  if (m_seekable && (m_start = std::ftell(m_file)) < 0) m_seekable = false;
  std::vector<unsigned char> h = Header(m_seekable ? 0 : static_cast<std::uint32_t>(kMaxDataBytes));
  return Put(h.data(), h.size());
}

bool WaveWriter::Put(const void* data, std::size_t n) {
  if (!m_file || std::fwrite(data, 1, n, m_file) != n) {
    if (m_error.empty()) m_error = std::strerror(errno);
    return false;
  }
  return true;
}

bool WaveWriter::Write(const float* interleaved, std::size_t frames) {
  // Checked before anything is converted, so a refused block leaves the stream and both counts
  // unchanged.
  if ((m_frames + frames) * 4 > kMaxDataBytes) {
    m_error = "the audio is too long for a WAVE file";
    return false;
  }
  m_samples.resize(frames * 4);
  unsigned char* out = m_samples.data();
  for (std::size_t i = 0; i < frames; ++i) {
    bool clipped = false;
    for (int c = 0; c < 2; ++c) {
      float x = interleaved[2 * i + c];
      if (!std::isfinite(x)) x = 0;
      // x * 32767 rounded half away from zero, as lround does (exact in double), then cut to 16
      // bits: t truncates to the rounded value, which lies outside 16 bits from +-32768.5 on.
      const double y = static_cast<double>(x * 32767.0f);
      const double t = y + std::copysign(0.5, y);
      clipped = clipped || t >= 32768.0 || t <= -32769.0;
      // Clamping must precede the cast, as an out-of-range double to int is undefined. Full scale
      // 1.0 gives t = 32767.5, which becomes 32767 and isn't counted as clipped.
      const int v = static_cast<int>(std::clamp(t, -32768.0, 32767.0));
      const unsigned u = static_cast<unsigned>(v) & 0xFFFF;
      *out++ = static_cast<unsigned char>(u & 0xFF);
      *out++ = static_cast<unsigned char>(u >> 8);
    }
    // Adds one per frame, even when both channels clip.
    m_clipped += clipped;
  }
  m_frames += frames;
  return Put(m_samples.data(), m_samples.size());
}

bool WaveWriter::Finish() {
  if (!m_file) return false;
  if (!m_seekable) return true;
  std::vector<unsigned char> h = Header(static_cast<std::uint32_t>(m_frames * 4));
  bool ok = std::fseek(m_file, m_start, SEEK_SET) == 0 &&
            std::fwrite(h.data(), 1, h.size(), m_file) == h.size() &&
            std::fseek(m_file, 0, SEEK_END) == 0;
  if (!ok && m_error.empty()) m_error = std::strerror(errno);
  return ok;
}
