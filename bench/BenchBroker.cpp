// The store and the broker leg: bytes written to disk a frame at a slow site's pace (64
// stations, one frame each every 5 s: a commit window's frames together, beside one
// commit a frame); the forwarder sending a store's frames to a real mosquitto on
// loopback beside a minimal libmosquitto publisher with 100 messages in flight; and the
// backlog of a 60 s outage at 250 frames/s, from the broker taking connections again to
// the last acknowledgement.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "Broker.h"
#include "MixedStream.h"
#include "apps/vhfhost/broker/Forwarder.h"
#include "apps/vhfhost/run/StoreAndForward.h"
#include "apps/vhfhost/store/Store.h"
#include "apps/vhfhost/store/StoreSink.h"
#include "host/protocols/Frames.h"

namespace vzbench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vhfhost::FrameRecord;

constexpr int kStations = 64;
constexpr double kFramesPerSecond = kStations / 5.0;
constexpr int kSlowFrames = 30000;       // about 40 minutes of such a site
constexpr int kForwardFrames = 20000;    // sent to the broker a run
constexpr int kOutageFrames = 60 * 250;  // a 60 s outage at 250 frames/s
constexpr int kInFlight = 100;
constexpr double kWriteBack = 30;  // seconds of a site's time between write-backs

// A folder of its own in the temporary folder, gone afterwards.
class Scratch {
public:
    Scratch() : m_dir(fs::temp_directory_path() / ("vzbench-broker-" + std::to_string(getpid()))) {
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    std::string Path(const std::string& name) const { return (m_dir / name).string(); }

private:
    fs::path m_dir;
};

// Decoded frames of every generator, on `stations` stations and one channel each,
// received `stepMs` apart.
std::vector<FrameRecord> Frames(int count, int stations, std::int64_t stepMs) {
    std::vector<FrameRecord> kinds;
    for (const Bytes& f : GeneratorFrames()) {
        FrameRecord r;
        if (f[0] == 0x7E ? hostproto::DecodeBin(f, r.frame) : hostproto::DecodeText(f, r.frame)) {
            r.asDecoded = true;
            kinds.push_back(std::move(r));
        }
    }
    std::vector<FrameRecord> frames;
    for (int i = 0; i < count; ++i) {
        FrameRecord r = kinds[static_cast<std::size_t>(i) % kinds.size()];
        r.frame.channel = 1 + i % stations;
        r.frame.station = std::to_string(100 + i % stations);
        r.receivedMs = 1798185600000 + i * stepMs;
        frames.push_back(std::move(r));
    }
    return frames;
}

// Bytes this process has caused to be written to storage.
std::int64_t WrittenBytes() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::int64_t value = 0;
    while (io >> key >> value) {
        if (key == "write_bytes:") {
            return value;
        }
    }
    return -1;
}

// Writes back what the page cache holds of the store's files (the log's shared index, a
// file SQLite maps, too), as the kernel's flusher would have by now: a page dirtied
// again after that is written (and counted) again.
void WriteBack(const std::string& path) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const int fd = open((path + suffix).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            fdatasync(fd);
            close(fd);
        }
    }
}

// The sink as the stage feeds it: a window's frames a batch (`perCommit` of them). The
// run takes well under a second for 40 minutes of frames, so without help every page
// would stay dirty in the page cache from its first write to the end and be counted
// once however often it was written; the files are written back every kWriteBack of the
// site's time instead (by default the kernel writes a page back once it has been dirty
// for 30 s), so a page that a later commit touches again counts again, as at the site. The count
// ends after the store is closed, so that the last checkpoint's writes count too (the run holds a
// few).
void BM_StoreWritesPerFrame(benchmark::State& state) {
    const bool grouped = state.range(0) == 1;
    const auto perCommit = static_cast<std::size_t>(
        grouped ? kFramesPerSecond * std::chrono::duration<double>(vhfhost::kCommitWindow).count()
                : 1);
    const std::vector<FrameRecord> frames =
        Frames(kSlowFrames, kStations, static_cast<std::int64_t>(1000 / kFramesPerSecond));
    double perFrame = 0;
    for (auto _ : state) {
        Scratch scratch;
        std::string error;
        const auto file = vhfhost::StoreFile::Take(scratch.Path("slow.db"), error);
        if (Fails(state, file != nullptr, "the store must open")) {
            return;
        }
        auto sink = std::make_unique<vhfhost::StoreSink>(*file, [](const std::string&) {});
        sink->Open();
        std::vector<FrameRecord> copy = frames;
        const std::int64_t before = WrittenBytes();
        std::size_t writtenBackAt = 0;
        for (std::size_t at = 0; at < copy.size(); at += perCommit) {
            const std::size_t n = std::min(perCommit, copy.size() - at);
            sink->Consume(std::span(copy).subspan(at, n));
            if (static_cast<double>(at + n - writtenBackAt) >= kFramesPerSecond * kWriteBack) {
                WriteBack(file->Path());
                writtenBackAt = at + n;
            }
        }
        const bool stored = sink->Held() == 0 && copy.back().storeId == kSlowFrames;
        sink.reset();
        const std::int64_t written = WrittenBytes() - before;
        if (Fails(state, before >= 0 && stored,
                  "every frame must be stored and the writes counted")) {
            return;
        }
        perFrame = static_cast<double>(written) / kSlowFrames;
    }
    state.counters["bytes_per_frame"] = perFrame;
    state.counters["frames_per_commit"] = static_cast<double>(perCommit);
}
BENCHMARK(BM_StoreWritesPerFrame)
    ->ArgName("grouped")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A store file holding `frames`.
bool FillStore(const std::string& path, std::vector<FrameRecord> frames) {
    std::string error;
    auto store = vhfhost::Store::Open(path, vhfhost::Store::Mode::ReadWrite, error);
    return store && store->Insert(frames, error);
}

vhfhost::MqttConfig ForwardConfig(const vztest::Broker& broker) {
    vhfhost::MqttConfig c;
    c.url = broker.Url();
    c.prefix = "bench";
    c.clientId = "vzbench-forwarder";
    return c;
}

// Starts a forwarder of the store to `broker`; waits until it has `count` acknowledged.
// Seconds from `from` (by default its start) to the last acknowledgement; negative when
// they did not come within a minute.
double TimeToAcknowledge(const vztest::Broker& broker, const vhfhost::StoreFile& file, int count,
                         const std::function<Clock::time_point()>& whileDown = nullptr) {
    std::string error;
    Clock::time_point from = Clock::now();
    auto forwarder = vhfhost::Forwarder::Start(
        ForwardConfig(broker), file, 0, [](const std::string&) {}, error);
    if (!forwarder) {
        return -1;
    }
    if (whileDown) {
        from = whileDown();
    }
    const auto deadline = Clock::now() + std::chrono::minutes(1);
    while (forwarder->Acknowledged() < count && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
    return forwarder->Acknowledged() >= count ? seconds : -1;
}

void BM_Forward(benchmark::State& state) {
    Scratch scratch;
    const std::string path = scratch.Path("forward.db");
    if (Fails(state, FillStore(path, Frames(kForwardFrames, kStations, 4)),
              "the store must fill")) {
        return;
    }
    std::string error;
    const auto file = vhfhost::StoreFile::Take(path, error);
    for (auto _ : state) {
        // A broker on a port of its own: a target the store has not seen, sent from id 1.
        vztest::Broker broker;
        if (Fails(state, file && broker.Start(), "the broker must start")) {
            return;
        }
        const double seconds = TimeToAcknowledge(broker, *file, kForwardFrames);
        if (Fails(state, seconds > 0, "every frame must be acknowledged")) {
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.counters["messages_per_s"] =
        benchmark::Counter(kForwardFrames, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Forward)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The anchor: a publisher of the same topics and payloads with libmosquitto's own loop
// and 100 messages in flight, from its connect to the last acknowledgement.
class Publisher {
public:
    explicit Publisher(const vztest::Broker& broker) {
        mosquitto_lib_init();
        m_client = mosquitto_new("vzbench-anchor", true, this);
        mosquitto_max_inflight_messages_set(m_client, kInFlight);
        mosquitto_publish_callback_set(m_client, [](mosquitto*, void* self, int) {
            auto* p = static_cast<Publisher*>(self);
            {
                std::scoped_lock lock(p->m_mutex);
                ++p->m_acked;
            }
            p->m_acks.notify_one();
        });
        mosquitto_connect_callback_set(m_client, [](mosquitto*, void* self, int rc) {
            auto* p = static_cast<Publisher*>(self);
            {
                std::scoped_lock lock(p->m_mutex);
                p->m_connected = rc == 0;
            }
            p->m_acks.notify_one();
        });
        m_ok = mosquitto_connect_async(m_client, "127.0.0.1", broker.Port(), 30) == 0 &&
               mosquitto_loop_start(m_client) == 0;
    }
    ~Publisher() {
        mosquitto_disconnect(m_client);
        mosquitto_loop_stop(m_client, false);
        mosquitto_destroy(m_client);
    }

    // Publishes every message, at most 100 unacknowledged; true when all were.
    bool Send(const std::vector<std::pair<std::string, std::string>>& messages) {
        std::unique_lock lock(m_mutex);
        const auto deadline = Clock::now() + std::chrono::minutes(1);
        if (!m_ok || !m_acks.wait_until(lock, deadline, [this] { return m_connected; })) {
            return false;
        }
        int sent = 0;
        for (const auto& [topic, payload] : messages) {
            m_acks.wait_until(lock, deadline, [&] { return sent - m_acked < kInFlight; });
            lock.unlock();
            mosquitto_publish(m_client, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                              payload.data(), 1, false);
            lock.lock();
            ++sent;
        }
        return m_acks.wait_until(lock, deadline,
                                 [&] { return m_acked >= static_cast<int>(messages.size()); });
    }

private:
    mosquitto* m_client = nullptr;
    bool m_ok = false;
    std::mutex m_mutex;
    std::condition_variable m_acks;
    bool m_connected = false;
    int m_acked = 0;
};

std::vector<std::pair<std::string, std::string>> Messages(int count) {
    std::vector<std::pair<std::string, std::string>> messages;
    std::int64_t id = 0;
    for (FrameRecord& r : Frames(count, kStations, 4)) {
        r.storeId = ++id;
        messages.emplace_back(vhfhost::FrameTopic("bench", r.frame), vhfhost::FramePayload(r));
    }
    return messages;
}

// The publisher above sending `count` messages to a broker just started; the seconds
// from its connect to the last acknowledgement.
void PublishAnchor(benchmark::State& state, int count) {
    const auto messages = Messages(count);
    for (auto _ : state) {
        vztest::Broker broker;
        if (Fails(state, broker.Start(), "the broker must start")) {
            return;
        }
        const Clock::time_point start = Clock::now();
        Publisher publisher(broker);
        if (Fails(state, publisher.Send(messages), "every message must be acknowledged")) {
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.counters["messages_per_s"] =
        benchmark::Counter(count, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ForwardAnchor(benchmark::State& state) {
    PublishAnchor(state, kForwardFrames);
}
BENCHMARK(BM_ForwardAnchor)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The broker is down while the forwarder tries (long enough for its back-off to reach
// its longest), then starts: seconds from its taking connections to the backlog's last
// acknowledgement.
void BM_BrokerCatchUp(benchmark::State& state) {
    for (auto _ : state) {
        Scratch scratch;
        const std::string path = scratch.Path("outage.db");
        std::string error;
        if (Fails(state, FillStore(path, Frames(kOutageFrames, kStations, 4)),
                  "the store must fill")) {
            return;
        }
        const auto file = vhfhost::StoreFile::Take(path, error);
        vztest::Broker broker;
        const double seconds = TimeToAcknowledge(broker, *file, kOutageFrames, [&broker] {
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            broker.Start();  // returns once it takes connections
            return Clock::now();
        });
        if (Fails(state, seconds > 0, "the backlog must be acknowledged")) {
            return;
        }
        state.SetIterationTime(seconds);
    }
}
BENCHMARK(BM_BrokerCatchUp)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_BrokerCatchUpAnchor(benchmark::State& state) {
    PublishAnchor(state, kOutageFrames);
}
BENCHMARK(BM_BrokerCatchUpAnchor)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vzbench
