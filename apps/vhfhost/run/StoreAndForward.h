#pragma once
// Where decoded frames end up besides stdout: the store, a sink of the output stage, and
// the broker forwarder reading from it. Set up from the command line and the
// configuration; everything that goes wrong later is reported once and retried, and
// the channels run on.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "apps/vhfhost/broker/Forwarder.h"
#include "apps/vhfhost/config/Config.h"
#include "apps/vhfhost/output/Output.h"
#include "apps/vhfhost/output/OutputStage.h"
#include "apps/vhfhost/status/Health.h"
#include "apps/vhfhost/store/StoreSink.h"

namespace vhfhost {

// The command line's say.
struct StoreOptions {
    std::string path;  // --store
    bool off = false;  // --no-store
    std::string mqtt;  // --mqtt
};

inline constexpr const char* kDefaultStorePath = "vhfhost.db";
// Frames queued for the store at most. It keeps pace (it holds what it cannot write), so
// the queue stays short; a channel waits only if the store is this far behind.
inline constexpr std::size_t kStoreBound = 1 << 16;
// One commit at most this often: a frame is in the file within about this of arriving,
// and a busy store writes a page once for many frames rather than once for each.
inline constexpr std::chrono::milliseconds kCommitWindow{900};

class StoreAndForward {
public:
    explicit StoreAndForward(Output& output);
    ~StoreAndForward();
    StoreAndForward(const StoreAndForward&) = delete;
    StoreAndForward& operator=(const StoreAndForward&) = delete;

    // Opens the store (`defaultPath` when neither the options nor the configuration name
    // one; empty: no store), puts it behind the stage and starts the forwarder. False,
    // with `error`, for options that cannot go together, a path that can hold no store,
    // or a store another running program holds.
    bool Start(const StoreOptions& options, const HostConfig* config,
               const std::string& defaultPath, OutputStage& stage, std::string& error);

    bool Enabled() const { return m_sink != nullptr; }
    // The store's file; empty when there is no store.
    std::string Path() const;
    // After the stage has stopped: tries once more to write what is held, then lets the
    // forwarder send for up to `drain`.
    void Stop(std::chrono::milliseconds drain = std::chrono::milliseconds(0));

    // Frames of this run per station and kind, read back from the store; nothing when
    // the store could not be opened.
    std::vector<std::string> Summary() const;
    // The store's and the broker's state for /metrics and /healthz (only what there is).
    LegsStatus Legs() const;

private:
    Output& m_output;
    std::unique_ptr<StoreFile> m_file;  // outlives every connection to it
    std::unique_ptr<StoreSink> m_sink;
    std::unique_ptr<Forwarder> m_forwarder;
    bool m_stopped = false;
    std::int64_t m_firstId = 0;  // ids above it are this run's
};

}  // namespace vhfhost
