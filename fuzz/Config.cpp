// The host program's configuration reader on any text: it either gives a configuration
// that keeps every promise the program relies on, or fails with one message line.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apps/vhfhost/Config.h"
#include "fuzz/FuzzCheck.h"
#include "host/Records.h"

namespace {

bool Known(const std::string& name) {
    return name == "BIN" || name == "TEXT" || name == "RAW";
}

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
    std::string error;
    const std::optional<vhfhost::HostConfig> config =
        vhfhost::ParseConfig(text, "fuzz.toml", &Known, error);
    if (!config) {
        // One line that names the file.
        if (error.empty() || error.find_first_of("\r\n") != std::string::npos ||
            error.rfind("fuzz.toml", 0) != 0) {
            std::fprintf(stderr, "message: \"%s\"\n", error.c_str());
            VZ_FUZZ_CHECK(!"the message is one line naming the file");
        }
        return 0;
    }
    VZ_FUZZ_CHECK(!config->channels.empty());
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
