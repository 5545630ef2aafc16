#include "os/system_info.h"

namespace vt::os {
namespace {

class LinuxSystemInfo final : public SystemInfo {
 public:
  std::optional<RegistryValue> hklm_value(std::string_view, std::string_view) const override { return std::nullopt; }
  int dpi_awareness() const override { return kDpiAwarenessInvalid; }
  std::optional<std::string> short_path(const std::string&) const override { return std::nullopt; }
};

}  // namespace

const SystemInfo& host_system_info() {
  static const LinuxSystemInfo info;
  return info;
}

}  // namespace vt::os
