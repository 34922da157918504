// Helpers shared by the fuzz targets and the corpus maker: scratch files, checks that stop the
// run with a message, and the engine-wide instrument sets as SeqOpen builds them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

class CSeq;

namespace fuzz {

// A private folder for this process (made on first use, removed at exit). The settings folder
// variable points there too, so that nothing a target does touches the user's settings.
const std::string& ScratchDir();
// Writes the bytes to name inside the scratch folder and returns the full path.
std::string WriteScratchFile(const char* name, const std::uint8_t* data, std::size_t size);
std::string WriteScratchFile(const char* name, const std::string& text);
// The whole file, or "" when it cannot be read; *ok (may be null) tells which.
std::string ReadWholeFile(const std::string& path, bool* ok = nullptr);
bool WriteWholeFile(const std::string& path, const std::string& bytes);
// Where two byte strings part: "at byte N: 0xAA vs 0xBB (sizes X and Y)".
std::string FirstDifference(const std::string& a, const std::string& b);

// Stops the run (abort) with the message when the condition fails: libFuzzer keeps the input.
#define FUZZ_CHECK(cond, ...)                                                          \
  do {                                                                                 \
    if (!(cond)) ::fuzz::Fail(__FILE__, __LINE__, #cond, ::fuzz::Format(__VA_ARGS__)); \
  } while (0)
[[noreturn]] void Fail(const char* file, int line, const char* cond, const std::string& message);
std::string Format(const char* format = "", ...) __attribute__((format(printf, 1, 2)));

// Which allocation of an operation that attempted `attempts` (above 0) a target fails, picked
// from the input's size so that a corpus reaches faults all along the operation.
long FaultAt(std::size_t size, long attempts);

// The engine-wide name list sets with the generated lists "Diatonic", "0..127" and "1..128",
// the default lists and the instrument "<default>", plus an open instrument map: what SeqOpen
// builds for the instrument readers. Open once; Reset deletes every list and instrument that
// was added since and restores the defaults, so that each input starts from the same state.
class InstrumentWorld {
 public:
  static void Open();
  static void Reset();
  // Number of real lists and instruments beyond the generated ones and "<default>".
  static long ExtraCount();
};

// What the song file readers and writers rely on: the instrument world above, the audio engine
// open in its built-in configuration (one stereo output) and its two audio ports.
class SongWorld {
 public:
  static void Open();
};

// Saves seq in the given file type into bytes; the result through *result.
std::string SaveSong(CSeq& seq, int fileType, int* result);

// The promises every loaded song keeps: tempo entries from tick 0 in increasing time, meter
// entries from measure 1 at tick 0 in increasing measures, markers in tick order, every stream
// within its limit and in time order.
void CheckSong(const CSeq& seq);

// Loads bytes into a new song with the loader given (CSeqFile::Load or LoadHalvorinMid).
using SongLoader = int (*)(CSeq& seq, const std::string& bytes);

// The writer against the reader: saves the loaded song as type, then loads and saves the saved
// file until a save repeats one of the two before it. Every save must succeed and every saved
// file load with FileOk as that type, and the saves must settle within five passes.
void CheckRoundTrip(CSeq& loaded, int type, SongLoader load);

// Known faults and limits of the formats, kept out of the round-trip checks (set
// VIRIVU_FUZZ_STRICT=1 to check them too). Returns the name when seq, saved as type, meets one,
// else null:
// - "bank folding" (a limit of the native format): loading folds bank select messages just
//   before a patch change into it, so a patch change of 100 or more, or controls 0 and 32,
//   shortly before another patch change come back as that patch change's bank.
const char* KnownFault(const CSeq& seq, int type);

}  // namespace fuzz
