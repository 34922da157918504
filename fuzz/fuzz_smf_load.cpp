// The Standard MIDI File reader called directly (LoadHalvorinMid), which also takes format 2
// and a file with a 128-byte header before "MThd". A song that loaded goes through
// fuzz::CheckRoundTrip as format 1 and as format 0. The input is read once
// more with one allocation failing: FileNoMemory or the clean result, and nothing leaks.
#include <cstdint>
#include <string>

#include "files/seq_file.h"
#include "files/smf_reader.h"
#include "model/seq.h"
#include "platform/zavirev/file.h"
#include "support/fault_inject.h"
#include "support/fuzz_support.h"

namespace {

// Reads bytes into seq. With failAt above 0 that allocation of the read fails; *attempts and
// *fired (when not null) tell how many allocations it tried and whether the fault fired.
int Read(CSeq& seq, const std::string& bytes, long failAt, long* attempts, bool* fired) {
  CMemFile file(bytes.data(), static_cast<DWORD>(bytes.size()));
  CSeqFile::FILERESULT result = CSeqFile::FileOk;
  const bool faulted = sweep::Inject(
      failAt, [&] { LoadHalvorinMid(file, seq, &result); }, attempts);
  if (fired) *fired = faulted;
  return result;
}

int Read(CSeq& seq, const std::string& bytes) { return Read(seq, bytes, 0, nullptr, nullptr); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SongWorld::Open();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  CSeq* seq = CSeq::Create();
  FUZZ_CHECK(seq, "CSeq::Create");
  long attempts = 0;
  int result = Read(*seq, input, 0, &attempts, nullptr);
  FUZZ_CHECK(result == CSeqFile::FileOk || result == CSeqFile::FileNoMemory ||
                 result == CSeqFile::FileNotSong || result == CSeqFile::FileReadError,
             "LoadHalvorinMid gave %d", result);

  if (result == CSeqFile::FileOk) {
    fuzz::CheckSong(*seq);
    fuzz::CheckRoundTrip(*seq, CSeqFile::TypeMidi1, Read);
    fuzz::CheckRoundTrip(*seq, CSeqFile::TypeMidi0, Read);
  }
  CSeq::Destroy(seq);

  if (attempts > 0) {
    CSeq* faulted = CSeq::Create();
    bool fired = false;
    int r = Read(*faulted, input, fuzz::FaultAt(size, attempts), nullptr, &fired);
    // Any failure inside a track chunk is reported as a read error, also an allocation's.
    FUZZ_CHECK(
        r == result || (fired && (r == CSeqFile::FileNoMemory || r == CSeqFile::FileReadError)),
        "read with a fault gave %d, clean %d", r, result);
    CSeq::Destroy(faulted);
  }
  fuzz::InstrumentWorld::Reset();
  return 0;
}
