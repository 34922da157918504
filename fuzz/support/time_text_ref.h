// An independent reading of the position texts, to compare the engine's parsers with: split a
// copy at runs of ':', ' ', '|' and '.', take each part's leading decimal digits, and ignore a
// part of six characters or more.
#pragma once
#include <string>
#include <vector>

namespace fuzz {

struct RefPart {
  bool set;
  long value;
};

inline std::vector<RefPart> RefReadParts(const std::string& text, std::size_t maxParts) {
  std::vector<RefPart> parts;
  std::size_t i = 0;
  auto sep = [](char c) { return c == ':' || c == ' ' || c == '|' || c == '.'; };
  while (parts.size() < maxParts) {
    while (i < text.size() && text[i] && sep(text[i])) ++i;
    if (i >= text.size() || !text[i]) break;
    std::size_t start = i;
    while (i < text.size() && text[i] && !sep(text[i])) ++i;
    std::string part = text.substr(start, i - start);
    RefPart p{false, 0};
    if (part.size() < 6) {
      p.set = true;
      for (char c : part) {
        if (c < '0' || c > '9') break;
        p.value = p.value * 10 + (c - '0');
      }
    }
    parts.push_back(p);
  }
  return parts;
}

}  // namespace fuzz
