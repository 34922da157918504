// The settings file reader and writer (platform/system/settings.h) on arbitrary file bytes.
// The input gives two section names, two key names and a value, then the file. Checks: the
// readers agree with each other and with small buffers, a write that is accepted reads back, a
// write that is refused leaves the file as it was, other keys keep their values, reads after a
// write agree with the file, and deleting a key or a section makes it absent.
#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <cstring>
#include <optional>
#include <string>

#include "platform/system/settings.h"
#include "support/fuzz_support.h"

namespace {

// The defaults the readers get: an absent key gives each of the two back.
const char* kAbsent = "\x01<absent>";
const char* kAbsentOther = "\x02<absent>";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Trimmed(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool SameName(const std::string& a, const std::string& b) {
  std::string x = Trimmed(a), y = Trimmed(b);
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (Lower(x[i]) != Lower(y[i])) return false;
  return true;
}

std::string ReadWith(const std::string& path, const std::string& section, const std::string& key,
                     const char* def) {
  char buffer[4096];
  int n = ProfileReadString(path.c_str(), section.c_str(), key.c_str(), def, buffer, sizeof buffer);
  FUZZ_CHECK(n >= 0 && n < static_cast<int>(sizeof buffer) && buffer[n] == 0 &&
                 static_cast<int>(std::strlen(buffer)) == n,
             "ProfileReadString returned %d for a text of %zu", n, std::strlen(buffer));
  return buffer;
}

// The value, or nothing when the key is absent.
std::optional<std::string> Read(const std::string& path, const std::string& section,
                                const std::string& key) {
  std::string a = ReadWith(path, section, key, kAbsent);
  if (a == kAbsent && ReadWith(path, section, key, kAbsentOther) == kAbsentOther)
    return std::nullopt;
  return a;
}

// The file's text as a write leaves it must be what reads are served from afterwards.
void CheckCopyIsTheFile(const std::string& path, const std::string& section,
                        const std::string& key) {
  std::optional<std::string> served = Read(path, section, key);
  ProfileDropCopy();
  FUZZ_CHECK(Read(path, section, key) == served, "the copy a write left differs from the file");
}

std::string Show(const std::optional<std::string>& v) {
  return v ? "\"" + *v + "\"" : std::string("(absent)");
}

// The classic integer reading of a value: optional sign, leading digits, saturating.
int RefInt(const std::string& value) {
  std::size_t i = 0;
  bool neg = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) neg = value[i++] == '-';
  long long v = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    v = v * 10 + (value[i] - '0');
    if (v > 1LL << 40) v = 1LL << 40;
  }
  if (neg) v = -v;
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

void CheckReaders(const std::string& path, const std::string& section, const std::string& key,
                  bool hasNul) {
  std::optional<std::string> value = Read(path, section, key);
  std::string full = value ? *value : std::string(kAbsent);
  // Short buffers hold a prefix, always terminated.
  for (int size : {1, 2, 7}) {
    char small[8];
    std::memset(small, 0x55, sizeof small);
    int n = ProfileReadString(path.c_str(), section.c_str(), key.c_str(), kAbsent, small, size);
    FUZZ_CHECK(n >= 0 && n < size && small[n] == 0, "size %d: returned %d", size, n);
    FUZZ_CHECK(full.compare(0, static_cast<std::size_t>(n), small) == 0, "size %d: not a prefix",
               size);
    FUZZ_CHECK(static_cast<unsigned char>(small[size]) == 0x55 || size == 7,
               "size %d: wrote past the buffer", size);
  }
  int a = ProfileReadInt(path.c_str(), section.c_str(), key.c_str(), 12345);
  int b = ProfileReadInt(path.c_str(), section.c_str(), key.c_str(), -7);
  bool absent = !value || value->empty();
  // A value holding a NUL byte reads as text up to it, while the integer reader sees the
  // bytes; the two are only compared for files without NUL bytes.
  if (hasNul) return;
  if (absent) {
    FUZZ_CHECK(a == 12345 && b == -7, "absent or empty value read as %d / %d", a, b);
  } else {
    FUZZ_CHECK(a == b && a == RefInt(full), "value \"%s\" read as %d / %d, expected %d",
               full.c_str(), a, b, RefInt(full));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // Names and the value as the C strings the functions see.
  std::string section = in.ConsumeRandomLengthString(24).c_str();
  std::string key = in.ConsumeRandomLengthString(24).c_str();
  std::string otherSection = in.ConsumeRandomLengthString(24).c_str();
  std::string otherKey = in.ConsumeRandomLengthString(24).c_str();
  std::string value = in.ConsumeRandomLengthString(40).c_str();
  std::string file = in.ConsumeRemainingBytesAsString();
  std::string path = fuzz::WriteScratchFile("VIRIVU.INI", file);
  ProfileDropCopy();
  bool hasNul = file.find('\0') != std::string::npos;

  CheckReaders(path, section, key, hasNul);
  CheckReaders(path, otherSection, otherKey, hasNul);

  // Writing one key: the key reads back, the other one keeps its value.
  std::optional<std::string> otherBefore = Read(path, otherSection, otherKey);
  bool sameKey = SameName(section, otherSection) && SameName(key, otherKey);
  int ok = ProfileWriteString(path.c_str(), section.c_str(), key.c_str(), value.c_str());
  std::string after = fuzz::ReadWholeFile(path);
  CheckCopyIsTheFile(path, otherSection, otherKey);
  if (!ok) {
    FUZZ_CHECK(after == file, "a refused write changed the file");
  } else {
    if (Trimmed(value) == value)
      FUZZ_CHECK(Read(path, section, key) == value, "wrote \"%s\", read %s", value.c_str(),
                 Show(Read(path, section, key)).c_str());
    if (!sameKey)
      FUZZ_CHECK(Read(path, otherSection, otherKey) == otherBefore, "another key changed: %s -> %s",
                 Show(otherBefore).c_str(), Show(Read(path, otherSection, otherKey)).c_str());
    CheckReaders(path, section, key, hasNul);
    // An integer written reads back.
    int number = static_cast<int>(value.size() * 7919) - 100000;
    if (ProfileWriteInt(path.c_str(), section.c_str(), key.c_str(), number))
      FUZZ_CHECK(ProfileReadInt(path.c_str(), section.c_str(), key.c_str(), 0) == number,
                 "integer did not read back");
    // Deleting the key.
    FUZZ_CHECK(ProfileWriteString(path.c_str(), section.c_str(), key.c_str(), nullptr),
               "deleting a key failed");
    FUZZ_CHECK(!Read(path, section, key), "deleted key still reads");
  }

  // Deleting the other section takes every key of it.
  otherBefore = Read(path, otherSection, otherKey);
  std::optional<std::string> keyBefore = Read(path, section, key);
  std::string beforeDelete = fuzz::ReadWholeFile(path);
  if (ProfileDeleteSection(path.c_str(), otherSection.c_str())) {
    CheckCopyIsTheFile(path, section, key);
    FUZZ_CHECK(!Read(path, otherSection, otherKey), "a key of a deleted section still reads");
    if (!SameName(section, otherSection))
      FUZZ_CHECK(Read(path, section, key) == keyBefore, "deleting a section changed another");
  } else {
    FUZZ_CHECK(fuzz::ReadWholeFile(path) == beforeDelete,
               "a failed section delete changed the file");
  }
  return 0;
}
