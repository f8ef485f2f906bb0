#include "apps/vhfhost/config/ParamCheck.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <optional>

#include "wire/ParamText.h"

namespace vhfhost {
namespace {

constexpr std::string_view kSeparators = " \t\r\n,;";

struct Timing {
    std::string_view key;  // with its colon, upper case
    int initial;           // the module's value when the key is absent
    std::optional<int> value = std::nullopt;
    bool seen = false;
};

std::string Upper(std::string_view s) {
    return wire::ParamUpper(s);
}

std::vector<std::string_view> Words(std::string_view text) {
    std::vector<std::string_view> words;
    while (!text.empty()) {
        const std::size_t start = text.find_first_not_of(kSeparators);
        if (start == std::string_view::npos) {
            break;
        }
        text.remove_prefix(start);
        const std::size_t end = std::min(text.find_first_of(kSeparators), text.size());
        words.push_back(text.substr(0, end));
        text.remove_prefix(end);
    }
    return words;
}

std::string Quoted(std::string_view word) {
    return "\"" + std::string(word) + "\"";
}

bool IsGenerator(const std::string& upper) {
    return std::any_of(wire::kParamGenerators.begin(), wire::kParamGenerators.end(),
                       [&](const wire::ParamGenerator& g) { return g.key == upper; });
}

std::string GeneratorList() {
    std::string list;
    for (const wire::ParamGenerator& g : wire::kParamGenerators) {
        list += (list.empty() ? "" : ", ") + std::string(g.key);
    }
    return list;
}

// The seconds after a timing key; a problem in `problem` when they are not a plain
// number in range.
std::optional<int> Seconds(std::string_view word, std::string_view number, std::string& problem) {
    if (number.empty() || (!std::isdigit(static_cast<unsigned char>(number.front())) &&
                           number.front() != '-' && number.front() != '+')) {
        problem = Quoted(word) + ": number missing (the module reads 0)";
        return std::nullopt;
    }
    long long value = 0;
    const char* begin = number.data() + (number.front() == '+' ? 1 : 0);
    const auto [end, ec] = std::from_chars(begin, number.data() + number.size(), value);
    if (ec == std::errc::invalid_argument) {
        problem = Quoted(word) + ": number missing (the module reads 0)";
        return std::nullopt;
    }
    if (ec == std::errc::result_out_of_range || value < 1 || value > kMaxParamSeconds) {
        problem =
            Quoted(word) + ": out of range (1 to " + std::to_string(kMaxParamSeconds) + " seconds)";
        return std::nullopt;
    }
    if (end != number.data() + number.size()) {
        problem = Quoted(word) + ": text after the number (the module reads " +
                  std::to_string(value) + ")";
        return std::nullopt;
    }
    return static_cast<int>(value);
}

}  // namespace

std::vector<std::string> CheckParamText(std::string_view text) {
    std::vector<std::string> problems;
    std::array<Timing, wire::kParamTimings.size()> timings{};
    for (std::size_t i = 0; i < timings.size(); ++i) {
        timings[i] = Timing{wire::kParamTimings[i].key, wire::kParamTimings[i].start};
    }
    bool testSeen = false;
    const std::vector<std::string_view> words = Words(text);
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string_view word = words[i];
        const std::string upper = Upper(word);
        Timing* timing = nullptr;
        for (Timing& t : timings) {
            if (upper.starts_with(t.key)) {
                timing = &t;
            }
        }
        if (timing != nullptr) {
            std::string_view shown = word;
            std::string_view number = word.substr(timing->key.size());
            // "SLEEP: 20": the module skips white space before the digits.
            if (number.empty() && i + 1 < words.size() &&
                words[i + 1].find_first_not_of("+-0123456789") != 0) {
                ++i;
                number = words[i];
                shown =
                    std::string_view(word.data(), words[i].data() + words[i].size() - word.data());
            }
            if (timing->seen) {
                problems.push_back(Quoted(shown) + ": repeated; only the first " +
                                   std::string(timing->key) + " counts");
                continue;
            }
            timing->seen = true;
            std::string problem;
            timing->value = Seconds(shown, number, problem);
            if (!problem.empty()) {
                problems.push_back(problem);
            }
            continue;
        }
        if (upper == wire::kParamTest) {
            if (testSeen) {
                problems.push_back(Quoted(word) + ": repeated");
                continue;
            }
            testSeen = true;
            if (i + 1 < words.size()) {
                const std::string next = Upper(words[i + 1]);
                const bool key = std::any_of(timings.begin(), timings.end(), [&](const Timing& t) {
                    return next.starts_with(t.key);
                });
                if (!key && next != wire::kParamTest) {
                    ++i;
                    if (!IsGenerator(next)) {
                        problems.push_back("unknown generator " + Quoted(words[i]) +
                                           " after TEST (known: " + GeneratorList() +
                                           "; the module runs SELF)");
                    }
                }
            }
            continue;
        }
        if (IsGenerator(upper)) {
            problems.push_back(Quoted(word) + ": a generator counts only after TEST");
            continue;
        }
        problems.push_back("unknown word " + Quoted(word) +
                           (upper.find(wire::kParamTest) != std::string::npos
                                ? " (it holds TEST: the module turns test mode on)"
                                : ""));
    }
    const int sleep = timings[0].value.value_or(timings[0].initial);
    const int active = timings[1].value.value_or(timings[1].initial);
    const bool sleepValid = !timings[0].seen || timings[0].value;
    const bool activeValid = !timings[1].seen || timings[1].value;
    if (sleepValid && activeValid && sleep <= active) {
        problems.push_back("SLEEP (" + std::to_string(sleep) + " s) is not above ACTIVE (" +
                           std::to_string(active) + " s)");
    }
    return problems;
}

}  // namespace vhfhost
