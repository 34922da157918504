// Reading the position texts that users type ("3:2:010", "01:02:03:04", "2.3.4"): parts
// separated by runs of ':', ' ', '|' and '.', each read as its leading decimal number. The text
// is only read, never changed, and never beyond its terminating zero.
#pragma once

namespace timetext {

// Parts of this many characters or more are ignored (the caller's default stays).
constexpr int kMaxPartLength = 6;

// Reads up to maxParts parts of text (null reads as ""). For each part found, set[i] becomes
// true and values[i] its leading decimal number (0 when it starts with no digit), unless the
// part is kMaxPartLength characters or longer, which leaves set[i] false. Returns the number of
// parts seen (up to maxParts).
int ReadParts(const char* text, int maxParts, long values[], bool set[]);

}  // namespace timetext
