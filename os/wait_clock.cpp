/*
 * Supplies two clocks to wait on, one following steady_clock and one that moves only through
 * advance. A wait on the manual clock keeps its deadline in a set guarded by mu_ while it lasts,
 * and changed_ wakes the await calls to look at that set again. A test therefore awaits the waiter
 * first and advances afterwards.
 */
#include "os/wait_clock.h"

#include <thread>

namespace vt::os {
namespace {

class SteadyWaitClock final : public WaitClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                  const std::function<bool()>& done) const override {
    return cv.wait_until(lock, deadline, done);
  }
};

}  // namespace

void WaitClock::sleep_for(duration d) const {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  (void)wait_until(lock, cv, now() + d, [] { return false; });
}

const WaitClock& steady_wait_clock() {
  static const SteadyWaitClock clock;
  return clock;
}

WaitClock::time_point ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

bool ManualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                             const std::function<bool()>& done) const {
  std::multiset<time_point>::iterator entry;
  {
    std::lock_guard g(mu_);
    // The iterator lets the erase below remove this wait alone, even when others share its
    // deadline.
    entry = deadlines_.insert(deadline);
  }
  changed_.notify_all();
  bool answered;
  for (;;) {
    // Asked before the time is looked at, so an answer that is there at the deadline still counts.
    if ((answered = done())) break;
    if (now() >= deadline) break;
    // Releases the caller's lock while it waits, so other threads can change what done() reads.
    cv.wait_for(lock, std::chrono::milliseconds(1));
  }
  {
    std::lock_guard g(mu_);
    deadlines_.erase(entry);
  }
  changed_.notify_all();
  return answered;
}

void ManualClock::advance(duration d) {
  {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  changed_.notify_all();
}

size_t ManualClock::waiting_ahead_locked() const {
  // The caller holds mu_. A deadline equal to now_ is not ahead: with now_ at 5 and deadlines 5, 8
  // and 8 the answer is 2.
  return size_t(std::distance(deadlines_.upper_bound(now_), deadlines_.end()));
}

bool ManualClock::await_waiters(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return waiting_ahead_locked() >= count; });
}

bool ManualClock::await_waiter_until(time_point deadline, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return deadlines_.lower_bound(deadline) != deadlines_.end(); });
}

}  // namespace vt::os
