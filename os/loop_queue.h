// The jobs waiting for a shell's event loop, shared by the back ends: one
// queue in posting order, a loop thread, and an end after which nothing more
// is taken and what was left is destroyed unrun (releasing what the jobs
// hold). Internal to os/.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "os/result.h"

namespace vt::os {

inline constexpr const char* kLoopEndedError = "the window event loop has ended";

class LoopQueue {
 public:
  using Job = std::function<void()>;

  // `wake` runs on the posting thread, outside the lock, after each job is
  // queued (the GTK loop is woken with an idle source).
  void set_wake(std::function<void()> wake);

  // Queues `job`; fails once the loop has ended.
  Status post(Job job);
  // Runs `job` at once on the loop thread, else queues it.
  Status run_or_post(Job job);

  // The calling thread becomes the loop thread.
  void bind_to_this_thread();
  bool on_loop_thread() const;

  // Runs the queued jobs until none is left; answers how many ran.
  size_t run_pending();
  // Waits for a job and runs it; false once the loop has ended.
  bool run_next();
  size_t pending() const;
  // Nothing queued and no job running: a job posted now would run at once.
  bool idle() const;

  // Nothing more is taken; the queued jobs are destroyed unrun.
  void end();
  bool ended() const;

  // Runs `fn` on the loop thread and answers its value: at once there,
  // else waiting for the loop; an error when the loop ended before it ran.
  template <class T>
  Result<T> ask(std::function<Result<T>()> fn);

 private:
  std::optional<Job> take();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool ended_ = false;
  bool running_ = false;  // a job taken by `run_next` or `run_pending` has not returned
  std::function<void()> wake_;
  std::thread::id loop_thread_{};
};

template <class T>
Result<T> LoopQueue::ask(std::function<Result<T>()> fn) {
  if (on_loop_thread()) return fn();
  struct Answer {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<T>> value;
    bool dropped = false;
  };
  // The job's copy of this guard marks the answer dropped when the job is
  // destroyed without having run.
  struct DropGuard {
    std::shared_ptr<Answer> answer;
    ~DropGuard() {
      {
        std::lock_guard lock(answer->mu);
        answer->dropped = true;
      }
      answer->cv.notify_all();
    }
  };
  auto answer = std::make_shared<Answer>();
  auto guard = std::make_shared<DropGuard>();
  guard->answer = answer;
  Status queued = post([guard, fn = std::move(fn)] {
    Result<T> r = fn();
    {
      std::lock_guard lock(guard->answer->mu);
      guard->answer->value.emplace(std::move(r));
    }
    guard->answer->cv.notify_all();
  });
  guard.reset();
  if (!queued) return Error{queued.error_text()};
  std::unique_lock lock(answer->mu);
  answer->cv.wait(lock, [&] { return answer->value.has_value() || answer->dropped; });
  if (answer->value) return std::move(*answer->value);
  return Error{kLoopEndedError};
}

}  // namespace vt::os
