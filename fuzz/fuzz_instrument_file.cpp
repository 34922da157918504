// The instrument definition file reader on arbitrary text. What is read is written back, read
// again into fresh sets and written once more: the two written files must be equal, so the
// writer's text is something the reader reads as the same sets. The titles and import readers
// run on the same text, and a second read runs with one allocation failing part way.
#include <cstdint>
#include <string>

#include "engine/registries.h"
#include "instr/instrument.h"
#include "instr/instrument_file.h"
#include "instr/name_list.h"
#include "support/fault_inject.h"
#include "support/fuzz_support.h"

using fuzz::InstrumentWorld;

// Lines without their trailing carriage returns, and without the name lines that are then empty.
static std::string WithoutCrLf(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    while (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t digits = 0;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
    bool emptyName = digits > 0 && digits + 1 == line.size() && line[digits] == '=';
    if (!emptyName) out += line + "\n";
    start = end + 1;
  }
  return out;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  InstrumentWorld::Open();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InstrumentWorld::Reset();
  std::string input = fuzz::WriteScratchFile("input.ins", data, size);
  std::string first = fuzz::ScratchDir() + "/first.ins";
  std::string second = fuzz::ScratchDir() + "/second.ins";

  int read = 0;
  long attempts = 0;
  sweep::Inject(
      0, [&] { read = SeqReadInstrumentFile(input.c_str()); }, &attempts);
  FUZZ_CHECK(read == 1, "read refused an openable file");
  FUZZ_CHECK(SeqWriteInstrumentFile(first.c_str()) == 1, "write failed");
  std::string a = fuzz::ReadWholeFile(first);

  // Titles of the instruments of the file, then an import of them into fresh sets.
  CSeqStringSet titles;
  FUZZ_CHECK(SeqReadInstrumentTitles(input.c_str(), &titles) == 1,
             "titles refused an openable file");

  InstrumentWorld::Reset();
  FUZZ_CHECK(SeqReadInstrumentFile(first.c_str()) == 1, "reading the written file was refused");
  FUZZ_CHECK(SeqWriteInstrumentFile(second.c_str()) == 1, "second write failed");
  std::string b = fuzz::ReadWholeFile(second);
  // A name that ends in a carriage return (from a line ending in CR CR LF) is written as it is
  // and reads back without it, as the CR then ends the line (a name of carriage returns alone
  // reads back as no name): compare without them.
  FUZZ_CHECK(WithoutCrLf(a) == WithoutCrLf(b),
             "written text does not read back as the same sets (%zu vs %zu bytes)", a.size(),
             b.size());

  InstrumentWorld::Reset();
  FUZZ_CHECK(SeqImportInstruments(input.c_str(), titles) == 1, "import refused an openable file");
  for (long i = 0; i < titles.GetCount(); ++i) {
    const char* name = titles.GetAt(i)->GetText();
    CInstrument* found = nullptr;
    if (g_pTheInstruments->Find(name, &found) && found != g_pTheDefaultInstrument) {
      std::string exported = fuzz::ScratchDir() + "/export.ins";
      FUZZ_CHECK(SeqExportInstrument(exported.c_str(), name) == 1, "export of \"%s\" failed", name);
    }
  }

  // Out of memory part way: the read still succeeds and keeps what it read; nothing leaks
  // (the leak checker sees everything Reset does not free).
  if (attempts > 0) {
    InstrumentWorld::Reset();
    int result = 0;
    sweep::Inject(fuzz::FaultAt(size, attempts),
                  [&] { result = SeqReadInstrumentFile(input.c_str()); });
    FUZZ_CHECK(result == 1, "a read with a fault returned %d", result);
  }
  InstrumentWorld::Reset();
  return 0;
}
