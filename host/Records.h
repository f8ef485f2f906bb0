#pragma once
// The host's configuration and runtime records and their in-memory stores.
// Every Get... that returns a std::unique_ptr hands the caller a new copy it owns;
// the stores are filled and reset by the host (host/HostSide.h).

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "host/ExByteArray.h"
#include "platform/Time.h"

// A channel's configuration record.
class CCommChannel {
public:
    virtual ~CCommChannel() = default;

    int m_nChannel = 0;
    std::string m_strName;
    std::string m_strProtocols;       // list text of receive protocols
    std::string m_strRelayProtocols;  // list text of relay protocols
    int m_nRetryMinutes = 5;
    std::string m_strParam;  // the channel type's parameter text

    // The key by which a channel's record is found: "<number>:<name>", and ":<flags>"
    // appended when flags is not 0.
    static std::string GetName(int channel, const std::string& name, int flags);
};

class CCommChannelRT {
public:
    // A new copy of the record stored under key, or null.
    static std::unique_ptr<CCommChannel> GetCommChannelRT(const std::string& key);
};

// Splits a list text into names: commas, semicolons and white space separate names;
// empty names are dropped. The list is filled in text order (it is cleared first).
void GetAggArray(const std::string& list, std::vector<std::string>& names);

// An RTU's configuration record.
class CRTUDef {
public:
    CRTUDef();
    CRTUDef(const CRTUDef& other);
    CRTUDef& operator=(const CRTUDef&) = default;
    virtual ~CRTUDef();

    // Definitions alive in the process now: tests see whether one is still there.
    static int LiveCount();

    int m_nRTU = 0;
    std::string m_strName;
    std::string m_strProtocol;  // protocol that decodes the RTU's frames
};

class CRTUDefRT {
public:
    static std::unique_ptr<CRTUDef> GetRTUDefRT(int rtu);
};

// An RTU's live state. The records belong to the host; GetRTUState hands out the live
// record (stable for the life of the store entry), or null.
class CRTUState {
public:
    bool m_bWakeup = false;
    bool m_bCmdSent = false;
    CTime m_tmLastComm;

    static CRTUState* GetRTUState(int rtu);
};

// A command queued for an RTU. The host owns it; it dies through the virtual destructor.
class CZELCommand {
public:
    virtual ~CZELCommand() = default;

    // m_nType: the protocol rebuilds the bytes on every attempt.
    static constexpr std::int32_t kTypeRebuilt = 6;
    // m_nState: the command pass wrote it / its write failed.
    static constexpr std::int32_t kStateWritten = 4;
    static constexpr std::int32_t kStateFailed = 3;

    std::int32_t m_nType = 0;
    std::int32_t m_bSkipIfSent = 0;  // hold back while the RTU's m_bCmdSent is set
    std::int32_t m_nRTU = 0;
    std::string m_strProtocolName;
    std::uint32_t m_dwParam = 0;
    CTime m_tmDue;
    CTime m_tmLastSend;
    std::string m_strText;
    CExByteArray m_arrBytes;
    std::int32_t m_nState = 0;
    std::int32_t m_nSendCount = 0;
};

using CCommandList = std::vector<std::unique_ptr<CZELCommand>>;

// A frame made by a relay protocol, waiting to be transmitted.
struct RelayFrame {
    std::vector<std::uint8_t> m_arrData;
    std::string m_strDesc;
};

// A list, not a deque: an empty deque holds a 512-byte block, and every channel has one
// of these, nearly always empty.
using CRelayFrameList = std::list<std::unique_ptr<RelayFrame>>;

// Relay items are single heap blocks whose layout belongs to the host and its relay
// protocols. They are allocated with std::malloc (AllocRelayItem) and released with
// std::free, without any destructor, by whoever consumes them.
using CRelayItemList = std::vector<void*>;

void* AllocRelayItem(const void* data, std::size_t size);
void ReleaseRelayItem(void* item);

// Something the host may record about a station's data; opaque to the module.
struct RTUData;
