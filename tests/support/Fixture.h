#pragma once
// Shared test helpers: hex text, a message recorder, scriptable fake protocols and a
// fixture that builds a channel on an in-memory port with clean host registries.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "Hex.h"
#include "host/HostSide.h"
#include "host/MemoryPort.h"
#include "host/Testing.h"
#include "host/VERUDAR.h"
#include "platform/Clock.h"
#include "vhf/VHFAcq.h"

namespace vztest {

using Bytes = std::vector<std::uint8_t>;

// Bytes -> "7E 7E 01".
inline std::string ToHex(const std::uint8_t* p, std::size_t n) {
    return CProtocol::BinToString(p, static_cast<int>(n));
}
inline std::string ToHex(const Bytes& b) {
    return ToHex(b.data(), b.size());
}
inline std::string ToHex(const CExByteArray& a) {
    return ToHex(a.GetData(), static_cast<std::size_t>(a.GetSize()));
}
inline Bytes ToBytes(const CExByteArray& a) {
    return Bytes(a.GetData(), a.GetData() + a.GetSize());
}
// The parts one after another.
inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}
inline Bytes ToBytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

struct Message {
    int a, b, c;
    std::string text;
    bool operator==(const Message&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Message& m) {
    return os << "(" << m.a << ", " << m.b << ", " << m.c << ", \"" << m.text << "\" ["
              << ToHex(ToBytes(m.text)) << "])";
}

class MessageLog {
public:
    MessageSink Sink() {
        return [this](int a, int b, int c, const std::string& text) {
            std::scoped_lock lock(m_mutex);
            m_lines.push_back({a, b, c, text});
        };
    }
    std::vector<Message> Lines() const {
        std::scoped_lock lock(m_mutex);
        return m_lines;
    }
    void Clear() {
        std::scoped_lock lock(m_mutex);
        m_lines.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Message> m_lines;
};

// A protocol whose behaviour is a set of functions; unset ones do the base's nothing.
class FakeProtocol : public CProtocol {
public:
    std::function<void(const CExByteArray&, CExByteArray&, CExByteArray&)> extract;
    std::function<void(const CExByteArray&, CZELAcqThread*)> handle;
    std::function<std::string(CExByteArray&, std::uint32_t)> build;
    std::function<std::string(const CExByteArray&)> describe;
    std::function<std::string(CRelayFrameList&, const CRelayItemList&, int)> relay;
    std::function<void()> destroyed;

    ~FakeProtocol() override {
        if (destroyed) {
            destroyed();
        }
    }
    int ExtractFrame(const CExByteArray& w, CExByteArray& s, CExByteArray& f) override {
        if (extract) {
            extract(w, s, f);
        }
        return 0;
    }
    int HandleFrame(const CExByteArray& f, CZELAcqThread* t) override {
        if (handle) {
            handle(f, t);
        }
        return 0;
    }
    std::string BuildCommand(CExByteArray& b, std::uint32_t p) override {
        return build ? build(b, p) : std::string();
    }
    std::string DescribeCommand(const CExByteArray& b) override {
        return describe ? describe(b) : CProtocol::DescribeCommand(b);
    }
    std::string BuildRelayFrames(CRelayFrameList& o, const CRelayItemList& i, int n) override {
        return relay ? relay(o, i, n) : std::string();
    }
};

// Frames "AA <n> <n bytes>": the bytes before an AA are skipped in one piece, and a frame
// whose bytes have not all come waits.
inline void ExtractLengthFramed(const CExByteArray& w, CExByteArray& skipped, CExByteArray& frame) {
    int i = 0;
    while (i < w.GetSize() && w[i] != 0xAA) {
        ++i;
    }
    if (i > 0) {
        skipped.Add(w.GetData(), i);
        return;
    }
    if (w.GetSize() >= 2 && w.GetSize() >= 2 + w[1]) {
        frame.Add(w.GetData(), 2 + w[1]);
    }
}

// Sets the process's local zone for the life of the object.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz) {
        const char* old = std::getenv("TZ");
        m_hadOld = old != nullptr;
        if (m_hadOld) {
            m_old = old;
        }
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (m_hadOld) {
            setenv("TZ", m_old.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    bool m_hadOld = false;
    std::string m_old;
};

// Resets every host registry and the clock, and builds a channel (number 5, name "VHF1")
// on an in-memory port that is open.
class ChannelTest : public ::testing::Test {
protected:
    ChannelTest() {
        ResetHost();
        platform::CClock::Set(CTime(2026, 3, 14, 10, 0, 0).GetTime());
        auto port = std::make_unique<host::CMemoryPort>();
        m_port = port.get();
        m_channel.reset(static_cast<CVHFAcq*>(CVHFAcq::CreateNew(nullptr)));
        m_channel->m_nChannel = 5;
        m_channel->m_strChannel = "VHF1";
        host::Side(*m_channel).SetPort(std::move(port));
        host::Side(*m_channel).SetMessageSink(m_log.Sink());
        m_channel->ReOpenComm();
    }
    ~ChannelTest() override {
        m_channel.reset();
        ResetHost();
        platform::CClock::UseSystemTime();
    }

    static void ResetHost() {
        host::ClearChannels();
        host::ClearRTUDefs();
        host::ClearRTUStates();
        host::UnregisterAllProtocols();
        host::testing::ResetChannelTypes();
    }

    // Stores the channel's record with the given protocol lists.
    CCommChannel& PutRecord(const std::string& protocols, const std::string& relay = "",
                            int retryMinutes = 5, const std::string& param = "") {
        m_record.m_nChannel = m_channel->m_nChannel;
        m_record.m_strName = m_channel->m_strChannel;
        m_record.m_strProtocols = protocols;
        m_record.m_strRelayProtocols = relay;
        m_record.m_nRetryMinutes = retryMinutes;
        m_record.m_strParam = param;
        host::PutChannel(m_record);
        return m_record;
    }

    // Registers a protocol name whose objects are configured by `setup`.
    static void RegisterFake(const std::string& name, std::function<void(FakeProtocol&)> setup) {
        host::RegisterProtocol(name, [setup](CRTUDef*) {
            auto p = std::make_unique<FakeProtocol>();
            setup(*p);
            return std::unique_ptr<CProtocol>(std::move(p));
        });
    }

    static void SetNow(const CTime& t) { platform::CClock::Set(t.GetTime()); }
    static void StepClock(std::int64_t seconds) { platform::CClock::Step(seconds); }

    host::CMemoryPort* m_port = nullptr;
    std::unique_ptr<CVHFAcq> m_channel;
    MessageLog m_log;
    CCommChannel m_record;
};

}  // namespace vztest
