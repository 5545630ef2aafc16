/*
 * Takes one reading of the running process and returns it as JSON, with memory in fractional
 * mebibytes: 1572864 bytes become 1.5.
 */
#include "app/protocol/audio/audio_routes.h"
#include "os/process.h"
#include "os/process_usage.h"

namespace vt::app {

nlohmann::json process_usage_json() {
  const os::ProcessUsage u = os::current_process_usage();
  constexpr double kMiB = 1048576.0;
  return {{"pid", os::current_pid()},
          {"cpuMs", u.cpu_ms},
          {"workingSetMb", double(u.working_set_bytes) / kMiB},
          {"privateMb", double(u.private_bytes) / kMiB}};
}

}  // namespace vt::app
