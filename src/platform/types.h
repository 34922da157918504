// Fixed-width names used across the engine where a width is part of the contract
// (file fields, 16-bit keys, 32-bit clock counts).
#pragma once
#include <cstddef>
#include <cstdint>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using QWORD = std::uint64_t;
using LONG = std::int32_t;
using SHORT = std::int16_t;
using BOOL = int;
