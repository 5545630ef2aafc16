// A monotonic clock that waits: the pauses and watchdogs of long-lived
// threads sleep and wait on one, so tests can run them on a clock they move
// by hand instead of waiting seconds of real time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>

namespace vt::os {

class WaitClock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~WaitClock() = default;
  virtual time_point now() const = 0;
  // With `lock` held on entry and on return: waits on `cv` until `done()`
  // holds or the clock reaches `deadline`; answers `done()`.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                          const std::function<bool()>& done) const = 0;
  void sleep_for(duration d) const;
};

// The system's monotonic clock.
const WaitClock& steady_wait_clock();

// A clock that stands still until a test moves it. Its waits look at the time
// every millisecond of real time, so a move wakes them without a signal.
class ManualClock : public WaitClock {
 public:
  time_point now() const override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                  const std::function<bool()>& done) const override;

  void advance(duration d);
  // Blocks until at least `count` threads wait on this clock for a time
  // still ahead, so the next move finds them waiting; false after `limit` of
  // real time.
  bool await_waiters(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Blocks until a thread waits on this clock for `deadline` or later, so a
  // move to it finds that wait and not only shorter ones in progress; false
  // after `limit` of real time.
  bool await_waiter_until(time_point deadline, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  size_t waiting_ahead_locked() const;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  time_point now_{};
  mutable std::multiset<time_point> deadlines_;  // of the waits in progress
};

}  // namespace vt::os
