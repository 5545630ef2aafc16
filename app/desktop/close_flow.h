// The main window's close: the native side holds the first close, asks the
// page through a script and waits for the page's decision (POST
// "/__desktop/close"). Only "quit" ends the program. A second close within
// 10 s of an unanswered question goes through, so a hung page can never keep
// the window from closing; while the page's process is gone nothing would
// answer, so a close goes through at once.
//
// The page's process ending (a crash of the web engine) loads the page again,
// whose studio restores its own session, and the page is told once it is
// back; a page that ends again within 30 s of its reload is left as it is.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "os/shell.h"

namespace vt::app {

// When the page was last asked and has not answered; none: nothing pending.
struct CloseState {
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> asked;
  bool page_gone = false;
  bool reloading = false;  // the page is loading again after its process ended
  std::optional<std::chrono::steady_clock::time_point> reloaded;
};

inline constexpr std::string_view kCloseRequestScript =
    "(window.VantzDesktopApp && window.VantzDesktopApp.requestClose) ? window.VantzDesktopApp.requestClose() : "
    "fetch('/__desktop/close', {method:'POST', headers:{'Content-Type':'application/json'}, "
    "body:'{\"decision\":\"quit\"}'});";

inline constexpr std::chrono::seconds kCloseAgainWindow{10};
inline constexpr std::chrono::seconds kReloadAgainAfter{30};

// Run in the page loaded again after its process ended; the desktop bridge
// tells the DJ (it may run before or after the bridge's own script).
inline constexpr std::string_view kPageRestartedScript =
    "window.__vtdPageRestarted = Date.now(); document.dispatchEvent(new Event('vtd:page-restarted'));";

// What the close flow acts through; tests supply their own.
struct CloseHooks {
  std::function<std::chrono::steady_clock::time_point()> now;
  // Submits the script to the page without waiting; false when it cannot.
  std::function<bool(std::string_view script)> submit_script;
  // Ends the program with code 0 through the event loop (the exit step runs).
  std::function<void()> exit_program;
};

// The process's close state.
CloseState& close_state();

// A close request of the main window: true holds the window open.
bool on_main_window_close(CloseState& state, const CloseHooks& hooks);

// The main page's process ended: true when the page is to be loaded again
// (not when its last reload is less than 30 s old).
bool on_main_page_gone(CloseState& state, std::chrono::steady_clock::time_point now);

// Whether the main page's process is gone and its page not yet back.
bool main_page_gone();

// The main page finished loading: true when it is the reload after its
// process ended, whose page is then told.
bool on_main_page_loaded(CloseState& state);

// The "decision" member when the body is an object holding it as a string.
std::optional<std::string> close_decision_from_body(const std::optional<nlohmann::json>& body);

// Clears the pending question; "quit" (exactly) ends the program.
void apply_close_decision(CloseState& state, const std::optional<std::string>& decision,
                          const std::function<void()>& exit_program);

// How the running program ends with code 0; set-up installs the shell's exit.
void set_program_exit(std::function<void()> exit_program);
void exit_program();

// The main window's event hook: close requests, the page's process ending
// and its reload.
bool on_main_window_event(const std::shared_ptr<os::Window>& main, const os::WindowEvent& event);

}  // namespace vt::app
