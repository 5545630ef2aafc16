#include "os/process_usage.h"

#include <sys/resource.h>

#include <fstream>
#include <string>

namespace vt::os {
namespace {

// A "Name:   123 kB" line of /proc/self/status in bytes; 0 when absent.
uint64_t status_kib(const std::string& text, const std::string& name) {
  const size_t at = text.find("\n" + name + ":");
  if (at == std::string::npos) return 0;
  try {
    return std::stoull(text.substr(at + name.size() + 2)) * 1024;
  } catch (...) {
    return 0;
  }
}

}  // namespace

ProcessUsage current_process_usage() {
  ProcessUsage usage;
  rusage ru{};
  if (getrusage(RUSAGE_SELF, &ru) == 0) {
    const auto ms = [](const timeval& t) { return double(t.tv_sec) * 1000.0 + double(t.tv_usec) / 1000.0; };
    usage.cpu_ms = ms(ru.ru_utime) + ms(ru.ru_stime);
  }
  std::ifstream in("/proc/self/status");
  // Appended to a string holding the line break rather than "\n" + text:
  // GCC 12 at -O3 reports a false -Wrestrict for that form.
  std::string text = "\n";
  text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  usage.working_set_bytes = status_kib(text, "VmRSS");
  usage.private_bytes = status_kib(text, "RssAnon") + status_kib(text, "VmSwap");
  return usage;
}

}  // namespace vt::os
