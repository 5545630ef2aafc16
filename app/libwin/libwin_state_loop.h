// The library window's state loop, a thread of its own for the life of the
// process: every 2 s it writes the newest recorded state of the window to
// "library-window.json", and brings back a window whose top strip shows on
// no monitor's work area (centred on the main window's monitor, shown and
// focused). A minimised or maximised window is left where it is.
#pragma once

#include <chrono>

#include "app/app_handle.h"

namespace vt::app {

inline constexpr std::chrono::seconds kLibWinStatePause{2};

// Never returns.
[[noreturn]] void libwin_state_thread(const AppHandle& app);

// One pass, without the pause before it.
void libwin_state_pass(const AppHandle& app);

}  // namespace vt::app
