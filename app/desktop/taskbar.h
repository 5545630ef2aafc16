// The main window's taskbar button: a red "Recording" badge while the mix is
// recorded, the library scan as a progress bar, and "Music library ready"
// when a scan of more than 20 s is done. One thread ticks once a second and
// hands each change to the window's event-loop thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "app/app_handle.h"
#include "app/desktop/event_relay.h"
#include "os/wait_clock.h"

namespace vt::app {

// What was last handed to the taskbar.
struct TaskbarShown {
  std::optional<std::pair<uint64_t, uint64_t>> progress;  // done, total (at least 1)
  bool recording = false;
  bool paused = false;
  bool operator==(const TaskbarShown&) const = default;
};

struct TaskbarState {
  std::mutex mu;
  TaskbarShown shown;
};

// The badge's 16 x 16 icon image: a header, the pixels bottom row first,
// the mask; 1,128 bytes.
std::vector<uint8_t> recording_overlay_image();

// Applies one change on the event-loop thread.
void set_taskbar_overlay(const TaskbarShown& job);

class TaskbarTicker {
 public:
  TaskbarTicker(AppHandle app, RelayTargets notices, const os::WaitClock& clock)
      : app_(std::move(app)), notices_(std::move(notices)), clock_(clock) {}
  void tick();

 private:
  AppHandle app_;
  EngineEventRelay notices_;
  const os::WaitClock& clock_;
  std::optional<os::WaitClock::time_point> scan_start_;
};

// The "taskbar" thread: a tick every second; never returns.
void taskbar_thread(const AppHandle& app, const os::WaitClock& clock = os::steady_wait_clock());

}  // namespace vt::app
