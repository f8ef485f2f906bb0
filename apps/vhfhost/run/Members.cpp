#include "apps/vhfhost/run/Members.h"

#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "apps/vhfhost/run/Module.h"
#include "vhf/VHFAcq.h"

namespace vhfhost {
namespace {

// The Itanium-mangled name of `void CVHFAcq::<name>()`: _ZN7CVHFAcq<length><name>Ev.
template <std::size_t N>
struct MangledName {
    static constexpr std::string_view kPrefix = "_ZN7CVHFAcq";
    static constexpr std::string_view kSuffix = "Ev";
    static constexpr std::size_t Digits(std::size_t n) { return n < 10 ? 1 : 1 + Digits(n / 10); }
    static constexpr std::size_t kSize = kPrefix.size() + Digits(N - 1) + (N - 1) + kSuffix.size();

    explicit constexpr MangledName(const char (&name)[N]) {
        std::size_t at = 0;
        for (char c : kPrefix) {
            text[at++] = c;
        }
        const std::size_t length = N - 1;
        for (std::size_t d = Digits(length); d-- > 0;) {
            std::size_t value = length;
            for (std::size_t k = 0; k < d; ++k) {
                value /= 10;
            }
            text[at++] = static_cast<char>('0' + value % 10);
        }
        for (std::size_t i = 0; i < length; ++i) {
            text[at++] = name[i];
        }
        for (char c : kSuffix) {
            text[at++] = c;
        }
        text[at] = '\0';
    }
    char text[kSize + 1]{};
};

// Every member is what the mangled names assume: a non-static member of CVHFAcq taking
// nothing and returning nothing.
#define VHFHOST_MEMBER_CHECK(name, generator)                                    \
    static_assert(std::is_same_v<decltype(&CVHFAcq::name), void (CVHFAcq::*)()>, \
                  "CVHFAcq::" #name " is no longer void " #name "()");
VHFHOST_MEMBERS(VHFHOST_MEMBER_CHECK)
#undef VHFHOST_MEMBER_CHECK

#define VHFHOST_MEMBER_SYMBOL(name, generator) constexpr MangledName k##name##Symbol(#name);
VHFHOST_MEMBERS(VHFHOST_MEMBER_SYMBOL)
#undef VHFHOST_MEMBER_SYMBOL

constexpr std::array<MemberInfo, static_cast<std::size_t>(Member::Count)> kMembers{{
#define VHFHOST_MEMBER_INFO(name, generator) {Member::name, k##name##Symbol.text, generator},
    VHFHOST_MEMBERS(VHFHOST_MEMBER_INFO)
#undef VHFHOST_MEMBER_INFO
}};

static_assert(std::string_view(kGetSelfReportSymbol.text) == "_ZN7CVHFAcq13GetSelfReportEv");
static_assert(std::string_view(kGetKVSRReqSensorParaReportSymbol.text) ==
              "_ZN7CVHFAcq26GetKVSRReqSensorParaReportEv");

constexpr bool InMemberOrder() {
    for (std::size_t i = 0; i < kMembers.size(); ++i) {
        if (static_cast<std::size_t>(kMembers[i].member) != i) {
            return false;
        }
    }
    return true;
}
static_assert(InMemberOrder(), "the table is indexed by Member");

constexpr std::array kTextSamples{
    Member::GetKVSRSelfReport,          Member::GetKVSRBDSelfReport,
    Member::GetKVSRCallReport,          Member::GetKVSRReqChReport,
    Member::GetKVSRReqSensorParaReport, Member::GetKVSRAckModiWBaseReport,
    Member::GetKVSRHisDataReport,       Member::GetKVSRReqRainPara,
    Member::GetKVSRConfRainPara,
};

}  // namespace

std::span<const MemberInfo> Members() {
    return kMembers;
}

const MemberInfo* FindGenerator(std::string_view name) {
    for (const MemberInfo& info : kMembers) {
        if (name == info.generator) {
            return &info;
        }
    }
    return nullptr;
}

std::string_view GeneratorNames() {
    static const std::string names = [] {
        std::string text;
        for (const MemberInfo& info : kMembers) {
            if (!text.empty()) {
                text += ", ";
            }
            text += info.generator;
        }
        return text;
    }();
    return names;
}

std::span<const Member> TextSampleBuilders() {
    return kTextSamples;
}

std::unique_ptr<Generators> Generators::Find(const ChannelModule& module, std::string& error) {
    std::unique_ptr<Generators> generators(new Generators);
    for (const MemberInfo& info : kMembers) {
        const auto member = module.FindFunction<MemberFunction>(info.symbol);
        if (member == nullptr) {
            error = module.Path() + ": the module does not export " + info.symbol +
                    " (a test generator of CVHFAcq)";
            return nullptr;
        }
        generators->m_members[static_cast<std::size_t>(info.member)] = member;
    }
    return generators;
}

CVHFAcq* Generators::AsVhf(CZELAcqThread* channel) {
    if (channel == nullptr) {
        return nullptr;
    }
    const CRuntimeClass* cls = channel->GetRuntimeClass();
    if (cls == nullptr || std::strcmp(cls->m_lpszClassName, "CVHFAcq") != 0) {
        return nullptr;
    }
    return static_cast<CVHFAcq*>(channel);
}

void Generators::Call(Member member, CVHFAcq& channel) const {
    m_members[static_cast<std::size_t>(member)](&channel);
}

}  // namespace vhfhost
