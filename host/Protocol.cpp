#include "host/Protocol.h"

#include "host/HostSide.h"
#include "wire/Hex.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

namespace {

struct ProtocolRegistry {
    std::mutex mutex;
    std::map<std::string, host::ProtocolFactory> factories;
    // Changes with every change of the factories: a thread's kept copies hold while it
    // stays the same.
    std::atomic<std::uint64_t> version{1};
};

ProtocolRegistry& Registry() {
    // Built on first use, so a registration made during another file's static initialization finds
    // it ready.
    static ProtocolRegistry registry;
    return registry;
}

// A channel's thread makes its protocols anew every pass with bytes: the factories it
// used, kept per thread, spare it the registry's lock, which every channel's thread would
// take, and a copy of the factory each time. A map, so that a factory that makes another
// protocol can add to it while it runs; cleared only when no factory runs.
struct KeptFactories {
    std::uint64_t version = 0;
    std::map<std::string, host::ProtocolFactory, std::less<>> factories;
    int running = 0;
};

thread_local KeptFactories t_factories;

// With the registry's lock held.
void Changed(ProtocolRegistry& r) {
    r.version.fetch_add(1, std::memory_order_release);
}

}  // namespace

std::string CProtocol::BuildCommand(CExByteArray&, std::uint32_t) {
    return {};
}
std::string CProtocol::BuildRelayFrames(CRelayFrameList&, const CRelayItemList&, int) {
    return {};
}
std::string CProtocol::DescribeCommand(const CExByteArray& bytes) {
    return BinToString(bytes.GetData(), bytes.GetSize());
}
// Leaving both outputs untouched tells the caller that the front is still an incomplete frame.
int CProtocol::ExtractFrame(const CExByteArray&, CExByteArray&, CExByteArray&) {
    return 0;
}
int CProtocol::HandleFrame(const CExByteArray&, CZELAcqThread*) {
    return 0;
}

std::unique_ptr<CProtocol> CProtocol::CreateNew(const std::string& name, CRTUDef* def) {
    ProtocolRegistry& r = Registry();
    KeptFactories& kept = t_factories;
    const std::uint64_t version = r.version.load(std::memory_order_acquire);
    if (kept.running == 0 && kept.version != version) {
        kept.factories.clear();
        kept.version = version;
    }
    auto own = kept.factories.find(name);
    host::ProtocolFactory copy;
    if (kept.version != version || own == kept.factories.end()) {
        std::scoped_lock lock(r.mutex);
        auto it = r.factories.find(name);
        if (it == r.factories.end()) {
            return nullptr;
        }
        if (kept.version == r.version.load(std::memory_order_relaxed)) {
            own = kept.factories.emplace(name, it->second).first;
        } else {
            copy = it->second;  // the kept ones are out of date and in use
        }
    }
    struct Running {
        int& count;
        explicit Running(int& c) : count(++c) {}
        ~Running() { --count; }
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;
    } running(kept.running);
    // Called outside the lock, so that a factory may use the registry.
    return copy ? copy(def) : own->second(def);
}

void host::RegisterProtocol(const std::string& name, ProtocolFactory factory) {
    ProtocolRegistry& r = Registry();
    std::scoped_lock lock(r.mutex);
    r.factories.insert_or_assign(name, std::move(factory));
    Changed(r);
}

void host::UnregisterProtocol(const std::string& name) {
    ProtocolRegistry& r = Registry();
    std::scoped_lock lock(r.mutex);
    r.factories.erase(name);
    Changed(r);
}

bool host::IsProtocolRegistered(const std::string& name) {
    ProtocolRegistry& r = Registry();
    std::scoped_lock lock(r.mutex);
    return r.factories.contains(name);
}

void host::UnregisterAllProtocols() {
    ProtocolRegistry& r = Registry();
    std::scoped_lock lock(r.mutex);
    r.factories.clear();
    Changed(r);
}

std::string CProtocol::BinToString(const std::uint8_t* data, int count) {
    std::string text;
    if (data == nullptr || count <= 0) {
        return text;
    }
    text.reserve(static_cast<std::size_t>(count) * 3);
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            text += ' ';
        }
        wire::AppendHexByte(text, data[i]);
    }
    return text;
}
