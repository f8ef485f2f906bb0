#pragma once
// Commands and relay bytes from the broker ([mqtt] commands = true). A client of its own,
// beside the forwarder, subscribes at QoS 1 to
//   <prefix>/<channel>/<station>/command  {"id", "hex", "text", "due", "expires"}
//   <prefix>/<channel>/relay              {"station", "hex"}
// and hands each command to the program's one command path. Its outcome events go to
// <prefix>/<channel>/<station>/command/reply, and to the MQTT 5 response topic with its
// correlation data when the sender gave them, as JSON with the id. The broker's login,
// TLS and ACLs are what guard the topics.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "apps/vhfhost/broker/ClientLoop.h"
#include "apps/vhfhost/config/Config.h"
#include "apps/vhfhost/format/CommandRecord.h"

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;  // NOLINT(bugprone-reserved-identifier): libmosquitto's name

namespace vhfhost {

class CommandTopic {
public:
    struct Handlers {
        // The command path; the listener hears the command's events.
        std::function<CommandOutcome(CommandRequest, OutcomeListener)> submit;
        // Relay bytes for a channel; false when they cannot go.
        std::function<bool(int channel, std::string_view station, std::span<const std::uint8_t>)>
            relay;
        // The channel an RTU's commands go out on, or nothing.
        std::function<std::optional<int>(int rtu)> channelOf;
        std::function<void(const std::string&)> report;  // what went wrong
        std::function<void(const std::string&)> note;    // the subscription taken
    };

    // Connects in the background and reconnects by itself. Null, with `error`, for a url
    // or password file that cannot work.
    static std::unique_ptr<CommandTopic> Start(const MqttConfig& config, Handlers handlers,
                                               std::string& error);
    ~CommandTopic();
    CommandTopic(const CommandTopic&) = delete;
    CommandTopic& operator=(const CommandTopic&) = delete;

    // Longest message taken.
    static constexpr std::size_t kMaxPayload = 96 * 1024;

private:
    CommandTopic(Handlers handlers, std::string prefix);
    static void OnConnect(mosquitto* client, void* self, int rc, int flags,
                          const mqtt5__property* props);
    static void OnSubscribe(mosquitto* client, void* self, int mid, int count, const int* granted,
                            const mqtt5__property* props);
    static void OnMessage(mosquitto* client, void* self, const mosquitto_message* message,
                          const mqtt5__property* props);
    static void OnDisconnect(mosquitto* client, void* self, int rc, const mqtt5__property* props);
    void Loop();
    void Command(int channel, int rtu, std::string_view payload, const mqtt5__property* props);
    void Relay(int channel, std::string_view payload);
    // Publishes one event to the reply topic and, when given, the response topic.
    void Reply(const std::string& topic, const std::string& responseTopic,
               const std::string& correlation, const CommandOutcome& outcome);

    // What a command's listener publishes through: it may outlive this object (a command
    // still waiting), and then publishes nothing.
    struct Publisher;

    Handlers m_handlers;
    std::string m_prefix;
    std::string m_commands;  // the topic filters subscribed to
    std::string m_relays;
    mosquitto* m_client = nullptr;
    std::shared_ptr<Publisher> m_publisher;
    WakeFd m_wake;
    std::atomic<bool> m_quit = false;
    std::atomic<bool> m_connected = false;  // the broker took the login
    std::thread m_loop;                     // last: runs on the rest
};

}  // namespace vhfhost
