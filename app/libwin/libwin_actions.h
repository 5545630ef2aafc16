// What the library window is asked to do once the page has it: be shown,
// take the focus and be maximised again when it was, each on the main
// thread and written to the library window's log. None reports a failure:
// without a "library" window each does nothing.
#pragma once

#include <chrono>

#include <nlohmann/json_fwd.hpp>

#include "app/app_handle.h"

namespace vt::app {

inline constexpr std::chrono::seconds kUnaskedShowDelay{8};

// "show it": restored when minimised, then made visible.
void libwin_show(const AppHandle& app);
// "focus it": brought to the front with the keyboard focus.
void libwin_focus(const AppHandle& app);
// The show route's work: marks the window shown, shows and focuses it,
// maximises it ("maximise it") when the saved record says it was; answers
// the status.
nlohmann::json libwin_show_restored(const AppHandle& app);
// A repeated window.open while the window is open.
void show_and_focus_library_window(const AppHandle& app);
// On a thread of its own after a hand-over: 8 s later, when the page has
// still not asked for the window, shows it as the show route would.
void show_library_unasked(const AppHandle& app);

}  // namespace vt::app
