#pragma once
// A serial tty: raw mode at the configured framing (8N1 and no flow control unless told
// otherwise), non-blocking, held under an exclusive flock so that two programs (or two
// channels) never share one device.

#include <termios.h>

#include <cstdint>
#include <string>
#include <utility>

#include "host/FdPort.h"

// How the line is framed and paced.
struct SerialSettings {
    enum class Parity { None, Even, Odd };
    enum class Flow { None, RtsCts, XonXoff };
    int baud = 9600;
    int dataBits = 8;  // 5 to 8
    Parity parity = Parity::None;
    int stopBits = 1;  // 1 or 2
    Flow flow = Flow::None;

    // "9600 8N1", "19200 7E2 rtscts": for messages.
    std::string Describe() const;
};

class CSerialPort final : public CFdPort {
public:
    CSerialPort(std::string path, SerialSettings settings);
    CSerialPort(std::string path, int baud) : CSerialPort(std::move(path), SerialSettings{baud}) {}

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
    // Raw mode with the framing and flow control of `settings` (not the speed). A pseudo-
    // terminal keeps only some of these flags, so this is where they can all be seen.
    static void SetLine(termios& tio, const SerialSettings& settings);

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
    SerialSettings m_settings;
    LineCounts m_counts;
};
