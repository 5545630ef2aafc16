/*
 * Decides whether a close of the main window waits for the page, and reloads a page whose process
 * ended. Window events enter through one hook, which turns them into steps on a shared close state
 * guarded by its own mutex; the page's answer arrives separately and clears the pending question.
 * Ending the program goes through an installed exit function, which has a separate mutex.
 */
#include "app/desktop/close_flow.h"

#include <cstdlib>
#include <utility>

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
    // Both hooks called in this block run with state.mu held, so they must not lock this state
    // again on the same thread.
    std::lock_guard lock(state.mu);
    if (state.page_gone) {
      hooks.exit_program();
      return true;
    }
    // Asked at 0 s, a close at 9 s goes through and leaves the earlier time in place, while one at
    // 10 s asks again and restarts the window.
    auto now = hooks.now();
    // An instant ahead of now counts as no time elapsed.
    if (state.asked && (now <= *state.asked || now - *state.asked < kCloseAgainWindow)) return false;
    state.asked = now;
  }
  if (!hooks.submit_script(kCloseRequestScript)) hooks.exit_program();
  return true;
}

bool on_main_page_gone(CloseState& state, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(state.mu);
  state.page_gone = true;
  // A question put to the page that died is never answered.
  state.asked.reset();
  // A page that ends 20 s after its reload is left alone and page_gone stays set, so the next
  // close exits at once; at 30 s or later it is loaded again.
  if (state.reloaded && now >= *state.reloaded && now - *state.reloaded < kReloadAgainAfter) return false;
  state.reloaded = now;
  state.reloading = true;
  return true;
}

bool main_page_gone() {
  CloseState& state = close_state();
  std::lock_guard lock(state.mu);
  return state.page_gone;
}

bool on_main_page_loaded(CloseState& state) {
  std::lock_guard lock(state.mu);
  state.page_gone = false;
  // Clears the flag as it reads it, so one reload is told once and ordinary loads give false.
  return std::exchange(state.reloading, false);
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
    // Any answer, even a missing or unknown one, settles the question, so the next close asks
    // afresh.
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
    // Called from a copy after the lock is released, so the exit function may itself install
    // another without deadlock.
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
  if (event.kind == os::WindowEventKind::page_gone) {
    if (main && on_main_page_gone(close_state(), std::chrono::steady_clock::now()))
      main->webview().navigate(main->webview().current_url());
    return false;
  }
  if (event.kind == os::WindowEventKind::page_loaded) {
    if (main && on_main_page_loaded(close_state())) main->webview().eval_script(std::string(kPageRestartedScript));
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
