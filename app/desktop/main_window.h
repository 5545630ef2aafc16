// The program's main window: its settings and the hooks it is built with.
#pragma once

#include <string>

#include "os/shell.h"

namespace vt::app {

inline constexpr const char* kMainWindowLabel = "main";
inline constexpr const char* kMainWindowTitle = "Vantz Tolve DJ";
inline constexpr const char* kBrowserArguments =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --disable-background-timer-throttling "
    "--disable-renderer-backgrounding --disable-backgrounding-occluded-windows "
    "--autoplay-policy=no-user-gesture-required";

// "vantztolve://localhost/online/" with a stored refresh token, else the start page.
std::string start_address(bool has_refresh_token);

// Autoplay allowed, MIDI system-exclusive access denied, the rest left to
// the web view's own handling.
os::PermissionAnswer main_window_permission(os::PermissionKind kind);

os::WindowOptions main_window_options(const std::string& url);

}  // namespace vt::app
