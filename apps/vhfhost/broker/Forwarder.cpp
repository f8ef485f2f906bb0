#include "apps/vhfhost/broker/Forwarder.h"

#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <fstream>
#include <unordered_map>
#include <vector>

#include "apps/vhfhost/broker/PointTopics.h"
#include "apps/vhfhost/format/FrameJson.h"
#include "apps/vhfhost/store/Store.h"

namespace vhfhost {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kWindow = 100;     // messages in flight, unacknowledged
constexpr int kReadBatch = 256;  // frames read from the store at a time
constexpr int kKeepAliveSeconds = 30;
constexpr std::chrono::seconds kConnectTimeout{15};
constexpr std::chrono::seconds kMaxBackoff{30};
constexpr std::chrono::milliseconds kSaveEvery{250};

std::string HostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return "localhost";
    }
    return name;
}

std::string TopicLevel(std::string_view text) {
    std::string level;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        level += (c == '/' || c == '+' || c == '#' || u < 0x20 || u == 0x7F) ? '_' : c;
    }
    return level.empty() ? "_" : level;
}

void InitLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

std::string FrameTopic(const std::string& prefix, const hostproto::DecodedFrame& frame) {
    return prefix + "/" + std::to_string(frame.channel) + "/" + TopicLevel(frame.station) + "/" +
           TopicLevel(frame.kind);
}

std::string PointTopic(const std::string& prefix, const hostproto::DecodedFrame& frame,
                       const std::string& point) {
    return prefix + "/" + std::to_string(frame.channel) + "/" + TopicLevel(frame.station) + "/" +
           TopicLevel(point);
}

std::string FramePayload(const FrameRecord& record) {
    std::string json;
    AppendFrameJson(json, record);
    return "{\"id\":" + std::to_string(record.storeId) + "," + json.substr(1);
}

// One connection to the broker: a client of its own, run by libmosquitto's thread. Its
// callbacks only note what happened, under the forwarder's lock; the forwarder's thread
// acts on it.
class Forwarder::Session {
public:
    struct Events {
        std::optional<int> connack;  // the broker's answer to the login
        std::optional<int> lost;     // the connection ended, with libmosquitto's code
        std::vector<int> acked;      // message ids acknowledged
        std::string error;           // libmosquitto's last error message (a TLS failure)
    };

    Session(Forwarder& owner, const std::string& clientId) : m_owner(owner) {
        m_client = mosquitto_new(clientId.c_str(), true, this);
        if (m_client != nullptr) {
            mosquitto_connect_callback_set(m_client, &Session::OnConnect);
            mosquitto_disconnect_callback_set(m_client, &Session::OnDisconnect);
            mosquitto_publish_callback_set(m_client, &Session::OnPublish);
            mosquitto_log_callback_set(m_client, &Session::OnLog);
            mosquitto_max_inflight_messages_set(m_client, kWindow + 1);
        }
    }
    ~Session() {
        if (m_client != nullptr) {
            if (m_started) {
                mosquitto_disconnect(m_client);
                // Until the broker answered, the client's thread may be blocked in a
                // connect to an unreachable host.
                mosquitto_loop_stop(m_client, !m_answered);
            }
            mosquitto_destroy(m_client);
        }
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    mosquitto* Client() const { return m_client; }
    void Started() { m_started = true; }
    void Answered() { m_answered = true; }
    void Connected() { m_connected = true; }
    bool IsConnected() const { return m_connected; }
    // Under the forwarder's lock.
    Events& Pending() { return m_events; }

private:
    static void OnConnect(mosquitto*, void* self, int rc) {
        auto* s = static_cast<Session*>(self);
        {
            std::scoped_lock lock(s->m_owner.m_mutex);
            s->m_events.connack = rc;
        }
        s->m_owner.m_wake.notify_one();
    }
    static void OnDisconnect(mosquitto*, void* self, int rc) {
        auto* s = static_cast<Session*>(self);
        {
            std::scoped_lock lock(s->m_owner.m_mutex);
            s->m_events.lost = rc;
        }
        s->m_owner.m_wake.notify_one();
    }
    static void OnPublish(mosquitto*, void* self, int mid) {
        auto* s = static_cast<Session*>(self);
        {
            std::scoped_lock lock(s->m_owner.m_mutex);
            s->m_events.acked.push_back(mid);
        }
        s->m_owner.m_wake.notify_one();
    }

    static void OnLog(mosquitto*, void* self, int level, const char* text) {
        if (level != MOSQ_LOG_ERR || text == nullptr) {
            return;
        }
        auto* s = static_cast<Session*>(self);
        {
            std::scoped_lock lock(s->m_owner.m_mutex);
            s->m_events.error = text;
        }
        s->m_owner.m_wake.notify_one();
    }

    Forwarder& m_owner;
    mosquitto* m_client = nullptr;
    bool m_started = false;
    bool m_answered = false;
    bool m_connected = false;
    Events m_events;
};

std::unique_ptr<Forwarder> Forwarder::Start(MqttConfig config, const std::string& storePath,
                                            std::int64_t fresh, Report report, std::string& error) {
    std::optional<MqttUrl> url = ParseMqttUrl(config.url, error);
    if (!url) {
        error = (config.where.empty() ? "--mqtt" : config.where) + ": " + error;
        return nullptr;
    }
    url->tls = url->tls || config.tls;
    std::string password;
    if (!config.passwordFile.empty()) {
        std::ifstream in(config.passwordFile);
        if (!in || !std::getline(in, password)) {
            error = "mqtt: cannot read the password file " + config.passwordFile + " (" +
                    (errno ? std::strerror(errno) : "empty") + ")";
            return nullptr;
        }
        if (!password.empty() && password.back() == '\r') {
            password.pop_back();
        }
    }
    const std::string host = HostName();
    if (config.prefix.empty()) {
        config.prefix = "vazara/" + TopicLevel(host);
    }
    while (config.prefix.size() > 1 && config.prefix.back() == '/') {
        config.prefix.pop_back();
    }
    if (config.clientId.empty()) {
        config.clientId = "vazara-" + host;
    }
    InitLibrary();
    return std::unique_ptr<Forwarder>(new Forwarder(std::move(config), std::move(*url),
                                                    std::move(password), storePath, fresh,
                                                    std::move(report)));
}

Forwarder::Forwarder(MqttConfig config, MqttUrl url, std::string password, std::string storePath,
                     std::int64_t fresh, Report report)
    : m_config(std::move(config)),
      m_url(std::move(url)),
      m_password(std::move(password)),
      m_storePath(std::move(storePath)),
      m_fresh(fresh),
      m_report(std::move(report)),
      m_thread([this] { Loop(); }) {}

Forwarder::~Forwarder() {
    Stop();
}

void Forwarder::Wake(std::int64_t lastId) {
    {
        std::scoped_lock lock(m_mutex);
        m_storedId = std::max(m_storedId, lastId);
    }
    m_wake.notify_one();
}

void Forwarder::Stop(std::chrono::milliseconds drain) {
    {
        std::scoped_lock lock(m_mutex);
        if (!m_stop) {
            m_stop = true;
            m_drainUntil = SteadyClock::now() + drain;
        }
    }
    m_wake.notify_one();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

std::int64_t Forwarder::Acknowledged() const {
    std::scoped_lock lock(m_mutex);
    return m_acknowledged;
}

ForwarderStats Forwarder::Stats() const {
    std::scoped_lock lock(m_mutex);
    ForwarderStats stats = m_stats;
    stats.backlog = std::max<std::int64_t>(0, m_storedId - m_acknowledged);
    return stats;
}

void Forwarder::Loop() {
    const std::string broker = m_url.host + ":" + std::to_string(m_url.port);
    const std::string target =
        (m_url.tls ? "mqtts://" : "mqtt://") + broker + " " + m_config.prefix;
    const std::string statusTopic = m_config.prefix + "/status";
    std::string lastProblem;
    // One line an outage: the attempts that fail after a loss are not news, a refused
    // login is.
    const auto problem = [&](std::string text) {
        while (!text.empty() && text.back() == '.') {
            text.pop_back();
        }
        const bool retry = lastProblem.starts_with("lost the broker") &&
                           text.starts_with("cannot reach the broker");
        {
            std::scoped_lock lock(m_mutex);
            m_stats.failing = true;
            m_stats.problem = text;
        }
        if (text != lastProblem && !retry) {
            m_report("mqtt: " + text + "; frames stay in the store and go out when it is back");
            lastProblem = text;
        }
    };

    std::unique_ptr<Store> store;
    SteadyClock::time_point nextStoreTry{};
    std::int64_t position = 0;  // acknowledged, with every id before it
    std::int64_t saved = 0;
    SteadyClock::time_point lastSave{};

    std::unique_ptr<Session> session;
    SteadyClock::time_point nextAttempt{};
    SteadyClock::time_point connectDeadline{};
    std::chrono::milliseconds backoff{1000};

    std::deque<std::int64_t> inflight;  // ids published, in order
    std::unordered_map<int, std::int64_t> idOfMid;
    std::unordered_set<std::int64_t> ackedIds;
    std::optional<int> statusMid;
    bool statusAcked = false;
    std::vector<FrameRecord> buffer;
    std::size_t bufferAt = 0;
    std::int64_t queuedUpTo = 0;
    bool caughtUp = false;
    double tokens = 0;
    SteadyClock::time_point lastRefill = SteadyClock::now();
    std::optional<SteadyClock::time_point> finalUntil;  // saying offline before the end

    const auto teardown = [&] {
        session.reset();
        {
            std::scoped_lock lock(m_mutex);
            m_stats.connected = false;
        }
        inflight.clear();
        idOfMid.clear();
        ackedIds.clear();
        buffer.clear();
        bufferAt = 0;
        queuedUpTo = position;
        statusMid.reset();
        nextAttempt = SteadyClock::now() + backoff;
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, kMaxBackoff);
    };
    const auto save = [&](bool now) {
        if (store && position != saved && (now || SteadyClock::now() - lastSave >= kSaveEvery)) {
            std::string error;
            if (store->SetForwardPosition(target, position, error)) {
                saved = position;
            }
            lastSave = SteadyClock::now();
        }
    };

    while (true) {
        Session::Events events;
        bool stop;
        SteadyClock::time_point drainUntil;
        std::int64_t storedId;
        {
            std::unique_lock lock(m_mutex);
            const bool sending = session && session->IsConnected() && !caughtUp;
            m_wake.wait_for(
                lock, sending ? std::chrono::milliseconds(20) : std::chrono::milliseconds(250),
                [&] {
                    return (m_stop && !finalUntil) ||
                           (session && (session->Pending().connack || session->Pending().lost ||
                                        !session->Pending().acked.empty() ||
                                        !session->Pending().error.empty())) ||
                           (m_storedId > queuedUpTo && caughtUp);
                });
            if (session) {
                std::swap(events, session->Pending());
            }
            stop = m_stop;
            drainUntil = m_drainUntil;
            storedId = m_storedId;
            if (storedId > queuedUpTo) {
                caughtUp = false;
            }
        }
        const SteadyClock::time_point now = SteadyClock::now();

        if (!store) {
            if (now >= nextStoreTry) {
                std::string error;
                store = Store::Open(m_storePath, Store::Mode::ReadWrite, error);
                nextStoreTry = now + std::chrono::seconds(1);
                if (!store) {
                    problem("cannot read the store: " + error);
                } else {
                    position = saved = store->ForwardPosition(target, m_fresh);
                    queuedUpTo = position;
                    std::scoped_lock lock(m_mutex);
                    m_acknowledged = position;
                    m_storedId = std::max(m_storedId, store->LastId());
                }
            }
            if (!store) {
                if (stop) {
                    return;
                }
                continue;
            }
        }

        for (const int mid : events.acked) {
            if (statusMid && mid == *statusMid) {
                statusAcked = true;
            } else if (auto it = idOfMid.find(mid); it != idOfMid.end()) {
                ackedIds.insert(it->second);
                idOfMid.erase(it);
            }
        }
        std::uint64_t advanced = 0;
        while (!inflight.empty() && ackedIds.erase(inflight.front()) > 0) {
            position = inflight.front();
            inflight.pop_front();
            ++advanced;
        }
        if (advanced > 0) {
            std::scoped_lock lock(m_mutex);
            m_acknowledged = position;
            m_stats.acknowledged += advanced;
            m_stats.lastAcknowledgedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count();
        }

        if (events.connack && session) {
            session->Answered();
            if (*events.connack == 0) {
                session->Connected();
                {
                    std::scoped_lock lock(m_mutex);
                    m_stats.connected = true;
                    m_stats.failing = false;
                    m_stats.problem.clear();
                }
                backoff = std::chrono::milliseconds(1000);
                m_report("mqtt: connected to " + broker + "; publishing under " + m_config.prefix +
                         "/ from store id " + std::to_string(position + 1));
                lastProblem.clear();
                int mid = 0;
                mosquitto_publish(session->Client(), &mid, statusTopic.c_str(), 6, "online", 1,
                                  true);
                queuedUpTo = position;
                caughtUp = false;
            } else {
                problem("the broker " + broker +
                        " refused the connection: " + mosquitto_connack_string(*events.connack));
                teardown();
            }
        }
        if (!events.error.empty() && session && !session->IsConnected()) {
            problem("cannot reach the broker " + broker + ": " + events.error);
            teardown();
        }
        if (events.lost && session) {
            problem((session->IsConnected() ? "lost the broker " : "cannot reach the broker ") +
                    broker + ": " + mosquitto_strerror(*events.lost));
            teardown();
        }
        if (session && !session->IsConnected() && now >= connectDeadline) {
            problem("cannot reach the broker " + broker + ": no answer within " +
                    std::to_string(kConnectTimeout.count()) + " s");
            teardown();
        }

        if (finalUntil) {
            if (statusAcked || now >= *finalUntil || !session) {
                save(true);
                return;
            }
            continue;
        }

        if (!session && !stop && now >= nextAttempt) {
            session = std::make_unique<Session>(*this, m_config.clientId);
            mosquitto* m = session->Client();
            int rc = m ? MOSQ_ERR_SUCCESS : MOSQ_ERR_NOMEM;
            if (rc == MOSQ_ERR_SUCCESS) {
                rc = mosquitto_will_set(m, statusTopic.c_str(), 7, "offline", 1, true);
            }
            if (rc == MOSQ_ERR_SUCCESS && !m_config.user.empty()) {
                rc = mosquitto_username_pw_set(
                    m, m_config.user.c_str(),
                    m_config.passwordFile.empty() ? nullptr : m_password.c_str());
            }
            if (rc == MOSQ_ERR_SUCCESS && m_url.tls) {
                const auto opt = [](const std::string& s) {
                    return s.empty() ? nullptr : s.c_str();
                };
                rc = mosquitto_tls_set(m, opt(m_config.caFile),
                                       m_config.caFile.empty() ? "/etc/ssl/certs" : nullptr,
                                       opt(m_config.certFile), opt(m_config.keyFile), nullptr);
            }
            if (rc == MOSQ_ERR_SUCCESS) {
                rc = mosquitto_connect_async(m, m_url.host.c_str(), m_url.port, kKeepAliveSeconds);
            }
            if (rc == MOSQ_ERR_SUCCESS) {
                rc = mosquitto_loop_start(m);
                if (rc == MOSQ_ERR_SUCCESS) {
                    session->Started();
                }
            }
            if (rc != MOSQ_ERR_SUCCESS) {
                problem("cannot reach the broker " + broker + ": " +
                        (rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc)));
                teardown();
            } else {
                connectDeadline = now + kConnectTimeout;
            }
        }

        if (session && session->IsConnected()) {
            const double seconds = std::chrono::duration<double>(now - lastRefill).count();
            lastRefill = now;
            tokens = std::min(tokens + seconds * m_config.rate, std::max(1.0, m_config.rate / 10));
            while (static_cast<int>(inflight.size()) < kWindow && tokens >= 1) {
                if (bufferAt == buffer.size()) {
                    std::string error;
                    bufferAt = 0;
                    if (!store->ReadAfter(queuedUpTo, kReadBatch, buffer, error)) {
                        problem(error);
                        buffer.clear();
                    }
                    if (buffer.empty()) {
                        caughtUp = true;
                        break;
                    }
                }
                const FrameRecord& r = buffer[bufferAt];
                const std::string topic = FrameTopic(m_config.prefix, r.frame);
                const std::string payload = FramePayload(r);
                if (m_config.points) {
                    // Each point's last value, retained, ahead of its frame: the broker
                    // has them once it acknowledges the frame.
                    for (const auto& [pointTopic, value] : PointMessages(m_config.prefix, r)) {
                        mosquitto_publish(session->Client(), nullptr, pointTopic.c_str(),
                                          static_cast<int>(value.size()), value.data(),
                                          m_config.qos, true);
                    }
                }
                int mid = 0;
                if (mosquitto_publish(session->Client(), &mid, topic.c_str(),
                                      static_cast<int>(payload.size()), payload.data(),
                                      m_config.qos, false) != MOSQ_ERR_SUCCESS) {
                    break;  // the connection is going; the loss is reported when it is gone
                }
                ++bufferAt;
                {
                    std::scoped_lock lock(m_mutex);
                    ++m_stats.published;
                }
                idOfMid[mid] = r.storeId;
                inflight.push_back(r.storeId);
                queuedUpTo = r.storeId;
                tokens -= 1;
            }
        }
        save(false);

        if (stop) {
            const bool done = inflight.empty() && caughtUp && queuedUpTo >= storedId;
            if (done || now >= drainUntil || !session || !session->IsConnected()) {
                save(true);
                if (!session || !session->IsConnected()) {
                    return;
                }
                int mid = 0;
                if (mosquitto_publish(session->Client(), &mid, statusTopic.c_str(), 7, "offline", 1,
                                      true) != MOSQ_ERR_SUCCESS) {
                    return;
                }
                statusMid = mid;
                statusAcked = false;
                finalUntil = now + std::chrono::seconds(1);
            }
        }
    }
}

}  // namespace vhfhost
