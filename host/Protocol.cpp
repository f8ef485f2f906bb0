#include "host/Protocol.h"

#include "host/HostSide.h"
#include "wire/Hex.h"

#include <map>
#include <mutex>

namespace {

struct ProtocolRegistry {
    std::mutex mutex;
    std::map<std::string, host::ProtocolFactory> factories;
};

ProtocolRegistry& Registry() {
    static ProtocolRegistry registry;
    return registry;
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
int CProtocol::ExtractFrame(const CExByteArray&, CExByteArray&, CExByteArray&) {
    return 0;
}
int CProtocol::HandleFrame(const CExByteArray&, CZELAcqThread*) {
    return 0;
}

std::unique_ptr<CProtocol> CProtocol::CreateNew(const std::string& name, CRTUDef* def) {
    host::ProtocolFactory factory;
    {
        ProtocolRegistry& r = Registry();
        std::scoped_lock lock(r.mutex);
        auto it = r.factories.find(name);
        if (it == r.factories.end()) {
            return nullptr;
        }
        factory = it->second;
    }
    return factory(def);
}

void host::RegisterProtocol(const std::string& name, ProtocolFactory factory) {
    ProtocolRegistry& r = Registry();
    std::scoped_lock lock(r.mutex);
    r.factories.insert_or_assign(name, std::move(factory));
}

void host::UnregisterProtocol(const std::string& name) {
    ProtocolRegistry& r = Registry();
    std::scoped_lock lock(r.mutex);
    r.factories.erase(name);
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
