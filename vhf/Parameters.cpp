// Reads the channel's parameter text: the three radio timings and the test switches.

#include <algorithm>
#include <climits>
#include <cstddef>
#include <memory>
#include <string>

#include "vhf/VHFAcq.h"

namespace {

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// atoi's rules (leading white space, an optional sign, decimal digits up to the first
// other character, 0 without digits), but a number beyond the int range saturates
// instead of being undefined.
int ParseInt(const std::string& text, std::size_t pos) {
    while (pos < text.size() && IsSpace(text[pos])) {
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

// Stores the number after the first occurrence of key; a missing key leaves the member.
void ReadTiming(const std::string& text, const char* key, int& member) {
    const std::size_t at = text.find(key);
    if (at != std::string::npos) {
        member = ParseInt(text, at + std::char_traits<char>::length(key));
    }
}

}  // namespace

bool CVHFAcq::Initialize() {
    std::unique_ptr<CCommChannel> record =
        CCommChannelRT::GetCommChannelRT(CCommChannel::GetName(m_nChannel, m_strChannel, 0));
    if (!record) {
        return true;
    }
    std::string text = record->m_strParam;
    record.reset();

    // Only ASCII letters change case: the bytes of GBK characters stay as they are.
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }

    ReadTiming(text, "SLEEP:", m_nSleepTime);
    ReadTiming(text, "ACTIVE:", m_nActiveTime);
    ReadTiming(text, "CMD:", m_nCmdTime);

    const std::size_t test = text.find("TEST");
    if (test != std::string::npos) {
        m_bTest = true;
        // The generator keys count only after the switch, and the first key of this list
        // that occurs there wins, wherever it stands.
        const std::string rest = text.substr(test + 4);
        static constexpr struct {
            const char* key;
            int type;
        } kGenerators[] = {{"SELF1", kTestSelf1},
                           {"SELF", kTestSelf},
                           {"WIND1", kTestWind1},
                           {"WIND2", kTestWind2},
                           {"CODE", kTestCode}};
        for (const auto& generator : kGenerators) {
            if (rest.find(generator.key) != std::string::npos) {
                m_nTestType = generator.type;
                break;
            }
        }
    }
    return true;
}
