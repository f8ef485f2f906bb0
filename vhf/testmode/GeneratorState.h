#pragma once
// The values the test generators carry from call to call. The module holds one instance,
// shared by every channel object and never reset while the module stays loaded; the
// generators' frame builders take an instance explicitly, so a fresh one starts from the
// load values.

#include <array>
#include <cfloat>
#include <cstdint>
#include <mutex>

namespace vhf::testmode {

// The running values are single-precision sums; wider intermediates would change the bytes.
static_assert(FLT_EVAL_METHOD == 0, "float arithmetic must round every operation to float");

// GetSelfReport: the seven slowly changing values and the frame sequence number.
struct SelfReportState {
    std::array<float, 7> s_fSelfValues{998.5f, 10.5f, 150.4f, 26.3f, 85.6f, -20.3f, -100.9f};
    std::uint16_t s_wSelfSeq = 0;
};

// GetSelfReport1: sequence number, value and the number of earlier calls (the clock slot).
struct SelfReport1State {
    std::uint16_t s_wSelf1Seq = 0;
    float s_fSelf1Value = 0.0f;
    std::int32_t s_nSelf1Slot = 0;
};

// GetWindReport1: the number of calls so far and the running total of the long calls.
struct WindReport1State {
    std::int32_t s_nWindCount = 0;
    float s_fWindTotal = 0.0f;
};

struct GeneratorState {
    SelfReportState self;
    SelfReport1State self1;
    WindReport1State wind;
};

// Access to the module's one GeneratorState. The lock is held for the guard's lifetime, so
// a generator that keeps the guard for its whole call reads and leaves the values exactly
// as some serial order of the calls would.
class CSharedGeneratorState {
public:
    CSharedGeneratorState();
    CSharedGeneratorState(const CSharedGeneratorState&) = delete;
    CSharedGeneratorState& operator=(const CSharedGeneratorState&) = delete;

    GeneratorState& operator*() const { return *m_pState; }
    GeneratorState* operator->() const { return m_pState; }

private:
    std::scoped_lock<std::mutex> m_lock;
    GeneratorState* m_pState;
};

// Wraps at the type's range instead of overflowing.
constexpr std::int32_t NextCount(std::int32_t n) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(n) + 1u);
}

}  // namespace vhf::testmode
