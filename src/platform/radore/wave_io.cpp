// RIFF WAVE files through libsndfile. Reading goes through libsndfile's virtual I/O over a
// window of the file that starts at the wave's offset, so a wave held inside another file (a
// song file) reads exactly like a wave file of its own, and libsndfile never sees the bytes
// before the window.
#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/radore/internal.h"
#include "platform/system/lazy_libs_internal.h"

namespace radore {
namespace {

// The descriptor is borrowed: ReadWave keeps it open for as long as the window is in use. The
// position lives here and not in the descriptor, whose own file offset is never used.
struct WaveWindow {
  int fd;
  sf_count_t base;    // offset of the wave in the file
  sf_count_t length;  // bytes from there to the end of the file
  sf_count_t pos;     // position inside the window
};

sf_count_t VioLength(void* user) { return static_cast<WaveWindow*>(user)->length; }

sf_count_t VioSeek(sf_count_t offset, int whence, void* user) {
  WaveWindow* w = static_cast<WaveWindow*>(user);
  // A target past the end is accepted, and VioRead then returns 0 there. A negative target fails
  // and leaves the position where it was.
  sf_count_t target = whence == SEEK_SET   ? offset
                      : whence == SEEK_CUR ? w->pos + offset
                                           : w->length + offset;
  if (target < 0) return -1;
  w->pos = target;
  return w->pos;
}

sf_count_t VioRead(void* ptr, sf_count_t count, void* user) {
  WaveWindow* w = static_cast<WaveWindow*>(user);
  if (count <= 0 || w->pos >= w->length) return 0;
  // Cuts the request to what the window still holds: with length 100 and pos 90, a request for 20
  // bytes becomes 10.
  if (count > w->length - w->pos) count = w->length - w->pos;
  sf_count_t done = 0;
  while (done < count) {
    // pread may return fewer bytes than asked, so the loop goes on until the count is met. An
    // interrupted call is repeated; end of file or another error ends the loop, and the caller
    // sees a short count.
    ssize_t n = ::pread(w->fd, static_cast<char*>(ptr) + done, static_cast<size_t>(count - done),
                        static_cast<off_t>(w->base + w->pos + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  w->pos += done;
  return done;
}

// ReadWave opens with SFM_READ only; this fills the write slot of the SF_VIRTUAL_IO table and
// reports that nothing was written.
sf_count_t VioWrite(const void*, sf_count_t, void*) { return 0; }

sf_count_t VioTell(void* user) { return static_cast<WaveWindow*>(user)->pos; }

// What a walk over the RIFF chunks found: the format chunk's fields and where the data
// chunk says it ends. libsndfile answers both an unknown encoding and a damaged format chunk
// with the same error, and reads a data chunk cut short without complaint; this tells them
// apart.
struct RiffScan {
  bool bFmt = false;
  bool bData = false;
  WORD nChannels = 0;
  DWORD nRate = 0;
  sf_count_t dataEnd = 0;  // end of the data chunk as its size field gives it
  bool bDataSizeKnown = true;
};

// Expects the RIFF and WAVE tags to have been checked already. Results stay at their defaults for
// chunks that are not found.
void ScanRiff(WaveWindow& w, RiffScan* scan) {
  BYTE b[16];
  w.pos = 4;
  if (VioRead(b, 4, &w) != 4) return;
  // The RIFF size leaves out its own 8 header bytes, so a size of 36 means the wave ends at 44. It
  // is cut to the window because the field may claim more than the file has.
  sf_count_t end = 8 + static_cast<sf_count_t>(GetU32(b));
  if (end > w.length) end = w.length;
  sf_count_t pos = 12;
  // The walk starts after the 12-byte header. Each pass moves on by at least 8 bytes, and the
  // guard bounds the work on a large file full of tiny chunks.
  for (int guard = 0; guard < 4096 && pos + 8 <= end; ++guard) {
    w.pos = pos;
    if (VioRead(b, 8, &w) != 8) break;
    DWORD size = GetU32(b + 4);
    if (std::memcmp(b, "fmt ", 4) == 0 && size >= 16 && pos + 8 + 16 <= end) {
      if (VioRead(b, 16, &w) != 16) break;
      // A format chunk with no channels or a zero rate does not count as found, so a failed open
      // is then reported as damage and not as an unsupported encoding.
      scan->bFmt = GetU16(b + 2) > 0 && GetU32(b + 4) > 0;
      scan->nChannels = GetU16(b + 2);
      scan->nRate = GetU32(b + 4);
    } else if (std::memcmp(b, "data", 4) == 0) {
      scan->bData = true;
      // Sizes 0 and 0xFFFFFFFF are taken as not filled in, and ReadWave then skips its check for
      // cut-short data.
      scan->bDataSizeKnown = size != 0xFFFFFFFFu && size != 0;
      scan->dataEnd = pos + 8 + static_cast<sf_count_t>(size);
      break;
    }
    // RIFF chunks are padded to an even length: a 5-byte chunk at 12 is followed by the next one
    // at 12 + 8 + 5 + 1 = 26. The sum is 64-bit, so a huge size cannot wrap round to an earlier
    // position.
    pos += 8 + static_cast<sf_count_t>(size) + (size & 1);
  }
  // Rewinds the window, so that libsndfile starts at the head of the wave.
  w.pos = 0;
}

// Closes the descriptor on whichever return path ReadWave takes.
class CFd {
 public:
  explicit CFd(int fd) : m_fd(fd) {}
  ~CFd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  int Get() const { return m_fd; }

 private:
  int m_fd;
};

// Hands the status back so that a failure can be recorded and returned in one statement. snprintf
// cuts the text to 255 characters, so a very long path loses its end.
AUDSTATUS Report(AUDSTATUS status, const char* what, const char* path) {
  char detail[256];
  std::snprintf(detail, sizeof detail, "%s: %s", what, path ? path : "");
  Fail(status, detail);
  return status;
}

}  // namespace

AUDSTATUS ReadWave(const char* path, LONG offset, CAudSamples** ppLeft, CAudSamples** ppRight) {
  *ppLeft = nullptr;
  *ppRight = nullptr;
  if (!path || !*path || offset < 0)
    return Report(AUD_E_ARGUMENT, "no wave file or a negative offset", path);
  CFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return Report(AUD_E_OPEN, "cannot open the wave file", path);
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return Report(AUD_E_READ, "cannot read the wave file", path);
  // Opening a directory for reading succeeds on Linux, so it is turned away here. The window also
  // relies on st_size, which gives the data length only for a regular file.
  if (!S_ISREG(st.st_mode)) return Report(AUD_E_OPEN, "not a file", path);
  // An offset equal to the file size passes here, and the empty window then fails the header read
  // below with the same status.
  if (offset > st.st_size) return Report(AUD_E_READ, "the wave file ends before the wave", path);

  WaveWindow window{fd.Get(), offset, static_cast<sf_count_t>(st.st_size) - offset, 0};
  BYTE head[12];
  if (VioRead(head, sizeof head, &window) != static_cast<sf_count_t>(sizeof head))
    return Report(AUD_E_READ, "the wave ends within its header", path);
  if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
    return Report(AUD_E_NOTWAVE, "not a RIFF WAVE file", path);
  RiffScan scan;
  ScanRiff(window, &scan);

  if (!lazylib::Load(lazylib::kSndfile))
    return Report(AUD_E_OPEN, "libsndfile cannot be loaded to read", path);
  SF_VIRTUAL_IO vio{VioLength, VioSeek, VioRead, VioWrite, VioTell};
  SF_INFO info;
  // libsndfile wants the format field to be zero when a file is opened for reading.
  std::memset(&info, 0, sizeof info);
  SNDFILE* sf = sf_open_virtual(&vio, SFM_READ, &info, &window);
  if (!sf) {
    // With no handle to ask, sf_error(nullptr) gives the error of the failed open. A system error
    // is a read failure; otherwise the scan decides: usable format and data chunks point to the
    // encoding, anything less to damage.
    if (sf_error(nullptr) == SF_ERR_SYSTEM)
      return Report(AUD_E_READ, "cannot read the wave file", path);
    if (scan.bFmt && scan.bData)
      return Report(AUD_E_ENCODING, "the wave's encoding is not supported", path);
    return Report(AUD_E_CORRUPT, "the wave is damaged", path);
  }
  // Declared after `fd` and `window`, so it is destroyed before them and sf_close runs while the
  // descriptor and window still exist.
  struct Closer {
    SNDFILE* sf;
    ~Closer() { sf_close(sf); }
  } closer{sf};

  int major = info.format & SF_FORMAT_TYPEMASK;
  if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX)
    return Report(AUD_E_NOTWAVE, "not a RIFF WAVE file", path);
  if (info.channels > 2) return Report(AUD_E_CHANNELS, "the wave has more than two channels", path);
  if (info.channels < 1 || info.samplerate <= 0 || info.frames < 0)
    return Report(AUD_E_CORRUPT, "the wave's format is damaged", path);
  // Must come before the cast to LONG below, which would otherwise cut the 64-bit frame count.
  if (info.frames > kMaxFrames) return Report(AUD_E_TOOLONG, "the wave is too long", path);
  if (static_cast<DWORD>(info.samplerate) < kMinRate ||
      static_cast<DWORD>(info.samplerate) > kMaxRate)
    return Report(AUD_E_RATE, "the wave's sample rate is not supported", path);
  // With a window of 1000 bytes, a data chunk at 36 that claims 2000 bytes ends at 2044 and is
  // refused here, since libsndfile would open it without complaint.
  if (scan.bData && scan.bDataSizeKnown && scan.dataEnd > window.length)
    return Report(AUD_E_READ, "the wave's sample data is cut short", path);
  sf_command(sf, SFC_SET_CLIPPING, nullptr, SF_TRUE);

  LONG frames = static_cast<LONG>(info.frames);
  DWORD rate = static_cast<DWORD>(info.samplerate);
  CAudSamples* left = CAudSamples::Create(frames, rate);
  CAudSamples* right = info.channels == 2 ? CAudSamples::Create(frames, rate) : nullptr;
  // Either allocation or either origin copy may have failed, so each block is released only if it
  // exists.
  if (!left || (info.channels == 2 && !right) || !left->SetOrigin(path) ||
      (right && !right->SetOrigin(path))) {
    if (left) left->Release();
    if (right) right->Release();
    return Report(AUD_E_NOMEM, "out of memory for the wave's samples", path);
  }

  SHORT buf[4096];
  // Counted in frames: 4096 for mono, 2048 for stereo.
  const LONG chunk = static_cast<LONG>(sizeof buf / sizeof buf[0]) / info.channels;
  LONG done = 0;
  while (done < frames) {
    LONG want = frames - done < chunk ? frames - done : chunk;
    sf_count_t got = sf_readf_short(sf, buf, want);
    // Fewer frames than the header promised fails the whole read. The output pointers are still
    // null at this point, so the caller never gets a half-filled block.
    if (got != want) {
      left->Release();
      if (right) right->Release();
      return Report(AUD_E_READ, "the wave's sample data ends early", path);
    }
    for (LONG i = 0; i < want; ++i) {
      // Stereo samples are interleaved: frame 3 of a chunk has its left sample in buf[6] and its
      // right one in buf[7].
      left->Data()[done + i] = buf[i * info.channels];
      if (right) right->Data()[done + i] = buf[i * 2 + 1];
    }
    done += want;
  }
  *ppLeft = left;
  *ppRight = right;
  return AUD_OK;
}

// `rate` is only stated in the file and nothing is converted, so the blocks must already be at
// that rate.
AUDSTATUS WriteWave(const char* path, const CAudSamples* left, const CAudSamples* right,
                    int channels, DWORD rate) {
  if (!path || !*path || channels < 1 || channels > 2)
    return Report(AUD_E_ARGUMENT, "no wave file name", path);
  if (rate < kMinRate || rate > kMaxRate)
    return Report(AUD_E_RATE, "sample rate not supported", path);
  // Drops the second channel before the length is worked out, so a longer right block cannot
  // stretch a mono file.
  if (channels == 1) right = nullptr;
  LONG nl = left ? left->Frames() : 0;
  LONG nr = right ? right->Frames() : 0;
  LONG frames = nl > nr ? nl : nr;

  SF_INFO info;
  std::memset(&info, 0, sizeof info);
  info.samplerate = static_cast<int>(rate);
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  if (!lazylib::Load(lazylib::kSndfile))
    return Report(AUD_E_WRITE, "libsndfile cannot be loaded to write", path);
  // Opening for writing empties an existing file, so the argument, rate and library checks come
  // first and leave the file untouched when they fail.
  SNDFILE* sf = sf_open(path, SFM_WRITE, &info);
  if (!sf) return Report(AUD_E_WRITE, "cannot create the wave file", path);

  SHORT buf[4096];
  const LONG chunk = static_cast<LONG>(sizeof buf / sizeof buf[0]) / channels;
  LONG done = 0;
  bool ok = true;
  while (ok && done < frames) {
    LONG n = frames - done < chunk ? frames - done : chunk;
    for (LONG i = 0; i < n; ++i) {
      LONG f = done + i;
      // A null block has length 0, so this comparison also keeps it from being dereferenced.
      buf[i * channels] = f < nl ? left->Data()[f] : 0;
      if (channels == 2) buf[i * 2 + 1] = f < nr ? right->Data()[f] : 0;
    }
    ok = sf_writef_short(sf, buf, n) == n;
    done += n;
  }
  // Closing also runs after a failed write, to free the handle. Its result counts because closing
  // still has work to finish on the file, and an error there means the file may be incomplete.
  if (sf_close(sf) != 0) ok = false;
  if (!ok) return Report(AUD_E_WRITE, "cannot write the wave file", path);
  return AUD_OK;
}

}  // namespace radore
