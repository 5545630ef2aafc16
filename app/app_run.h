// The application run: the desktop shell with its single-instance handling,
// window state, the program's URI scheme and the set-up step that builds the
// shared state, opens the main window and starts the long-lived threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "os/result.h"
#include "os/shell.h"

namespace vt::app {

class Runtime;

struct RunOptions {
  // No window: the scheme over loopback HTTP on `port` (0: any), web
  // messages over a loopback WebSocket; everything else as with a window.
  bool headless = false;
  uint16_t port = 0;
  // The window may be driven by WebKit's WebDriver (page tests).
  bool automation = false;
  std::vector<std::string> args;  // handed to the first instance, which ignores them
};

// Runs until the event loop ends and answers the process's exit code: 0 for a
// second launch that handed over, 101 after a fatal start-up error (its text
// on standard error), else the loop's code.
int app_run(const RunOptions& options);

// The set-up step, on the loop thread when it first runs. Fails only for the
// data folder, the application state, the start address or the main window.
Status setup_app(os::Shell& shell, AppHandle& app);

// A later launch's hand-over: brings the main window back and focuses it.
void on_second_instance(os::Shell* shell);


}  // namespace vt::app
