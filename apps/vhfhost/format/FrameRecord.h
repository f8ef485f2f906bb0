#pragma once
// What the output stage carries from the channels to its sinks (stdout, the store, the
// broker): a decoded frame with when it arrived.

#include <chrono>
#include <cstdint>
#include <span>

#include "apps/vhfhost/format/Labels.h"
#include "host/protocols/Decoded.h"

namespace vhfhost {

struct FrameRecord {
    std::int64_t receivedMs = 0;    // when the frame was decoded: UTC, ms since the epoch
    std::int64_t storeId = 0;       // the store's id of the frame; 0 while not stored
    hostproto::DecodedFrame frame;  // frame.channel is the channel that received it
    // Names, zone and points: set by whoever labels the record (the store, when it stores
    // it, with the site's labels; a read from the store, with the labels it kept).
    bool labelled = false;
    FrameLabels labels;
    // The frame is as its protocol's decoder made it from its bytes, so the bytes give
    // its items back (the store then keeps the bytes alone).
    bool asDecoded = false;
    // The frame was copied without its items (frame.items is empty), as its bytes give
    // them back (a BIN or TEXT frame as decoded): whoever needs them decodes the bytes.
    bool itemsLeftOut = false;
};

// A consumer behind the output stage. Consume is called on one thread at a time with
// frames in the order they were decoded (per channel); it may set storeId.
class RecordSink {
public:
    virtual ~RecordSink() = default;
    virtual void Consume(std::span<FrameRecord> batch) = 0;
    // The program is stopping: a sink that can be held up (by a reader that stalls) stops
    // waiting at `deadline` and drops what it could not hand on.
    virtual void StopBy(std::chrono::steady_clock::time_point deadline) { (void)deadline; }
};

}  // namespace vhfhost
