// What Windows tells of itself and Linux has no counterpart for: values of
// the machine-wide registry, the calling thread's DPI awareness, and the
// short (8.3) form of a path. The Linux back end answers none to each; the
// fake answers from a table a test fills in.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vt::os {

// A registry value: a text (REG_SZ, UTF-8 here), a 32-bit number
// (REG_DWORD), or a value of some other type (REG_EXPAND_SZ, binary...).
struct OtherRegistryValue {
  bool operator==(const OtherRegistryValue&) const = default;
};
using RegistryValue = std::variant<std::string, uint32_t, OtherRegistryValue>;

// The thread's DPI awareness as Windows numbers it: 0 unaware, 1 system,
// 2 per monitor; -1 when invalid or unknown.
inline constexpr int kDpiAwarenessInvalid = -1;

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
  // The value `name` of the key `key` under HKEY_LOCAL_MACHINE.
  virtual std::optional<RegistryValue> hklm_value(std::string_view key, std::string_view name) const = 0;
  virtual int dpi_awareness() const = 0;
  // The short form the file system gives `path`; none when it has none.
  virtual std::optional<std::string> short_path(const std::string& path) const = 0;
};

// The machine's own: on Linux no registry, no DPI awareness, no short forms.
const SystemInfo& host_system_info();

// Answers from its members; the registry table is keyed by value name alone
// (every key reads the same table).
class FakeSystemInfo : public SystemInfo {
 public:
  std::map<std::string, RegistryValue, std::less<>> values;
  int awareness = kDpiAwarenessInvalid;
  std::map<std::string, std::string, std::less<>> short_paths;

  std::optional<RegistryValue> hklm_value(std::string_view key, std::string_view name) const override;
  int dpi_awareness() const override { return awareness; }
  std::optional<std::string> short_path(const std::string& path) const override;
};

}  // namespace vt::os
