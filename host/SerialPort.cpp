/*
 * Drives a tty as a raw byte line. Open finds the termios constant for the baud rate, opens and
 * locks the device, rewrites its line settings and only then stores the descriptor in m_hFd, which
 * the other calls work on. State reports the output queue and which line error counters moved
 * since the values kept in m_counts.
 */
#include "host/SerialPort.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace {

struct BaudRate {
    int baud;
    speed_t speed;
};

// termios takes the B constants rather than plain numbers, so a rate that is not listed here is
// refused. The group from 460800 up is compiled in only where the platform defines B460800.
constexpr BaudRate kRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},
#ifdef B460800
    {460800, B460800},   {500000, B500000},   {576000, B576000},   {921600, B921600},
    {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
    {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
#endif
};

// Exact match only, without rounding to a near rate: 9600 gives B9600, while 9601 gives false and
// leaves `speed` unset, so test the result before using it.
bool SpeedOf(int baud, speed_t& speed) {
    for (const BaudRate& rate : kRates) {
        if (rate.baud == baud) {
            speed = rate.speed;
            return true;
        }
    }
    return false;
}

tcflag_t SizeFlag(int dataBits) {
    switch (dataBits) {
        case 5:
            return CS5;
        case 6:
            return CS6;
        case 7:
            return CS7;
        default:
            return CS8;
    }
}

}  // namespace

std::string SerialSettings::Describe() const {
    std::string text = std::to_string(baud) + " " + std::to_string(dataBits);
    text += parity == Parity::Even ? 'E' : parity == Parity::Odd ? 'O' : 'N';
    text += std::to_string(stopBits);
    if (flow == Flow::RtsCts) {
        text += " rtscts";
    } else if (flow == Flow::XonXoff) {
        text += " xonxoff";
    }
    return text;
}

void CSerialPort::SetLine(termios& tio, const SerialSettings& settings) {
    ::cfmakeraw(&tio);
    // cfmakeraw leaves IXOFF, IXANY, INPCK and IGNPAR as they were, and `tio` holds whatever the
    // device was last set to, so leftovers are cleared before the wanted flags are added.
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | IGNPAR);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    // CLOCAL ignores the modem control lines, so a lost carrier does not hang up the port; without
    // CREAD nothing would be received.
    tio.c_cflag |= SizeFlag(settings.dataBits) | CLOCAL | CREAD;
    if (settings.parity != SerialSettings::Parity::None) {
        tio.c_cflag |= PARENB;
        if (settings.parity == SerialSettings::Parity::Odd) {
            tio.c_cflag |= PARODD;
        }
        // A byte that arrives with a parity error is dropped rather than passed on.
        tio.c_iflag |= INPCK | IGNPAR;
    }
    if (settings.stopBits == 2) {
        tio.c_cflag |= CSTOPB;
    }
    if (settings.flow == SerialSettings::Flow::RtsCts) {
        tio.c_cflag |= CRTSCTS;
    } else if (settings.flow == SerialSettings::Flow::XonXoff) {
        tio.c_iflag |= IXON | IXOFF;
    }
    // With both at 0 a read that finds no bytes returns 0 at once, which is why ZeroReadIsEnd is
    // false for this port.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
}

CSerialPort::CSerialPort(std::string path, SerialSettings settings)
    : m_strPath(std::move(path)), m_settings(settings) {}

bool CSerialPort::IsSupportedBaud(int baud) {
    speed_t speed;
    return SpeedOf(baud, speed);
}

bool CSerialPort::Open() {
    if (m_hFd >= 0) {
        return true;
    }
    speed_t speed;
    if (!SpeedOf(m_settings.baud, speed)) {
        SetError(m_strPath + ": unsupported baud rate " + std::to_string(m_settings.baud));
        return false;
    }
    // O_NONBLOCK also keeps open from waiting for carrier on a modem line.
    CFdGuard fd(::open(m_strPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.Get() < 0) {
        SetErrno("cannot open " + m_strPath, errno);
        return false;
    }
    // The lock comes before any change to the line, so a refused open leaves the holder's settings
    // alone. flock belongs to the open file, so a second open within the same process is refused
    // too.
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            SetError("cannot open " + m_strPath + ": in use (another open holds its lock)");
        } else {
            SetErrno("cannot lock " + m_strPath, errno);
        }
        return false;
    }
    termios tio{};
    if (::tcgetattr(fd.Get(), &tio) != 0) {
        if (errno == ENOTTY) {
            SetError("cannot open " + m_strPath + ": not a terminal device");
        } else {
            SetErrno("cannot read the line settings of " + m_strPath, errno);
        }
        return false;
    }
    SetLine(tio, m_settings);
    if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0 ||
        ::tcsetattr(fd.Get(), TCSANOW, &tio) != 0) {
        SetErrno("cannot set " + m_strPath + " to " + m_settings.Describe() + " raw", errno);
        return false;
    }
    m_hFd = fd.Release();
    SetError({});
    // The driver's counters may already stand above zero, so their present values become the
    // baseline; otherwise the first State would report old errors as new.
    m_counts = {};
    ReadCounts(m_counts);
    return true;
}

bool CSerialPort::ReadCounts(LineCounts& counts) const {
    serial_icounter_struct icount{};
    if (::ioctl(m_hFd, TIOCGICOUNT, &icount) != 0) {
        return false;
    }
    counts.bufOverrun = icount.buf_overrun;
    counts.overrun = icount.overrun;
    counts.parity = icount.parity;
    counts.frame = icount.frame;
    counts.brk = icount.brk;
    return true;
}

int CSerialPort::State(std::uint32_t& errors, std::uint32_t& queued) {
    errors = 0;
    queued = 0;
    if (m_hFd < 0) {
        return 0;
    }
    int waiting = 0;
    if (::ioctl(m_hFd, TIOCOUTQ, &waiting) != 0) {
        SetErrno("cannot read the line state of " + m_strPath, errno);
        return 0;
    }
    queued = waiting > 0 ? static_cast<std::uint32_t>(waiting) : 0;
    LineCounts now;
    if (ReadCounts(now)) {
        // Counters are tested for change, not growth, so one that wraps still shows. Parity going
        // from 3 to 5 and framing from 0 to 1 gives 0x04 | 0x08 = 0x0C.
        errors |= now.bufOverrun != m_counts.bufOverrun ? 0x01U : 0U;
        errors |= now.overrun != m_counts.overrun ? 0x02U : 0U;
        errors |= now.parity != m_counts.parity ? 0x04U : 0U;
        errors |= now.frame != m_counts.frame ? 0x08U : 0U;
        errors |= now.brk != m_counts.brk ? 0x10U : 0U;
        m_counts = now;
    }
    return 1;
}

std::chrono::milliseconds CSerialPort::LineTime(std::size_t count) const {
    // A start bit, the data bits, a parity bit and the stop bits a byte, and the line's
    // output queue may be full.
    const int frameBits = 1 + m_settings.dataBits +
                          (m_settings.parity != SerialSettings::Parity::None ? 1 : 0) +
                          m_settings.stopBits;
    const auto bitsPerByte = static_cast<std::uint64_t>(frameBits);
    constexpr std::uint64_t kOutputQueue = 4096;
    // The factor 1000 gives milliseconds. For 100 bytes at 9600 8N1: (100 + 4096) * 10 * 1000 =
    // 41960000, which divided by 9600 and rounded up is 4371 ms.
    const std::uint64_t bits = (count + kOutputQueue) * bitsPerByte * 1000;
    const auto baud = static_cast<std::uint64_t>(m_settings.baud > 0 ? m_settings.baud : 1);
    return std::chrono::milliseconds((bits + baud - 1) / baud);
}

ssize_t CSerialPort::ReadSome(std::uint8_t* into, std::size_t size) {
    return ::read(m_hFd, into, size);
}

ssize_t CSerialPort::WriteSome(const std::uint8_t* data, std::size_t size) {
    return ::write(m_hFd, data, size);
}
