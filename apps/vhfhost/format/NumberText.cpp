#include "apps/vhfhost/format/NumberText.h"

#include <charconv>
#include <cstring>

namespace vhfhost {
namespace {

// Where fixed notation ends: the decimal point lies after more than -4 and at most 15
// digits (15 being the decimal digits a double always holds).
constexpr int kFixedLowest = -4;
constexpr int kFixedHighest = 15;

char* Exponent(char* out, int e) {
    *out++ = 'e';
    *out++ = e < 0 ? '-' : '+';
    const unsigned magnitude = static_cast<unsigned>(e < 0 ? -e : e);
    if (magnitude < 10) {
        *out++ = '0';
    }
    return std::to_chars(out, out + 4, magnitude).ptr;
}

}  // namespace

std::size_t WriteDoubleText(char* buf, double value) {
    // The shortest round-trip digits in exponent form: [-]d[.ddd]e±xx.
    char sci[kDoubleTextRoom];
    const char* const sciEnd =
        std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
    return WriteShortestText(buf, sci, sciEnd);
}

std::size_t WriteShortestText(char* buf, const char* sci, const char* sciEnd) {
    const char* p = sci;
    char* out = buf;
    if (*p == '-') {
        *out++ = '-';
        ++p;
    }
    char digits[20];
    int k = 0;
    for (; p != sciEnd && *p != 'e'; ++p) {
        if (*p != '.') {
            digits[k++] = *p;
        }
    }
    int exponent = 0;
    if (p != sciEnd) {
        ++p;  // 'e'
        if (*p == '+') {
            ++p;
        }
        std::from_chars(p, sciEnd, exponent);
    }
    // The decimal point comes after n digits.
    const int n = exponent + 1;
    const auto copy = [&out](const char* from, int count) {
        std::memcpy(out, from, static_cast<std::size_t>(count));
        out += count;
    };
    if (k <= n && n <= kFixedHighest) {
        // A whole number: its digits, the zeros after them and ".0".
        copy(digits, k);
        std::memset(out, '0', static_cast<std::size_t>(n - k));
        out += n - k;
        copy(".0", 2);
    } else if (0 < n && n <= kFixedHighest) {
        copy(digits, n);
        *out++ = '.';
        copy(digits + n, k - n);
    } else if (kFixedLowest < n && n <= 0) {
        copy("0.", 2);
        std::memset(out, '0', static_cast<std::size_t>(-n));
        out += -n;
        copy(digits, k);
    } else {
        *out++ = digits[0];
        if (k > 1) {
            *out++ = '.';
            copy(digits + 1, k - 1);
        }
        out = Exponent(out, n - 1);
    }
    return static_cast<std::size_t>(out - buf);
}

}  // namespace vhfhost
