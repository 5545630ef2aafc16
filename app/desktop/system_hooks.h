// The callbacks of the machine's notifications registered at set-up: the
// network-connectivity hint (wakes the connectivity probe when the level
// changes) and suspend/resume (a suspend is handled before the callback
// returns, an automatic resume on a thread of its own).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "os/system_events.h"
#include "os/wait_clock.h"

namespace vt::app {

// A notify-one signal: a wake-up given while nobody waits is kept for the
// next wait.
class NotifyOne {
 public:
  void notify();
  // True when woken, false when `timeout` passed first.
  bool wait_for(std::chrono::steady_clock::duration timeout);
  bool wait_until(const os::WaitClock& clock, os::WaitClock::time_point deadline);
  uint64_t notifications() const { return count_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  std::atomic<uint64_t> count_{0};
};

// The connectivity probe's wake-up signal.
NotifyOne& net_check_now();

// The last connectivity level the system reported (0 at process start).
// Written only by `on_network_hint_change`; read by the network status.
uint32_t connectivity_level();

void on_network_hint_change(int level);

// What handles one suspend (true) or resume (false); set once at set-up.
using PowerEventHandler = std::function<void(bool suspend)>;
void set_power_event_handler(PowerEventHandler handler);

// Suspend: the handler runs on this thread before it returns. Automatic
// resume: a new unnamed thread runs it. Other events: nothing.
void on_power_notification(os::PowerEvent event);

}  // namespace vt::app
