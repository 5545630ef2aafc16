// The cheap-to-copy handle every request task holds: the shared application
// state, the embedded file table and the task runtime.
#pragma once

#include <memory>

namespace vt::os {
class Shell;
}

namespace vt::app {

struct AppState;
class Runtime;
struct AssetTable;
struct LibWinRuntime;
class ScreenState;

struct AppHandle {
  std::shared_ptr<AppState> state;     // registered at set-up before any window exists
  const AssetTable* assets = nullptr;  // read-only, shared by all tasks
  // Owned by the application, which outlives every task (a task must not be
  // the one to destroy the runtime it runs on, hence no shared ownership).
  Runtime* runtime = nullptr;
  // The desktop shell, for dialogs and windows; nothing until the set-up fills it in.
  os::Shell* shell = nullptr;
  // The library window's runtime, registered at set-up (`libwin_runtime`).
  LibWinRuntime* libwin = nullptr;
  // The second screen's state, registered at set-up (`screen_state`).
  ScreenState* screen = nullptr;
};

}  // namespace vt::app
