#include "app/libwin/libwin_actions.h"

#include <nlohmann/json.hpp>

#include "app/desktop/main_window.h"
#include "app/libwin/libwin_log.h"
#include "app/libwin/libwin_state.h"
#include "app/libwin/window_actions.h"

namespace vt::app {
namespace {

// Runs the action on the "library" window as it is now; none, nothing.
void on_library_window(const AppHandle& app, const char* label, std::function<void(os::Window&)> body) {
  auto window = get_webview_window(app, kLibraryWindowLabel);
  if (!window) return;
  run_window_action(app, std::move(window), label, std::move(body));
}

}  // namespace

void libwin_show(const AppHandle& app) {
  on_library_window(app, "show it", [](os::Window& w) {
    if (w.is_minimized().value_or(false)) w.unminimize();
    w.show();
  });
}

void libwin_focus(const AppHandle& app) {
  on_library_window(app, "focus it", [](os::Window& w) { w.set_focus(); });
}

nlohmann::json libwin_show_restored(const AppHandle& app) {
  libwin_runtime(app).shown = true;
  // Read before the window is shown: what a move saves meanwhile is not wanted here.
  bool maximized = load_libwin_state(app).maximized;
  libwin_show(app);
  libwin_focus(app);
  if (maximized) {
    on_library_window(app, "maximise it", [](os::Window& w) {
      // A failed question counts as not maximised.
      if (!w.is_maximized().value_or(false)) w.maximize();
    });
  }
  return libwin_status_json(app);
}

void show_and_focus_library_window(const AppHandle& app) {
  libwin_show(app);
  libwin_focus(app);
}

void show_library_unasked(const AppHandle& app) {
  libwin_runtime(app).clock->sleep_for(kUnaskedShowDelay);
  if (libwin_runtime(app).shown) return;
  if (!get_webview_window(app, kLibraryWindowLabel)) return;
  append_libwin_log(app, "app: the page didn't ask for the window: showing it");
  (void)libwin_show_restored(app);
}

}  // namespace vt::app
