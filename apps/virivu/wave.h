// Writing the render's audio: a 16-bit PCM stereo RIFF WAVE file, filled as the frames come
// and finished with the sizes. Samples are floats (full scale 1.0), clipped to 16 bits.
//
// On a stream that cannot go back (a pipe, a device) the sizes are not known when the header
// goes out: it gives the largest sizes a RIFF file can say, and readers take the end of the
// stream as the end of the samples, as they do for other streamed WAVE.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class WaveWriter {
 public:
  WaveWriter() = default;
  ~WaveWriter();
  WaveWriter(const WaveWriter&) = delete;
  WaveWriter& operator=(const WaveWriter&) = delete;

  // Into out from where it stands (not closed by the writer); seekable: whether Finish can go
  // back to write the sizes. False with the reason in Error().
  bool Open(std::FILE* out, bool seekable, unsigned rate);
  // Interleaved stereo frames.
  bool Write(const float* interleaved, std::size_t frames);
  // Writes the final sizes when the stream can go back.
  bool Finish();

  std::uint64_t Frames() const { return m_frames; }
  // Frames that were clipped at full scale.
  std::uint64_t Clipped() const { return m_clipped; }
  const std::string& Error() const { return m_error; }

  // The largest data size a RIFF file can say (bytes of samples).
  static constexpr std::uint64_t kMaxDataBytes = 0xFFFFFFFFull - 36;

 private:
  bool Put(const void* data, std::size_t n);
  std::vector<unsigned char> Header(std::uint32_t dataBytes) const;

  std::FILE* m_file = nullptr;
  bool m_seekable = false;
  long m_start = 0;                      // where the header begins
  std::vector<unsigned char> m_samples;  // the frames of one Write as bytes
  unsigned m_rate = 44100;
  std::uint64_t m_frames = 0;
  std::uint64_t m_clipped = 0;
  std::string m_error;
};
