#include "platform/system/codepage.h"

#include <iconv.h>
#include <locale.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

struct Tables {
  unsigned char ansiToOem[256];
  unsigned char oemToAnsi[256];
  unsigned char ansiUtf8[256][4];  // up to three bytes of UTF-8, then the length
  // Code points of ANSI 0x80..0xFF (0 where the page has no character).
  unsigned ansiCode[128];
};

// Converts one byte with cd; true when the result is exactly one byte.
bool OneByte(iconv_t cd, unsigned char in, unsigned char* out) {
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  char src = static_cast<char>(in);
  char dst[8];
  char* pin = &src;
  char* pout = dst;
  std::size_t inLeft = 1, outLeft = sizeof dst;
  ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  if (::iconv(cd, &pin, &inLeft, &pout, &outLeft) == static_cast<std::size_t>(-1)) return false;
  if (::iconv(cd, nullptr, nullptr, &pout, &outLeft) == static_cast<std::size_t>(-1)) return false;
  if (inLeft != 0 || pout - dst != 1) return false;
  *out = static_cast<unsigned char>(dst[0]);
  return true;
}

// Converts one byte to UTF-8 with cd; the length (1 to 3), or 0.
int ToUtf8(iconv_t cd, unsigned char in, unsigned char* out) {
  if (cd == reinterpret_cast<iconv_t>(-1)) return 0;
  char src = static_cast<char>(in);
  char dst[8];
  char* pin = &src;
  char* pout = dst;
  std::size_t inLeft = 1, outLeft = sizeof dst;
  ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  if (::iconv(cd, &pin, &inLeft, &pout, &outLeft) == static_cast<std::size_t>(-1)) return 0;
  int n = static_cast<int>(pout - dst);
  if (inLeft != 0 || n < 1 || n > 3) return 0;
  std::memcpy(out, dst, static_cast<std::size_t>(n));
  return n;
}

// Decodes one UTF-8 character of at most three bytes; returns the code point or 0 (and the
// bytes read in *used, at least 1).
unsigned DecodeUtf8(const unsigned char* s, int* used) {
  *used = 1;
  unsigned c = s[0];
  if (c < 0x80) return c;
  int n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || c >= 0xF8) return 0;
  unsigned cp = c & (0x7Fu >> n);
  for (int i = 1; i < n; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;  // also stops at the terminator
    cp = (cp << 6) | (s[i] & 0x3Fu);
  }
  *used = n;
  static constexpr unsigned kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return cp;
}

const Tables& Get() {
  static const Tables tables = [] {
    Tables t{};
    // iconv finds the nearest characters through the character type tables of the current
    // locale; the plain "C" locale knows few of them, so build the tables under C.UTF-8 (this
    // thread only) when the system has it.
    locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    locale_t previous = utf8 ? ::uselocale(utf8) : static_cast<locale_t>(0);
    iconv_t toOem = ::iconv_open("CP437", "CP1252");
    iconv_t toOemNear = ::iconv_open("CP437//TRANSLIT", "CP1252");
    iconv_t toAnsi = ::iconv_open("CP1252", "CP437");
    iconv_t toAnsiNear = ::iconv_open("CP1252//TRANSLIT", "CP437");
    iconv_t toUtf8 = ::iconv_open("UTF-8", "CP1252");
    for (int i = 0; i < 256; ++i) {
      auto b = static_cast<unsigned char>(i);
      if (b < 0x80) {
        t.ansiToOem[i] = t.oemToAnsi[i] = b;
        t.ansiUtf8[i][0] = b;
        t.ansiUtf8[i][3] = 1;
        continue;
      }
      if (!OneByte(toOem, b, &t.ansiToOem[i]) && !OneByte(toOemNear, b, &t.ansiToOem[i]))
        t.ansiToOem[i] = '?';
      if (!OneByte(toAnsi, b, &t.oemToAnsi[i]) && !OneByte(toAnsiNear, b, &t.oemToAnsi[i]))
        t.oemToAnsi[i] = '?';
      int n = ToUtf8(toUtf8, b, t.ansiUtf8[i]);
      if (n == 0) {
        t.ansiUtf8[i][0] = '?';
        n = 1;
      } else {
        int used = 0;
        t.ansiCode[i - 0x80] = DecodeUtf8(t.ansiUtf8[i], &used);
      }
      t.ansiUtf8[i][3] = static_cast<unsigned char>(n);
    }
    for (iconv_t cd : {toOem, toOemNear, toAnsi, toAnsiNear, toUtf8})
      if (cd != reinterpret_cast<iconv_t>(-1)) ::iconv_close(cd);
    if (utf8) {
      ::uselocale(previous);
      ::freelocale(utf8);
    }
    return t;
  }();
  return tables;
}

void Map(const unsigned char* table, const char* src, char* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    dst[i] = static_cast<char>(table[static_cast<unsigned char>(src[i])]);
}

}  // namespace

void AnsiToOem(const char* src, char* dst) {
  if (src && dst) Map(Get().ansiToOem, src, dst, std::strlen(src) + 1);
}
void OemToAnsi(const char* src, char* dst) {
  if (src && dst) Map(Get().oemToAnsi, src, dst, std::strlen(src) + 1);
}
void AnsiToOemBuff(const char* src, char* dst, std::size_t n) {
  if (src && dst) Map(Get().ansiToOem, src, dst, n);
}
void OemToAnsiBuff(const char* src, char* dst, std::size_t n) {
  if (src && dst) Map(Get().oemToAnsi, src, dst, n);
}

int AnsiToUtf8(const char* src, char* dst, int size) {
  if (!dst || size <= 0) return 0;
  const Tables& t = Get();
  int out = 0;
  for (const unsigned char* s = reinterpret_cast<const unsigned char*>(src ? src : ""); *s; ++s) {
    int n = t.ansiUtf8[*s][3];
    if (out + n > size - 1) break;
    std::memcpy(dst + out, t.ansiUtf8[*s], static_cast<std::size_t>(n));
    out += n;
  }
  dst[out] = 0;
  return out;
}

int Utf8ToAnsi(const char* src, char* dst, int size) {
  if (!dst || size <= 0) return 0;
  const Tables& t = Get();
  int out = 0;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(src ? src : "");
  while (*s && out < size - 1) {
    int used = 0;
    unsigned cp = DecodeUtf8(s, &used);
    s += used;
    char c = '?';
    if (cp != 0 && cp < 0x80) {
      c = static_cast<char>(cp);
    } else if (cp != 0) {
      for (int i = 0; i < 128; ++i)
        if (t.ansiCode[i] == cp) {
          c = static_cast<char>(0x80 + i);
          break;
        }
    }
    dst[out++] = c;
  }
  dst[out] = 0;
  return out;
}
