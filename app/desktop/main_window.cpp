/*
 * Gathers the settings the main window is created with, ties its permission, navigation and
 * new-window hooks to the functions that decide them, and finds a window by its label through the
 * shell.
 */
#include "app/desktop/main_window.h"

#include "app/desktop/navigation.h"
#include "app/libwin/library_window.h"

namespace vt::app {

std::string start_address(bool has_refresh_token) {
  return std::string("vantztolve://localhost") + (has_refresh_token ? "/online/" : "/");
}

os::PermissionAnswer main_window_permission(os::PermissionKind kind) {
  switch (kind) {
    case os::PermissionKind::autoplay: return os::PermissionAnswer::allow;
    case os::PermissionKind::midi_sysex: return os::PermissionAnswer::deny;
    default: return os::PermissionAnswer::no_decision;
  }
}

os::WindowOptions main_window_options(const std::string& url, const AppHandle& app) {
  os::WindowOptions o;
  o.label = kMainWindowLabel;
  o.url = url;
  o.title = kMainWindowTitle;
  o.width = 1440;
  o.height = 900;
  o.min_width = 1024;
  o.min_height = 640;
  o.browser_args = kBrowserArguments;
  o.webview_drop_handling = false;
  o.background = kMainWindowBackground;
  o.on_permission = main_window_permission;
  // The call may also start the system browser; the false it then returns keeps that address out
  // of this window.
  o.on_navigation = [](const std::string& address) { return handle_navigation(address); };
  // `app` is captured by value because the hook outlives this call.
  o.on_new_window = [app](const std::string& address, const std::string&) { return show_library_window(app, address); };
  return o;
}

std::shared_ptr<os::Window> get_webview_window(const AppHandle& app, const std::string& label) {
  return app.shell ? app.shell->window(label) : nullptr;
}

}  // namespace vt::app
