// The program's main window: its settings and the hooks it is built with.
#pragma once

#include <memory>
#include <string>

#include "app/app_handle.h"
#include "os/shell.h"

namespace vt::app {

inline constexpr const char* kMainWindowLabel = "main";
inline constexpr const char* kMainWindowTitle = "Vantz Tolve DJ";
// The start page's and the studio's own background.
inline constexpr const char* kMainWindowBackground = "#0b0b0b";
inline constexpr const char* kBrowserArguments =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --disable-background-timer-throttling "
    "--disable-renderer-backgrounding --disable-backgrounding-occluded-windows "
    "--autoplay-policy=no-user-gesture-required";

// "vantztolve://localhost/online/" with a stored refresh token, else the start page.
std::string start_address(bool has_refresh_token);

// Autoplay allowed, MIDI system-exclusive access denied, the rest left to
// the web view's own handling.
os::PermissionAnswer main_window_permission(os::PermissionKind kind);

// Its new-window hook gives the library page the library window of `app`.
os::WindowOptions main_window_options(const std::string& url, const AppHandle& app);

// A window of the program by its label ("main", "library", "screen"); none
// when it does not exist or there is no shell yet.
std::shared_ptr<os::Window> get_webview_window(const AppHandle& app, const std::string& label);

}  // namespace vt::app
