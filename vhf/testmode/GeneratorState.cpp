/*
 * Keeps the one generator state and its mutex private here; the guard takes the lock before
 * handing out the pointer.
 */
#include "vhf/testmode/GeneratorState.h"

namespace vhf::testmode {
namespace {
std::mutex s_csGenerators;
GeneratorState s_generatorState;
}  // namespace

CSharedGeneratorState::CSharedGeneratorState()
    : m_lock(s_csGenerators), m_pState(&s_generatorState) {}

}  // namespace vhf::testmode
