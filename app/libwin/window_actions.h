// Window work for the library window from threads other than the main one:
// a job handed to the main thread and waited for with a watchdog that writes
// a line to the library window's log every 3 s without an answer and gives
// up after 60 s. The job writes "app: <label>" and "app: <label>: done"
// around its window operations.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/app_handle.h"
#include "os/main_thread.h"
#include "os/shell.h"

namespace vt::app {

inline constexpr std::chrono::seconds kMainThreadStep{3};
inline constexpr std::chrono::seconds kMainThreadLimit{60};

// Runs `body` on `window` on the main thread and waits for it; at once when
// called there. Returns without waiting when the loop has ended.
void run_window_action(const AppHandle& app, std::shared_ptr<os::Window> window, const std::string& label,
                       std::function<void(os::Window&)> body);

// Waits for the reply as told above, on the library window runtime's clock.
os::ReplyOutcome await_main_thread(const AppHandle& app, const std::string& label, const os::ReplyReceiver& reply);

}  // namespace vt::app
