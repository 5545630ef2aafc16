/*
 * Opens the second screen, either fullscreen on a monitor other than the main window's or as an
 * ordinary window, and watches that its monitor stays connected. open_second_screen chooses the
 * monitor, has the window built on the loop thread if there is none, places and shows it, saves
 * the settings and returns the status. The watch thread destroys the window when its monitor is
 * gone and may open it again from the saved settings. Both share ScreenState, which must be
 * registered first: `on` names the monitor in use, `unplugged` the one that was lost.
 */
#include "app/desktop/screen.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/desktop/main_window.h"
#include "app/desktop/navigation.h"
#include "app/state.h"
#include "os/files.h"
#include "os/json_values.h"
#include "os/main_thread.h"
#include "os/strict_json.h"

namespace vt::app {
namespace {

constexpr auto kFirstCheck = std::chrono::seconds(4);
constexpr auto kBetweenChecks = std::chrono::seconds(2);
// A build the loop never gets to is given up on, so a route does not hang.
constexpr auto kBuildLimit = std::chrono::seconds(30);
constexpr double kWindowedWidth = 1280, kWindowedHeight = 720;

bool is_known_mode(std::string_view mode) { return mode == "decks" || mode == "nowplaying"; }

// Dereferences `app.state`, so callers check it first, as the load and save functions do.
std::filesystem::path config_path(const AppHandle& app) { return app.state->data_dir / kScreenConfigFile; }

std::vector<os::Monitor> listed_monitors(const AppHandle& app) {
  if (!app.shell) return {};
  return app.shell->monitors().value_or(std::vector<os::Monitor>{});
}

os::WindowOptions screen_window_options() {
  os::WindowOptions o;
  o.label = kScreenWindowLabel;
  o.url = "vantztolve://localhost/screen/";
  o.title = kScreenWindowTitle;
  o.width = kWindowedWidth;
  o.height = kWindowedHeight;
  o.min_width = 480;
  o.min_height = 270;
  // Built hidden; open_second_screen shows it once it has been placed, so it does not appear first
  // at its default spot.
  o.visible = false;
  o.focused = false;
  o.remember_state = false;
  o.webview_drop_handling = false;
  o.browser_args = kBrowserArguments;
  o.on_navigation = [](const std::string& url) { return screen_window_navigation(url); };
  return o;
}

// Built on the loop thread while the caller waits for the outcome.
Result<std::shared_ptr<os::Window>> build_screen_window(const AppHandle& app) {
  if (!app.shell) return Error{"there is no desktop shell"};
  // Shared with the posted task, because the wait below can run out first; a task that runs later
  // then still writes to live memory.
  auto outcome = std::make_shared<Result<std::shared_ptr<os::Window>>>(Error{"the second screen could not be opened"});
  auto [sender, receiver] = os::make_reply_channel();
  AppHandle handle = app;
  Status posted = app.shell->run_on_main_thread([handle, outcome, sender] {
    auto built = handle.shell->build_window(screen_window_options());
    if (built) {
      (*built)->set_event_hook([handle](const os::WindowEvent& event) {
        screen_window_event(handle, event);
        return false;
      });
    }
    *outcome = std::move(built);
    // Sent after the outcome is stored, so the waiting caller reads a finished result.
    sender.send();
  });
  if (!posted) return posted.error();
  const os::WaitClock& clock = os::steady_wait_clock();
  if (receiver.wait_until(clock, clock.now() + kBuildLimit) != os::ReplyOutcome::answered)
    return Error{"the second screen could not be opened"};
  return *outcome;
}

}  // namespace

// `on` and `unplugged` have a lock each, and the getters return copies; reading both is therefore
// two separate looks, not one snapshot.
std::optional<std::string> ScreenState::on() const {
  std::lock_guard lock(on_mu_);
  return on_;
}
void ScreenState::set_on(std::optional<std::string> name) {
  std::lock_guard lock(on_mu_);
  on_ = std::move(name);
}
std::optional<std::string> ScreenState::unplugged() const {
  std::lock_guard lock(unplugged_mu_);
  return unplugged_;
}
void ScreenState::set_unplugged(std::optional<std::string> name) {
  std::lock_guard lock(unplugged_mu_);
  unplugged_ = std::move(name);
}

ScreenState& screen_state(const AppHandle& app) {
  if (!app.screen) {
    std::fprintf(stderr, "the second screen's state was asked for before set-up registered it\n");
    std::abort();
  }
  return *app.screen;
}

std::optional<ScreenConfig> parse_screen_config(std::string_view bytes) {
  using namespace os::json_schema;
  // The reader also takes a record's array form; this file is an object only.
  size_t first = bytes.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || bytes[first] != '{') return std::nullopt;
  static const Type kConfig = record("ScreenConfig", {
      optional("monitor", string()),
      field("mode", string(), "decks"),
      field("autoOpen", boolean(), false),
  });
  auto read = os::read_strict(bytes, kConfig);
  if (!read) return std::nullopt;
  const nlohmann::json& j = *read;
  ScreenConfig c;
  // Indexing a const nlohmann object requires the key to exist, so every key read here needs an
  // entry with a default in the schema above.
  if (!j["monitor"].is_null()) c.monitor = j["monitor"].get<std::string>();
  c.mode = j["mode"].get<std::string>();
  c.auto_open = j["autoOpen"].get<bool>();
  return c;
}

std::string screen_config_text(const ScreenConfig& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["monitor"] = c.monitor ? nlohmann::ordered_json(*c.monitor) : nlohmann::ordered_json(nullptr);
  j["mode"] = c.mode;
  j["autoOpen"] = c.auto_open;
  // The replace handler swaps invalid UTF-8, say in a monitor name, for a replacement character;
  // the default handler would throw.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

ScreenConfig load_screen_config(const AppHandle& app) {
  if (!app.state) return {};
  auto bytes = os::read_state_file(config_path(app));
  if (!bytes) return {};
  // A file that does not parse gives the defaults, the same as a missing one, so callers never see
  // a load error.
  return parse_screen_config(*bytes).value_or(ScreenConfig{});
}

// Written whole and renamed over the old file, so a failed write keeps the previous settings.
void save_screen_config(const AppHandle& app, const ScreenConfig& config) {
  if (!app.state) return;
  (void)os::write_file_atomic(config_path(app), screen_config_text(config));
}

std::optional<std::string> studio_monitor_name(const AppHandle& app) {
  auto main = get_webview_window(app, kMainWindowLabel);
  if (!main) return std::nullopt;
  auto monitor = main->current_monitor();
  // Two separate cases: the question failed, or it was answered with no monitor.
  if (!monitor || !*monitor) return std::nullopt;
  return (*monitor)->name;
}

nlohmann::json screen_status_json(const AppHandle& app) {
  std::optional<std::string> studio = studio_monitor_name(app);
  std::optional<std::string> primary;
  if (app.shell) {
    if (auto p = app.shell->primary_monitor(); p && *p) primary = (*p)->name;
  }
  nlohmann::json monitors = nlohmann::json::array();
  int number = 1;
  for (const os::Monitor& m : listed_monitors(app)) {
    nlohmann::json e = nlohmann::json::object();
    e["id"] = os::or_null(m.name);
    // The number is the position in the shell's list, counted from 1, so it can change when
    // monitors come and go; `id` carries the name that open_second_screen matches.
    e["number"] = number++;
    e["width"] = m.size.width;
    e["height"] = m.size.height;
    e["x"] = m.position.x;
    e["y"] = m.position.y;
    e["scale"] = os::finite_or_null(m.scale);
    // Both names must be present: without that, an unnamed monitor would equal an unknown primary
    // and be flagged.
    e["primary"] = m.name && primary && *m.name == *primary;
    e["studio"] = m.name && studio && *m.name == *studio;
    monitors.push_back(std::move(e));
  }
  bool open = false;
  if (auto window = get_webview_window(app, kScreenWindowLabel)) open = window->is_visible().value_or(false);
  ScreenState& state = screen_state(app);
  auto on = state.on();
  auto unplugged = state.unplugged();
  ScreenConfig config = load_screen_config(app);
  nlohmann::json j = nlohmann::json::object();
  j["open"] = open;
  j["on"] = os::or_null(on);
  j["unplugged"] = os::or_null(unplugged);
  j["monitors"] = std::move(monitors);
  j["config"] = nlohmann::json{
      {"monitor", os::or_null(config.monitor)}, {"mode", config.mode}, {"autoOpen", config.auto_open}};
  return j;
}

void screen_window_event(const AppHandle& app, const os::WindowEvent& event) {
  // Clearing `on` here keeps the watch from taking a closed window for a lost monitor.
  if (event.kind == os::WindowEventKind::destroyed) screen_state(app).set_on(std::nullopt);
}

std::string screen_mode_script(const std::string& mode) {
  // Dumping the mode as JSON quotes and escapes it, giving setMode("decks"). The leading test
  // makes the script do nothing on a page that has not defined VantzScreen yet.
  return "window.VantzScreen && window.VantzScreen.setMode(" +
         nlohmann::json(mode).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
}

Result<nlohmann::json> open_second_screen(const AppHandle& app, std::optional<std::string> monitor, bool windowed,
                                          std::optional<std::string> mode, bool focus) {
  if (!app.shell) return Error{"there is no desktop shell"};
  auto listed = app.shell->monitors();
  if (!listed) return listed.error();
  std::optional<std::string> studio = studio_monitor_name(app);
  ScreenConfig config = load_screen_config(app);
  // An unknown mode is ignored without an error, and the saved one stays in force.
  if (mode && is_known_mode(*mode)) config.mode = *mode;

  std::optional<os::Monitor> pick;
  if (!windowed) {
    // The caller's monitor comes before the saved one. If the wanted name is not listed, the first
    // monitor that is not the studio's is taken: with A as studio, "B" wanted and only A and C
    // present, C is picked.
    std::optional<std::string> wanted = monitor ? monitor : config.monitor;
    if (wanted) {
      for (const os::Monitor& m : *listed)
        if (m.name == wanted) {
          pick = m;
          break;
        }
    }
    if (!pick) {
      // Names are compared as optionals, and two empty ones are equal. With the studio's monitor
      // unknown, unnamed monitors are passed over and the first named one is taken.
      for (const os::Monitor& m : *listed)
        if (m.name != studio) {
          pick = m;
          break;
        }
    }
    // The second test catches a wanted name that is the studio's own monitor; this is refused
    // rather than replaced by another one.
    if (!pick || pick->name == studio) return Error{kNoSecondMonitor};
  }

  std::shared_ptr<os::Window> window = get_webview_window(app, kScreenWindowLabel);
  if (!window) {
    auto built = build_screen_window(app);
    if (!built) return built.error();
    window = *built;
  }

  ScreenState& state = screen_state(app);
  // An existing window may still be fullscreen elsewhere, so it leaves that state before it is
  // moved and sized, and only then goes fullscreen on the picked monitor.
  window->set_fullscreen(false);
  if (pick) {
    window->set_position(pick->position);
    window->set_size(pick->size);
    window->set_fullscreen(true);
    // Set only for a picked monitor, so opening in windowed mode keeps the remembered one. A
    // fallback pick does replace it when the settings are saved below.
    config.monitor = pick->name;
    state.set_on(pick->name);
  } else {
    window->set_logical_size(kWindowedWidth, kWindowedHeight);
    window->center();
    // With no monitor recorded, the watch does not tie an ordinary window to any monitor's
    // presence.
    state.set_on(std::nullopt);
  }
  // Any successful opening ends the loss; until then the watch sees `unplugged` set and may try
  // again at each check.
  state.set_unplugged(std::nullopt);
  if (focus) {
    window->show();
    window->set_focus();
  } else {
    window->show_without_activating();
  }
  save_screen_config(app, config);
  window->webview().eval_script(screen_mode_script(config.mode));
  return screen_status_json(app);
}

void screen_watch_check(const AppHandle& app, bool& started) {
  std::vector<std::string> names;
  for (const os::Monitor& m : listed_monitors(app))
    if (m.name) names.push_back(*m.name);
  ScreenState& state = screen_state(app);
  auto listed = [&](const std::string& name) { return std::find(names.begin(), names.end(), name) != names.end(); };

  // `on` is a local copy, so the name is still there for set_unplugged even after the destroyed
  // event has cleared the shared one.
  if (auto on = state.on()) {
    if (listed(*on)) return;
    if (auto window = get_webview_window(app, kScreenWindowLabel)) window->destroy();
    state.set_on(std::nullopt);
    state.set_unplugged(*on);
    // Reopening is left to a later check, which finds `on` empty and `unplugged` set.
    return;
  }
  if (get_webview_window(app, kScreenWindowLabel)) return;

  ScreenConfig config = load_screen_config(app);
  std::optional<std::string> studio = studio_monitor_name(app);
  // With the studio's monitor unknown, one named monitor is enough to count as another.
  bool another = studio ? std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n != *studio; })
                        : !names.empty();
  bool after_loss = state.unplugged().has_value();
  // Opens by itself on the first check that gets this far, or after a loss. Once `started` is set,
  // a screen that the user closed stays closed, although `auto_open` is on.
  if (config.auto_open && another && (!started || after_loss))
    (void)open_second_screen(app, std::nullopt, false, std::nullopt, false);
  // Set even when nothing was opened, so a monitor first plugged in later does not open the screen
  // unless one was lost before.
  started = true;
}

void screen_watch_thread(const AppHandle& app) {
  const os::WaitClock& clock = *screen_state(app).clock;
  bool started = false;
  // Sleeping follows each check, so a check that has to wait for a window build pushes the next
  // one back instead of overlapping it. The loop has no exit, and `started` lives as long as the
  // thread.
  clock.sleep_for(kFirstCheck);
  for (;;) {
    screen_watch_check(app, started);
    clock.sleep_for(kBetweenChecks);
  }
}

}  // namespace vt::app
