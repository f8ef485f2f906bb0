/*
 * Writes a decoded frame as one line of line protocol or as CSV rows, appending to the caller's
 * string. AppendLineProtocol must keep the order measurement, tags, fields, time, and Fields
 * remembers the keys written so far to choose separators and number repeated keys. AppendCsvRows
 * builds the frame's columns once and repeats them before each item's own. Both take a point's
 * name and scaled value where the labels have one, and keep values that are not finite away from
 * AppendJsonNumber, which would write null.
 */
#include "apps/vhfhost/format/LineProtocol.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include "apps/vhfhost/format/FrameJson.h"
#include "apps/vhfhost/format/HexText.h"
#include "apps/vhfhost/format/TimeText.h"
#include "apps/vhfhost/format/Zone.h"

namespace vhfhost {
namespace {

// A measurement, tag key, tag value or field key: commas, spaces and (but in a
// measurement) equals signs are escaped; a line end, which nothing can escape, is a space.
void Escaped(std::string& out, std::string_view text, bool measurement) {
    for (const char c : text) {
        if (c == '\n' || c == '\r') {
            // The space is escaped as well, since a bare one would end the measurement or the
            // tags; "\r\n" gives two of them.
            out += "\\ ";
            continue;
        }
        if (c == ',' || c == ' ' || (c == '=' && !measurement) || c == '\\') {
            out += '\\';
        }
        out += c;
    }
}

// The key is written unescaped, so it must hold no comma, space or equals sign, as the literals
// passed below do.
void Tag(std::string& out, std::string_view key, std::string_view value) {
    if (value.empty()) {
        return;  // an empty tag value is not allowed
    }
    out += ',';
    out.append(key);
    out += '=';
    Escaped(out, value, false);
}

// The fields of a line: keys are made unique in the frame.
class Fields {
public:
    explicit Fields(std::string& out) : m_out(out) {}

    void Number(const std::string& key, double value) {
        // Leaves before Key, so a skipped value neither uses up a key nor counts in Any.
        if (!std::isfinite(value)) {
            return;
        }
        Key(key);
        AppendJsonNumber(m_out, value);
    }
    void Text(const std::string& key, std::string_view value) {
        Key(key);
        m_out += '"';
        for (const char c : value) {
            if (c == '"' || c == '\\') {
                m_out += '\\';
            }
            // Inside the quotes only a quote and a backslash are escaped; a line end would split
            // the line, so it becomes a space.
            m_out += c == '\n' || c == '\r' ? ' ' : c;
        }
        m_out += '"';
    }
    bool Any() const { return !m_keys.empty(); }

private:
    void Key(const std::string& key) {
        // Keys are stored without their suffix, so the count gives the next number: a third PF5
        // finds two before it and is written as PF5#3.
        const auto seen = std::count(m_keys.begin(), m_keys.end(), key);
        m_keys.push_back(key);
        // The key is already stored here, so a size of 1 means the first field, which a space
        // parts from the tags.
        m_out += m_keys.size() == 1 ? ' ' : ',';
        Escaped(m_out, key, false);
        if (seen > 0) {
            m_out += '#' + std::to_string(seen + 1);
        }
        m_out += '=';
    }

    std::string& m_out;
    std::vector<std::string> m_keys;
};

// Keeps items with the same id but another kind or length apart: id 0x52 with kind 5 and the long
// form gives 0x52/k5/long.
std::string ItemKey(const hostproto::DecodedItem& item) {
    std::string key = item.id;
    if (item.kind) {
        key += "/k" + std::to_string(*item.kind);
    }
    if (item.longItem) {
        key += "/long";
    }
    return key;
}

std::string JoinedRaw(const hostproto::DecodedItem& item) {
    std::string text;
    for (std::size_t i = 0; i < item.raw.size(); ++i) {
        text += (i ? " " : "") + item.raw[i];
    }
    return text;
}

}  // namespace

void AppendLineProtocol(std::string& out, const hostproto::DecodedFrame& frame,
                        std::int64_t receivedMs, const FrameLabels* labels) {
    Escaped(out, frame.kind, true);
    Tag(out, "channel", std::to_string(frame.channel));
    Tag(out, "station", frame.station);
    if (labels != nullptr) {
        Tag(out, "channel_name", labels->channelName);
        Tag(out, "station_name", labels->stationName);
    }
    Fields fields(out);
    for (std::size_t i = 0; i < frame.items.size(); ++i) {
        const hostproto::DecodedItem& item = frame.items[i];
        // A point gives just its one scaled value. If that is not finite the item writes nothing,
        // not even its raw words.
        if (const PointLabel* point = labels != nullptr ? labels->PointOf(i) : nullptr) {
            fields.Number(point->name, point->value);
            continue;
        }
        const std::string key = ItemKey(item);
        const bool numbers = std::any_of(item.values.begin(), item.values.end(),
                                         [](double v) { return std::isfinite(v); });
        // The raw words stand in only when no value is finite; an item with neither adds no field.
        if (!numbers && !item.raw.empty()) {
            fields.Text(key, JoinedRaw(item));
            continue;
        }
        for (std::size_t v = 0; v < item.values.size(); ++v) {
            // The suffix is the value's index, so a skipped value leaves a gap: 1, NaN, 3 under
            // PF5 gives PF5=1 and PF5.2=3.
            fields.Number(v == 0 ? key : key + "." + std::to_string(v), item.values[v]);
        }
    }
    // A line needs at least one field, so a frame whose items gave none still carries its bytes.
    if (!fields.Any()) {
        std::string hex;
        AppendHex(hex, frame.bytes);
        fields.Text("hex", hex);
    }
    out += ' ';
    // Seconds are widened to 64 bits before the product, which would overflow 32. A frame without
    // a timestamp that was received at 1500 ms gets 1500000000. No line end follows; the caller
    // parts the lines.
    const std::int64_t ns = frame.timestamp
                                ? static_cast<std::int64_t>(*frame.timestamp) * 1'000'000'000
                                : receivedMs * 1'000'000;
    out += std::to_string(ns);
}

namespace {

// Each field writes its own separator, so a row is complete only when its final field is passed
// with `last`. Quotes inside a quoted field are doubled: a"b becomes "a""b".
void CsvField(std::string& out, std::string_view text, bool last = false) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        out.append(text);
    } else {
        out += '"';
        for (const char c : text) {
            if (c == '"') {
                out += '"';
            }
            out += c;
        }
        out += '"';
    }
    out.append(last ? "\r\n" : ",");
}

std::string NumberText(double value) {
    std::string text;
    // A missing value becomes an empty cell.
    if (std::isfinite(value)) {
        AppendJsonNumber(text, value);
    }
    return text;
}

}  // namespace

void AppendCsvHeader(std::string& out) {
    // The order must match the CsvField calls in AppendCsvRows: eight columns for the frame, then
    // eight for the item.
    out.append(
        "id,received,channel,channel_name,station,station_name,kind,timestamp,item,item_kind,"
        "point,unit,value,raw_value,raw_text,time\r\n");
}

// A frame without items adds no rows, and that includes a record whose items were left out, as the
// bytes are not decoded here.
void AppendCsvRows(std::string& out, const FrameRecord& record) {
    const hostproto::DecodedFrame& frame = record.frame;
    const FrameLabels* labels = record.labelled ? &record.labels : nullptr;
    const Zone* zone = labels != nullptr ? labels->zone : nullptr;
    // Holds the frame's columns with their trailing comma. Unknown names are still written, as
    // empty cells, so that later columns stay in place.
    std::string head;
    CsvField(head, record.storeId != 0 ? std::to_string(record.storeId) : std::string());
    std::string received;
    // The arrival time is in UTC, while the frame's and items' own times below use the labels'
    // zone.
    AppendUtcTimeMs(received, record.receivedMs);
    CsvField(head, received);
    CsvField(head, std::to_string(frame.channel));
    CsvField(head, labels != nullptr ? labels->channelName : std::string());
    CsvField(head, frame.station);
    CsvField(head, labels != nullptr ? labels->stationName : std::string());
    CsvField(head, frame.kind);
    std::string timestamp;
    if (frame.timestamp) {
        AppendZonedTime(timestamp, *frame.timestamp, zone);
    }
    CsvField(head, timestamp);
    for (std::size_t i = 0; i < frame.items.size(); ++i) {
        const hostproto::DecodedItem& item = frame.items[i];
        const PointLabel* point = labels != nullptr ? labels->PointOf(i) : nullptr;
        out += head;
        CsvField(out, item.id);
        CsvField(out, item.kind ? std::to_string(*item.kind) : std::string());
        CsvField(out, point != nullptr ? point->name : std::string());
        CsvField(out, point != nullptr ? point->unit : std::string());
        const double raw = item.values.empty() ? std::nan("") : item.values[0];
        // Without a point this repeats the raw value, so the value column is filled either way. An
        // item's further values are not written.
        CsvField(out, NumberText(point != nullptr ? point->value : raw));
        CsvField(out, NumberText(raw));
        CsvField(out, JoinedRaw(item));
        std::string time;
        if (item.time) {
            AppendZonedTime(time, *item.time, zone);
        }
        CsvField(out, time, true);
    }
}

}  // namespace vhfhost
