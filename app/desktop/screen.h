// The second screen: a window of its own ("screen", the page "/screen/") on
// a monitor other than the studio's, full screen, or in an ordinary window to
// try it out. The native side makes, places, shows and closes it and tells
// the page its mode; the studio page feeds it over a browser channel.
//
// Monitors are told apart by name only. `ScreenState` says where the window
// stands and which monitor was lost under it; "screen.json" in the data
// folder keeps the settings; a watcher thread follows the monitors.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/app_handle.h"
#include "os/result.h"
#include "os/shell.h"
#include "os/wait_clock.h"

namespace vt::app {

inline constexpr const char* kScreenWindowLabel = "screen";
inline constexpr const char* kScreenWindowTitle = "Vantz Tolve DJ: second screen";
inline constexpr const char* kScreenConfigFile = "screen.json";
inline constexpr const char* kNoSecondMonitor =
    "No second monitor is connected. Connect one (or choose Open in a window to try it on this screen).";

struct ScreenConfig {
  std::optional<std::string> monitor;  // where it was last full screen
  std::string mode = "decks";          // "decks" or "nowplaying"; a read one is kept as it is
  bool auto_open = false;              // the watcher may open it by itself
  bool operator==(const ScreenConfig&) const = default;
};

// One per process, registered at set-up. Each field has its own lock, held
// only to copy or replace it; the two are never held together, so a reader
// may pair values a moment apart.
class ScreenState {
 public:
  std::optional<std::string> on() const;
  void set_on(std::optional<std::string> name);
  std::optional<std::string> unplugged() const;
  void set_unplugged(std::optional<std::string> name);

  // The watcher's pauses run on this clock.
  const os::WaitClock* clock = &os::steady_wait_clock();

 private:
  mutable std::mutex on_mu_;
  std::optional<std::string> on_;  // the monitor it stands full screen on
  mutable std::mutex unplugged_mu_;
  std::optional<std::string> unplugged_;  // the monitor lost under it
};

// The state set-up registered; asking before that ends the process.
ScreenState& screen_state(const AppHandle& app);

// An object with "monitor" (string or null), "mode" (string) and "autoOpen"
// (boolean), any of them missing, other keys skipped; nothing when the text
// is anything else (an array, a wrong type, a repeated key, trailing text).
std::optional<ScreenConfig> parse_screen_config(std::string_view bytes);
// The file's text: two-space indent, monitor, mode, autoOpen, no final line feed.
std::string screen_config_text(const ScreenConfig& config);
// The file's settings, the defaults whole when it is missing or not valid.
ScreenConfig load_screen_config(const AppHandle& app);
// A failed write is dropped.
void save_screen_config(const AppHandle& app, const ScreenConfig& config);

// The name of the monitor the "main" window stands on; none when there is no
// such window, the question fails or the monitor has no name.
std::optional<std::string> studio_monitor_name(const AppHandle& app);

// {"open", "on", "unplugged", "monitors": [{"id", "number", "width",
// "height", "x", "y", "scale", "primary", "studio"}], "config"}; every failed
// question counts as nothing known.
nlohmann::json screen_status_json(const AppHandle& app);

// The screen window's event handler: its destruction empties `on`.
void screen_window_event(const AppHandle& app, const os::WindowEvent& event);

// Opens, or moves, the second screen: full screen on `monitor` (else the
// saved one, else the first that is not the studio's) or, `windowed`, in a
// 1280 x 720 window centred where it stands. A `mode` of exactly "decks" or
// "nowplaying" becomes the saved mode. `focus`: the window takes the focus;
// else the studio keeps it. The status answer, or the user's error text.
Result<nlohmann::json> open_second_screen(const AppHandle& app, std::optional<std::string> monitor, bool windowed,
                                          std::optional<std::string> mode, bool focus);

// The script that tells the screen page its mode; harmless before the page
// defines `VantzScreen` (it then reads the mode from the status).
std::string screen_mode_script(const std::string& mode);

// One check of the watcher. `started`: the first opening decision was taken.
void screen_watch_check(const AppHandle& app, bool& started);
// The watcher's thread body: 4 s, then a check every 2 s; never returns.
void screen_watch_thread(const AppHandle& app);

}  // namespace vt::app
