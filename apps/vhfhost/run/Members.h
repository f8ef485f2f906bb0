#pragma once
// The module's non-virtual CVHFAcq members that `frames` and the demo call: the test
// generators. The module exports the class, so each member is found by its
// Itanium-mangled name and called as a plain function whose first argument is the
// object. Only these two look the members up; `run` needs nothing but the channel type.

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

class CVHFAcq;
class CZELAcqThread;

namespace vhfhost {

// Each member with its `frames` generator name. The symbol names are made from these
// identifiers, and Members.cpp checks at compile time that each is a member of CVHFAcq
// with the signature the names assume, so a renamed member fails the build.
#define VHFHOST_MEMBERS(X)                                \
    X(GetSelfReport, "self")                              \
    X(GetSelfReport1, "self1")                            \
    X(GetWindReport, "wind1")                             \
    X(GetWindReport1, "wind2")                            \
    X(GetHourHisReport, "hourhis")                        \
    X(GetSrcCodeData, "code")                             \
    X(GetKVSRSelfReport, "kvsr-self")                     \
    X(GetKVSRBDSelfReport, "kvsr-bd-self")                \
    X(GetKVSRCallReport, "kvsr-call")                     \
    X(GetKVSRReqChReport, "kvsr-req-ch")                  \
    X(GetKVSRReqSensorParaReport, "kvsr-req-sensor-para") \
    X(GetKVSRAckModiWBaseReport, "kvsr-ack-modi-wbase")   \
    X(GetKVSRHisDataReport, "kvsr-his-data")              \
    X(GetKVSRReqRainPara, "kvsr-req-rain-para")           \
    X(GetKVSRConfRainPara, "kvsr-conf-rain-para")

enum class Member : std::size_t {
#define VHFHOST_MEMBER_ENUM(name, generator) name,
    VHFHOST_MEMBERS(VHFHOST_MEMBER_ENUM)
#undef VHFHOST_MEMBER_ENUM
        Count
};

using MemberFunction = void (*)(CVHFAcq*);

struct MemberInfo {
    Member member;
    const char* symbol;     // mangled name in the module's symbol table
    const char* generator;  // name of the generator on the `frames` command line
};

// Every member, in the order of Member.
std::span<const MemberInfo> Members();
// The member a `frames` generator name stands for; null when the name is unknown.
const MemberInfo* FindGenerator(std::string_view name);
// "self, self1, ..." for messages.
std::string_view GeneratorNames();

// The nine text-protocol sample builders, in table order.
std::span<const Member> TextSampleBuilders();

class ChannelModule;

// Every member, resolved in a loaded module.
class Generators {
public:
    // Null, with one line in `error`, when the module does not export one of them.
    static std::unique_ptr<Generators> Find(const ChannelModule& module, std::string& error);

    // The channel as the module's class, or null when it is some other class.
    static CVHFAcq* AsVhf(CZELAcqThread* channel);
    // Calls a member on a channel. Not during a pass on the same object.
    void Call(Member member, CVHFAcq& channel) const;

private:
    Generators() = default;
    std::array<MemberFunction, static_cast<std::size_t>(Member::Count)> m_members{};
};

}  // namespace vhfhost
