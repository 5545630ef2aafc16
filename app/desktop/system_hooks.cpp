/*
 * Turns the machine's callbacks into wake-ups and handler calls. A connectivity hint stores its
 * level and, only when that differs from the last one, raises the signal the probe waits on. A
 * power event takes the registered handler and runs it on the calling thread for a suspend, or on
 * a detached thread for an automatic resume. The level, signal and handler are shared by the whole
 * process.
 */
#include "app/desktop/system_hooks.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "os/thread.h"

namespace vt::app {
namespace {

std::atomic<uint32_t> g_level{0};
std::mutex g_power_mu;
std::shared_ptr<PowerEventHandler> g_power_handler;

// The copied pointer lets the handler run with the lock released.
std::shared_ptr<PowerEventHandler> power_handler() {
  std::lock_guard lock(g_power_mu);
  return g_power_handler;
}

}  // namespace

void NotifyOne::notify() {
  std::lock_guard lock(mu_);
  pending_ = true;
  ++count_;
  cv_.notify_one();
}

bool NotifyOne::wait_for(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mu_);
  // The predicate returns at once for an earlier notify and ignores spurious wake-ups; clearing
  // the flag turns several notifications into one wake.
  bool woken = cv_.wait_for(lock, timeout, [&] { return pending_; });
  pending_ = false;
  return woken;
}

bool NotifyOne::wait_until(const os::WaitClock& clock, os::WaitClock::time_point deadline) {
  std::unique_lock lock(mu_);
  bool woken = clock.wait_until(lock, cv_, deadline, [&] { return pending_; });
  pending_ = false;
  return woken;
}

NotifyOne& net_check_now() {
  static NotifyOne signal;
  return signal;
}

uint32_t connectivity_level() { return g_level.load(); }

void on_network_hint_change(int level) {
  uint32_t next = level < 0 ? 0u : uint32_t(level);
  // One atomic exchange stores and compares, so repeated callbacks with the same level wake
  // nobody.
  if (g_level.exchange(next) != next) net_check_now().notify();
}

void set_power_event_handler(PowerEventHandler handler) {
  std::lock_guard lock(g_power_mu);
  // Stored once per process: a later one is released, the first kept.
  if (!g_power_handler) g_power_handler = std::make_shared<PowerEventHandler>(std::move(handler));
}

void on_power_notification(os::PowerEvent event) {
  auto handler = power_handler();
  switch (event) {
    case os::PowerEvent::suspend:
      if (handler) (*handler)(true);
      break;
    case os::PowerEvent::resume_automatic: {
      auto st = os::spawn_detached({"power-resume"}, [handler] {
        if (handler) (*handler)(false);
      });
      if (!st) {
        std::fprintf(stderr, "failed to spawn thread: %s\n", st.error_text().c_str());
        std::_Exit(101);
      }
      break;
    }
    case os::PowerEvent::resume_user:
    case os::PowerEvent::power_status_change:
      break;
  }
}

}  // namespace vt::app
