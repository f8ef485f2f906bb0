// The channel's parameter text, read by Initialize, against a plain reference reading:
// the first occurrence of each timing key and the number after it (white space, a sign,
// digits; held at the int range), the test switch, and the first generator key of the list
// that occurs after the switch.

#include <cctype>
#include <climits>
#include <cstdlib>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "host/HostSide.h"
#include "host/VERUDAR.h"
#include "vhf/VHFAcq.h"

namespace {

std::string Upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

// strtoll reads what atoi reads and saturates beyond its range; the module holds the value
// at the int range instead of leaving it undefined.
int Number(const std::string& text, std::size_t from) {
    const std::string rest = text.substr(from);
    long long value = std::strtoll(rest.c_str(), nullptr, 10);
    if (value > INT_MAX) {
        value = INT_MAX;
    }
    if (value < INT_MIN) {
        value = INT_MIN;
    }
    return static_cast<int>(value);
}

int Expected(const std::string& text, const std::string& key, int start) {
    const std::size_t at = text.find(key);
    return at == std::string::npos ? start : Number(text, at + key.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string param(reinterpret_cast<const char*>(data), size);
    CVHFAcq channel(nullptr);
    channel.m_nChannel = 2;
    channel.m_strChannel = "P";
    CCommChannel record;
    record.m_nChannel = channel.m_nChannel;
    record.m_strName = channel.m_strChannel;
    record.m_strParam = param;
    host::PutChannel(record);

    VZ_FUZZ_CHECK(channel.Initialize());

    const std::string text = Upper(param);
    VZ_FUZZ_CHECK(channel.m_nSleepTime == Expected(text, "SLEEP:", 15));
    VZ_FUZZ_CHECK(channel.m_nActiveTime == Expected(text, "ACTIVE:", 5));
    VZ_FUZZ_CHECK(channel.m_nCmdTime == Expected(text, "CMD:", 3));
    const std::size_t test = text.find("TEST");
    VZ_FUZZ_CHECK(channel.m_bTest == (test != std::string::npos));
    int type = CVHFAcq::kTestSelf;
    if (test != std::string::npos) {
        const std::string rest = text.substr(test + 4);
        for (const auto& [key, value] : {std::pair<const char*, int>{"SELF1", CVHFAcq::kTestSelf1},
                                         {"SELF", CVHFAcq::kTestSelf},
                                         {"WIND1", CVHFAcq::kTestWind1},
                                         {"WIND2", CVHFAcq::kTestWind2},
                                         {"CODE", CVHFAcq::kTestCode}}) {
            if (rest.find(key) != std::string::npos) {
                type = value;
                break;
            }
        }
    }
    VZ_FUZZ_CHECK(channel.m_nTestType == type);

    // A second reading changes nothing more.
    VZ_FUZZ_CHECK(channel.Initialize());
    VZ_FUZZ_CHECK(channel.m_nSleepTime == Expected(text, "SLEEP:", 15));
    VZ_FUZZ_CHECK(channel.m_bTest == (test != std::string::npos));
    VZ_FUZZ_CHECK(channel.m_nTestType == type);
    return 0;
}
