// Keep-awake and suspend/resume. The page reports whether a deck plays or a
// recording runs; one thread turns that and the "keepAwake" preference into
// the machine's keep-awake request, held until 60 s after the last activity.
// A suspend or resume is counted, stamped and told to the page; a resume
// also re-checks the outputs, the MIDI ports and the connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "app/app_handle.h"
#include "app/desktop/system_hooks.h"
#include "app/guarded.h"
#include "os/wait_clock.h"

namespace vt::app {

struct PowerState {
  // The keep-awake thread's wake-up, installed by the set-up step.
  Guarded<std::shared_ptr<NotifyOne>> wake;
  // The last report of activity, on `clock`.
  Guarded<std::optional<os::WaitClock::time_point>> last_active;
  std::atomic<uint64_t> suspends{0};
  std::atomic<uint64_t> resumes{0};
  std::atomic<int64_t> last_suspend_ms{0};  // wall clock, 0 until the first
  std::atomic<int64_t> last_resume_ms{0};
  std::atomic<bool> active{false};
  std::atomic<bool> keeping_awake{false};
  // What the keep-awake thread waits on and the activity is stamped with.
  const os::WaitClock* clock = &os::steady_wait_clock();
};

// Records what the page reports (stamping activity) and wakes the thread.
void set_power_active(PowerState& power, bool active);

// {"active", "keepingAwake", "lastResume", "lastSuspend", "resumes", "suspends"}.
nlohmann::json power_status_json(const PowerState& power);

// Whether the machine is to be kept awake now.
bool keep_awake_wanted(bool keep_awake_pref, bool active, std::optional<os::WaitClock::time_point> last_active,
                       os::WaitClock::time_point now);

// One evaluation of the keep-awake thread: asks the system only on a change.
void keep_awake_evaluate(const AppHandle& app);
// The "keep-awake" thread: an evaluation at each wake-up, else every 5 s; never returns.
void keep_awake_thread(const AppHandle& app, std::shared_ptr<NotifyOne> wake);

// One suspend (true) or resume (false) notification.
void on_power_event(const AppHandle& app, bool suspend);
// {"vantzPower": payload} to the "main" window's page, when there is one.
void post_power_message(const AppHandle& app, const nlohmann::json& payload);

}  // namespace vt::app
