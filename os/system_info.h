// What the system tells of itself: on Windows the values of the machine-wide
// registry, the calling thread's DPI awareness and the short (8.3) form of a
// path, to which the Linux back end answers none; on Linux the distribution
// as its os-release file names it and the kernel's release. The fake answers
// from what a test fills in.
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

// The Linux system the program runs on.
struct SystemRelease {
  std::optional<std::string> name;     // os-release's NAME ("Linux" when it gives none)
  std::optional<std::string> version;  // its VERSION, else its VERSION_ID
  std::optional<std::string> kernel;   // the kernel's release, as uname gives it
  bool operator==(const SystemRelease&) const = default;
};

// The assignments of an os-release file: NAME=value lines, the value bare or
// in double quotes (where a backslash keeps the next character) or single
// quotes; comments, blank lines and lines of another shape are skipped.
std::map<std::string, std::string, std::less<>> parse_os_release(std::string_view text);
// The release those assignments and that kernel release describe.
SystemRelease system_release_from(const std::map<std::string, std::string, std::less<>>& os_release,
                                  std::optional<std::string> kernel);

class SystemInfo {
 public:
  // The Linux system; none where the system is not Linux.
  virtual std::optional<SystemRelease> system_release() const = 0;
  virtual ~SystemInfo() = default;
  // The value `name` of the key `key` under HKEY_LOCAL_MACHINE.
  virtual std::optional<RegistryValue> hklm_value(std::string_view key, std::string_view name) const = 0;
  virtual int dpi_awareness() const = 0;
  // The short form the file system gives `path`; none when it has none.
  virtual std::optional<std::string> short_path(const std::string& path) const = 0;
};

// The machine's own: on Linux no registry, no DPI awareness, no short forms;
// its os-release file ("/etc/os-release", else "/usr/lib/os-release") and
// kernel release.
const SystemInfo& host_system_info();

// Answers from its members; the registry table is keyed by value name alone
// (every key reads the same table).
class FakeSystemInfo : public SystemInfo {
 public:
  std::map<std::string, RegistryValue, std::less<>> values;
  int awareness = kDpiAwarenessInvalid;
  std::map<std::string, std::string, std::less<>> short_paths;
  std::optional<SystemRelease> release;

  std::optional<SystemRelease> system_release() const override { return release; }
  std::optional<RegistryValue> hklm_value(std::string_view key, std::string_view name) const override;
  int dpi_awareness() const override { return awareness; }
  std::optional<std::string> short_path(const std::string& path) const override;
};

}  // namespace vt::os
