// The running process: its identity and its executable, and starting another
// program detached from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "os/result.h"

namespace vt::os {

uint32_t current_pid();

// The file this process was started from; empty when the system can't say.
std::filesystem::path current_executable();

// Starts `argv[0]` with `argv` directly (never through a shell), in a
// session of its own, with default signal handling, no inherited files
// beyond its standard streams (read from and written to /dev/null), and
// without waiting for it. It outlives this process. Gives its process id.
Result<int> spawn_detached_process(const std::vector<std::string>& argv);

}  // namespace vt::os
