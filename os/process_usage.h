// The running process's CPU time and memory, for the audio diagnostics. On
// Linux the working set is the resident size and the private bytes are the
// resident anonymous memory plus what of it is swapped out, the closest
// counterparts of the Windows counters the page was designed around.
#pragma once

#include <cstdint>

namespace vt::os {

struct ProcessUsage {
  double cpu_ms = 0.0;           // user plus system time
  uint64_t working_set_bytes = 0;
  uint64_t private_bytes = 0;
};

// Never fails: a figure that cannot be read is 0.
ProcessUsage current_process_usage();

}  // namespace vt::os
