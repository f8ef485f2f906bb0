#pragma once
// What the configuration says about a frame beyond what the radio sent: the names of its
// channel and its RTU, the zone their clocks keep, and for each item it names a point
// (name, unit, value scaled from the raw one). A running program labels its frames with
// the site it installed; a frame read back from the store carries the labels it was
// stored with.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/protocols/Decoded.h"

namespace vhfhost {

class Zone;

struct PointLabel {
    std::string name;
    std::string unit;
    double value = 0;  // raw value * scale + offset (not a number when there is none)
};

struct FrameLabels {
    std::string channelName;     // empty: not known
    std::string stationName;     // empty: the RTU has none, or is not configured
    const Zone* zone = nullptr;  // the zone the frame's times are read in; null: the host's
    // One entry per item once any item of the frame is a point; else empty.
    std::vector<std::optional<PointLabel>> points;

    void Clear();
    const PointLabel* PointOf(std::size_t item) const {
        return item < points.size() && points[item] ? &*points[item] : nullptr;
    }
};

// A [[point]]: which item it is, and what it is called.
struct PointRule {
    std::string kind;                     // frame kind: "self-report", "wind", "text", ...
    std::string item;                     // item id: "0x53", "PF5"
    std::optional<int> itemKind;          // a wind item's kind byte
    int occurrence = 0;                   // the n-th item of this id in the frame; 0: each
    std::optional<std::int64_t> station;  // only this station's frames
    std::string name;
    std::string unit;
    double scale = 1;
    double offset = 0;
};

struct SiteLabels {
    struct Names {
        std::string name;
        const Zone* zone = nullptr;
    };
    std::map<int, Names> channels;           // by channel number
    std::map<std::int64_t, Names> stations;  // by RTU number, which is the station number
    std::vector<PointRule> points;

    // A caller's last look-ups in this site: a channel's thread labels the frames of its own
    // channel and stations, so the maps are searched again only when those change. Valid
    // for the one site it was filled with.
    struct Recent {
        bool channelKnown = false;
        int channel = 0;
        const Names* channelNames = nullptr;
        bool stationKnown = false;
        std::int64_t station = 0;
        const Names* stationNames = nullptr;
    };

    // Fills `labels` for the frame (a station that is not a number has no RTU).
    void Label(const hostproto::DecodedFrame& frame, FrameLabels& labels) const;
    void Label(const hostproto::DecodedFrame& frame, FrameLabels& labels, Recent& recent) const;
};

// The site every frame is labelled with from now on (at the start and at a reload).
void InstallSiteLabels(std::shared_ptr<const SiteLabels> site);
// Labels the frame with the installed site; with none, leaves the labels clear.
void LabelFrame(const hostproto::DecodedFrame& frame, FrameLabels& labels);
// The installed site names points, so that labelling looks at a frame's items.
bool LabelsUseItems();

// The configured name of the RTU with this number in the installed site; empty for none.
std::string InstalledStationName(std::int64_t station);

// A station's number: its address text read as a decimal number; none when it is not one.
std::optional<std::int64_t> StationNumber(const std::string& station);

}  // namespace vhfhost
