#pragma once
// What the host's protocols make of a frame, and where decoded frames go.

#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/HostSide.h"
#include "host/Rejects.h"

namespace hostproto {

// One measurement or identifier of a frame with its values. Most items have one or two
// values, which are held in place: decoding a frame makes no allocation per item.
// Moving an item moves vectors that hold their values in place, which may allocate; an
// allocation failure there ends the program as anywhere else.
struct DecodedItem {  // NOLINT(bugprone-exception-escape)
    // Provided, so that a new item is not zero-filled before its members are made.
    DecodedItem() {}

    std::string id;           // "0x54" for binary items, "PF5" for text identifiers
    std::optional<int> kind;  // kind byte of a wind item, when there is one
    boost::container::small_vector<double, 2> values;    // numeric (text values parsed)
    boost::container::small_vector<std::string, 1> raw;  // values as the frame wrote them
    std::optional<std::time_t> time;  // record time of a history record (local epoch seconds)
    bool longItem = false;            // wind item of the long form (marker 08 08 07, no kind)
};

struct DecodedFrame {
    int channel = 0;              // channel number of the thread that received it
    std::string protocol;         // "BIN" or "TEXT"
    std::string station;          // station address (binary: decimal number; text: 8 digits)
    std::string kind;             // "self-report", "wind", "hourly-history", "raw", "text", "bcd"
    std::optional<int> function;  // binary function code
    std::optional<std::time_t> timestamp;  // local epoch seconds (wire::bin::LocalEpochOf)
    std::optional<int> sequence;           // sequence field
    std::vector<DecodedItem> items;
    std::vector<std::uint8_t> bytes;  // the whole frame

    // Back to a fresh frame, keeping the storage of the items and the bytes for the next.
    void Clear();
};

// Bytes a protocol dropped, by why it dropped them (host/Rejects.h).
using RejectCounts = host::RejectCounts;

using FrameSink = std::function<void(const DecodedFrame&)>;

// The channel's own sink: its decoded frames go there, on its own thread, and touch
// nothing that another channel's frames touch. Set it before the channel runs; a null
// sink removes it.
void SetFrameSink(host::CChannelSide channel, FrameSink sink);

// The default sink, for frames of a channel that has none of its own and of protocols
// used without a channel (tools, tests, fuzzers). It may be called from several threads
// at once and is behind a lock: a host that runs many channels gives each its own sink.
// No sink at all: frames are dropped.
void SetFrameSink(FrameSink sink);

// Registers "BIN", "TEXT" and "RAW" with CProtocol.
void RegisterHostProtocols();

}  // namespace hostproto
