#include "os/process.h"

#include <unistd.h>

namespace vt::os {

uint32_t current_pid() { return uint32_t(getpid()); }

}  // namespace vt::os
