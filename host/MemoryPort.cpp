/*
 * Plays back queued chunks as reads and records writes, with one mutex over the state so that a
 * script and a channel thread can work at once. The eventfd in m_hReady mirrors whether m_reads
 * holds a chunk: WaitHandle creates it to match the queue, QueueRead signals it, and the Read that
 * empties the queue clears it. Closing drops the descriptor but keeps chunks, recorded writes and
 * counters.
 */
#include "host/MemoryPort.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace host {
namespace {

void SetReady(int fd, bool ready) {
    std::uint64_t value = 1;
    if (ready) {
        [[maybe_unused]] const ssize_t n = ::write(fd, &value, sizeof value);
    } else {
        // One read takes the whole eventfd count and resets it to zero, so a count of 3 left by
        // three QueueRead calls needs no loop. At zero the read fails at once, because the
        // descriptor is non-blocking.
        [[maybe_unused]] const ssize_t n = ::read(fd, &value, sizeof value);
    }
}

}  // namespace

CMemoryPort::CMemoryPort() = default;

CMemoryPort::~CMemoryPort() {
    if (m_hReady >= 0) {
        ::close(m_hReady);
    }
}

int CMemoryPort::WaitHandle() const {
    std::scoped_lock lock(m_mutex);
    if (m_bOpen && m_hReady < 0) {
        // Starting at 1 covers chunks queued before the descriptor existed, which QueueRead could
        // not signal. The number is good until Close, so ask again after reopening.
        m_hReady = ::eventfd(m_reads.empty() ? 0 : 1, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    return m_bOpen ? m_hReady : -1;
}

bool CMemoryPort::Open() {
    std::scoped_lock lock(m_mutex);
    ++m_nOpens;
    if (!m_bOpenFails) {
        m_bOpen = true;
    }
    return m_bOpen;
}

void CMemoryPort::Close() {
    std::scoped_lock lock(m_mutex);
    ++m_nCloses;
    m_bOpen = false;
    if (m_hReady >= 0) {
        ::close(m_hReady);
        m_hReady = -1;
    }
}

bool CMemoryPort::IsOpen() const {
    std::scoped_lock lock(m_mutex);
    return m_bOpen;
}

int CMemoryPort::Handle() const {
    std::scoped_lock lock(m_mutex);
    return m_bOpen ? 3 : -1;
}

bool CMemoryPort::Read(CExByteArray& into) {
    std::scoped_lock lock(m_mutex);
    ++m_nReads;
    if (!m_bOpen || m_bReadFails) {
        return false;
    }
    if (!m_reads.empty()) {
        const std::vector<std::uint8_t>& chunk = m_reads.front();
        // The chunk is a reference into the queue, so its bytes must be taken before pop_front
        // destroys it.
        into.Add(chunk.data(), static_cast<int>(chunk.size()));
        m_reads.pop_front();
        // While chunks remain the descriptor stays readable, because each Read hands over just one
        // and the loop must come back for the rest.
        if (m_reads.empty() && m_hReady >= 0) {
            SetReady(m_hReady, false);
        }
    }
    return true;
}

bool CMemoryPort::Write(const std::uint8_t* data, std::size_t count) {
    std::scoped_lock lock(m_mutex);
    if (!m_bOpen) {
        return false;
    }
    // FailWrites(2) makes two writes fail as the count goes 2, 1, 0, and the third is recorded; a
    // negative count is not lowered and so fails every write. Writes to a closed port use up no
    // failure.
    if (m_nWriteFailures != 0) {
        if (m_nWriteFailures > 0) {
            --m_nWriteFailures;
        }
        ++m_nFailedWrites;
        return false;
    }
    m_writes.emplace_back(data, data + count);
    return true;
}

int CMemoryPort::State(std::uint32_t& errors, std::uint32_t& queued) {
    std::scoped_lock lock(m_mutex);
    ++m_nStates;
    errors = m_nStateFirst;
    queued = m_nStateSecond;
    // Both outputs are filled in even when a closed port makes the result 0.
    return m_bOpen ? m_nStateResult : 0;
}

void CMemoryPort::QueueRead(std::vector<std::uint8_t> chunk) {
    std::scoped_lock lock(m_mutex);
    m_reads.push_back(std::move(chunk));
    if (m_hReady >= 0) {
        SetReady(m_hReady, true);
    }
}

void CMemoryPort::SetOpenFails(bool fails) {
    std::scoped_lock lock(m_mutex);
    m_bOpenFails = fails;
}

void CMemoryPort::SetReadFails(bool fails) {
    std::scoped_lock lock(m_mutex);
    m_bReadFails = fails;
}

void CMemoryPort::FailWrites(int n) {
    std::scoped_lock lock(m_mutex);
    m_nWriteFailures = n;
}

void CMemoryPort::SetState(int result, std::uint32_t first, std::uint32_t second) {
    std::scoped_lock lock(m_mutex);
    m_nStateResult = result;
    m_nStateFirst = first;
    m_nStateSecond = second;
}

std::vector<std::vector<std::uint8_t>> CMemoryPort::Writes() const {
    std::scoped_lock lock(m_mutex);
    return m_writes;
}

int CMemoryPort::FailedWriteCount() const {
    std::scoped_lock lock(m_mutex);
    return m_nFailedWrites;
}

int CMemoryPort::OpenCount() const {
    std::scoped_lock lock(m_mutex);
    return m_nOpens;
}

int CMemoryPort::CloseCount() const {
    std::scoped_lock lock(m_mutex);
    return m_nCloses;
}

int CMemoryPort::ReadCount() const {
    std::scoped_lock lock(m_mutex);
    return m_nReads;
}

int CMemoryPort::StateCount() const {
    std::scoped_lock lock(m_mutex);
    return m_nStates;
}

}  // namespace host
