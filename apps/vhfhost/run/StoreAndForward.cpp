/*
 * Start settles the store path and the broker settings, claims the file, opens the sink on it,
 * starts the forwarder and last hands the sink to the stage. From then on the sink wakes the
 * forwarder with stored ids and asks it how far they are acknowledged. Stop belongs after the
 * stage's end and finishes the sink before the forwarder.
 */
#include "apps/vhfhost/run/StoreAndForward.h"

#include <cstdio>

namespace vhfhost {

StoreAndForward::StoreAndForward(Output& output) : m_output(output) {}

StoreAndForward::~StoreAndForward() {
    Stop();
}

bool StoreAndForward::Start(const StoreOptions& options, const HostConfig* config,
                            const std::string& defaultPath, OutputStage& stage,
                            std::string& error) {
    // Later assignments win: with [store] naming a.db and --store b.db the path is b.db, and
    // --no-store empties it whatever was named.
    std::string path = defaultPath;
    if (config != nullptr && config->store) {
        path = config->store->path;
    }
    if (!options.path.empty()) {
        path = options.path;
    }
    if (options.off) {
        path.clear();
    }
    std::optional<MqttConfig> mqtt = config != nullptr ? config->mqtt : std::nullopt;
    if (!options.mqtt.empty()) {
        if (!mqtt) {
            mqtt.emplace();
        }
        // Only the url is replaced; the other [mqtt] settings still hold.
        mqtt->url = options.mqtt;
        mqtt->where.clear();
    }
    if (mqtt && path.empty()) {
        error = "the broker is fed from the store: --mqtt and [mqtt] need a store (no --no-store)";
        return false;
    }
    if (path.empty()) {
        return true;
    }
    m_file = StoreFile::Take(path, error);
    if (!m_file) {
        return false;
    }
    const auto report = [this](const std::string& line) { m_output.Note(line); };
    StoreSinkOptions sinkOptions;
    sinkOptions.window = kCommitWindow;
    if (config != nullptr && config->store) {
        sinkOptions.retention = {config->store->keep, config->store->maxSize};
    }
    m_sink = std::make_unique<StoreSink>(*m_file, report, sinkOptions);
    // A failed open does not fail Start: the sink still joins the stage, and Stop retries.
    if (m_sink->Open()) {
        m_firstId = m_sink->LastId();
    }
    if (mqtt) {
        std::string why;
        m_forwarder = Forwarder::Start(*mqtt, *m_file, m_firstId, report, why);
        if (!m_forwarder) {
            m_output.Note(why + "; not forwarding");
        } else {
            // The callbacks hold a bare pointer, so Stop ends the forwarder but keeps the object.
            Forwarder* f = m_forwarder.get();
            m_sink->OnStored([f](std::int64_t id) { f->Wake(id); });
            m_sink->ForwardedUpTo([f] { return f->Acknowledged(); });
        }
    }
    // Added last, so the first frame finds the callbacks in place.
    SinkOptions lane{"store", kStoreBound, SinkOptions::WhenFull::Wait};
    lane.itemsFromBytes = true;  // the store keeps a decoded frame's bytes alone
    stage.AddSink(*m_sink, std::move(lane));
    return true;
}

void StoreAndForward::Stop(std::chrono::milliseconds drain) {
    // The first call's drain counts; the destructor's later call, with zero drain, does nothing.
    if (!m_sink || m_stopped) {
        return;
    }
    m_stopped = true;
    m_sink->Retry();
    m_sink->Finish();
    if (m_sink->Held() > 0) {
        m_output.Note("store: " + std::to_string(m_sink->Held()) +
                      " frame(s) could not be stored before the end");
    }
    // Stopped after the sink, so that frames written by Finish can still go out.
    if (m_forwarder) {
        m_forwarder->Stop(drain);
    }
}

LegsStatus StoreAndForward::Legs() const {
    LegsStatus legs;
    if (m_sink) {
        legs.store = m_sink->Stats();
        legs.storePath = m_sink->Path();
    }
    if (m_forwarder) {
        legs.broker = m_forwarder->Stats();
    }
    return legs;
}

std::vector<std::string> StoreAndForward::Summary() const {
    std::vector<std::string> lines;
    if (!m_sink || !m_sink->IsOpen()) {
        return lines;
    }
    std::string error;
    std::unique_ptr<Store> store = m_file->Connect(error);
    if (!store) {
        // The error becomes the summary's only line.
        lines.push_back(error);
        return lines;
    }
    char line[160];
    std::snprintf(line, sizeof line, "%-10s %-16s %8s", "station", "kind", "stored");
    lines.emplace_back(line);
    long total = 0;
    for (const auto& [station, kind, n] : store->CountByStationKind(m_firstId)) {
        std::snprintf(line, sizeof line, "%-10s %-16s %8ld", station.c_str(), kind.c_str(), n);
        lines.emplace_back(line);
        total += n;
    }
    // 27 is the two columns and their space, 10 + 1 + 16, which puts the total under "stored".
    std::snprintf(line, sizeof line, "%-27s %8ld", "total", total);
    lines.emplace_back(line);
    return lines;
}

std::string StoreAndForward::Path() const {
    return m_sink != nullptr ? m_sink->Path() : std::string();
}

}  // namespace vhfhost
