// `vhfhost frames GENERATOR`: every chunk a generator appends to a fresh channel's
// receive buffer, one hex line per append.

#include <sysexits.h>

#include <cstdio>
#include <span>

#include "apps/vhfhost/cli/Commands.h"
#include "apps/vhfhost/run/Members.h"
#include "apps/vhfhost/run/Module.h"
#include "apps/vhfhost/run/Runtime.h"
#include "host/HostSide.h"
#include "platform/Clock.h"
#include "platform/Time.h"
#include "vhf/VHFAcq.h"

namespace vhfhost {
namespace {

// "YYYY-MM-DD HH:MM:SS" (or with a T) as local epoch seconds; false for anything else,
// dates that do not exist included.
bool ParseLocalTime(const std::string& text, std::time_t& out) {
    int y, mo, d, h, mi, s, used = 0;
    char sep = 0;
    // %n stores how many characters were read and does not count towards the 7 conversions.
    // "2024-03-05 10:20:30" gives 19, equal to its length; with an "x" appended the length is 20
    // and the text is refused.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &y, &mo, &d, &sep, &h, &mi, &s,
                    &used) != 7 ||
        static_cast<std::size_t>(used) != text.size() || (sep != ' ' && sep != 'T')) {
        return false;
    }
    out = platform::MakeLocalTime(y, mo, d, h, mi, s);
    // Converts the result back and compares each field, so 30 February is refused because no real
    // date comes back as day 30 of month 2. `out` is already overwritten by then, so a caller must
    // not use it after false.
    const CTime back(out);
    return back.GetYear() == y && back.GetMonth() == mo && back.GetDay() == d &&
           back.GetHour() == h && back.GetMinute() == mi && back.GetSecond() == s;
}

}  // namespace

// Checks the generator name and the time before loading the module, so a mistyped argument ends
// with EX_USAGE, while a module that cannot serve ends with EX_CONFIG.
int RunFrames(Output& output, const FramesOptions& options) {
    const MemberInfo* generator = FindGenerator(options.generator);
    if (generator == nullptr) {
        output.Note("unknown generator \"" + options.generator +
                    "\"; valid: " + std::string(GeneratorNames()));
        return EX_USAGE;
    }
    std::time_t at = platform::CClock::Now();
    if (!options.at.empty() && !ParseLocalTime(options.at, at)) {
        output.Note("--at \"" + options.at +
                    "\": expected a local date-time YYYY-MM-DD HH:MM:SS that exists");
        return EX_USAGE;
    }
    // The clock is set before the channel exists and before any generator runs, and goes back to
    // system time once both are gone.
    platform::CClock::Set(at);

    std::unique_ptr<ChannelModule> module = LoadModule(options.module, output);
    if (!module) {
        return EX_CONFIG;
    }
    std::string error;
    const std::unique_ptr<Generators> generators = Generators::Find(*module, error);
    if (!generators) {
        output.Note(error, Priority::Error);
        return EX_CONFIG;
    }
    std::unique_ptr<CZELAcqThread> thread = module->CreateChannel(kDefaultChannelType);
    CVHFAcq* channel = Generators::AsVhf(thread.get());
    if (channel == nullptr) {
        output.Note("the module made no CVHFAcq channel", Priority::Error);
        return EX_CONFIG;
    }
    channel->m_nChannel = options.channel;
    channel->m_strChannel = "VHF" + std::to_string(options.channel);

    // Printing hangs on the receive trace, so the loop below writes nothing itself; the trace has
    // to be in place before the first call.
    host::Side(*thread).SetReceiveTrace(
        [&output](std::span<const std::uint8_t> bytes) { output.Line(Hex(bytes)); });
    for (int i = 0; i < options.calls && !output.Broken(); ++i) {
        generators->Call(generator->member, *channel);
        // Empties the buffer so that each call starts from the same state instead of piling onto
        // the bytes of the previous one.
        channel->m_arrRecv.RemoveAll();
    }

    // The channel is destroyed before the module that created it; keep this order.
    thread.reset();
    module.reset();
    platform::CClock::UseSystemTime();
    // A broken output also ends the loop early, so this check tells a cut-off listing from a
    // complete one.
    if (output.Broken()) {
        output.Note("stdout broke (" + output.BrokenReason() + ")", Priority::Error);
        return EX_IOERR;
    }
    return EX_OK;
}

}  // namespace vhfhost
