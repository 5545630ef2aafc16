#include "app/desktop/main_window.h"

#include "app/desktop/desktop_placeholders.h"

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

os::WindowOptions main_window_options(const std::string& url) {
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
  o.on_permission = main_window_permission;
  o.on_navigation = [](const std::string& address) { return handle_navigation(address); };
  o.on_new_window = [](const std::string& address, const std::string& features) {
    return show_library_window(address, features);
  };
  return o;
}

}  // namespace vt::app
