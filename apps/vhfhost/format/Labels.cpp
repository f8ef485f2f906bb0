/*
 * Finds the configured names, zone and points for a decoded frame and holds the site that a
 * running program labels with. LabelFrame asks SeenSite for the calling thread's own reference to
 * the installed site and passes it to SiteLabels::Label with that thread's remembered look-ups.
 * InstallSiteLabels swaps the shared site under a mutex and raises a generation counter, and a
 * thread takes the lock again only once it sees the counter differ from its own.
 */
#include "apps/vhfhost/format/Labels.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>

namespace vhfhost {

void FrameLabels::Clear() {
    channelName.clear();
    stationName.clear();
    zone = nullptr;
    points.clear();
}

std::optional<std::int64_t> StationNumber(const std::string& station) {
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(station.data(), station.data() + station.size(), n);
    // The whole text must be a number that fits: "12A" and an overflowing one give none, while
    // "007" gives 7, the same station as "7".
    if (station.empty() || ec != std::errc() || end != station.data() + station.size()) {
        return std::nullopt;
    }
    return n;
}

namespace {

// How many items before `index` have the same id, plus one.
int OccurrenceOf(const std::vector<hostproto::DecodedItem>& items, std::size_t index) {
    int n = 1;
    for (std::size_t i = 0; i < index; ++i) {
        n += items[i].id == items[index].id ? 1 : 0;
    }
    return n;
}

bool Matches(const PointRule& rule, const hostproto::DecodedFrame& frame, std::size_t index,
             const std::optional<std::int64_t>& station) {
    const hostproto::DecodedItem& item = frame.items[index];
    // A rule that names an item kind or a station fails on an item or frame that has none, as a
    // set optional never equals an empty one. The occurrence comes last because it walks the items
    // before this one: with ids 0x52, 0x53, 0x52, index 2 is occurrence 2.
    return rule.item == item.id && rule.kind == frame.kind &&
           (!rule.itemKind || rule.itemKind == item.kind) &&
           (!rule.station || rule.station == station) &&
           (rule.occurrence == 0 || rule.occurrence == OccurrenceOf(frame.items, index));
}

// The raw value scaled. A single-precision reading stays one: its scaled value is the
// nearest single-precision number, shown in its shortest form (34.567, not
// 34.56700134277344, for 345.67 scaled by 0.1).
double Scaled(double raw, const PointRule& rule) {
    if (rule.scale == 1 && rule.offset == 0) {
        return raw;
    }
    const double scaled = raw * rule.scale + rule.offset;
    // The test is on the value, so 340 counts as single precision too, while 0.1 held as a double
    // does not. NaN fails it and stays NaN, and a result beyond the float range stays a double.
    const bool single = static_cast<double>(static_cast<float>(raw)) == raw;
    return single && std::fabs(scaled) <= std::numeric_limits<float>::max()
               ? static_cast<double>(static_cast<float>(scaled))
               : scaled;
}

}  // namespace

void SiteLabels::Label(const hostproto::DecodedFrame& frame, FrameLabels& labels) const {
    Recent recent;
    Label(frame, labels, recent);
}

void SiteLabels::Label(const hostproto::DecodedFrame& frame, FrameLabels& labels,
                       Recent& recent) const {
    labels.Clear();
    // The flag is needed because 0 is a possible channel number as well as the initial value. A
    // channel that is not configured is remembered too, as null.
    if (!recent.channelKnown || recent.channel != frame.channel) {
        const auto it = channels.find(frame.channel);
        recent.channelKnown = true;
        recent.channel = frame.channel;
        recent.channelNames = it != channels.end() ? &it->second : nullptr;
    }
    const Zone* channelZone = nullptr;
    if (recent.channelNames != nullptr) {
        labels.channelName = recent.channelNames->name;
        channelZone = recent.channelNames->zone;
    }
    const std::optional<std::int64_t> station = StationNumber(frame.station);
    const Names* rtu = nullptr;
    if (station) {
        if (!recent.stationKnown || recent.station != *station) {
            const auto it = stations.find(*station);
            recent.stationKnown = true;
            recent.station = *station;
            recent.stationNames = it != stations.end() ? &it->second : nullptr;
        }
        rtu = recent.stationNames;
    }
    labels.stationName = rtu != nullptr ? rtu->name : std::string();
    // The RTU's zone wins over the channel's; with neither set it stays null.
    labels.zone = rtu != nullptr && rtu->zone != nullptr ? rtu->zone : channelZone;
    if (points.empty()) {
        return;
    }
    for (std::size_t i = 0; i < frame.items.size(); ++i) {
        // A rule for this station wins over one for every station.
        const PointRule* found = nullptr;
        // The first matching rule without a station is kept while the search goes on, and the
        // first one naming this station replaces it and ends the search.
        for (const PointRule& rule : points) {
            if (Matches(rule, frame, i, station) && (found == nullptr || rule.station)) {
                found = &rule;
                if (rule.station) {
                    break;
                }
            }
        }
        if (found == nullptr) {
            continue;
        }
        // Only the first hit grows the vector; items without a rule keep an empty entry, so
        // indexes match those of frame.items.
        labels.points.resize(frame.items.size());
        const auto& values = frame.items[i].values;
        // An item without values still gets its point's name and unit, with NaN as the value.
        const double raw = values.empty() ? std::numeric_limits<double>::quiet_NaN() : values[0];
        labels.points[i] = PointLabel{found->name, found->unit, Scaled(raw, *found)};
    }
}

namespace {

std::mutex g_siteMutex;
std::shared_ptr<const SiteLabels> g_site;
std::atomic<unsigned> g_siteGeneration{0};

}  // namespace

void InstallSiteLabels(std::shared_ptr<const SiteLabels> site) {
    std::scoped_lock lock(g_siteMutex);
    g_site = std::move(site);
    // Raised while the lock is held and after the swap, so a thread that sees the new number and
    // then takes the lock finds the new site.
    g_siteGeneration.fetch_add(1, std::memory_order_release);
}

std::string InstalledStationName(std::int64_t station) {
    std::scoped_lock lock(g_siteMutex);
    if (g_site) {
        if (auto it = g_site->stations.find(station); it != g_site->stations.end()) {
            return it->second.name;
        }
    }
    return {};
}

namespace {

// The installed site as the calling thread saw it last, and its look-ups in it: each
// thread takes the lock only after a change.
struct Seen {
    unsigned generation = 0;
    // Keeps the site alive while `recent` points into its maps, even after another has been
    // installed.
    std::shared_ptr<const SiteLabels> site;
    SiteLabels::Recent recent;  // of `site`
};

Seen& SeenSite() {
    thread_local Seen seen;
    const unsigned generation = g_siteGeneration.load(std::memory_order_acquire);
    if (seen.generation != generation) {
        std::scoped_lock lock(g_siteMutex);
        seen.site = g_site;
        // Read again under the lock, so that the number belongs to the site just copied even if
        // another install came in between.
        seen.generation = g_siteGeneration.load(std::memory_order_relaxed);
        // The remembered pointers lead into the previous site's maps and must not outlive it.
        seen.recent = {};
    }
    return seen;
}

}  // namespace

void LabelFrame(const hostproto::DecodedFrame& frame, FrameLabels& labels) {
    Seen& seen = SeenSite();
    if (seen.site) {
        seen.site->Label(frame, labels, seen.recent);
    } else {
        labels.Clear();
    }
}

// Checks for a newer site just as LabelFrame does, so an install between the two calls can make
// this answer differ from the site then used.
bool LabelsUseItems() {
    const Seen& seen = SeenSite();
    return seen.site && !seen.site->points.empty();
}

}  // namespace vhfhost
