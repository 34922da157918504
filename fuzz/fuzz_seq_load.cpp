// Loading a song (CSeqFile::Load, which CSeq::Load is) from arbitrary bytes: native files of
// both versions and Standard MIDI Files. A load must give one of the results of a song file
// operation. A song that loaded goes through fuzz::CheckRoundTrip in the format it came in and
// in one other format, so a writer fault or a reader that reads back something else shows.
// Last, the input is loaded again with one allocation failing: the result is then either the
// clean result or FileNoMemory (or, for a MIDI file, FileReadError), and nothing leaks.
#include <cstdint>
#include <string>

#include "files/seq_file.h"
#include "model/seq.h"
#include "platform/zavirev/file.h"
#include "support/fault_inject.h"
#include "support/fuzz_support.h"

namespace {

bool IsResult(int r) { return r == 0 || r == 1 || r == 2 || r == 4 || r == 6 || r == 7 || r == 8; }
bool Loaded(int r) {
  return r == CSeqFile::FileOk || r == CSeqFile::FileAudioWarning || r == CSeqFile::FileLoopWarning;
}

// Loads bytes into seq. With failAt above 0 that allocation of the load fails; *attempts and
// *fired (when not null) tell how many allocations the load tried and whether the fault fired.
int LoadBytes(CSeq& seq, const std::string& bytes, long failAt, long* attempts, bool* fired) {
  CMemFile file(bytes.data(), static_cast<DWORD>(bytes.size()));
  int result = 0;
  const bool faulted = sweep::Inject(
      failAt, [&] { result = CSeqFile::Load(seq, file, nullptr); }, attempts);
  if (fired) *fired = faulted;
  return result;
}

int LoadBytes(CSeq& seq, const std::string& bytes) {
  return LoadBytes(seq, bytes, 0, nullptr, nullptr);
}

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
  int result = LoadBytes(*seq, input, 0, &attempts, nullptr);
  FUZZ_CHECK(IsResult(result), "Load returned %d", result);

  if (Loaded(result)) {
    const int type = seq->m_nFileType;
    FUZZ_CHECK(type >= 0 && type <= 3, "loaded song has file type %d", type);
    fuzz::CheckSong(*seq);
    fuzz::CheckRoundTrip(*seq, type, LoadBytes);
    fuzz::CheckRoundTrip(*seq, static_cast<int>((type + 1 + size % 3) % 4), LoadBytes);
  }
  CSeq::Destroy(seq);

  if (attempts > 0) {
    CSeq* faulted = CSeq::Create();
    bool fired = false;
    int r = LoadBytes(*faulted, input, fuzz::FaultAt(size, attempts), nullptr, &fired);
    // The MIDI file reader reports any failure inside a track chunk as a read error, also
    // when the cause was an allocation.
    bool midi = input.size() >= 4 && input.compare(0, 4, "MThd") == 0;
    FUZZ_CHECK(r == result || (fired && (r == CSeqFile::FileNoMemory ||
                                         (midi && r == CSeqFile::FileReadError))),
               "load with a fault gave %d, clean %d", r, result);
    CSeq::Destroy(faulted);
  }
  fuzz::InstrumentWorld::Reset();
  return 0;
}
