#include "apps/vhfhost/broker/Forwarder.h"

#include <mosquitto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <fstream>
#include <unordered_map>
#include <vector>

#include "apps/vhfhost/broker/ClientLoop.h"
#include "apps/vhfhost/broker/PointTopics.h"
#include "apps/vhfhost/format/FrameJson.h"
#include "apps/vhfhost/store/Store.h"

namespace vhfhost {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kWindow = 256;     // messages in flight, unacknowledged
constexpr int kReadBatch = 256;  // frames read from the store at a time
constexpr int kKeepAliveSeconds = 30;
constexpr std::chrono::seconds kConnectTimeout{15};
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

bool ResolveBrokerLogin(MqttConfig& config, std::string& password, std::string& error) {
    password.clear();
    if (!config.passwordFile.empty()) {
        std::ifstream in(config.passwordFile);
        if (!in || !std::getline(in, password)) {
            error = "mqtt: cannot read the password file " + config.passwordFile + " (" +
                    (errno ? std::strerror(errno) : "empty") + ")";
            return false;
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
    return true;
}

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

// One connection to the broker: a client of its own, driven by a thread of the session's
// own that polls its socket (ClientLoop.h). Its callbacks only note what happened, under the
// forwarder's lock; the forwarder's thread acts on it.
class Forwarder::Session {
public:
    struct Events {
        std::optional<int> connack;  // the broker's answer to the login
        std::optional<int> lost;     // the connection ended, with libmosquitto's code
        std::vector<int> acked;      // message ids acknowledged
        std::string error;           // libmosquitto's last error message (a TLS failure)

        bool Any() const { return connack || lost || !acked.empty() || !error.empty(); }
    };

    Session(Forwarder& owner, const std::string& clientId) : m_owner(owner) {
        m_client = mosquitto_new(clientId.c_str(), true, this);
        if (m_client != nullptr) {
            mosquitto_connect_callback_set(m_client, &Session::OnConnect);
            mosquitto_disconnect_callback_set(m_client, &Session::OnDisconnect);
            mosquitto_publish_callback_set(m_client, &Session::OnPublish);
            mosquitto_log_callback_set(m_client, &Session::OnLog);
            mosquitto_max_inflight_messages_set(m_client, kWindow + 1);
            // Publishing from the forwarder's thread then only queues; the loop writes.
            mosquitto_threaded_set(m_client, true);
        }
    }
    ~Session() {
        if (m_loop.joinable()) {
            mosquitto_disconnect(m_client);
            m_quit = true;
            Kick();
            m_loop.join();
        }
        if (m_client != nullptr) {
            mosquitto_destroy(m_client);
        }
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Starts the loop once the client is connecting; libmosquitto's code.
    int Start() {
        if (!m_wake) {
            return MOSQ_ERR_ERRNO;
        }
        m_loop = std::thread([this] { Loop(); });
        return MOSQ_ERR_SUCCESS;
    }
    // mosquitto_publish, with the loop woken to write it.
    int Publish(int* mid, const std::string& topic, std::string_view payload, int qos,
                bool retain) {
        const int rc =
            mosquitto_publish(m_client, mid, topic.c_str(), static_cast<int>(payload.size()),
                              payload.data(), qos, retain);
        Kick();
        return rc;
    }
    mosquitto* Client() const { return m_client; }
    void Answered() { m_answered = true; }
    // Under the forwarder's lock.
    Events& Pending() { return m_events; }

private:
    // Until the session is over: reads when the socket is readable, writes when it is
    // writable and something is queued, and lets libmosquitto keep the connection alive
    // (its keep-alive and retries want a call at least each second). A lost connection
    // is not tried again here: the forwarder makes a new session. At the end, a session
    // the broker answered goes on until its disconnect is written; one still connecting
    // leaves at once.
    void Loop() {
        while (true) {
            if (m_quit && (!m_answered || mosquitto_socket(m_client) < 0)) {
                return;
            }
            if (!DriveClientOnce(m_client, m_wake, -1)) {
                return;
            }
        }
    }
    void Kick() { m_wake.Signal(); }

    template <typename Note>
    static void Record(void* self, Note note) {
        auto* s = static_cast<Session*>(self);
        {
            std::scoped_lock lock(s->m_owner.m_mutex);
            note(s->m_events);
        }
        s->m_owner.m_wake.notify_one();
    }
    static void OnConnect(mosquitto*, void* self, int rc) {
        Record(self, [rc](Events& e) { e.connack = rc; });
    }
    static void OnDisconnect(mosquitto*, void* self, int rc) {
        Record(self, [rc](Events& e) { e.lost = rc; });
    }
    static void OnPublish(mosquitto*, void* self, int mid) {
        Record(self, [mid](Events& e) { e.acked.push_back(mid); });
    }
    static void OnLog(mosquitto*, void* self, int level, const char* text) {
        if (level == MOSQ_LOG_ERR && text != nullptr) {
            Record(self, [text](Events& e) { e.error = text; });
        }
    }

    Forwarder& m_owner;
    mosquitto* m_client = nullptr;
    std::atomic<bool> m_answered = false;
    std::atomic<bool> m_quit = false;
    WakeFd m_wake;
    Events m_events;
    std::thread m_loop;  // last: runs on the rest
};

// A message ready to publish: a stored frame's topic and payload, and its points' retained
// messages.
struct Message {
    std::int64_t id;
    std::string topic;
    std::string payload;
    std::vector<std::pair<std::string, std::string>> points;
};

// Reads and formats the next messages on a thread of its own, one batch ahead of the
// publishing, so that a backlog goes out at the broker's pace, not at the pace of
// reading and formatting between acknowledgements. It has a connection of its own.
class Prefetch {
public:
    Prefetch(const StoreFile& file, std::string prefix)
        : m_file(file), m_prefix(std::move(prefix)), m_thread([this] { Run(); }) {}
    ~Prefetch() {
        {
            std::scoped_lock lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    Prefetch(const Prefetch&) = delete;
    Prefetch& operator=(const Prefetch&) = delete;

    // Starts reading the messages after `afterId`, unless that is under way.
    void Ask(std::int64_t afterId) {
        {
            std::scoped_lock lock(m_mutex);
            if (m_asked == afterId) {
                return;
            }
            m_asked = afterId;
            m_ready = false;
        }
        m_wake.notify_all();
    }
    // The messages after `afterId` (waiting for them when they were asked for; read
    // now when not); false, with `error`, when the store could not be read.
    bool Take(std::int64_t afterId, std::vector<Message>& out, std::string& error) {
        std::unique_lock lock(m_mutex);
        if (m_asked != afterId) {
            m_asked = afterId;
            m_ready = false;
            m_wake.notify_all();
        }
        m_done.wait(lock, [this] { return m_ready; });
        std::swap(out, m_batch);
        m_batch.clear();
        error = m_error;
        m_asked = -1;
        m_ready = false;
        return error.empty();
    }

private:
    void Run() {
        std::vector<FrameRecord> records;
        std::unique_lock lock(m_mutex);
        while (true) {
            m_wake.wait(lock, [this] { return m_stop || (m_asked >= 0 && !m_ready); });
            if (m_stop) {
                return;
            }
            const std::int64_t after = m_asked;
            lock.unlock();
            std::vector<Message> batch;
            const std::string error = Read(after, records, batch);
            lock.lock();
            if (m_asked == after) {  // not asked for another meanwhile
                m_batch = std::move(batch);
                m_error = error;
                m_ready = true;
                m_done.notify_all();
            }
        }
    }

    std::string Read(std::int64_t after, std::vector<FrameRecord>& records,
                     std::vector<Message>& batch) {
        std::string error;
        if (!m_store && !(m_store = m_file.Connect(error))) {
            return error;
        }
        if (!m_store->ReadAfter(after, kReadBatch, records, error)) {
            m_store.reset();  // a fresh connection next time
            return error;
        }
        for (const FrameRecord& r : records) {
            batch.push_back({r.storeId, FrameTopic(m_prefix, r.frame), FramePayload(r),
                             PointMessages(m_prefix, r)});
        }
        return "";
    }

    const StoreFile& m_file;
    const std::string m_prefix;
    std::unique_ptr<Store> m_store;  // used on the thread only
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    bool m_stop = false;
    std::int64_t m_asked = -1;  // the id the batch being read comes after; -1: none
    bool m_ready = false;
    std::vector<Message> m_batch;
    std::string m_error;
    std::thread m_thread;  // last: starts once the rest is made
};

// The forwarder's thread, one state at a time:
//  - OpenStore: no connection to the store yet; tried again each second.
//  - BackOff: no connection to the broker; the next attempt is due soon after a broker
//    that was lost or could not be reached (so a backlog goes out soon after it is
//    back), later after a refused login.
//  - Connect: a connection is under way; waits for the broker's answer, a failure (a
//    TLS error is said as such) or the connect timeout.
//  - CatchUp: connected, with frames in the store not yet published: keeps a window of
//    them in flight, refilled as the broker acknowledges.
//  - Live: connected, everything stored is published; woken by new frames and acks.
//  - SayOffline: stopping; the retained "offline" is out, waiting briefly for its ack.
// At stop a connected forwarder goes on until what is stored is sent or the drain time
// is over; the acknowledged position is saved on the way out of every state.
class Forwarder::Machine {
public:
    explicit Machine(Forwarder& owner)
        : m_f(owner),
          m_broker(owner.m_url.host + ":" + std::to_string(owner.m_url.port)),
          m_target((owner.m_url.tls ? "mqtts://" : "mqtt://") + m_broker + " " +
                   owner.m_config.prefix),
          m_statusTopic(owner.m_config.prefix + "/status") {}

    void Run() {
        while (m_state != State::Done) {
            const Tick tick = Wait();
            TakeAcks(tick.events.acked);
            m_state = Step(tick);
        }
        Save(true);
    }

private:
    enum class State { OpenStore, BackOff, Connect, CatchUp, Live, SayOffline, Done };
    struct Tick {
        Session::Events events;
        bool stop = false;
        SteadyClock::time_point drainUntil;
        std::int64_t storedId = 0;
        SteadyClock::time_point now;
    };

    State Step(const Tick& t) {
        switch (m_state) {
            case State::OpenStore:
                return OpenStore(t);
            case State::BackOff:
                return BackOff(t);
            case State::Connect:
                return Connect(t);
            case State::CatchUp:
            case State::Live:
                return Connected(t);
            case State::SayOffline:
                return SayOffline(t);
            case State::Done:
                break;
        }
        return State::Done;
    }

    // How long the state may sleep when nothing happens.
    std::chrono::milliseconds Patience(SteadyClock::time_point now) const {
        using std::chrono::milliseconds;
        const auto until = [now](SteadyClock::time_point t) {
            return std::clamp(std::chrono::ceil<milliseconds>(t - now), milliseconds(0), kIdleWait);
        };
        if (m_stopSeen && m_state != State::SayOffline) {
            return until(m_drainUntil);
        }
        switch (m_state) {
            case State::OpenStore:
                return until(m_nextStoreTry);
            case State::BackOff:
                return until(m_nextAttempt);
            case State::Connect:
                return until(m_connectDeadline);
            case State::CatchUp:
                return m_f.m_config.rate > 0
                           ? milliseconds(1 + static_cast<int>(1000 / m_f.m_config.rate))
                           : kIdleWait;
            default:
                return kIdleWait;
        }
    }

    Tick Wait() {
        Tick t;
        std::unique_lock lock(m_f.m_mutex);
        m_f.m_wake.wait_for(lock, Patience(SteadyClock::now()), [&] {
            return (m_f.m_stop && !m_stopSeen) || (m_session && m_session->Pending().Any()) ||
                   (m_state == State::Live && m_f.m_storedId > m_queuedUpTo);
        });
        if (m_session) {
            std::swap(t.events, m_session->Pending());
        }
        t.stop = m_stopSeen = m_f.m_stop;
        t.drainUntil = m_drainUntil = m_f.m_drainUntil;
        t.storedId = m_f.m_storedId;
        t.now = SteadyClock::now();
        return t;
    }

    State OpenStore(const Tick& t) {
        if (t.now >= m_nextStoreTry) {
            std::string error;
            m_store = m_f.m_store.Connect(error);
            m_nextStoreTry = t.now + std::chrono::seconds(1);
            if (!m_store) {
                Problem("cannot read the store: " + error);
            } else {
                m_position = m_saved = m_store->ForwardPosition(m_target, m_f.m_fresh);
                m_queuedUpTo = m_position;
                std::scoped_lock lock(m_f.m_mutex);
                m_f.m_acknowledged = m_position;
                m_f.m_storedId = std::max(m_f.m_storedId, m_store->LastId());
            }
        }
        if (t.stop) {
            return State::Done;
        }
        return m_store ? State::BackOff : State::OpenStore;
    }

    State BackOff(const Tick& t) {
        if (t.stop) {
            return State::Done;
        }
        if (t.now < m_nextAttempt) {
            return State::BackOff;
        }
        const int rc = StartSession();
        if (rc != MOSQ_ERR_SUCCESS) {
            return Lost("cannot reach the broker " + m_broker + ": " +
                            (rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc)),
                        kLostBackoff);
        }
        m_connectDeadline = t.now + kConnectTimeout;
        return State::Connect;
    }

    // A new client, set up and connecting; libmosquitto's code.
    int StartSession() {
        m_session = std::make_unique<Session>(m_f, m_f.m_config.clientId);
        mosquitto* m = m_session->Client();
        const MqttConfig& c = m_f.m_config;
        int rc = m ? MOSQ_ERR_SUCCESS : MOSQ_ERR_NOMEM;
        if (rc == MOSQ_ERR_SUCCESS) {
            rc = mosquitto_will_set(m, m_statusTopic.c_str(), 7, "offline", 1, true);
        }
        if (rc == MOSQ_ERR_SUCCESS && !c.user.empty()) {
            rc = mosquitto_username_pw_set(
                m, c.user.c_str(), c.passwordFile.empty() ? nullptr : m_f.m_password.c_str());
        }
        if (rc == MOSQ_ERR_SUCCESS && m_f.m_url.tls) {
            const auto opt = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
            rc = mosquitto_tls_set(m, opt(c.caFile), c.caFile.empty() ? "/etc/ssl/certs" : nullptr,
                                   opt(c.certFile), opt(c.keyFile), nullptr);
        }
        if (rc == MOSQ_ERR_SUCCESS) {
            rc = mosquitto_connect_async(m, m_f.m_url.host.c_str(), m_f.m_url.port,
                                         kKeepAliveSeconds);
        }
        if (rc == MOSQ_ERR_SUCCESS) {
            rc = m_session->Start();
        }
        return rc;
    }

    State Connect(const Tick& t) {
        const Session::Events& e = t.events;
        if (e.connack) {
            m_session->Answered();
            if (*e.connack != 0) {
                return Lost("the broker " + m_broker +
                                " refused the connection: " + mosquitto_connack_string(*e.connack),
                            kRefusedBackoff);
            }
            return Online(t);
        }
        if (!e.error.empty()) {
            return Lost("cannot reach the broker " + m_broker + ": " + e.error, kLostBackoff);
        }
        if (e.lost) {
            // Over TLS, a broker that ends the session before it answers has refused it (a
            // client certificate it wants, a port without TLS) even when OpenSSL said nothing.
            const std::string why = m_f.m_url.tls ? "the TLS session ended before the broker "
                                                    "answered: "
                                                  : "";
            return Lost(
                "cannot reach the broker " + m_broker + ": " + why + mosquitto_strerror(*e.lost),
                kLostBackoff);
        }
        if (t.now >= m_connectDeadline) {
            return Lost("cannot reach the broker " + m_broker + ": no answer within " +
                            std::to_string(kConnectTimeout.count()) + " s",
                        kLostBackoff);
        }
        return t.stop ? State::Done : State::Connect;
    }

    State Online(const Tick& t) {
        m_backoff = kFirstBackoff;
        {
            std::scoped_lock lock(m_f.m_mutex);
            m_f.m_stats.connected = true;
            m_f.m_stats.failing = false;
            m_f.m_stats.problem.clear();
        }
        m_f.m_report("mqtt: connected to " + m_broker + "; publishing under " +
                     m_f.m_config.prefix + "/ from store id " + std::to_string(m_position + 1));
        m_lastProblem.clear();
        int mid = 0;
        m_session->Publish(&mid, m_statusTopic, "online", 1, true);
        m_queuedUpTo = m_position;
        m_lastRefill = t.now;
        m_tokens = 0;
        return Connected(t);
    }

    // CatchUp and Live.
    State Connected(const Tick& t) {
        if (t.events.lost) {
            return Lost("lost the broker " + m_broker + ": " + mosquitto_strerror(*t.events.lost),
                        kLostBackoff);
        }
        const bool caughtUp = Publish(t.now);
        Save(false);
        if (t.stop) {
            const bool sent = caughtUp && m_inflight.empty() && m_queuedUpTo >= t.storedId;
            if (sent || t.now >= t.drainUntil) {
                return GoOffline(t);
            }
        }
        return caughtUp ? State::Live : State::CatchUp;
    }

    // Fills the window from the store; true when everything stored is published.
    bool Publish(SteadyClock::time_point now) {
        const double rate = m_f.m_config.rate;
        if (rate > 0) {
            const double seconds = std::chrono::duration<double>(now - m_lastRefill).count();
            m_tokens = std::min(m_tokens + seconds * rate, std::max(1.0, rate / 10));
        }
        m_lastRefill = now;
        while (static_cast<int>(m_inflight.size()) < kWindow && (rate <= 0 || m_tokens >= 1)) {
            if (m_bufferAt == m_buffer.size() && !Refill()) {
                return true;
            }
            const Message& m = m_buffer[m_bufferAt];
            if (m_f.m_config.points) {
                // Each point's last value, retained, ahead of its frame: the broker has
                // them once it acknowledges the frame.
                for (const auto& [topic, value] : m.points) {
                    mosquitto_publish(m_session->Client(), nullptr, topic.c_str(),
                                      static_cast<int>(value.size()), value.data(),
                                      m_f.m_config.qos, true);
                }
            }
            int mid = 0;
            if (m_session->Publish(&mid, m.topic, m.payload, m_f.m_config.qos, false) !=
                MOSQ_ERR_SUCCESS) {
                return false;  // the connection is going; the loss is reported when it is gone
            }
            ++m_bufferAt;
            ++m_published;
            m_idOfMid[mid] = m.id;
            m_inflight.push_back(m.id);
            m_queuedUpTo = m.id;
            m_tokens -= 1;
        }
        return false;
    }

    // The next frames after what is queued, as messages; false when there are none. A
    // full batch has the one after it read meanwhile.
    bool Refill() {
        std::string error;
        m_bufferAt = 0;
        if (!m_prefetch.Take(m_queuedUpTo, m_buffer, error)) {
            Problem(error);
        }
        if (m_buffer.size() == static_cast<std::size_t>(kReadBatch)) {
            m_prefetch.Ask(m_buffer.back().id);
        }
        return !m_buffer.empty();
    }

    State GoOffline(const Tick& t) {
        Save(true);
        int mid = 0;
        if (m_session->Publish(&mid, m_statusTopic, "offline", 1, true) != MOSQ_ERR_SUCCESS) {
            return State::Done;
        }
        m_statusMid = mid;
        m_offlineUntil = t.now + std::chrono::seconds(1);
        return State::SayOffline;
    }

    State SayOffline(const Tick& t) {
        const bool acked = std::find(t.events.acked.begin(), t.events.acked.end(), m_statusMid) !=
                           t.events.acked.end();
        return acked || t.events.lost || t.now >= m_offlineUntil ? State::Done : State::SayOffline;
    }

    void TakeAcks(const std::vector<int>& mids) {
        for (const int mid : mids) {
            if (auto it = m_idOfMid.find(mid); it != m_idOfMid.end()) {
                m_ackedIds.insert(it->second);
                m_idOfMid.erase(it);
            }
        }
        std::uint64_t advanced = 0;
        while (!m_inflight.empty() && m_ackedIds.erase(m_inflight.front()) > 0) {
            m_position = m_inflight.front();
            m_inflight.pop_front();
            ++advanced;
        }
        std::scoped_lock lock(m_f.m_mutex);
        m_f.m_stats.published += m_published;
        m_published = 0;
        if (advanced > 0) {
            m_f.m_acknowledged = m_position;
            m_f.m_stats.acknowledged += advanced;
            m_f.m_stats.lastAcknowledgedMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
        }
    }

    // The connection is gone or never came: said once an outage, tried again after a
    // back-off that doubles up to `cap`.
    State Lost(const std::string& problem, std::chrono::milliseconds cap) {
        Problem(problem);
        Save(true);
        m_session.reset();
        {
            std::scoped_lock lock(m_f.m_mutex);
            m_f.m_stats.connected = false;
        }
        m_inflight.clear();
        m_idOfMid.clear();
        m_ackedIds.clear();
        m_buffer.clear();
        m_bufferAt = 0;
        m_queuedUpTo = m_position;
        m_backoff = std::min(m_backoff, cap);
        m_nextAttempt = SteadyClock::now() + m_backoff;
        m_backoff = std::min<std::chrono::milliseconds>(m_backoff * 2, cap);
        return State::BackOff;
    }

    void Save(bool now) {
        if (m_store && m_position != m_saved &&
            (now || SteadyClock::now() - m_lastSave >= kSaveEvery)) {
            std::string error;
            if (m_store->SetForwardPosition(m_target, m_position, error)) {
                m_saved = m_position;
            }
            m_lastSave = SteadyClock::now();
        }
    }

    // One line an outage: the attempts that fail after a loss are not news, a refused
    // login is.
    void Problem(std::string text) {
        while (!text.empty() && text.back() == '.') {
            text.pop_back();
        }
        const bool retry = m_lastProblem.starts_with("lost the broker") &&
                           text.starts_with("cannot reach the broker");
        {
            std::scoped_lock lock(m_f.m_mutex);
            m_f.m_stats.failing = true;
            m_f.m_stats.problem = text;
        }
        if (text != m_lastProblem && !retry) {
            m_f.m_report("mqtt: " + text + "; frames stay in the store and go out when it is back");
            m_lastProblem = text;
        }
    }

    static constexpr std::chrono::milliseconds kIdleWait{250};
    static constexpr std::chrono::milliseconds kFirstBackoff{250};
    // A broker that went away is tried again at least this often, so a backlog goes out
    // soon after it is back; one that refused the login, less often.
    static constexpr std::chrono::milliseconds kLostBackoff{1000};
    static constexpr std::chrono::milliseconds kRefusedBackoff{30000};

    Forwarder& m_f;
    const std::string m_broker;
    const std::string m_target;
    const std::string m_statusTopic;
    State m_state = State::OpenStore;
    bool m_stopSeen = false;
    SteadyClock::time_point m_drainUntil{};
    std::string m_lastProblem;

    std::unique_ptr<Store> m_store;
    SteadyClock::time_point m_nextStoreTry{};
    std::int64_t m_position = 0;  // acknowledged, with every id before it
    std::int64_t m_saved = 0;
    SteadyClock::time_point m_lastSave{};

    std::unique_ptr<Session> m_session;
    SteadyClock::time_point m_nextAttempt{};
    SteadyClock::time_point m_connectDeadline{};
    std::chrono::milliseconds m_backoff = kFirstBackoff;
    SteadyClock::time_point m_offlineUntil{};
    int m_statusMid = -1;

    std::deque<std::int64_t> m_inflight;  // ids published, in order
    std::unordered_map<int, std::int64_t> m_idOfMid;
    std::unordered_set<std::int64_t> m_ackedIds;
    Prefetch m_prefetch{m_f.m_store, m_f.m_config.prefix};
    std::vector<Message> m_buffer;  // ready to publish, after what is queued
    std::size_t m_bufferAt = 0;
    std::uint64_t m_published = 0;  // not yet counted in the stats
    std::int64_t m_queuedUpTo = 0;
    double m_tokens = 0;
    SteadyClock::time_point m_lastRefill{};
};

std::unique_ptr<Forwarder> Forwarder::Start(MqttConfig config, const StoreFile& store,
                                            std::int64_t fresh, Report report, std::string& error) {
    std::optional<MqttUrl> url = ParseMqttUrl(config.url, error);
    if (!url) {
        error = (config.where.empty() ? "--mqtt" : config.where) + ": " + error;
        return nullptr;
    }
    url->tls = url->tls || config.tls;
    std::string password;
    if (!ResolveBrokerLogin(config, password, error)) {
        return nullptr;
    }
    InitLibrary();
    return std::unique_ptr<Forwarder>(new Forwarder(
        std::move(config), std::move(*url), std::move(password), store, fresh, std::move(report)));
}

Forwarder::Forwarder(MqttConfig config, MqttUrl url, std::string password, const StoreFile& store,
                     std::int64_t fresh, Report report)
    : m_config(std::move(config)),
      m_url(std::move(url)),
      m_password(std::move(password)),
      m_store(store),
      m_fresh(fresh),
      m_report(std::move(report)),
      m_thread([this] { Machine(*this).Run(); }) {}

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

}  // namespace vhfhost
