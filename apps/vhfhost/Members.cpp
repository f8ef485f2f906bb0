/*
 * Holds one constant table that ties a Member value to its mangled symbol and its generator name,
 * and answers lookups on it. The table is checked at compile time to be in enum order, so a Member
 * can serve directly as an index. The views and pointers handed out refer to static storage and
 * stay valid while the program runs.
 */
#include "apps/vhfhost/Members.h"

#include <array>
#include <string>

namespace vhfhost {
namespace {

// In a mangled name the number before an identifier is its length, so 13 stands before
// GetSelfReport; a changed name needs a changed number. Note that the generator names count
// differently from the members: GetWindReport is "wind1" and GetWindReport1 is "wind2".
constexpr std::array<MemberInfo, static_cast<std::size_t>(Member::Count)> kMembers{{
    {Member::GetSelfReport, "_ZN7CVHFAcq13GetSelfReportEv", "self"},
    {Member::GetSelfReport1, "_ZN7CVHFAcq14GetSelfReport1Ev", "self1"},
    {Member::GetWindReport, "_ZN7CVHFAcq13GetWindReportEv", "wind1"},
    {Member::GetWindReport1, "_ZN7CVHFAcq14GetWindReport1Ev", "wind2"},
    {Member::GetHourHisReport, "_ZN7CVHFAcq16GetHourHisReportEv", "hourhis"},
    {Member::GetSrcCodeData, "_ZN7CVHFAcq14GetSrcCodeDataEv", "code"},
    {Member::GetKVSRSelfReport, "_ZN7CVHFAcq17GetKVSRSelfReportEv", "kvsr-self"},
    {Member::GetKVSRBDSelfReport, "_ZN7CVHFAcq19GetKVSRBDSelfReportEv", "kvsr-bd-self"},
    {Member::GetKVSRCallReport, "_ZN7CVHFAcq17GetKVSRCallReportEv", "kvsr-call"},
    {Member::GetKVSRReqChReport, "_ZN7CVHFAcq18GetKVSRReqChReportEv", "kvsr-req-ch"},
    {Member::GetKVSRReqSensorParaReport, "_ZN7CVHFAcq26GetKVSRReqSensorParaReportEv",
     "kvsr-req-sensor-para"},
    {Member::GetKVSRAckModiWBaseReport, "_ZN7CVHFAcq25GetKVSRAckModiWBaseReportEv",
     "kvsr-ack-modi-wbase"},
    {Member::GetKVSRHisDataReport, "_ZN7CVHFAcq20GetKVSRHisDataReportEv", "kvsr-his-data"},
    {Member::GetKVSRReqRainPara, "_ZN7CVHFAcq18GetKVSRReqRainParaEv", "kvsr-req-rain-para"},
    {Member::GetKVSRConfRainPara, "_ZN7CVHFAcq19GetKVSRConfRainParaEv", "kvsr-conf-rain-para"},
}};

// Also catches a forgotten row. The array size comes from Member::Count, so a missing row is
// zero-filled at the end; its member reads as 0, which does not match its index.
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

// Compares the text exactly, case included.
const MemberInfo* FindGenerator(std::string_view name) {
    for (const MemberInfo& info : kMembers) {
        if (name == info.generator) {
            return &info;
        }
    }
    return nullptr;
}

std::string_view GeneratorNames() {
    // The text is built on the first call and kept in a static, because the returned string_view
    // needs storage that outlives the call.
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

}  // namespace vhfhost
