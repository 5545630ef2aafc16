// Brings the main window back to the middle of a monitor when a change of
// the monitors left its title strip on no monitor's work area, so the user
// can grab it again. It looks only after a change of the layout (each
// monitor's place and size, in order), so a window moved off-screen by hand
// while the monitors stay as they are is left alone.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "os/shell.h"
#include "os/wait_clock.h"

namespace vt::app {

class WindowRescue {
 public:
  WindowRescue(os::Shell& shell, std::shared_ptr<os::Window> window) : shell_(shell), window_(std::move(window)) {}
  // One pass; false when the monitors cannot be listed, which ends the watcher.
  bool pass();

 private:
  struct Area {
    int32_t x, y;
    uint32_t width, height;
    bool operator==(const Area&) const = default;
  };
  os::Shell& shell_;
  std::shared_ptr<os::Window> window_;
  std::optional<std::vector<Area>> layout_;  // of the previous pass
};

// The watcher's thread body: a pass 0.7 s after it starts, then every 3 s,
// until the monitors cannot be listed.
void window_rescue_watch(os::Shell& shell, std::shared_ptr<os::Window> main,
                         const os::WaitClock& clock = os::steady_wait_clock());

}  // namespace vt::app
