// The host program's configuration reader on any text: it either gives a configuration
// that keeps every promise the program relies on, or fails; every error and warning is
// one message line naming the file.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apps/vhfhost/config/Config.h"
#include "fuzz/FuzzCheck.h"
#include "host/Records.h"

namespace {

// Passed to ParseConfig as its test of protocol names and used again on the result, so the reader
// and the checks judge by one list.
bool Known(const std::string& name) {
    return name == "BIN" || name == "TEXT" || name == "RAW";
}

// A list that splits into no names passes, because the loop then finds nothing to reject.
bool AllKnown(const std::string& list) {
    std::vector<std::string> names;
    GetAggArray(list, names);
    for (const std::string& name : names) {
        if (!Known(name)) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    vhfhost::ConfigProblems problems;
    const std::optional<vhfhost::HostConfig> config =
        vhfhost::ParseConfig(text, "fuzz.toml", &Known, problems);
    VZ_FUZZ_CHECK(config.has_value() == problems.errors.empty());
    VZ_FUZZ_CHECK(problems.errors.size() <= vhfhost::kMaxConfigErrors + 1);
    for (const auto* list : {&problems.errors, &problems.warnings}) {
        for (const std::string& message : *list) {
            if (message.find_first_of("\r\n") != std::string::npos ||
                message.rfind("fuzz.toml", 0) != 0) {
                std::fprintf(stderr, "message: \"%s\"\n", message.c_str());
                VZ_FUZZ_CHECK(!"each message is one line naming the file");
            }
        }
    }
    if (!config) {
        return 0;
    }
    VZ_FUZZ_CHECK(config->warnings == problems.warnings);
    // A site with no channel yet is valid, and says so in a warning.
    VZ_FUZZ_CHECK(!config->channels.empty() || !config->warnings.empty());
    std::set<int> channels;
    for (const vhfhost::ChannelConfig& c : config->channels) {
        VZ_FUZZ_CHECK(channels.insert(c.number).second);
        VZ_FUZZ_CHECK(c.number >= 0 && c.baud >= 1 && c.retryMinutes >= 0);
        VZ_FUZZ_CHECK(!c.name.empty() && !c.port.empty());
        VZ_FUZZ_CHECK(AllKnown(c.protocols) && AllKnown(c.relayProtocols));
        VZ_FUZZ_CHECK(config->FindChannel(c.number) == &c);
    }
    std::set<int> rtus;
    for (const vhfhost::RtuConfig& r : config->rtus) {
        VZ_FUZZ_CHECK(rtus.insert(r.number).second);
        VZ_FUZZ_CHECK(Known(r.protocol));
        VZ_FUZZ_CHECK(config->FindChannel(r.channel) != nullptr);
        VZ_FUZZ_CHECK(config->FindRtu(r.number) == &r);
    }
    return 0;
}
