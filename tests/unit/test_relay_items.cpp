// The host's relay items and the relay frames the binary protocol makes of them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "host/Records.h"
#include "host/protocols/Protocols.h"
#include "host/protocols/Relay.h"

namespace {

using hostproto::MakeRelayItem;
using hostproto::ReadRelayItem;

// Items as the host queues them: one heap block each, released without a destructor.
struct Items {
    CRelayItemList list;
    void Add(const std::vector<std::uint8_t>& block) {
        list.push_back(AllocRelayItem(block.data(), block.size()));
    }
    ~Items() {
        for (void* item : list) {
            ReleaseRelayItem(item);
        }
    }
};

TEST(RelayItems, BinProtocolMakesOneFrameOfEachItemAndPassesOverOthers) {
    const std::vector<std::uint8_t> frame{0x7E, 0x7E, 0x7E, 0x24, 0x01};
    Items items;
    items.Add(MakeRelayItem("12", frame));
    items.Add(std::vector<std::uint8_t>(16, 0xAA));  // no item of the host's
    items.Add(MakeRelayItem("7", std::vector<std::uint8_t>{0x01}));
    CRelayFrameList out;
    hostproto::CBinProtocol bin;
    bin.BuildRelayFrames(out, items.list, 12);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out.front()->m_arrData, frame);
    EXPECT_EQ(out.front()->m_strDesc, "relay for station 12, 5 bytes");
    EXPECT_EQ(out.back()->m_arrData, std::vector<std::uint8_t>{0x01});
    // The items are the caller's still: every protocol of the channel is handed them.
    EXPECT_EQ(items.list.size(), 3u);
}

TEST(RelayItems, BoundsAreKept) {
    EXPECT_TRUE(MakeRelayItem(std::string(hostproto::kRelayMaxStation + 1, '1'), {}).empty());
    EXPECT_TRUE(
        MakeRelayItem("1", std::vector<std::uint8_t>(hostproto::kRelayMaxBytes + 1)).empty());
    const std::vector<std::uint8_t> longest(hostproto::kRelayMaxBytes, 0x55);
    const std::vector<std::uint8_t> block = MakeRelayItem("60066765", longest);
    const auto item = ReadRelayItem(block.data());
    ASSERT_TRUE(item);
    EXPECT_EQ(item->station, "60066765");
    EXPECT_EQ(item->bytes.size(), longest.size());
}

}  // namespace
