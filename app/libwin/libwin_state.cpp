/*
 * Reads and writes the library window's record and decides where the window opens. Bytes from the
 * file pass a strict schema into LibWinState; state_object turns the struct back into JSON for
 * both the file and the status answer. Newer geometry waits in the runtime under pending_mu until
 * it is taken or saved, and file writes are serialised by file_mu. Loading falls back to defaults,
 * which leads placement to a centred window.
 */
#include "app/libwin/libwin_state.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "app/desktop/main_window.h"
#include "app/state.h"
#include "os/files.h"
#include "os/strict_json.h"

namespace vt::app {
namespace {

// A saved place is accepted when at least 120 by 30 pixels of the window's top 40 rows lie in one
// work area, enough to reach and drag it.
constexpr uint32_t kStripAcross = 120;
constexpr uint32_t kStripDown = 30;
constexpr uint32_t kStripHeight = 40;

// Loading and saving check app.state first, so neither uses the empty path.
std::filesystem::path state_file(const AppHandle& app) {
  if (!app.state) return {};
  return app.state->data_dir / kLibWinStateFile;
}

LibWinRect centred_on(const os::Monitor& m) {
  // Clamped first because converting an out-of-range double to uint32_t is undefined. The fraction
  // is dropped: 1920 * 0.62 = 1190.4 gives 1190.
  auto part = [](uint32_t whole, double share) {
    double v = std::clamp(double(whole) * share, 0.0, 4294967295.0);
    return uint32_t(v);
  };
  LibWinRect r;
  r.width = part(m.work_size.width, 0.62);
  r.height = part(m.work_size.height, 0.70);
  // Half the leftover space goes on the left: (1920 - 1190) / 2 = 365 from the work area's edge.
  // The 64-bit signed arithmetic keeps negative monitor positions correct.
  r.x = int32_t(int64_t(m.work_position.x) + (int64_t(m.work_size.width) - int64_t(r.width)) / 2);
  r.y = int32_t(int64_t(m.work_position.y) + (int64_t(m.work_size.height) - int64_t(r.height)) / 2);
  return r;
}

}  // namespace

// Returns a reference, so callers have no null to test; calling it before app.libwin is set ends
// the process.
LibWinRuntime& libwin_runtime(const AppHandle& app) {
  if (!app.libwin) {
    std::fprintf(stderr, "the library window's runtime was asked for before set-up registered it\n");
    std::abort();
  }
  return *app.libwin;
}

std::optional<LibWinState> take_pending_libwin_state(LibWinRuntime& runtime) {
  std::lock_guard lock(runtime.pending_mu);
  std::optional<LibWinState> taken;
  // Swapping under the lock empties the slot, so one pending record goes to one caller.
  taken.swap(runtime.pending);
  return taken;
}

void save_pending_libwin_state(const AppHandle& app) {
  LibWinRuntime& runtime = libwin_runtime(app);
  // Held during the file write, where save_libwin_state also takes file_mu. The lock order is
  // therefore pending_mu, then file_mu; taking them the other way round elsewhere could deadlock.
  // A caller of take_pending_libwin_state waits until the write is over.
  std::lock_guard lock(runtime.pending_mu);
  std::optional<LibWinState> pending;
  pending.swap(runtime.pending);
  if (pending) save_libwin_state(app, *pending);
}

std::optional<LibWinState> parse_libwin_state(std::string_view bytes) {
  using namespace os::json_schema;
  static const Type kState = record("LibWinState", {
      field("undocked", boolean(), false),
      optional("x", i64()),
      optional("y", i64()),
      optional("width", u32()),
      optional("height", u32()),
      field("maximized", boolean(), false),
      optional("monitor", string()),
      field("opening", boolean(), false),
  });
  // A key given twice makes the whole record unreadable instead of letting one value win.
  auto read = os::read_strict(bytes, kState, os::RepeatedKeys::refused);
  if (!read) return std::nullopt;
  const nlohmann::json& j = *read;
  auto coordinate = [&](const char* key, std::optional<int32_t>& out) {
    // j is const, and indexing a const object by a key it lacks is undefined, so this relies on
    // read_strict supplying absent optional keys as null. Null leaves the coordinate unset.
    if (j[key].is_null()) return true;
    int64_t v = j[key].get<int64_t>();
    // The schema admits 64-bit numbers, so the range is checked before narrowing. An x of
    // 3000000000 exceeds 2147483647 and rejects the whole record, not just x.
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return false;
    out = int32_t(v);
    return true;
  };
  LibWinState s;
  s.undocked = j["undocked"].get<bool>();
  if (!coordinate("x", s.x) || !coordinate("y", s.y)) return std::nullopt;
  if (!j["width"].is_null()) s.width = j["width"].get<uint32_t>();
  if (!j["height"].is_null()) s.height = j["height"].get<uint32_t>();
  s.maximized = j["maximized"].get<bool>();
  if (!j["monitor"].is_null()) s.monitor = j["monitor"].get<std::string>();
  s.opening = j["opening"].get<bool>();
  return s;
}

namespace {

// The record as a JSON object of either kind: the answer's (keys sorted) or
// the file's (keys in declared order).
template <class Json>
Json state_object(const LibWinState& s) {
  auto opt = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
  Json j = Json::object();
  j["undocked"] = s.undocked;
  j["x"] = opt(s.x);
  j["y"] = opt(s.y);
  j["width"] = opt(s.width);
  j["height"] = opt(s.height);
  j["maximized"] = s.maximized;
  j["monitor"] = opt(s.monitor);
  j["opening"] = s.opening;
  return j;
}

}  // namespace

nlohmann::json libwin_state_json(const LibWinState& s) { return state_object<nlohmann::json>(s); }

std::string libwin_state_text(const LibWinState& s) {
  // Invalid UTF-8, possible in a monitor name, is replaced; the default handler would throw.
  return state_object<nlohmann::ordered_json>(s).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

LibWinState load_libwin_state(const AppHandle& app) {
  if (!app.state) return {};
  auto bytes = os::read_state_file(state_file(app));
  if (!bytes) return {};
  // Callers cannot tell a damaged record from a missing one: both give the defaults.
  return parse_libwin_state(*bytes).value_or(LibWinState{});
}

void save_libwin_state(const AppHandle& app, const LibWinState& state) {
  if (!app.state) return;
  // Built before the lock is taken, so file_mu is held just for the write.
  std::string text = libwin_state_text(state);
  std::lock_guard lock(libwin_runtime(app).file_mu);
  (void)os::write_file_atomic(state_file(app), text);
}

nlohmann::json libwin_status_json(const AppHandle& app) {
  nlohmann::json j = nlohmann::json::object();
  // True as soon as the window exists, even while it is prepared but still hidden.
  j["open"] = get_webview_window(app, kLibraryWindowLabel) != nullptr;
  j["state"] = libwin_state_json(load_libwin_state(app));
  return j;
}

bool top_strip_on_a_work_area(const std::vector<os::Monitor>& monitors, int32_t x, int32_t y, uint32_t width,
                              uint32_t strip_height) {
  for (const os::Monitor& m : monitors) {
    // Right edge minus left edge of the overlap, negative when the two are apart. A window at x
    // 1850, 800 wide, overlaps a work area ending at 1920 by 70, too little, but the next one,
    // 1920 to 3840, by 730. Overlaps are judged per monitor and not added up.
    int64_t across = std::min(int64_t(x) + width, int64_t(m.work_position.x) + m.work_size.width) -
                     std::max<int64_t>(x, m.work_position.x);
    int64_t down = std::min(int64_t(y) + strip_height, int64_t(m.work_position.y) + m.work_size.height) -
                   std::max<int64_t>(y, m.work_position.y);
    if (across >= kStripAcross && down >= kStripDown) return true;
  }
  return false;
}

LibWinRect libwin_placement(const AppHandle& app, const LibWinState& state) {
  std::vector<os::Monitor> monitors;
  if (app.shell) {
    // A failed listing leaves the vector empty; the strip test then fails and the saved place is
    // not used.
    if (auto listed = app.shell->monitors()) monitors = std::move(*listed);
  }
  // The saved place is used unchanged or not at all: one missing value, a size under 300 by 200 or
  // an unreachable top strip discards all four.
  if (state.x && state.y && state.width && state.height && *state.width >= 300 && *state.height >= 200 &&
      top_strip_on_a_work_area(monitors, *state.x, *state.y, *state.width, kStripHeight))
    return {*state.x, *state.y, *state.width, *state.height};
  std::optional<os::Monitor> chosen;
  if (auto main = get_webview_window(app, kMainWindowLabel)) {
    // The answer may itself hold no monitor, which leaves `chosen` empty and lets the primary
    // monitor be tried.
    if (auto m = main->current_monitor()) chosen = *m;
  }
  if (!chosen && app.shell) {
    if (auto p = app.shell->primary_monitor()) chosen = *p;
  }
  // Fixed place and size for when neither the main window nor the shell names a monitor.
  if (!chosen) return {80, 80, 1200, 760};
  return centred_on(*chosen);
}

}  // namespace vt::app
