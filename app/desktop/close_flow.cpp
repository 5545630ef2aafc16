#include "app/desktop/close_flow.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

namespace vt::app {

namespace {
std::mutex g_exit_mu;
std::function<void()> g_exit;
}  // namespace

CloseState& close_state() {
  static CloseState state;
  return state;
}

bool on_main_window_close(CloseState& state, const CloseHooks& hooks) {
  {
    std::lock_guard lock(state.mu);
    auto now = hooks.now();
    // An instant ahead of now counts as no time elapsed.
    if (state.asked && (now <= *state.asked || now - *state.asked < kCloseAgainWindow)) return false;
    state.asked = now;
  }
  if (!hooks.submit_script(kCloseRequestScript)) hooks.exit_program();
  return true;
}

std::optional<std::string> close_decision_from_body(const std::optional<nlohmann::json>& body) {
  if (!body || !body->is_object()) return std::nullopt;
  auto it = body->find("decision");
  if (it == body->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void apply_close_decision(CloseState& state, const std::optional<std::string>& decision,
                          const std::function<void()>& exit_program) {
  {
    std::lock_guard lock(state.mu);
    state.asked.reset();
  }
  if (decision && *decision == "quit") exit_program();
}

void set_program_exit(std::function<void()> exit_program) {
  std::lock_guard lock(g_exit_mu);
  g_exit = std::move(exit_program);
}

void exit_program() {
  std::function<void()> exit;
  {
    std::lock_guard lock(g_exit_mu);
    exit = g_exit;
  }
  // Without an event loop to end, the process ends here.
  if (!exit) std::exit(0);
  exit();
}

bool on_main_window_event(const std::shared_ptr<os::Window>& main, const os::WindowEvent& event) {
  // The program lives as long as its main window: once it is gone the loop
  // ends and the exit step runs, even while other windows are open.
  if (event.kind == os::WindowEventKind::destroyed) {
    exit_program();
    return false;
  }
  if (event.kind != os::WindowEventKind::close_requested) return false;
  CloseHooks hooks;
  hooks.now = [] { return std::chrono::steady_clock::now(); };
  hooks.submit_script = [main](std::string_view script) {
    if (!main) return false;
    main->webview().eval_script(std::string(script));
    return true;
  };
  hooks.exit_program = [] { exit_program(); };
  return on_main_window_close(close_state(), hooks);
}

}  // namespace vt::app
