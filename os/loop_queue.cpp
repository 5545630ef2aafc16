/*
 * Jobs enter through `post` from any thread and leave in order through `run_pending`, which drains
 * without waiting, or `run_next`, which blocks for one. One mutex guards the queue and its flags,
 * but jobs and the wake callback run outside it, so they may call back in. Until
 * `bind_to_this_thread` is called, `run_or_post` only queues.
 */
#include "os/loop_queue.h"

#include <utility>

namespace vt::os {

void LoopQueue::set_wake(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

Status LoopQueue::post(Job job) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (ended_) return Error{kLoopEndedError};
    jobs_.push_back(std::move(job));
    wake = wake_;
  }
  cv_.notify_one();
  if (wake) wake();
  return {};
}

// On the loop thread the job overtakes whatever is still queued.
Status LoopQueue::run_or_post(Job job) {
  if (!on_loop_thread()) return post(std::move(job));
  {
    std::lock_guard lock(mu_);
    if (ended_) return Error{kLoopEndedError};
  }
  job();
  return {};
}

void LoopQueue::bind_to_this_thread() {
  std::lock_guard lock(mu_);
  loop_thread_ = std::this_thread::get_id();
}

bool LoopQueue::on_loop_thread() const {
  std::lock_guard lock(mu_);
  return loop_thread_ == std::this_thread::get_id();
}

// Clears `running_` for the previous job, so `run_pending` stays non-idle until the take that
// finds the queue empty.
std::optional<LoopQueue::Job> LoopQueue::take() {
  std::lock_guard lock(mu_);
  running_ = false;
  if (jobs_.empty()) return std::nullopt;
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  running_ = true;
  return job;
}

size_t LoopQueue::run_pending() {
  size_t ran = 0;
  while (auto job = take()) {
    (*job)();
    ++ran;
  }
  return ran;
}

bool LoopQueue::run_next() {
  Job job;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !jobs_.empty() || ended_; });
    if (ended_) return false;
    job = std::move(jobs_.front());
    jobs_.pop_front();
    running_ = true;
  }
  job();
  // What the job captured is released before `running_` clears, so `idle` cannot answer true while
  // that release is still under way.
  job = nullptr;
  std::lock_guard lock(mu_);
  running_ = false;
  return true;
}

size_t LoopQueue::pending() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

void LoopQueue::end() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    dropped.swap(jobs_);
  }
  cv_.notify_all();
  // Destroyed outside the lock: what a job releases may post again (refused).
  dropped.clear();
}

bool LoopQueue::idle() const {
  std::lock_guard lock(mu_);
  return jobs_.empty() && !running_;
}

bool LoopQueue::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

}  // namespace vt::os
