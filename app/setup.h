// The start-up steps that build the application state: the data folder and
// `AppState`. The desktop shell runs them in its set-up step; until the window
// exists, the program runs them on their own (see main.cpp).
#pragma once

#include <filesystem>
#include <memory>

#include "app/state.h"
#include "os/result.h"

namespace vt::app {

inline constexpr const char* kAppIdentifier = "com.vantztolve.dj";
// The desktop file the build writes beside the executable (the identifier
// and ".desktop"); the dock's launcher entry names it.
inline constexpr const char* kDesktopFile = "com.vantztolve.dj.desktop";

// The local application-data folder joined with the identifier.
std::filesystem::path data_folder_path();

// Makes the data folder with its parents (failure: the system's text), then
// builds `AppState` from it.
Result<std::unique_ptr<AppState>> build_app_state(const std::filesystem::path& data_dir);

}  // namespace vt::app
