// The running process's identity.
#pragma once

#include <cstdint>

namespace vt::os {

uint32_t current_pid();

}  // namespace vt::os
