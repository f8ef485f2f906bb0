#include "apps/vhfhost/broker/CommandTopic.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "apps/vhfhost/broker/Forwarder.h"
#include "apps/vhfhost/config/Endpoints.h"
#include "apps/vhfhost/format/CommandJson.h"

namespace vhfhost {
namespace {

constexpr int kKeepAliveSeconds = 30;
// Between attempts to reach the broker: from 1 s, doubling, to 30 s.
constexpr int kRetryFirstSeconds = 1;
constexpr int kRetryLongestSeconds = 30;
// How long a stop waits for the disconnect to be written.
constexpr std::chrono::seconds kStopPatience{2};

std::optional<int> Number(std::string_view text) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0) {
        return std::nullopt;
    }
    return value;
}

std::string Json(const nlohmann::ordered_json& json) {
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

struct CommandTopic::Publisher {
    std::mutex mutex;
    mosquitto* client = nullptr;
    const WakeFd* wake = nullptr;  // the client's loop, to write what is queued

    void Publish(const std::string& topic, const std::string& payload,
                 const std::string& correlation = {}) {
        std::scoped_lock lock(mutex);
        if (client == nullptr || topic.empty()) {
            return;
        }
        mosquitto_property* props = nullptr;
        if (!correlation.empty()) {
            mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                          static_cast<std::uint16_t>(correlation.size()));
        }
        mosquitto_publish_v5(client, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 1, false, props);
        mosquitto_property_free_all(&props);
        wake->Signal();
    }
};

std::unique_ptr<CommandTopic> CommandTopic::Start(const MqttConfig& config, Handlers handlers,
                                                  std::string& error) {
    std::optional<MqttUrl> url = ParseMqttUrl(config.url, error);
    if (!url) {
        error = (config.where.empty() ? "--mqtt" : config.where) + ": " + error;
        return nullptr;
    }
    MqttConfig resolved = config;
    std::string password;
    if (!ResolveBrokerLogin(resolved, password, error)) {
        return nullptr;
    }
    std::string prefix = resolved.prefix;
    // Its own client id: the forwarder's session is not taken over.
    const std::string clientId = resolved.clientId + "-commands";
    mosquitto_lib_init();
    std::unique_ptr<CommandTopic> topic(new CommandTopic(std::move(handlers), std::move(prefix)));
    // A persistent session: QoS 1 messages sent while the program was away still come.
    mosquitto* m = mosquitto_new(clientId.c_str(), false, topic.get());
    if (m == nullptr) {
        error = "mqtt: cannot make the command client";
        return nullptr;
    }
    topic->m_client = m;
    topic->m_publisher->client = m;
    topic->m_publisher->wake = &topic->m_wake;
    // Replies are published from other threads; they only queue, and the loop writes.
    mosquitto_threaded_set(m, true);
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_v5_callback_set(m, &CommandTopic::OnConnect);
    mosquitto_message_v5_callback_set(m, &CommandTopic::OnMessage);
    mosquitto_subscribe_v5_callback_set(m, &CommandTopic::OnSubscribe);
    mosquitto_disconnect_v5_callback_set(m, &CommandTopic::OnDisconnect);
    int rc = MOSQ_ERR_SUCCESS;
    if (!config.user.empty()) {
        rc = mosquitto_username_pw_set(m, config.user.c_str(),
                                       config.passwordFile.empty() ? nullptr : password.c_str());
    }
    if (rc == MOSQ_ERR_SUCCESS && (url->tls || config.tls)) {
        const auto opt = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
        rc = mosquitto_tls_set(m, opt(config.caFile),
                               config.caFile.empty() ? "/etc/ssl/certs" : nullptr,
                               opt(config.certFile), opt(config.keyFile), nullptr);
    }
    if (rc == MOSQ_ERR_SUCCESS) {
        // A broker that is not there yet is tried again by the loop.
        mosquitto_connect_bind_async(m, url->host.c_str(), url->port, kKeepAliveSeconds, nullptr);
        rc = topic->m_wake ? MOSQ_ERR_SUCCESS : MOSQ_ERR_ERRNO;
    }
    if (rc == MOSQ_ERR_SUCCESS) {
        topic->m_loop = std::thread([t = topic.get()] { t->Loop(); });
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        error = std::string("mqtt: commands: ") + mosquitto_strerror(rc);
        return nullptr;
    }
    return topic;
}

CommandTopic::CommandTopic(Handlers handlers, std::string prefix)
    : m_handlers(std::move(handlers)),
      m_prefix(std::move(prefix)),
      m_commands(m_prefix + "/+/+/command"),
      m_relays(m_prefix + "/+/relay"),
      m_publisher(std::make_shared<Publisher>()) {}

CommandTopic::~CommandTopic() {
    {
        std::scoped_lock lock(m_publisher->mutex);
        m_publisher->client = nullptr;
        m_publisher->wake = nullptr;
    }
    if (m_client != nullptr) {
        mosquitto_disconnect(m_client);
        if (m_loop.joinable()) {
            m_quit = true;
            m_wake.Signal();
            m_loop.join();
        }
        mosquitto_destroy(m_client);
    }
}

// Until the topic ends: the client driven by poll() (ClientLoop.h); with no connection
// (never made, or lost) it tries again, waiting longer each time, as long as the broker
// stays away. At the end, a connected client goes on until its disconnect is written, for
// kStopPatience at the most.
void CommandTopic::Loop() {
    int retrySeconds = kRetryFirstSeconds;
    std::chrono::steady_clock::time_point stopBy{};
    while (true) {
        if (m_quit) {
            const auto now = std::chrono::steady_clock::now();
            if (stopBy == std::chrono::steady_clock::time_point{}) {
                stopBy = now + kStopPatience;
            }
            if (!m_connected || mosquitto_socket(m_client) < 0 || now >= stopBy) {
                return;
            }
        }
        if (m_connected) {
            retrySeconds = kRetryFirstSeconds;
        }
        int rc = MOSQ_ERR_SUCCESS;
        if (!DriveClientOnce(m_client, m_wake, retrySeconds * 1000, &rc)) {
            return;
        }
        if (rc == MOSQ_ERR_NO_CONN && !m_quit) {
            mosquitto_reconnect_async(m_client);
            retrySeconds = std::min(retrySeconds * 2, kRetryLongestSeconds);
        }
    }
}

void CommandTopic::OnDisconnect(mosquitto*, void* self, int, const mqtt5__property*) {
    static_cast<CommandTopic*>(self)->m_connected = false;
}

void CommandTopic::OnConnect(mosquitto* client, void* self, int rc, int, const mqtt5__property*) {
    auto& topic = *static_cast<CommandTopic*>(self);
    if (rc != 0) {
        topic.m_handlers.report("mqtt: commands: the broker refused the connection: " +
                                std::string(mosquitto_reason_string(rc)));
        return;
    }
    topic.m_connected = true;
    char* const filters[] = {const_cast<char*>(topic.m_commands.c_str()),
                             const_cast<char*>(topic.m_relays.c_str())};
    mosquitto_subscribe_multiple(client, nullptr, 2, filters, 1, 0, nullptr);
}

void CommandTopic::OnSubscribe(mosquitto*, void* self, int, int count, const int* granted,
                               const mqtt5__property*) {
    auto& topic = *static_cast<CommandTopic*>(self);
    const bool taken = count == 2 && granted[0] <= 2 && granted[1] <= 2;
    const std::string what = topic.m_commands + " and " + topic.m_relays;
    if (taken) {
        topic.m_handlers.note("mqtt: taking commands on " + what);
    } else {
        topic.m_handlers.report("mqtt: the broker refused the subscription to " + what);
    }
}

void CommandTopic::OnMessage(mosquitto*, void* self, const mosquitto_message* message,
                             const mqtt5__property* props) {
    auto& topic = *static_cast<CommandTopic*>(self);
    std::string_view name = message->topic != nullptr ? message->topic : "";
    if (name.size() <= topic.m_prefix.size() + 1 ||
        name.substr(0, topic.m_prefix.size()) != topic.m_prefix) {
        return;
    }
    name.remove_prefix(topic.m_prefix.size() + 1);
    // <channel>/<station>/command or <channel>/relay
    std::vector<std::string_view> levels;
    for (std::size_t at = 0; at <= name.size();) {
        const std::size_t end = std::min(name.find('/', at), name.size());
        levels.push_back(name.substr(at, end - at));
        at = end + 1;
    }
    const std::string_view payload(
        static_cast<const char*>(message->payload),
        message->payload != nullptr ? static_cast<std::size_t>(message->payloadlen) : 0);
    const std::optional<int> channel = levels.empty() ? std::nullopt : Number(levels[0]);
    if (!channel || payload.size() > kMaxPayload) {
        topic.m_handlers.report("mqtt: a message on " + std::string(message->topic).substr(0, 200) +
                                " was not taken (no channel number, or too long)");
        return;
    }
    if (levels.size() == 3 && levels[2] == "command") {
        const std::optional<int> rtu = Number(levels[1]);
        if (rtu) {
            topic.Command(*channel, *rtu, payload, props);
        }
    } else if (levels.size() == 2 && levels[1] == "relay") {
        topic.Relay(*channel, payload);
    }
}

void CommandTopic::Command(int channel, int rtu, std::string_view payload,
                           const mqtt5__property* props) {
    const std::string reply =
        m_prefix + "/" + std::to_string(channel) + "/" + std::to_string(rtu) + "/command/reply";
    std::string responseTopic;
    std::string correlation;
    char* response = nullptr;
    if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &response, false) !=
        nullptr) {
        responseTopic = response;
        std::free(response);
    }
    void* data = nullptr;
    std::uint16_t size = 0;
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &size, false) !=
        nullptr) {
        correlation.assign(static_cast<const char*>(data), size);
        std::free(data);
    }
    CommandRequest request;
    request.rtu = rtu;
    request.source = "mqtt";
    const nlohmann::json json = nlohmann::json::parse(payload, nullptr, false);
    std::string error;
    if (json.is_discarded()) {
        error = "not JSON";
    } else if (CommandFromJson(json, request, false, error)) {
        const std::optional<int> home = m_handlers.channelOf(rtu);
        if (home && *home != channel) {
            error = "RTU " + std::to_string(rtu) + " is on channel " + std::to_string(*home);
        }
    }
    if (!error.empty()) {
        m_handlers.report("mqtt: send: " + error);
        CommandOutcome refused;
        refused.id = request.id;
        refused.rtu = rtu;
        refused.channel = channel;
        refused.detail = error;
        Reply(reply, responseTopic, correlation, refused);
        return;
    }
    const auto listener = [publisher = std::weak_ptr<Publisher>(m_publisher), reply, responseTopic,
                           correlation](const CommandOutcome& outcome) {
        if (const std::shared_ptr<Publisher> p = publisher.lock()) {
            const std::string body = Json(OutcomeToJson(outcome));
            p->Publish(reply, body);
            p->Publish(responseTopic, body, correlation);
        }
    };
    const CommandOutcome outcome = m_handlers.submit(std::move(request), listener);
    if (outcome.event == CommandEvent::Refused) {
        Reply(reply, responseTopic, correlation, outcome);
    }
}

void CommandTopic::Reply(const std::string& topic, const std::string& responseTopic,
                         const std::string& correlation, const CommandOutcome& outcome) {
    const std::string body = Json(OutcomeToJson(outcome));
    m_publisher->Publish(topic, body);
    m_publisher->Publish(responseTopic, body, correlation);
}

void CommandTopic::Relay(int channel, std::string_view payload) {
    const nlohmann::json json = nlohmann::json::parse(payload, nullptr, false);
    std::vector<std::uint8_t> bytes;
    const std::string hex = json.is_object() && json.contains("hex") && json["hex"].is_string()
                                ? json["hex"].get<std::string>()
                                : std::string();
    const std::string station =
        json.is_object() && json.contains("station") && json["station"].is_string()
            ? json["station"].get<std::string>()
            : std::string();
    if (hex.empty() || !ParseHexBytes(hex, bytes)) {
        m_handlers.report("mqtt: relay on channel " + std::to_string(channel) +
                          ": expected {\"station\": ..., \"hex\": ...}");
        return;
    }
    if (!m_handlers.relay(channel, station, bytes)) {
        m_handlers.report("mqtt: relay on channel " + std::to_string(channel) +
                          ": not sent (no such channel running, or too many bytes)");
    }
}

}  // namespace vhfhost
