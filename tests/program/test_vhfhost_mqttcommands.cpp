// Commands from a real mosquitto on loopback: a command published at QoS 1 reaches the
// radio and its outcome comes back on the reply topic and the MQTT 5 response topic; the
// same message published twice goes out once; a command for an RTU that is not
// configured is refused with a reply saying why; relay bytes published for a channel go
// out on its radio.

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "Broker.h"
#include "RunFixture.h"
#include "TempDir.h"
#include "VhfhostProcess.h"

namespace {

using vztest::Broker;
using vztest::Pty;
using vztest::Subscriber;
using vztest::TempConfig;
using vztest::TempDir;
using vztest::VhfhostProcess;

// The tests publish commands and relay bytes through a broker and check both ends: the bytes that
// come out of a pseudo-terminal in the radio's place, and the replies or stderr lines that tell
// the outcome. The broker and the terminal come first, because the configuration holds the URL of
// one and the path of the other. Nothing is published until the program says that it takes
// commands, since a message sent earlier could find no subscriber. Publisher sends, a Subscriber
// collects, and Events turns the collected replies into short strings that compare in order.
const char* const kWakeup = "000102030405060708090A0B0C0D0E0F10111213";

// Publishes at QoS 1 over MQTT 5, with a response topic and correlation data when given.
class Publisher {
public:
    // The protocol version has to be set before connecting, as message properties exist only in
    // MQTT 5. The network thread is started only if the connect call succeeded. Connected()
    // reports these two calls and does not wait for the broker's answer to the login.
    explicit Publisher(const Broker& broker) {
        mosquitto_lib_init();
        m_client = mosquitto_new("vz-test-commander", true, nullptr);
        mosquitto_int_option(m_client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        m_connected =
            mosquitto_connect(m_client, "127.0.0.1", broker.Port(), 30) == MOSQ_ERR_SUCCESS &&
            mosquitto_loop_start(m_client) == MOSQ_ERR_SUCCESS;
    }
    // The order matters: without force, stopping the loop joins the network thread, which ends
    // only after a disconnect. The client is destroyed last because that thread uses it.
    ~Publisher() {
        mosquitto_disconnect(m_client);
        mosquitto_loop_stop(m_client, false);
        mosquitto_destroy(m_client);
    }
    bool Connected() const { return m_connected; }
    void Publish(const std::string& topic, const std::string& payload,
                 const std::string& response = {}, const std::string& correlation = {}) {
        mosquitto_property* props = nullptr;
        // Correlation data travels only along with a response topic. Without one, the property
        // list stays null and a plain message goes out.
        if (!response.empty()) {
            mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, response.c_str());
            mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                          static_cast<std::uint16_t>(correlation.size()));
        }
        // The library takes its own copy of the properties, so the list is still ours to free.
        // EXPECT rather than ASSERT lets that happen after a failed publish too.
        EXPECT_EQ(
            mosquitto_publish_v5(m_client, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                 payload.data(), 1, false, props),
            MOSQ_ERR_SUCCESS);
        mosquitto_property_free_all(&props);
    }

private:
    mosquitto* m_client = nullptr;
    bool m_connected = false;
};

// The events on `topic` so far, as "id event[ reason]".
std::vector<std::string> Events(const std::vector<Subscriber::Message>& messages,
                                const std::string& topic) {
    std::vector<std::string> events;
    for (const auto& m : messages) {
        // The subscriptions use a wildcard and so also bring back the commands themselves. The
        // topic must match exactly to leave those out.
        if (m.topic != topic) {
            continue;
        }
        const nlohmann::json j = nlohmann::json::parse(m.payload, nullptr, false);
        // A missing id becomes an empty string, so a reply to a command whose id could not be read
        // starts with a space, as in " refused not JSON".
        std::string line = j.value("id", "") + " " + j.value("event", "");
        if (j.contains("reason")) {
            line += " " + j.value("reason", "");
        }
        events.push_back(line);
    }
    return events;
}

TEST(MqttCommands, CommandGoesOutOnceAndItsSenderHearsTheOutcome) {
    Broker broker;
    ASSERT_TRUE(broker.Start());
    Pty pty;
    TempDir dir("vz-mqttcmd");
    ASSERT_FALSE(pty.Path().empty());
    // Only RTU 7 is configured on channel 1, which is what makes the later command for RTU 8 one
    // to refuse.
    TempConfig config("[[channel]]\nnumber = 1\nport = \"" + pty.Path() +
                      "\"\n\n[[rtu]]\nnumber = 7\nprotocol = \"RAW\"\n\n[store]\npath = \"" +
                      dir.Path("site.db") + "\"\n\n[mqtt]\nurl = \"" + broker.Url() +
                      "\"\nprefix = \"vz\"\ncommands = true\n\n[control]\nsocket = \"\"\n");
    Subscriber replies(broker, "vz/#", "vz-test-replies", false);
    ASSERT_TRUE(replies.WaitSubscribed());
    // At 50 times the speed, the five seconds between wake-up and command take 0.1 s.
    VhfhostProcess host({"run", config.Path(), "--clock-factor", "50"}, {{"TZ", "CST-8"}},
                        "/dev/null");
    ASSERT_TRUE(host.WaitStderr([](const std::string& l) {
        return l.find("vhfhost: mqtt: taking commands on vz/+/+/command") == 0;
    })) << host.StderrText();

    Publisher publisher(broker);
    ASSERT_TRUE(publisher.Connected());
    const std::string command = R"({"id":"m1","hex":"C1C2","text":"open"})";
    // The topic carries channel 1 and RTU 7. Replies go to the same topic with "/reply" added, and
    // also to the response topic named here.
    publisher.Publish("vz/1/7/command", command, "vz/answers", "corr-1");
    // 22 bytes are the 20 of the wake-up followed by the command's C1 and C2.
    EXPECT_EQ(pty.Read(22), std::string(kWakeup) + "C1C2");
    const auto written = [](const std::vector<std::string>& events) {
        return std::find(events.begin(), events.end(), "m1 written") != events.end();
    };
    // "written" is the last of the three events, so once it is there the full list can be
    // compared.
    EXPECT_TRUE(replies.WaitMessages(
        [&](const auto& all) { return written(Events(all, "vz/1/7/command/reply")); }));
    EXPECT_TRUE(
        replies.WaitMessages([&](const auto& all) { return written(Events(all, "vz/answers")); }));
    EXPECT_THAT(Events(replies.Messages(), "vz/1/7/command/reply"),
                ::testing::ElementsAre("m1 queued", "m1 wakeup", "m1 written"));

    // Delivered again (as QoS 1 may): refused, and nothing more on the radio.
    publisher.Publish("vz/1/7/command", command);
    publisher.Publish("vz/1/8/command", R"({"id":"m2","hex":"00"})");
    publisher.Publish("vz/1/7/command", "not json");
    // Five replies are the three of the first sending plus one refusal each for the repeat and for
    // the text that is not JSON.
    EXPECT_TRUE(replies.WaitMessages([&](const auto& all) {
        return Events(all, "vz/1/8/command/reply").size() == 1 &&
               Events(all, "vz/1/7/command/reply").size() == 5;
    })) << host.StderrText();
    EXPECT_THAT(Events(replies.Messages(), "vz/1/7/command/reply"),
                ::testing::ElementsAre("m1 queued", "m1 wakeup", "m1 written",
                                       "m1 refused a command with id m1 was queued before",
                                       " refused not JSON"));
    EXPECT_THAT(Events(replies.Messages(), "vz/1/8/command/reply"),
                ::testing::ElementsAre("m2 refused RTU 8 is not configured ([[rtu]])"));
    // Read after all the refusals have come in, so the three messages have been dealt with and a
    // stray byte would have 300 ms to show up.
    EXPECT_EQ(pty.Read(1, std::chrono::milliseconds(300)), "");
    EXPECT_EQ(host.Stop(), 0) << host.StderrText();
}

TEST(MqttCommands, RelayBytesFromTheBrokerGoOutOnTheirChannelsRadio) {
    Broker broker;
    ASSERT_TRUE(broker.Start());
    Pty pty;
    ASSERT_FALSE(pty.Path().empty());
    // No RTU is configured here: relay bytes are addressed by channel, and station 7 needs no
    // entry of its own.
    TempConfig config("[[channel]]\nnumber = 1\nport = \"" + pty.Path() +
                      "\"\nrelay_protocols = \"BIN\"\n\n[mqtt]\nurl = \"" + broker.Url() +
                      "\"\nprefix = \"vz\"\ncommands = true\n\n[control]\nsocket = \"\"\n");
    // The broker leg needs a store: the default one, in the child's own folder.
    VhfhostProcess host({"run", config.Path()}, {{"TZ", "CST-8"}}, "/dev/null");
    ASSERT_TRUE(host.WaitStderr([](const std::string& l) {
        return l.find("vhfhost: mqtt: taking commands on vz/+/+/command") == 0;
    })) << host.StderrText();
    Publisher publisher(broker);
    ASSERT_TRUE(publisher.Connected());
    publisher.Publish("vz/1/relay", R"({"station":"7","hex":"7E7E01AB"})");
    // The payload's four bytes are the first thing on the line, so no wake-up goes ahead of relay
    // bytes.
    EXPECT_EQ(pty.Read(4), "7E7E01AB");
    EXPECT_TRUE(host.WaitStderr([](const std::string& l) {
        return l == "[ch 1] relay 2,0,0 relay for station 7, 4 bytes";
    })) << host.StderrText();
    // Bytes that are not hex are refused with one line, and nothing goes out.
    publisher.Publish("vz/1/relay", R"({"station":"7","hex":"zz"})");
    // The refusal is awaited before the line is checked for silence; the other way round, the
    // silence could just mean that the message had not been handled yet.
    EXPECT_TRUE(host.WaitStderr([](const std::string& l) {
        return l.find("relay on channel 1: expected") != std::string::npos;
    })) << host.StderrText();
    EXPECT_EQ(pty.Read(1, std::chrono::milliseconds(300)), "");
    EXPECT_EQ(host.Stop(), 0) << host.StderrText();
}

}  // namespace
