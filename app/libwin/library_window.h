// The undockable library window, the web-view window labelled "library":
// built hidden at the place the placement rule gives, ahead of time (the
// prepare route) or when the page's window.open asks for it; handed over to
// that window.open as its new window; watched for moves (recorded as the
// pending state) and for its close box, which asks the studio page to dock
// the library first. Built and watched on the main thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "os/main_thread.h"
#include "os/shell.h"

namespace vt::app {

inline constexpr const char* kLibraryWindowTitle = "Vantz Tolve DJ: music library";
inline constexpr const char* kLibraryWindowPath = "/library-window/";
// Run in the main page on the library window's close box; the page docks the
// library and closes the window through the close route.
inline constexpr std::string_view kLibraryDockScript =
    "window.VantzDesktopLibraryWindow ? window.VantzDesktopLibraryWindow.dock() : "
    "fetch('/__desktop/libwin/close',{method:'POST',body:'{}'})";

// The main window's new-window hook: the library page gets the library
// window (the prepared one, or one built now); asked again while it is open,
// the window comes to the front and nothing opens; anything else is refused.
os::NewWindowDecision show_library_window(const AppHandle& app, const std::string& url);

// On the main thread: builds the hidden "library" window; none when the
// build fails (written to the log).
std::shared_ptr<os::Window> build_library_window(const AppHandle& app);

// The prepare route's main-thread job: builds the window ahead of time and
// replies whatever the outcome. Fails when the loop has ended.
Status post_library_window_preparation(const AppHandle& app, os::ReplySender reply);

// The library window's event hook; true holds the window open.
bool library_window_event(const AppHandle& app, const std::shared_ptr<os::Window>& window,
                          const os::WindowEvent& event);

// `opening` of the saved record set, or cleared, and written when it changes.
void mark_libwin_opening(const AppHandle& app);
void clear_libwin_opening(const AppHandle& app);

}  // namespace vt::app
