// Shared sample blocks and the bounded file helpers of the audio engine.
#include <cstring>
#include <new>

#include "platform/radore/internal.h"
#include "platform/zavirev/file.h"

namespace radore {
namespace {
// Counting starts at 1, so no block made by New carries 0, the value m_nId has until New fills it
// in.
std::atomic<QWORD> g_nextId{1};
}

CAudSamples* CAudSamples::New(DWORD rate) {
  if (sysmem::ShouldFail()) return nullptr;
  CAudSamples* s = new (std::nothrow) CAudSamples;
  if (!s) return nullptr;
  s->m_nId = g_nextId.fetch_add(1, std::memory_order_relaxed);
  s->m_nRate = rate;
  return s;
}

CAudSamples* CAudSamples::Create(LONG frames, DWORD rate) {
  if (frames < 0) return nullptr;
  CAudSamples* s = New(rate);
  if (!s) return nullptr;
  if (!s->m_data.Resize(static_cast<std::size_t>(frames) * sizeof(SHORT))) {
    delete s;
    return nullptr;
  }
  s->m_nFrames = frames;
  return s;
}

void CAudSamples::TakeOver(CMemBlock& data, LONG frames) {
  // The swap hands this block's old storage to `data`. A block from CreateEmpty has none, which is
  // how `data` ends up empty.
  m_data.Swap(data);
  m_nFrames = frames;
  // Give back the unused tail of a grown buffer; keeping it is harmless when that fails.
  if (frames > 0 && m_data.Size() > static_cast<std::size_t>(frames) * sizeof(SHORT))
    m_data.Resize(static_cast<std::size_t>(frames) * sizeof(SHORT));
}

CAudSamples* CAudSamples::Resample(DWORD rate) const {
  if (rate == 0 || m_nRate == 0) return nullptr;
  // Adding half the divisor rounds to the nearest frame: 100 frames from 44100 to 48000 Hz make
  // 108.84, and (4800000 + 22050) / 44100 gives 109.
  QWORD out = (static_cast<QWORD>(m_nFrames) * rate + m_nRate / 2) / m_nRate;
  if (out > static_cast<QWORD>(kMaxFrames)) return nullptr;
  CAudSamples* r = Create(static_cast<LONG>(out), rate);
  if (!r) return nullptr;
  if (!r->m_origin.SetText(m_origin.m_pchData)) {
    r->Release();
    return nullptr;
  }
  const SHORT* src = Data();
  SHORT* dst = r->Data();
  for (QWORD i = 0; i < out; ++i) {
    // Source position of output frame i: frame k and a fraction in 1/65536.
    QWORD num = i * m_nRate;
    // The remainder of the same division becomes the fraction. From 22050 to 44100 Hz, output
    // frame 3 has num = 66150, so k = 1 with 22050 left over and frac = 32768, halfway between
    // source frames 1 and 2.
    QWORD k = num / rate;
    LONG frac = static_cast<LONG>(((num % rate) << 16) / rate);
    LONG a = k < static_cast<QWORD>(m_nFrames) ? src[k] : 0;
    // The last source frame has no successor, so b repeats a and the tail holds the last sample
    // instead of reading past the block.
    LONG b = k + 1 < static_cast<QWORD>(m_nFrames) ? src[k + 1] : a;
    dst[i] = static_cast<SHORT>(a + (((b - a) * frac) >> 16));
  }
  return r;
}

void CAudSamples::Release() {
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference. The
  // acquire-release order makes writes by threads that released earlier visible before the block
  // is deleted.
  if (m_nRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

// Neither block may be null. The rate and origin come from `left` alone, so the two channels must
// already share a rate.
CAudSamples* MixDown(const CAudSamples* left, const CAudSamples* right) {
  LONG n = left->Frames() > right->Frames() ? left->Frames() : right->Frames();
  CAudSamples* m = CAudSamples::Create(n, left->Rate());
  if (!m) return nullptr;
  if (!m->SetOrigin(left->Origin().m_pchData)) {
    m->Release();
    return nullptr;
  }
  SHORT* d = m->Data();
  for (LONG i = 0; i < n; ++i) {
    LONG a = i < left->Frames() ? left->Data()[i] : 0;
    LONG b = i < right->Frames() ? right->Data()[i] : 0;
    // The sum is formed in LONG, so two samples of 32767 give 65534 / 2 = 32767 without overflow.
    // Past the end of the shorter channel the other one is halved.
    d[i] = static_cast<SHORT>((a + b) / 2);
  }
  return m;
}

int CBoundedReader::Bytes(void* buffer, DWORD count) {
  if (count > m_nLeft) {
    if (m_bAtFileEnd) return Fail(AUD_E_READ, "the data ends early");
    return Fail(AUD_E_CORRUPT, "a field runs past the end of its part");
  }
  if (m_file.Read(buffer, count) != count) return Fail(AUD_E_READ, "the data ends early");
  m_nLeft -= count;
  return 1;
}

int CBoundedReader::U8(BYTE* v) { return Bytes(v, 1); }

int CBoundedReader::U16(WORD* v) {
  BYTE b[2];
  if (!Bytes(b, 2)) return 0;
  *v = GetU16(b);
  return 1;
}

int CBoundedReader::U32(DWORD* v) {
  BYTE b[4];
  if (!Bytes(b, 4)) return 0;
  *v = GetU32(b);
  return 1;
}

int CBoundedReader::Skip(DWORD count) {
  if (count > m_nLeft)
    return Fail(m_bAtFileEnd ? AUD_E_READ : AUD_E_CORRUPT, "a part runs past its end");
  if (count == 0) return 1;
  // Seek takes a signed LONG, so a count above 0x7FFFFFFF would turn into a backward move.
  if (count > 0x7FFFFFFF || m_file.Seek(static_cast<LONG>(count), CFile::current) < 0)
    return Fail(AUD_E_READ, "cannot seek in the data");
  m_nLeft -= count;
  return 1;
}

long RemainingBytes(CFile& file) {
  LONG here = file.GetPosition();
  if (here < 0) return -1;
  LONG end = file.Seek(0, CFile::end);
  // The seek back happens before `end` is checked, so a failed seek to the end still tries to
  // restore the caller's position.
  LONG back = file.Seek(here, CFile::begin);
  if (end < 0 || back != here || end < here) return -1;
  return static_cast<long>(end - here);
}

int WriteAll(CFile& file, const void* data, DWORD count) {
  if (count == 0) return 1;
  if (file.Write(data, count) != count) return Fail(AUD_E_WRITE, "a write to the file came short");
  return 1;
}

int WriteSamples(CFile& file, const SHORT* samples, LONG frames) {
  BYTE buf[4096];
  LONG done = 0;
  while (done < frames) {
    LONG n = frames - done;
    // The buffer holds 2048 samples, so 5000 frames go out as 2048, 2048 and 904.
    if (n > static_cast<LONG>(sizeof(buf) / 2)) n = sizeof(buf) / 2;
    for (LONG i = 0; i < n; ++i) PutU16(buf + 2 * i, static_cast<WORD>(samples[done + i]));
    if (!WriteAll(file, buf, static_cast<DWORD>(n * 2))) return 0;
    done += n;
  }
  return 1;
}

int ReadSamples(CBoundedReader& in, SHORT* samples, LONG frames) {
  BYTE buf[4096];
  LONG done = 0;
  while (done < frames) {
    LONG n = frames - done;
    if (n > static_cast<LONG>(sizeof(buf) / 2)) n = sizeof(buf) / 2;
    // The limit is checked per chunk, so on failure the earlier chunks are already in `samples`.
    if (!in.Bytes(buf, static_cast<DWORD>(n * 2))) return 0;
    for (LONG i = 0; i < n; ++i) samples[done + i] = static_cast<SHORT>(GetU16(buf + 2 * i));
    done += n;
  }
  return 1;
}

}  // namespace radore
