// The drive watcher thread of the running program: keeps the library's drive
// rows in line with the drives present, for the life of the process.
#pragma once

#include "app/app_handle.h"

namespace vt::app {

// Never returns while the program runs.
void drive_watch_thread(const AppHandle& app);

}  // namespace vt::app
