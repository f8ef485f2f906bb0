#pragma once
// The channel's parameter text, as the VHF module reads it and as the host checks it and
// shows its timings: the keys, the values a channel starts with when a key is absent,
// and the module's reading. Standard library only, as the module is.
//
// The reading is loose: ASCII letters in any case, a key anywhere, atoi's rules for the
// number after it. The host's check reads the same keys word by word and says where the
// text is not what a person means.

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <string>
#include <string_view>

namespace wire {

// A timing key (upper case, with its colon) and the seconds a channel has without it.
struct ParamTiming {
    std::string_view key;
    int start;
};
inline constexpr ParamTiming kParamSleep{"SLEEP:", 15};
inline constexpr ParamTiming kParamActive{"ACTIVE:", 5};
inline constexpr ParamTiming kParamCmd{"CMD:", 3};
inline constexpr std::array kParamTimings{kParamSleep, kParamActive, kParamCmd};

// Test mode is on when the text holds this anywhere.
inline constexpr std::string_view kParamTest = "TEST";

// The test generators a key after TEST selects. The first of this list that occurs
// after the switch wins, wherever it stands, so SELF1 must come before SELF.
inline constexpr int kTestSelf = 0;
inline constexpr int kTestSelf1 = 1;
inline constexpr int kTestWind1 = 2;
inline constexpr int kTestWind2 = 3;
inline constexpr int kTestCode = 100;
struct ParamGenerator {
    std::string_view key;
    int type;
};
inline constexpr std::array<ParamGenerator, 5> kParamGenerators{{{"SELF1", kTestSelf1},
                                                                 {"SELF", kTestSelf},
                                                                 {"WIND1", kTestWind1},
                                                                 {"WIND2", kTestWind2},
                                                                 {"CODE", kTestCode}}};

// What a parameter text sets.
struct ParamValues {
    int sleep = kParamSleep.start;
    int active = kParamActive.start;
    int cmd = kParamCmd.start;
    bool test = false;
    int testType = kTestSelf;
};

// Only ASCII letters change case: the bytes of GBK characters stay as they are.
inline std::string ParamUpper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

// atoi's rules (leading white space, an optional sign, decimal digits up to the first
// other character, 0 without digits), but a number beyond the int range saturates
// instead of being undefined.
inline int ParamNumber(std::string_view text, std::size_t pos) {
    const auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    while (pos < text.size() && space(text[pos])) {
        ++pos;
    }
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
    long long value = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
        // Once at the limit, further digits cannot bring the value back into range.
        value = std::min(value * 10 + (text[pos] - '0'), limit);
    }
    return static_cast<int>(negative ? -value : value);
}

// The module's reading of `text`: what it sets over `values`; a key that is absent
// leaves its value.
inline ParamValues ReadParamText(std::string_view text, ParamValues values = {}) {
    const std::string upper = ParamUpper(text);
    const auto timing = [&upper](const ParamTiming& t, int& value) {
        const std::size_t at = upper.find(t.key);
        if (at != std::string::npos) {
            value = ParamNumber(upper, at + t.key.size());
        }
    };
    timing(kParamSleep, values.sleep);
    timing(kParamActive, values.active);
    timing(kParamCmd, values.cmd);

    const std::size_t test = upper.find(kParamTest);
    if (test != std::string::npos) {
        values.test = true;
        // The generator keys count only after the switch.
        const std::string_view rest = std::string_view(upper).substr(test + kParamTest.size());
        for (const ParamGenerator& generator : kParamGenerators) {
            if (rest.find(generator.key) != std::string_view::npos) {
                values.testType = generator.type;
                break;
            }
        }
    }
    return values;
}

}  // namespace wire
