/*
 * Keeps one process-wide table of channel types and builds channel objects from it. Registering or
 * unregistering changes the table under its mutex, then logs the call and tells the observer, if
 * one is set. Lookups hand out copies, so a later change to the table can't invalidate what a
 * caller holds.
 */
#include "host/ChannelInfo.h"

#include <mutex>

#include "host/AcqThread.h"
#include "host/HostSide.h"
#include "host/Testing.h"

namespace {

using Record = host::ChannelTypeRecord;
using Call = host::testing::ChannelTypeCall;

struct ChannelTypes {
    std::mutex mutex;
    std::vector<Record> records;
    std::vector<Call> calls;
    std::function<void(const Call&)> observer;
};

// Built on first use, so a registration made during static initialization in another source file
// finds the table ready.
ChannelTypes& Types() {
    static ChannelTypes types;
    return types;
}

void Notify(const Call& call) {
    std::function<void(const Call&)> observer;
    {
        ChannelTypes& t = Types();
        std::scoped_lock lock(t.mutex);
        t.calls.push_back(call);
        // Copied here and called after the lock is released: the mutex isn't recursive, so an
        // observer that looked up or registered a type would otherwise deadlock.
        observer = t.observer;
    }
    if (observer) {
        observer(call);
    }
}

}  // namespace

void CChannelInfo::Register(std::string type, int flags, std::string text, std::string label,
                            FARPROC factory) {
    Record record{std::move(type), flags, std::move(text), std::move(label), factory};
    {
        ChannelTypes& t = Types();
        std::scoped_lock lock(t.mutex);
        // A second registration of a type replaces the first.
        std::erase_if(t.records, [&](const Record& r) { return r.type == record.type; });
        t.records.push_back(record);
    }
    // Runs outside the block above because Notify takes the same mutex.
    Notify(Call{true, record});
}

void CChannelInfo::Unregister(std::string type) {
    {
        ChannelTypes& t = Types();
        std::scoped_lock lock(t.mutex);
        std::erase_if(t.records, [&](const Record& r) { return r.type == type; });
    }
    // The call is logged even when no record matched, and it carries only the type, not the
    // removed record's other fields.
    Record record;
    record.type = std::move(type);
    Notify(Call{false, record});
}

std::optional<Record> host::FindChannelType(const std::string& type) {
    ChannelTypes& t = Types();
    std::scoped_lock lock(t.mutex);
    for (const Record& r : t.records) {
        if (r.type == type) {
            return r;
        }
    }
    return std::nullopt;
}

std::vector<std::string> host::ChannelTypeNames() {
    ChannelTypes& t = Types();
    std::scoped_lock lock(t.mutex);
    std::vector<std::string> names;
    names.reserve(t.records.size());
    for (const Record& r : t.records) {
        names.push_back(r.type);
    }
    return names;
}

std::unique_ptr<CZELAcqThread> host::CreateChannel(const std::string& type, CWnd* parent) {
    // Works on a copy, so the lock isn't held while the factory runs.
    std::optional<Record> record = FindChannelType(type);
    if (!record || record->factory == nullptr) {
        return nullptr;
    }
    // The registry keeps the factory as a generic address; call it with its real signature.
    auto factory = reinterpret_cast<ChannelFactory>(reinterpret_cast<void (*)()>(record->factory));
    return std::unique_ptr<CZELAcqThread>(factory(parent));
}

std::vector<Call> host::testing::ChannelTypeCalls() {
    ChannelTypes& t = Types();
    std::scoped_lock lock(t.mutex);
    return t.calls;
}

// Drops the registrations too, so a type must be registered again before CreateChannel can build
// it.
void host::testing::ResetChannelTypes() {
    ChannelTypes& t = Types();
    std::scoped_lock lock(t.mutex);
    t.records.clear();
    t.calls.clear();
    t.observer = nullptr;
}

void host::testing::SetChannelTypeObserver(std::function<void(const Call&)> observer) {
    ChannelTypes& t = Types();
    std::scoped_lock lock(t.mutex);
    // A Notify already past its copy may still call the previous observer after this returns.
    t.observer = std::move(observer);
}
