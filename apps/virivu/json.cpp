/*
 * Builds JSON text in one string as calls come in, without spaces or line breaks. Each value first
 * passes BeforeValue, which places the comma from a stack with one flag for every open object or
 * array. Text is escaped straight into the output, and bytes that are not UTF-8 become U+FFFD.
 * Nesting is not verified: the caller must pair Begin with End and follow each Key by one value.
 */
#include "json.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace {

// \uXXXX of a code point below U+10000, in lower-case hexadecimal.
char* PutU(char* out, unsigned code) {
  static const char kDigits[] = "0123456789abcdef";
  out[0] = '\\';
  out[1] = 'u';
  for (int i = 0; i < 4; ++i) out[2 + i] = kDigits[(code >> (12 - 4 * i)) & 15];
  return out + 6;
}

// Length of the well-formed UTF-8 sequence at p (n bytes available) and its code point, or 0
// when the bytes there do not start one.
std::size_t DecodeUtf8(const unsigned char* p, std::size_t n, unsigned* code) {
  // Reads p[0] unchecked, so n must be at least 1.
  unsigned char b = p[0];
  if (b < 0x80) {
    *code = b;
    return 1;
  }
  std::size_t len;
  unsigned c, min;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
    c = b & 0x1F;
    min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    c = b & 0x0F;
    min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    c = b & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    c = (c << 6) | (p[i] & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past U+10FFFF: E0 80 80 decodes to 0, below its
  // minimum of 0x800.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *code = c;
  return len;
}

}  // namespace

// Grows the string to the worst case, escapes in place and cuts off the rest. One byte can become
// six characters, so kEscapeGrowth must not be below 6. The text must not point into out, which
// the resize may move.
void JsonWriter::AppendEscaped(std::string& out, std::string_view text) {
  std::size_t at = out.size();
  out.resize(at + kEscapeGrowth * text.size());
  out.resize(static_cast<std::size_t>(Escape(out.data() + at, text) - out.data()));
}

char* JsonWriter::Escape(char* out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  std::size_t i = 0;
  auto put = [&out](const char* s, std::size_t len) {
    std::memcpy(out, s, len);
    out += len;
  };
  while (i < n) {
    // A run of printable ASCII that needs no escape goes in at once.
    std::size_t run = i;
    while (run < n && p[run] >= 0x20 && p[run] < 0x7F && p[run] != '"' && p[run] != '\\') ++run;
    if (run > i) {
      put(reinterpret_cast<const char*>(p + i), run - i);
      i = run;
      continue;
    }
    unsigned code = 0;
    std::size_t len = DecodeUtf8(p + i, n - i, &code);
    if (len == 0) {
      put("\\ufffd", 6);
      ++i;
      continue;
    }
    switch (code) {
      case '"': put("\\\"", 2); break;
      case '\\': put("\\\\", 2); break;
      case '\b': put("\\b", 2); break;
      case '\f': put("\\f", 2); break;
      case '\n': put("\\n", 2); break;
      case '\r': put("\\r", 2); break;
      case '\t': put("\\t", 2); break;
      default:
        if (code < 0x20 || (code >= 0x7F && code <= 0x9F))
          out = PutU(out, code);
        else
          put(reinterpret_cast<const char*>(p + i), len);
    }
    i += len;
  }
  return out;
}

// A value after a key needs no comma, as Key has already placed it before the name.
void JsonWriter::BeforeValue() {
  if (m_afterKey) {
    m_afterKey = false;
    return;
  }
  if (!m_first.empty()) {
    if (!m_first.back()) m_out += ',';
    m_first.back() = false;
  }
}

void JsonWriter::BeginObject() {
  BeforeValue();
  m_out += '{';
  m_first.push_back(true);
}

void JsonWriter::EndObject() {
  m_out += '}';
  if (!m_first.empty()) m_first.pop_back();
}

void JsonWriter::BeginArray() {
  BeforeValue();
  m_out += '[';
  m_first.push_back(true);
}

void JsonWriter::EndArray() {
  m_out += ']';
  if (!m_first.empty()) m_first.pop_back();
}

void JsonWriter::Key(std::string_view name) {
  BeforeValue();
  m_out += '"';
  AppendEscaped(m_out, name);
  m_out += "\":";
  m_afterKey = true;
}

void JsonWriter::String(std::string_view text) {
  BeforeValue();
  m_out += '"';
  AppendEscaped(m_out, text);
  m_out += '"';
}

void JsonWriter::Int(long long value) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  m_out.append(buf, r.ptr);
}

void JsonWriter::Number(double value, int decimals) {
  BeforeValue();
  char buf[kNumberSize];
  m_out.append(buf, FormatNumber(buf, value, decimals));
}

char* JsonWriter::FormatNumber(char* out, double value, int decimals) {
  if (!std::isfinite(value)) {
    std::memcpy(out, "null", 4);
    return out + 4;
  }
  auto r = std::to_chars(out, out + kNumberSize, value, std::chars_format::fixed,
                         decimals < 0 ? 0 : decimals);
  std::string_view s(out, r.ec == std::errc() ? static_cast<std::size_t>(r.ptr - out) : 0);
  // Zeros are dropped only behind a decimal point; otherwise 100 would become 1. With two decimals
  // 1.50 gives 1.5 and 3.00 gives 3.
  if (s.find('.') != std::string_view::npos) {
    while (s.back() == '0') s.remove_suffix(1);
    if (s.back() == '.') s.remove_suffix(1);
  }
  // A small negative value such as -0.001 at two decimals is cut to "-0" and written as 0.
  if (s == "-0" || s.empty()) {
    *out = '0';
    return out + 1;
  }
  return out + s.size();
}

void JsonWriter::Bool(bool value) {
  BeforeValue();
  m_out += value ? "true" : "false";
}

void JsonWriter::Null() {
  BeforeValue();
  m_out += "null";
}
