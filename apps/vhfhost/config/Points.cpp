#include "apps/vhfhost/config/Points.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "apps/vhfhost/config/Config.h"
#include "apps/vhfhost/format/Zone.h"

namespace vhfhost {
namespace {

bool IsUpperHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// As the binary decoder writes an id: "0x" and two digits, or four for ids above 0xFF.
bool IsBinaryId(std::string_view id) {
    if (!id.starts_with("0x") || (id.size() != 4 && id.size() != 6) ||
        !std::all_of(id.begin() + 2, id.end(), IsUpperHex)) {
        return false;
    }
    return id.size() == 4 || id.substr(2, 2) != "00";
}

// A text identifier: a letter, then letters and digits (at most 8 in the packed form).
bool IsTextId(std::string_view id, std::size_t longest) {
    const auto alpha = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
    const auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    return !id.empty() && id.size() <= longest && alpha(id[0]) &&
           std::all_of(id.begin(), id.end(), alnum);
}

// A history record's index: decimal, without leading zeros.
bool IsRecordIndex(std::string_view id) {
    return !id.empty() &&
           std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
           (id.size() == 1 || id[0] != '0');
}

// Why no protocol makes this item; empty when one does.
std::string NotMade(const PointRule& rule) {
    const std::string item = "item: \"" + rule.item + "\"";
    if (rule.kind == "self-report" || rule.kind == "wind") {
        if (!IsBinaryId(rule.item)) {
            return item + ": no " + rule.kind +
                   " item has this id (binary ids are written 0x53, 0xFFF0: uppercase hex)";
        }
        if (rule.itemKind && rule.kind != "wind") {
            return "item_kind: only wind items have a kind byte";
        }
        return {};
    }
    if (rule.kind == "hourly-history") {
        return IsRecordIndex(rule.item)
                   ? std::string()
                   : item + ": hourly-history items are the records' indexes (0, 1, ...)";
    }
    if (rule.kind == "text" || rule.kind == "bcd") {
        if (rule.itemKind) {
            return "item_kind: only wind items have a kind byte";
        }
        return IsTextId(rule.item, rule.kind == "bcd" ? 8 : std::string::npos)
                   ? std::string()
                   : item + ": no " + rule.kind + " frame has this identifier";
    }
    if (rule.kind == "raw") {
        return "kind: raw frames have no items";
    }
    return "kind: no protocol makes \"" + rule.kind +
           "\" frames (self-report, wind, hourly-history, text, bcd)";
}

bool SameStation(const PointRule& a, const PointRule& b) {
    return !a.station || !b.station || *a.station == *b.station;
}

}  // namespace

std::vector<PointProblem> CheckPoints(const std::vector<PointConfig>& points) {
    std::vector<PointProblem> problems;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const PointRule& rule = points[i].rule;
        if (std::string why = NotMade(rule); !why.empty()) {
            problems.push_back({i, why});
        }
        for (std::size_t j = 0; j < i; ++j) {
            const PointRule& other = points[j].rule;
            if (other.name == rule.name && SameStation(rule, other)) {
                problems.push_back(
                    {i, "name: \"" + rule.name + "\" is also the name of the point at line " +
                            std::to_string(points[j].line) +
                            (rule.station && other.station
                                 ? " on station " + std::to_string(*rule.station)
                                 : std::string(" (one of them is for every station)"))});
                break;
            }
        }
    }
    return problems;
}

std::shared_ptr<const SiteLabels> MakeSiteLabels(const HostConfig& config) {
    auto site = std::make_shared<SiteLabels>();
    for (const ChannelConfig& c : config.channels) {
        site->channels[c.number] = {c.name, c.timezone.empty() ? nullptr : FindZone(c.timezone)};
    }
    for (const RtuConfig& r : config.rtus) {
        site->stations[r.number] = {r.name, r.timezone.empty() ? nullptr : FindZone(r.timezone)};
    }
    for (const PointConfig& p : config.points) {
        site->points.push_back(p.rule);
    }
    return site;
}

}  // namespace vhfhost
