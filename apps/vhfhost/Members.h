#pragma once
// The module's non-virtual CVHFAcq members that the host program calls. The module
// exports the class, so each member is found by its Itanium-mangled name and called as a
// plain function whose first argument is the object.

#include <cstddef>
#include <span>
#include <string_view>

class CVHFAcq;

namespace vhfhost {

enum class Member : std::size_t {
    GetSelfReport,
    GetSelfReport1,
    GetWindReport,
    GetWindReport1,
    GetHourHisReport,
    GetSrcCodeData,
    GetKVSRSelfReport,
    GetKVSRBDSelfReport,
    GetKVSRCallReport,
    GetKVSRReqChReport,
    GetKVSRReqSensorParaReport,
    GetKVSRAckModiWBaseReport,
    GetKVSRHisDataReport,
    GetKVSRReqRainPara,
    GetKVSRConfRainPara,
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
