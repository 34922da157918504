// CSysxBank::SetDataFromText on arbitrary text, checked against an independent reading of the
// format: blanks, tabs, CR and LF are skipped; a byte is one hexadecimal digit, or two when two
// follow each other; any other character stops with TextBadChar and its offset; the bytes must
// begin with F0 (TextNoF0) and end with F7 (TextNoF7). A failure keeps the old data. A text
// that is read is written back with ConvertDataToText and must read back to the same bytes. The
// same text is read again with one allocation failing.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <string>
#include <vector>

#include "model/seq.h"
#include "model/sysx_bank.h"
#include "support/fault_inject.h"
#include "support/fuzz_support.h"

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The expected result, bytes and bad-character offset.
int Reference(const char* text, std::vector<unsigned char>* bytes, unsigned long* offset) {
  bytes->clear();
  for (const char* p = text; *p;) {
    char c = *p;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++p;
      continue;
    }
    int hi = HexValue(c);
    if (hi < 0) {
      *offset = static_cast<unsigned long>(p - text);
      return CSysxBank::TextBadChar;
    }
    int lo = HexValue(p[1]);
    if (lo >= 0) {
      bytes->push_back(static_cast<unsigned char>(hi * 16 + lo));
      p += 2;
    } else {
      bytes->push_back(static_cast<unsigned char>(hi));
      ++p;
    }
  }
  if (bytes->empty() || bytes->front() != 0xF0) return CSysxBank::TextNoF0;
  if (bytes->back() != 0xF7) return CSysxBank::TextNoF7;
  return CSysxBank::TextOk;
}

std::vector<unsigned char> Data(const CSysxBank& bank) {
  return std::vector<unsigned char>(bank.GetData(), bank.GetData() + bank.GetLength());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  int bytesPerLine = in.ConsumeIntegralInRange<int>(-2, 40);
  bool withOld = in.ConsumeBool();
  std::string text = in.ConsumeRemainingBytesAsString();

  CSeq* seq = CSeq::Create();
  FUZZ_CHECK(seq, "CSeq::Create");
  CSysxBank* bank = CSysxBank::Create(seq, 1);
  FUZZ_CHECK(bank, "CSysxBank::Create");
  static const unsigned char kOld[] = {0xF0, 0x43, 0x10, 0x4C, 0xF7};
  if (withOld) FUZZ_CHECK(bank->AppendData(kOld, sizeof kOld), "AppendData");
  std::vector<unsigned char> old = Data(*bank);

  std::vector<unsigned char> wantBytes;
  unsigned long wantOffset = 0;
  int want = Reference(text.c_str(), &wantBytes, &wantOffset);
  unsigned long offset = 0xDEADBEEF;
  int got = bank->SetDataFromText(text.c_str(), &offset);
  FUZZ_CHECK(got == want, "result %d, expected %d", got, want);
  if (want == CSysxBank::TextBadChar)
    FUZZ_CHECK(offset == wantOffset, "offset %lu, expected %lu", offset, wantOffset);
  if (got != CSysxBank::TextOk) {
    FUZZ_CHECK(Data(*bank) == old, "a failed read changed the data");
  } else {
    FUZZ_CHECK(Data(*bank) == wantBytes, "read %lu bytes, expected %zu",
               static_cast<unsigned long>(bank->GetLength()), wantBytes.size());
    // Written back and read again.
    unsigned long length = bank->GetTextLength(bytesPerLine);
    std::vector<char> written(length + 8, '\x55');
    bank->ConvertDataToText(written.data(), bytesPerLine);
    FUZZ_CHECK(std::memchr(written.data(), 0, length) != nullptr &&
                   std::strlen(written.data()) + 1 == length,
               "text form of %lu bytes, GetTextLength %lu",
               static_cast<unsigned long>(std::strlen(written.data()) + 1), length);
    for (std::size_t i = length; i < written.size(); ++i)
      FUZZ_CHECK(written[i] == '\x55', "wrote past the text");
    CSysxBank* again = CSysxBank::Create(seq, 2);
    FUZZ_CHECK(again && again->SetDataFromText(written.data(), nullptr) == CSysxBank::TextOk,
               "text form not read back");
    FUZZ_CHECK(Data(*again) == wantBytes, "text form read back as other bytes");
    CSysxBank::Destroy(again);
  }

  // Out of memory: TextNoMemory with the old data kept, or the same result as before.
  std::vector<unsigned char> now = Data(*bank);
  int faulted = 0;
  bool fired = sweep::Inject(1 + static_cast<long>(size % 3),
                             [&] { faulted = bank->SetDataFromText(text.c_str(), nullptr); });
  if (faulted == CSysxBank::TextNoMemory) {
    FUZZ_CHECK(fired, "TextNoMemory without a fault");
    FUZZ_CHECK(Data(*bank) == now, "TextNoMemory changed the data");
  } else {
    FUZZ_CHECK(faulted == want, "result %d with a fault, expected %d", faulted, want);
  }
  CSeq::Destroy(seq);
  return 0;
}
