#pragma once
// A serial tty: raw mode, 8N1, no flow control, non-blocking, held under an exclusive
// flock so that two programs (or two channels) never share one device.

#include <cstdint>
#include <string>

#include "host/FdPort.h"

class CSerialPort final : public CFdPort {
public:
    CSerialPort(std::string path, int baud);

    // Opens the same path again after a loss. Fails (see LastError) when the device is
    // missing, is no tty, is locked by another open, or the baud rate is not supported.
    bool Open() override;
    // `queued`: bytes in the driver's output queue. `errors`: line errors since the
    // previous call, as flags (1 receive buffer overrun, 2 hardware overrun, 4 parity,
    // 8 framing, 16 break); drivers that keep no counts (a pseudo-terminal) give 0.
    int State(std::uint32_t& errors, std::uint32_t& queued) override;
    std::string Describe() const override { return m_strPath; }

    // Whether a tty can be set to `baud` (the standard rates, 50 to 4000000).
    static bool IsSupportedBaud(int baud);

protected:
    ssize_t ReadSome(std::uint8_t* into, std::size_t size) override;
    ssize_t WriteSome(const std::uint8_t* data, std::size_t size) override;
    bool ZeroReadIsEnd() const override { return false; }
    std::chrono::milliseconds LineTime(std::size_t count) const override;

private:
    struct LineCounts {
        int bufOverrun = 0;
        int overrun = 0;
        int parity = 0;
        int frame = 0;
        int brk = 0;
    };
    bool ReadCounts(LineCounts& counts) const;

    std::string m_strPath;
    int m_nBaud;
    LineCounts m_counts;
};
