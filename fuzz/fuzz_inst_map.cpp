// The instrument assignments reader (CTheInstrMap::ReadFile) on arbitrary text. The input first
// names up to four instruments, then gives the file. What is read is written, read into an
// empty map and written again: both written files must be equal, and every entry must hold an
// instrument of the set.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/registries.h"
#include "instr/inst_map.h"
#include "instr/instrument.h"
#include "support/fuzz_support.h"

using fuzz::InstrumentWorld;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  InstrumentWorld::Open();
  return 0;
}

static void CheckEntries() {
  CWordToInstrPtrDict* dict = CTheInstrMap::GetDict();
  FUZZ_CHECK(dict, "no map");
  for (long i = 0; i < dict->GetCount(); ++i) {
    WORD key;
    CInstrument* instrument;
    dict->GetAt(i, &key, &instrument);
    long at;
    FUZZ_CHECK(instrument && g_pTheInstruments->CInstrumentPtrArray::Find(instrument, &at),
               "entry %u holds no instrument of the set", key);
    FUZZ_CHECK(CTheInstrMap::Get(static_cast<SHORT>(key) >> 8, key & 255) == instrument,
               "Get disagrees for %u", key);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InstrumentWorld::Reset();
  FuzzedDataProvider in(data, size);
  int count = in.ConsumeIntegralInRange<int>(0, 4);
  for (int i = 0; i < count; ++i) {
    // Names the application could give: no line breaks (the file is made of lines).
    std::string name = in.ConsumeRandomLengthString(40);
    if (name.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) continue;
    CInstrument* instrument = CInstrument::Create(name.c_str());
    FUZZ_CHECK(instrument, "Create");
    if (!g_pTheInstruments->Add(instrument)) CInstrument::Destroy(instrument);
  }
  std::string input = fuzz::WriteScratchFile("input.map", in.ConsumeRemainingBytesAsString());
  std::string first = fuzz::ScratchDir() + "/first.map";
  std::string second = fuzz::ScratchDir() + "/second.map";
  // A write keeps what the file it replaces holds for keys the map lacks: new files each time.
  std::remove(first.c_str());
  std::remove(second.c_str());

  FUZZ_CHECK(CTheInstrMap::ReadFile(input.c_str()) == 1, "read refused an openable file");
  CheckEntries();
  FUZZ_CHECK(CTheInstrMap::WriteFile(first.c_str()) == 1, "write failed");
  CTheInstrMap::OnSeqClose();
  FUZZ_CHECK(CTheInstrMap::OnSeqOpen(), "OnSeqOpen");
  FUZZ_CHECK(CTheInstrMap::ReadFile(first.c_str()) == 1, "reading the written file was refused");
  CheckEntries();
  FUZZ_CHECK(CTheInstrMap::WriteFile(second.c_str()) == 1, "second write failed");
  std::string a = fuzz::ReadWholeFile(first), b = fuzz::ReadWholeFile(second);
  FUZZ_CHECK(a == b, "written assignments do not read back the same:\n%s\n---\n%s", a.c_str(),
             b.c_str());
  InstrumentWorld::Reset();
  return 0;
}
