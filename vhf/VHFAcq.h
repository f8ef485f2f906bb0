#pragma once
// The acquisition thread of one VHF radio channel.

#include <cstdint>
#include <string>
#include <vector>

#include "host/VERUDAR.h"
#include "platform/Time.h"
#include "vhf/Export.h"
#include "wire/ParamText.h"

class VZ_EXPORT CVHFAcq : public CZELAcqThread {
public:
    static CRuntimeClass classCVHFAcq;

    // The factory registered for the channel type: a new channel the caller owns.
    static CZELAcqThread* CreateNew(CWnd* parent);
    // The class record's creation function.
    static CObject* CreateObject();

    CVHFAcq();
    explicit CVHFAcq(CWnd* parent);
    ~CVHFAcq() override;

    CRuntimeClass* GetRuntimeClass() const override;
    void Serialize(CArchive& ar) override;
    void AssertValid() const override;
    void Dump(CDumpContext& dc) const override;

    // One pass of the receive cycle, ending with the command pass.
    void SingleStep() override;
    // Reads the channel's parameter text into the timings and the test switches.
    bool Initialize() override;
    // Converts queued relay items and transmits one relay frame.
    void SendRelayData() override;

    // Delivers due commands, waking sleeping radios first.
    void SendCommand();

    // Test mode: every fifth minute, runs the generator the test type selects.
    void TestGetData();
    // CRC-16/ARC of count bytes (a negative count counts as 0).
    std::uint16_t CalcCRC(const std::uint8_t* data, int count) const;

    // Synthetic RTU frames, appended to the receive buffer.
    void GetSelfReport();
    void GetSelfReport1();
    void GetWindReport();
    void GetWindReport1();
    void GetHourHisReport();
    void GetSrcCodeData();

    // Text-protocol sample frames.
    void GetKVSRSelfReport();
    void GetKVSRBDSelfReport();
    void GetKVSRCallReport();
    void GetKVSRReqChReport();
    void GetKVSRReqSensorParaReport();
    void GetKVSRAckModiWBaseReport();
    void GetKVSRHisDataReport();
    void GetKVSRReqRainPara();
    void GetKVSRConfRainPara();

    // Bytes received (or injected) that no protocol has consumed yet, oldest first.
    CExByteArray m_arrRecv;
    int m_nLastMinute = -1;
    int m_nSleepTime = wire::kParamSleep.start;
    int m_nActiveTime = wire::kParamActive.start;
    int m_nCmdTime = wire::kParamCmd.start;
    CTime m_tmSimulate;
    bool m_bTest = false;
    // What m_nTestType selects (the parameter text's generator key); any other value runs
    // no generator.
    static constexpr int kTestSelf = wire::kTestSelf;
    static constexpr int kTestSelf1 = wire::kTestSelf1;
    static constexpr int kTestWind1 = wire::kTestWind1;
    static constexpr int kTestWind2 = wire::kTestWind2;
    static constexpr int kTestCode = wire::kTestCode;
    int m_nTestType = kTestSelf;
    bool m_bRising = true;
    // Refused writes after which a relay frame on an open port is dropped.
    static constexpr int kRelayWriteAttempts = 5;
    // A wake-up stream failed to go out, and that has been reported; cleared when one goes.
    bool m_bWakeupFailReported = false;

    // A run of the receive buffer's bytes, by index.
    struct CReceiveRun {
        int begin;
        int end;
    };

protected:
    // The run-time class convention of the platform names it so.
    static CRuntimeClass* _GetBaseClass();  // NOLINT(bugprone-reserved-identifier)

private:
    // What the last dispatch left for the next: the protocol list it ran, where each
    // protocol's undecided bytes begin in the receive buffer, and the buffer's size and
    // fingerprint then.
    struct CReceiveMarks {
        std::vector<std::string> names;
        std::vector<int> undecided;
        int known = 0;
        std::uint64_t fingerprint = 0;
    };

    // Offers the receive buffer to the protocols of the list (the scratch's names) and
    // keeps what is left.
    void Dispatch();
    // The buffer less the frames taken, bounded; the marks follow the bytes.
    void KeepUndecided(const CExByteArray& buffer, std::vector<CReceiveRun>& taken, int settled);

    CReceiveMarks m_receiveMarks;
    // Storage the receive pass uses again from pass to pass, so that a pass with bytes
    // allocates nothing once the first passes have sized it. Each part is emptied before
    // the pass uses it; only its capacity is left from one pass to the next.
    struct CReceiveScratch {
        std::vector<std::string> names;
        CExByteArray buffer;  // the receive buffer's bytes while the protocols take theirs
        CExByteArray work;
        CExByteArray skipped;
        CExByteArray frame;
        std::vector<CReceiveRun> taken;
        std::vector<CReceiveRun> offered;
        std::vector<CReceiveRun> passedOver;
    };
    CReceiveScratch m_receiveScratch;
    // Relay transmission: the port was found down, and the failure of the frame at the
    // front has been reported.
    bool m_bRelayPortDown = false;
    bool m_bRelayFailReported = false;
    // Refused writes of the relay frame at the front.
    int m_nRelayAttempts = 0;
};
