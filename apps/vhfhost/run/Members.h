#pragma once
// The module's non-virtual CVHFAcq members that the host program calls. The module
// exports the class, so each member is found by its Itanium-mangled name and called as a
// plain function whose first argument is the object.

#include <cstddef>
#include <span>
#include <string_view>

class CVHFAcq;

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

}  // namespace vhfhost
