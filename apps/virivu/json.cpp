#include "json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace {

void AppendU(std::string& out, unsigned code) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", code);
  out += buf;
}

// Length of the well-formed UTF-8 sequence at p (n bytes available) and its code point, or 0
// when the bytes there do not start one.
std::size_t DecodeUtf8(const unsigned char* p, std::size_t n, unsigned* code) {
  unsigned char b = p[0];
  if (b < 0x80) {
    *code = b;
    return 1;
  }
  std::size_t len;
  unsigned c, min;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2; c = b & 0x1F; min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3; c = b & 0x0F; min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4; c = b & 0x07; min = 0x10000;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    c = (c << 6) | (p[i] & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *code = c;
  return len;
}

}  // namespace

void JsonWriter::AppendEscaped(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // A run of printable ASCII that needs no escape goes in at once.
    std::size_t run = i;
    while (run < n && p[run] >= 0x20 && p[run] < 0x7F && p[run] != '"' && p[run] != '\\') ++run;
    if (run > i) {
      out.append(reinterpret_cast<const char*>(p + i), run - i);
      i = run;
      continue;
    }
    unsigned code = 0;
    std::size_t len = DecodeUtf8(p + i, n - i, &code);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    switch (code) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (code < 0x20 || (code >= 0x7F && code <= 0x9F))
          AppendU(out, code);
        else
          out.append(reinterpret_cast<const char*>(p + i), len);
    }
    i += len;
  }
}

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
  if (!std::isfinite(value)) {
    Null();
    return;
  }
  BeforeValue();
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals < 0 ? 0 : decimals);
  std::string_view s(buf, r.ec == std::errc() ? static_cast<std::size_t>(r.ptr - buf) : 0);
  if (s.find('.') != std::string_view::npos) {
    while (s.back() == '0') s.remove_suffix(1);
    if (s.back() == '.') s.remove_suffix(1);
  }
  if (s == "-0" || s.empty()) s = "0";
  m_out += s;
}

void JsonWriter::Bool(bool value) {
  BeforeValue();
  m_out += value ? "true" : "false";
}

void JsonWriter::Null() {
  BeforeValue();
  m_out += "null";
}
