// Keeping the machine and its display awake while the DJ plays. The program
// asks in the execution-state flags it always used (continuous, system
// required, display required); on Linux, continuous with both "required"
// flags holds logind's idle inhibitor and the desktop's screen-saver
// inhibition, continuous alone releases them. Sleep the user asks for is
// never blocked. Without a bus nothing happens.
//
// Tests switch to a record of the flags asked for, in order.
#pragma once

#include <cstdint>
#include <vector>

namespace vt::os {

inline constexpr uint32_t kExecutionContinuous = 0x80000000;
inline constexpr uint32_t kExecutionSystemRequired = 0x00000001;
inline constexpr uint32_t kExecutionDisplayRequired = 0x00000002;
inline constexpr uint32_t kKeepSystemAndDisplayAwake =
    kExecutionContinuous | kExecutionSystemRequired | kExecutionDisplayRequired;

void set_execution_state(uint32_t flags);

// From now on the flags are recorded rather than handed to the system.
void record_execution_states();
std::vector<uint32_t> recorded_execution_states();

}  // namespace vt::os
