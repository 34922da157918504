// A small JSON writer for the front end's machine-readable output.
//
// Values are appended to a string in the order they are written; the writer puts the commas
// and the colons. Strings are taken as UTF-8: every control character (C0, DEL and the C1
// range) is escaped, and every byte that is not part of a well-formed UTF-8 sequence (stray
// continuation bytes, overlong forms, surrogates, code points past U+10FFFF, truncated
// sequences) is written as U+FFFD, so the output is always valid JSON in valid UTF-8.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class JsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The name of the next member of the object being written.
  void Key(std::string_view name);

  void String(std::string_view text);
  void String(const char* text) { String(std::string_view(text ? text : "")); }
  void Int(long long value);
  // Finite numbers with up to `decimals` digits after the point (trailing zeros dropped);
  // NaN and infinities become null.
  void Number(double value, int decimals = 6);
  void Bool(bool value);
  void Null();

  // Shorthands for a member.
  void Member(std::string_view name, std::string_view text) {
    Key(name);
    String(text);
  }
  void Member(std::string_view name, const char* text) {
    Key(name);
    String(text);
  }
  void Member(std::string_view name, long long value) {
    Key(name);
    Int(value);
  }
  void Member(std::string_view name, long value) {
    Key(name);
    Int(value);
  }
  void Member(std::string_view name, int value) {
    Key(name);
    Int(value);
  }
  void MemberBool(std::string_view name, bool value) {
    Key(name);
    Bool(value);
  }

  const std::string& Text() const { return m_out; }
  // Empties the text (for one object per line); the writer must be at the top level.
  void Clear() {
    m_out.clear();
    m_first.clear();
    m_afterKey = false;
  }

  // Appends text as the inside of a JSON string literal (without the quotes).
  static void AppendEscaped(std::string& out, std::string_view text);
  // The same written at out, which has room for kEscapeGrowth bytes per byte of text; the end.
  static constexpr std::size_t kEscapeGrowth = 6;
  static char* Escape(char* out, std::string_view text);
  // A number as Number writes it, at out with room for kNumberSize bytes; the end.
  static constexpr std::size_t kNumberSize = 400;
  static char* FormatNumber(char* out, double value, int decimals);

 private:
  void BeforeValue();

  std::string m_out;
  std::vector<bool> m_first;  // per open container: nothing written in it yet
  bool m_afterKey = false;
};
