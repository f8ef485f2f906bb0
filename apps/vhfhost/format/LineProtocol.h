#pragma once
// Frames as a time-series database's line protocol, and as CSV for spreadsheets.
//
// Line protocol, one line a frame: `<kind>,channel=1,station=1,channel_name=north-1,
// station_name=weir rainfall_total=34.567,0x52=340 1247788800000000000`. Tags: channel,
// station and the names that are known. One field per item: a point by its name, another
// item by its id (a wind item's kind byte as `/k5`, a long one as `/long`; a further
// value as `.1`, `.2`; a key seen before in the frame as `#2`, `#3`). Values are numbers
// as the JSON line writes them, or a text item's words as a string; a frame without one
// gets its bytes as the field `hex`. The time is the frame's timestamp in ns, or when it
// was received where the frame has none.

#include <cstdint>
#include <string>

#include "apps/vhfhost/format/FrameRecord.h"

namespace vhfhost {

void AppendLineProtocol(std::string& out, const hostproto::DecodedFrame& frame,
                        std::int64_t receivedMs, const FrameLabels* labels);

// CSV (RFC 4180: CRLF line ends, a field with a comma, a quote or a line end in quotes),
// one row per item, the header first.
void AppendCsvHeader(std::string& out);
void AppendCsvRows(std::string& out, const FrameRecord& record);

}  // namespace vhfhost
