// Start-up's MIDI step: the system transport and the HID placeholder are
// registered in that order, then the service's threads start with a sink
// that posts batches and device snapshots to the main window.
#pragma once

#include <memory>

#include "app/app_handle.h"
#include "os/shell.h"

namespace vt::app {

void start_midi(const AppHandle& app, const std::shared_ptr<os::Window>& main);

}  // namespace vt::app
