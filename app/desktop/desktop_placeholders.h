// Stand-ins for what the desktop set-up wires in but other subsystems build:
// the bodies of the long-lived threads and tasks. Each does the least its callers rely on and nothing
// more; the owning subsystem replaces it.
#pragma once

#include <condition_variable>
#include <memory>
#include <string>

#include "app/desktop/close_flow.h"
#include "app/desktop/navigation.h"
#include "app/app_handle.h"
#include "os/shell.h"

namespace vt::app {

struct AppState;

// Thread and task bodies; each returns at once.
void start_audio_engine(const AppHandle& app, const std::shared_ptr<os::Window>& main);

}  // namespace vt::app
