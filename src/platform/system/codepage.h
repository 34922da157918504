// Text conversion between the engine's two single-byte code pages, ANSI (Windows-1252) and OEM
// (code page 437), and UTF-8 for the terminal front end. Tables come from iconv once, on first
// use. A character that the target page lacks becomes its nearest single-character equivalent
// where iconv knows one ("À" becomes "A" in OEM), else '?'. Bytes below 0x80 stay as they are.
// ANSI and OEM are both one byte per character, so those conversions keep the length and may
// run in place (dst == src).
#pragma once
#include <cstddef>

// Zero-terminated text; dst must hold strlen(src) + 1 bytes (it may be src itself).
void AnsiToOem(const char* src, char* dst);
void OemToAnsi(const char* src, char* dst);

// Exactly n bytes, NUL bytes included (they stay NUL); dst may be src.
void AnsiToOemBuff(const char* src, char* dst, std::size_t n);
void OemToAnsiBuff(const char* src, char* dst, std::size_t n);

// ANSI text to UTF-8 in dst of size bytes: whole characters only, always terminated when
// size > 0. Returns the number of bytes stored, terminator excluded.
int AnsiToUtf8(const char* src, char* dst, int size);
// UTF-8 text to ANSI in dst of size bytes: characters that ANSI lacks and malformed sequences
// become '?'. Always terminated when size > 0; returns the bytes stored, terminator excluded.
int Utf8ToAnsi(const char* src, char* dst, int size);
