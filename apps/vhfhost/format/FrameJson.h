#pragma once
// Decoded frames as JSON: the lines `run` prints, and the text the store and the broker
// reuse. Formatting allocates nothing per item once a thread has formatted a few frames.

#include <string>
#include <string_view>

#include "apps/vhfhost/format/FrameRecord.h"

namespace vhfhost {

// The frame as one line of JSON, without a newline, appended to `out`: with the record's
// labels where it is labelled, else with `labels` (none: the frame as decoded, its times
// in the host's zone).
void AppendFrameJson(std::string& out, const FrameRecord& record);
void AppendFrameJson(std::string& out, const hostproto::DecodedFrame& frame,
                     std::int64_t receivedMs, const FrameLabels* labels = nullptr);
// The frame's items as the JSON array of its line; with `epochTimes`, a history record's
// time as epoch seconds (as the store keeps it) in place of its RFC 3339 text.
void AppendItemsArray(std::string& out, const hostproto::DecodedFrame& frame,
                      const FrameLabels* labels, bool epochTimes = false);

// A text as a JSON string, escaped where it must be.
void AppendJsonString(std::string& out, std::string_view text);

// A decoded value as JSON: integral values as integers, single-precision values in their
// shortest form (123.45, not 123.44999694824219), a value that is not finite as null.
void AppendJsonNumber(std::string& out, double value);

}  // namespace vhfhost
