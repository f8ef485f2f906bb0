#pragma once
// A double as JSON number text, laid out as the program's output has always shown it: the
// shortest digits that read back as the same double, in fixed notation from 1e-4 up to
// 1e15 ("0.00012", "123.45", "100.0") and in exponent notation outside it, with a sign and
// at least two exponent digits ("1e-07", "1.5e+22").

#include <cstddef>

namespace vhfhost {

// Room that any finite double's text fits in.
constexpr std::size_t kDoubleTextRoom = 32;

// Writes the text of a finite `value` to `buf` (kDoubleTextRoom bytes at least) and returns
// its length.
std::size_t WriteDoubleText(char* buf, double value);

// The same layout of a number given as its shortest round-trip digits in exponent form,
// as std::to_chars writes them in scientific notation ([-]d[.ddd]e±xx, at most
// kDoubleTextRoom characters).
std::size_t WriteShortestText(char* buf, const char* sci, const char* sciEnd);

}  // namespace vhfhost
