// The main window's close: the native side holds the first close, asks the
// page through a script and waits for the page's decision (POST
// "/__desktop/close"). Only "quit" ends the program. A second close within
// 10 s of an unanswered question goes through, so a hung page can never keep
// the window from closing.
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
};

inline constexpr std::string_view kCloseRequestScript =
    "(window.VantzDesktopApp && window.VantzDesktopApp.requestClose) ? window.VantzDesktopApp.requestClose() : "
    "fetch('/__desktop/close', {method:'POST', headers:{'Content-Type':'application/json'}, "
    "body:'{\"decision\":\"quit\"}'});";

inline constexpr std::chrono::seconds kCloseAgainWindow{10};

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

// The "decision" member when the body is an object holding it as a string.
std::optional<std::string> close_decision_from_body(const std::optional<nlohmann::json>& body);

// Clears the pending question; "quit" (exactly) ends the program.
void apply_close_decision(CloseState& state, const std::optional<std::string>& decision,
                          const std::function<void()>& exit_program);

// How the running program ends with code 0; set-up installs the shell's exit.
void set_program_exit(std::function<void()> exit_program);
void exit_program();

// The main window's event hook: reacts to close requests only.
bool on_main_window_event(const std::shared_ptr<os::Window>& main, const os::WindowEvent& event);

}  // namespace vt::app
