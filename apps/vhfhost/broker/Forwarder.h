#pragma once
// Store and forward to an MQTT broker: frames go out from the store in id order, and one
// counts as sent only when the broker acknowledges it (QoS 1). How far the broker has
// acknowledged is kept in the store, so a broker that is down or unreachable for hours,
// or a restart of the program, loses nothing: the backlog goes out oldest first, as fast
// as the broker acknowledges (a window of messages in flight; `rate` caps it only where
// configured). A retained <prefix>/status says online, or offline as the will.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "apps/vhfhost/config/Config.h"
#include "apps/vhfhost/config/Endpoints.h"
#include "apps/vhfhost/format/FrameRecord.h"
#include "apps/vhfhost/store/Store.h"

struct mosquitto;

namespace vhfhost {

// What every client of the broker takes from [mqtt]: the password (the first line of its
// file) and, where none is given, the prefix "vazara/<host>" and the client id
// "vazara-<host>"; the prefix without trailing slashes. False, with one line in `error`,
// when the password file cannot be read.
bool ResolveBrokerLogin(MqttConfig& config, std::string& password, std::string& error);

// <prefix>/<channel>/<station>/<kind>, each level cleared of '/', '+', '#' and controls.
std::string FrameTopic(const std::string& prefix, const hostproto::DecodedFrame& frame);
// <prefix>/<channel>/<station>/<point>, the same way.
std::string PointTopic(const std::string& prefix, const hostproto::DecodedFrame& frame,
                       const std::string& point);
// The frame's JSON line with the store id first: {"id":N,"channel":...}.
std::string FramePayload(const FrameRecord& record);

// What the forwarder has done, for the metrics and the health check.
struct ForwarderStats {
    bool connected = false;
    bool failing = false;                 // a connection attempt or the connection failed
    std::uint64_t published = 0;          // frames handed to the broker (again after a loss)
    std::uint64_t acknowledged = 0;       // frames the broker acknowledged
    std::int64_t lastAcknowledgedMs = 0;  // Unix time of the last acknowledgement; 0: none
    std::int64_t backlog = 0;             // frames stored and not yet acknowledged
    std::string problem;                  // the last failure; empty while connected
};

class Forwarder {
public:
    using Report = std::function<void(const std::string&)>;

    // Fills in the defaults (prefix, client id) and starts the forwarder's thread. A
    // broker target the store has not seen gets the frames after id `fresh`. Null, with
    // one line in `error`, for a url that does not parse or a password file that cannot
    // be read.
    static std::unique_ptr<Forwarder> Start(MqttConfig config, const StoreFile& store,
                                            std::int64_t fresh, Report report, std::string& error);
    ~Forwarder();
    Forwarder(const Forwarder&) = delete;
    Forwarder& operator=(const Forwarder&) = delete;

    // New frames are in the store up to this id.
    void Wake(std::int64_t lastId);
    // Goes on forwarding until the store is sent or `drain` is over, says offline and
    // disconnects. Safe to call twice.
    void Stop(std::chrono::milliseconds drain = std::chrono::milliseconds(0));

    // The highest id the broker has acknowledged with every id before it.
    std::int64_t Acknowledged() const;
    ForwarderStats Stats() const;
    const std::string& Prefix() const { return m_config.prefix; }

private:
    Forwarder(MqttConfig config, MqttUrl url, std::string password, const StoreFile& store,
              std::int64_t fresh, Report report);
    class Session;
    class Machine;

    MqttConfig m_config;
    MqttUrl m_url;
    std::string m_password;
    const StoreFile& m_store;
    std::int64_t m_fresh;
    Report m_report;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::chrono::steady_clock::time_point m_drainUntil{};
    std::int64_t m_storedId = 0;
    std::int64_t m_acknowledged = 0;
    ForwarderStats m_stats;  // under m_mutex; backlog made when read
    std::thread m_thread;
};

}  // namespace vhfhost
