// The sections of the diagnostic report: one JSON picture of the whole
// program for support, made from the snapshot each subsystem already gives
// its own routes, copied member by member under the report's own names. The
// routes' layer gathers the snapshots in order (diagnostics_routes.h); the
// privacy pass cleans the result.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/app_handle.h"

namespace vt::os {
class SystemInfo;
}
namespace vt::midi {
struct MidiPortSnapshot;
}

namespace vt::app {

// What the report asks of the machine beyond the program's own state.
struct ReportHost {
  const os::SystemInfo* system = nullptr;         // null: the machine's own
  std::function<int64_t()> unix_seconds;           // empty: the system clock
  std::function<std::optional<std::string>(const char* name)> env;  // empty: the process environment
};

// Replaces the host for every report and export date (tests); nothing: the machine's own.
void set_report_host(std::optional<ReportHost> host);
ReportHost current_report_host();

// "9 March 2026": the UTC date of that many seconds since 1970 (0 before it).
std::string report_date_text(int64_t unix_seconds);
// The first 8 characters of the device id and "…".
std::string installation_id_text(std::string_view device_id);

// A text value of HKEY_LOCAL_MACHINE as the report reads it: none unless it
// is a text of at most 255 UTF-16 units.
std::optional<std::string> read_hklm_text(const os::SystemInfo& system, std::string_view key, std::string_view name);
// {arch, build, product, version}: the Windows version from the registry, or
// on Linux the distribution and the kernel's release.
nlohmann::json windows_section(const os::SystemInfo& system);
// {dpiAwareness, monitors, windowScale}; the monitors and the scale of "main".
nlohmann::json display_section(const AppHandle& app, const os::SystemInfo& system);
// The report's `audio` from the engine status JSON.
nlohmann::json audio_section(const nlohmann::json& engine_status);
// One `controllers` element.
nlohmann::json controller_report_entry(const midi::MidiPortSnapshot& port);
// The report's `library` from the library status JSON.
nlohmann::json library_section(const nlohmann::json& library_status);
// The report's `api`: the origin, four members of the network status, and
// whether a refresh token is stored.
nlohmann::json api_section(std::string_view site, const nlohmann::json& net_status, bool signed_in);

// The value found by following `names` from `source`; null when a member
// is missing or a value on the way is not an object.
nlohmann::json copy_member(const nlohmann::json& source, std::initializer_list<std::string_view> names);

}  // namespace vt::app
