/*
 * Gives the process one shared, read-only source of Linux release facts, put together from the
 * os-release text and the running kernel's release, while registry, short-path and DPI queries get
 * fixed answers.
 */
#include "os/system_info.h"

#include <sys/utsname.h>

#include "os/files.h"

namespace vt::os {
namespace {

class LinuxSystemInfo final : public SystemInfo {
 public:
  std::optional<SystemRelease> system_release() const override {
    std::string text;
    // The first file that can be read wins; with neither, the parser gets an empty text.
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
      if (auto read = read_file(file)) {
        text = std::move(*read);
        break;
      }
    }
    std::optional<std::string> kernel;
    struct utsname names {};
    if (::uname(&names) == 0) kernel = names.release;
    return system_release_from(parse_os_release(text), std::move(kernel));
  }
  std::optional<RegistryValue> hklm_value(std::string_view, std::string_view) const override { return std::nullopt; }
  int dpi_awareness() const override { return kDpiAwarenessInvalid; }
  std::optional<std::string> short_path(const std::string&) const override { return std::nullopt; }
};

}  // namespace

const SystemInfo& host_system_info() {
  // Built once, on the first call, even when several threads make it together.
  static const LinuxSystemInfo info;
  return info;
}

}  // namespace vt::os
