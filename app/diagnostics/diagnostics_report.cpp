/*
 * Builds the parts of a diagnostic report as JSON. The audio, library and network parts are picked
 * out of status snapshots by following paths of member names, with null wherever a path breaks
 * off, so the report keeps its shape when a subsystem has little to tell. The system and display
 * parts ask the machine directly. The clock, environment and system queries come from a host that
 * can be replaced under a lock, with the real machine filling whatever was left out.
 */
#include "app/diagnostics/diagnostics_report.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "app/desktop/controller_support.h"
#include "app/desktop/main_window.h"
#include "os/shell.h"
#include "os/system_info.h"
#include "os/unicode.h"
#include "vt-midi/service.h"

namespace vt::app {
namespace {

using json = nlohmann::json;

constexpr std::string_view kVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
// A text value is read into 256 UTF-16 units, its terminating null included.
constexpr size_t kRegistryTextUnits = 255;

std::mutex host_mu;
std::optional<ReportHost> host_override;

// An unsigned 32-bit decimal with one optional leading "+"; 0 for anything else.
uint32_t build_number(const std::optional<std::string>& text) {
  if (!text) return 0;
  std::string_view s = *text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + uint64_t(c - '0');
    // Checked after each digit, so n is at most 32 bits wide before the next multiplication and
    // the 64-bit sum cannot overflow.
    if (n > 0xFFFFFFFFull) return 0;
  }
  return uint32_t(n);
}

// JSON has no number for infinity or NaN.
json finite_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }



// Copies the members of `table` (report name, source path) from each element;
// null when `list` is not a list.
template <size_t N>
json copy_list(const json& list, const std::array<std::pair<std::string_view, std::vector<std::string_view>>, N>& table) {
  // Null tells a missing list from an empty one, which gives an empty array.
  if (!list.is_array()) return nullptr;
  json out = json::array();
  for (const json& element : list) {
    json item = json::object();
    for (const auto& [name, path] : table) {
      json v = element;
      for (std::string_view step : path) {
        if (!v.is_object()) {
          v = nullptr;
          break;
        }
        auto it = v.find(step);
        v = it == v.end() ? json(nullptr) : *it;
      }
      // An element that is not an object still yields an item, with null under each name, so
      // positions match the source list.
      item[std::string(name)] = element.is_object() ? v : json(nullptr);
    }
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

void set_report_host(std::optional<ReportHost> host) {
  std::lock_guard lock(host_mu);
  host_override = std::move(host);
}

// Works on a copy, filling each empty field on its own, so a replacement may set just the clock
// and callers can use all three without checking. The system pointer is borrowed and must outlive
// the report.
ReportHost current_report_host() {
  ReportHost host;
  {
    std::lock_guard lock(host_mu);
    if (host_override) host = *host_override;
  }
  if (!host.system) host.system = &os::host_system_info();
  if (!host.unix_seconds) host.unix_seconds = [] { return int64_t(std::time(nullptr)); };
  if (!host.env)
    host.env = [](const char* name) -> std::optional<std::string> {
      const char* v = std::getenv(name);
      return v ? std::optional<std::string>(v) : std::nullopt;
    };
  return host;
}

json copy_member(const json& source, std::initializer_list<std::string_view> names) {
  // Walks by pointer and copies only the value at the end; with no names that is the whole source.
  const json* v = &source;
  for (std::string_view name : names) {
    if (!v->is_object()) return nullptr;
    auto it = v->find(name);
    if (it == v->end()) return nullptr;
    v = &*it;
  }
  return *v;
}

std::string report_date_text(int64_t unix_seconds) {
  static constexpr std::array<const char*, 12> kMonths{"January", "February", "March",     "April",   "May",      "June",
                                                       "July",    "August",   "September", "October", "November", "December"};
  // Days since 1970 to the proleptic Gregorian date (the civil-from-days method).
  int64_t z = std::max<int64_t>(unix_seconds, 0) / 86400 + 719468;
  // The calendar repeats every 400 years, or 146,097 days. Years are counted from 1 March here,
  // which puts the leap day last. For 9 March 2026 (day 20,521 since 1970) z is 739,989, giving
  // era 5 and day 9,504 within it.
  int64_t era = z / 146097;
  int64_t doe = z - era * 146097;
  // The corrections take out the leap days before dividing by 365: 9,504 less 6 gives year 26 of
  // the era, and the next line gives day 8 of that year, counted from 0.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months from March on follow a pattern of 153 days in five months. Day 8 gives mp 0, which is
  // March, and day of the month 9.
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began in March, so they belong to the next calendar
  // year. In the example 26 + 5 * 400 stays 2026.
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return std::to_string(day) + " " + kMonths[size_t(month - 1)] + " " + std::to_string(year);
}

std::string installation_id_text(std::string_view device_id) {
  // Eight characters: stop before the ninth lead byte.
  size_t end = 0, chars = 0;
  while (end < device_id.size()) {
    // UTF-8 continuation bytes (10xxxxxx) are not counted, so the cut falls between characters.
    // "abcdefghij" becomes "abcdefgh…"; a shorter id is kept whole and still gets the ellipsis.
    if ((static_cast<unsigned char>(device_id[end]) & 0xC0) != 0x80 && ++chars > 8) break;
    ++end;
  }
  return std::string(device_id.substr(0, end)) + "\u2026";
}

std::optional<std::string> read_hklm_text(const os::SystemInfo& system, std::string_view key, std::string_view name) {
  auto value = system.hklm_value(key, name);
  if (!value) return std::nullopt;
  const std::string* text = std::get_if<std::string>(&*value);
  // Measured in UTF-16 units, so a character outside the basic plane counts as two. A missing
  // value, one of another type and one too long look the same to the caller.
  if (!text || os::utf8_to_utf16(*text).size() > kRegistryTextUnits) return std::nullopt;
  return *text;
}

json windows_section(const os::SystemInfo& system) {
  // Linux: the distribution's name and version, and the kernel's release
  // where Windows puts its build.
  if (auto release = system.system_release()) {
    auto text = [](const std::optional<std::string>& t) { return t ? json(*t) : json(nullptr); };
    return json{{"arch", "x86_64"},
                {"build", release->kernel.value_or("0.0")},
                {"product", text(release->name)},
                {"version", text(release->version)}};
  }
  // An unreadable build counts as 0, which also leaves the product name below unchanged.
  const uint32_t build = build_number(read_hklm_text(system, kVersionKey, "CurrentBuildNumber"));
  json product = nullptr;
  if (auto name = read_hklm_text(system, kVersionKey, "ProductName")) {
    // Windows 11 starts at build 22000 but its registry can still say Windows 10: "Windows 10 Pro"
    // with build 22631 is reported as "Windows 11 Pro".
    if (build >= 22000) {
      if (size_t at = name->find("Windows 10"); at != std::string::npos) name->replace(at, 10, "Windows 11");
    }
    product = *name;
  }
  auto display_version = read_hklm_text(system, kVersionKey, "DisplayVersion");
  uint32_t ubr = 0;
  if (auto v = system.hklm_value(kVersionKey, "UBR"))
    if (const uint32_t* n = std::get_if<uint32_t>(&*v)) ubr = *n;
  return json{{"arch", "x86_64"},
              {"build", std::to_string(build) + "." + std::to_string(ubr)},
              {"product", product},
              {"version", display_version ? json(*display_version) : json(nullptr)}};
}

json display_section(const AppHandle& app, const os::SystemInfo& system) {
  static constexpr std::array<const char*, 3> kAwareness{"unaware", "system", "per-monitor"};
  const int awareness = system.dpi_awareness();
  json display = json::object();
  // The range test comes before the index, so an answer outside 0 to 2 reads "unknown".
  display["dpiAwareness"] = awareness >= 0 && awareness < 3 ? kAwareness[size_t(awareness)] : "unknown";
  display["monitors"] = json::array();
  display["windowScale"] = nullptr;
  std::shared_ptr<os::Window> main = get_webview_window(app, kMainWindowLabel);
  // Without the main window the monitors stay an empty array and the scale null.
  if (!main) return display;
  if (auto monitors = app.shell->monitors()) {
    for (const os::Monitor& m : *monitors)
      display["monitors"].push_back(
          json{{"scale", finite_or_null(m.scale)},
               {"size", std::to_string(m.size.width) + "\u00d7" + std::to_string(m.size.height)}});
  }
  if (auto scale = main->scale_factor()) display["windowScale"] = finite_or_null(*scale);
  return display;
}

json audio_section(const json& engine_status) {
  // Each row pairs a report name with the path it is read from: "sampleRate" comes from "rate"
  // inside "plan", and is null for an output without a plan.
  static const std::array<std::pair<std::string_view, std::vector<std::string_view>>, 11> kOutput{{
      {"roles", {"roles"}},
      {"driver", {"driver"}},
      {"device", {"deviceName"}},
      {"format", {"formatLabel"}},
      {"sampleRate", {"plan", "rate"}},
      {"bufferFrames", {"plan", "bufferFrames"}},
      {"bufferMs", {"bufferMs"}},
      {"latencyMs", {"estimatedLatencyMs"}},
      {"dropouts", {"stats", "dropouts"}},
      {"master", {"master"}},
      {"cue", {"cue"}},
  }};
  return json{{"state", copy_member(engine_status, {"state"})},
              {"message", copy_member(engine_status, {"message"})},
              {"warning", copy_member(engine_status, {"warning"})},
              {"nativeDecks", copy_member(engine_status, {"config", "nativeDecks"})},
              {"preset", copy_member(engine_status, {"config", "preset"})},
              {"outputs", copy_list(copy_member(engine_status, {"outputs"}), kOutput)}};
}

json controller_report_entry(const midi::MidiPortSnapshot& port) {
  json usb = nullptr;
  // Vendor and product id joined by a colon; a missing product id leaves the colon at the end, and
  // without a vendor id the whole value is null.
  if (port.usbVid) usb = *port.usbVid + ":" + port.usbPid.value_or("");
  return json{{"name", port.name},
              {"maker", port.manufacturer},
              {"direction", port.direction == midi::MidiDirection::output ? "output" : "input"},
              {"state", midi::midi_port_state_json(uint8_t(port.state))},
              {"usb", std::move(usb)},
              {"support", copy_member(match_controller_profile(port.name), {"name"})}};
}

json library_section(const json& library_status) {
  static const std::array<std::pair<std::string_view, std::vector<std::string_view>>, 3> kFolder{{
      {"path", {"path"}},
      {"available", {"available"}},
      {"songs", {"trackCount"}},
  }};
  // No folder list in the status gives null here, while a list without folders gives an empty
  // array.
  return json{{"folders", copy_list(copy_member(library_status, {"folders"}), kFolder)},
              {"songs", copy_member(library_status, {"tracks", "total"})},
              {"scan", copy_member(library_status, {"scan", "state"})}};
}

// Sign-in arrives as a plain boolean, so no token passes through this section.
json api_section(std::string_view site, const json& net_status, bool signed_in) {
  return json{{"site", std::string(site)},
              {"online", copy_member(net_status, {"online"})},
              {"since", copy_member(net_status, {"since"})},
              {"reason", copy_member(net_status, {"reason"})},
              {"checks", copy_member(net_status, {"checks"})},
              {"signedIn", signed_in}};
}

}  // namespace vt::app
