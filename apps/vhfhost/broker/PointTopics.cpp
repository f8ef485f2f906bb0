/*
 * Turns one frame record into topic and payload pairs, one for each item that has a point label,
 * and sends nothing itself. Labels are matched to items by index, so items without a label leave
 * gaps and the result can be shorter than the frame's item list, or empty for an unlabelled
 * record.
 */
#include "apps/vhfhost/broker/PointTopics.h"

#include "apps/vhfhost/broker/Forwarder.h"
#include "apps/vhfhost/format/FrameJson.h"
#include "apps/vhfhost/format/TimeText.h"
#include "apps/vhfhost/format/Zone.h"

namespace vhfhost {

std::vector<std::pair<std::string, std::string>> PointMessages(const std::string& prefix,
                                                               const FrameRecord& record) {
    std::vector<std::pair<std::string, std::string>> messages;
    if (!record.labelled) {
        return messages;
    }
    const FrameLabels& labels = record.labels;
    const hostproto::DecodedFrame& frame = record.frame;
    for (std::size_t i = 0; i < frame.items.size(); ++i) {
        const PointLabel* point = labels.PointOf(i);
        if (point == nullptr) {
            continue;
        }
        std::string payload = "{\"value\":";
        AppendJsonNumber(payload, point->value);
        payload += ",\"unit\":";
        AppendJsonString(payload, point->unit);
        payload += ",\"time\":\"";
        // Picks the item's own time first, then the frame's; both are written in the labels' zone,
        // whereas the fallback to the receive time is written as UTC.
        if (const auto& t = frame.items[i].time ? frame.items[i].time : frame.timestamp) {
            AppendZonedTime(payload, *t, labels.zone);
        } else {
            AppendUtcTimeMs(payload, record.receivedMs);
        }
        payload += "\"}";
        messages.emplace_back(PointTopic(prefix, frame, point->name), std::move(payload));
    }
    return messages;
}

}  // namespace vhfhost
