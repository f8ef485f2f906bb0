#pragma once
// A scripted port held in memory, for tests and the demo.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "host/Port.h"

namespace host {

// A scripted port held in memory: reads come from queued chunks, writes are recorded,
// and every operation can be told to fail. Safe to script from another thread.
class CMemoryPort : public CPort {
public:
    CMemoryPort();
    ~CMemoryPort() override;
    CMemoryPort(const CMemoryPort&) = delete;
    CMemoryPort& operator=(const CMemoryPort&) = delete;

    bool Open() override;
    void Close() override;
    bool IsOpen() const override;
    int Handle() const override;
    // While open: readable while a scripted chunk is queued (made when first asked for,
    // so a port driven by hand holds no descriptor).
    int WaitHandle() const override;
    bool Read(CExByteArray& into) override;
    bool Write(const std::uint8_t* data, std::size_t count) override;
    int State(std::uint32_t& errors, std::uint32_t& queued) override;
    std::string Describe() const override { return "memory"; }

    // Script: each chunk is delivered by one Read, in order.
    void QueueRead(std::vector<std::uint8_t> chunk);
    // Open() fails while set.
    void SetOpenFails(bool fails);
    // Read() reports failure (and returns no bytes) while set.
    void SetReadFails(bool fails);
    // Write() fails for the next n writes (n < 0: always).
    void FailWrites(int n);
    // What State() reports.
    void SetState(int result, std::uint32_t first, std::uint32_t second);

    std::vector<std::vector<std::uint8_t>> Writes() const;
    // Writes that were told to fail and did.
    int FailedWriteCount() const;
    int OpenCount() const;
    int CloseCount() const;
    int ReadCount() const;
    int StateCount() const;

private:
    mutable std::mutex m_mutex;
    mutable int m_hReady = -1;  // while open: an eventfd, set while m_reads holds a chunk
    bool m_bOpen = false;
    bool m_bOpenFails = false;
    bool m_bReadFails = false;
    int m_nWriteFailures = 0;
    int m_nStateResult = 1;
    std::uint32_t m_nStateFirst = 0;
    std::uint32_t m_nStateSecond = 0;
    std::deque<std::vector<std::uint8_t>> m_reads;
    std::vector<std::vector<std::uint8_t>> m_writes;
    int m_nFailedWrites = 0;
    int m_nOpens = 0;
    int m_nCloses = 0;
    int m_nReads = 0;
    int m_nStates = 0;
};

}  // namespace host
