// The task runtime: one Asio io_context served by worker threads for short
// tasks and timers, and a blocking pool for everything that may block (request
// tasks, files, the database, devices, dialogs). Every task is detached; a task
// that throws is contained: its failure callback runs (a request task answers
// 500 there) and the runtime goes on.
//
// The blocking pool has no ceiling: a task that finds every thread busy gets a
// new one, so a slow task never holds up another. A pool task never waits for
// another task of its pool either: `run_blocking` called on a pool thread runs
// its function right there. Together they mean no number of slow requests can
// stall the pool. Jobs that live for the whole run take threads of their own,
// not the pool's. The runtime's own threads must not destroy it.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

namespace vt::app {

class Runtime {
 public:
  using Task = std::function<void()>;
  // Called with the failure's text when a task throws.
  using Failure = std::function<void(const std::string&)>;

  struct Options {
    size_t workers = 0;    // 0: one per processor, at least 2
    size_t blocking = 16;  // blocking-pool threads kept while idle (at least 1)
    // How long a thread beyond those waits for work before it ends.
    std::chrono::steady_clock::duration linger = std::chrono::seconds(10);
  };

  // A pending `after` call; `cancel` stops it if it has not run yet.
  class Timer {
   public:
    explicit Timer(asio::io_context& io) : timer_(io) {}
    void cancel();

   private:
    friend class Runtime;
    std::mutex mu_;
    asio::steady_timer timer_;
    bool cancelled_ = false;
  };

  Runtime() : Runtime(Options{}) {}
  explicit Runtime(Options options);
  // Stops both pools and waits for their threads; tasks not yet started are dropped.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on a worker.
  void spawn(Task task, Failure on_failure = {});
  // Runs `task` on the blocking pool, on a thread of its own while every pool
  // thread is busy.
  void spawn_blocking(Task task, Failure on_failure = {});
  // Runs `fn` on the blocking pool; its value or exception arrives through the
  // future. On a pool thread `fn` runs at once on the calling thread.
  template <class F>
  auto run_blocking(F fn) -> std::future<std::invoke_result_t<F&>>;
  // Runs `task` on a worker once `delay` has passed. A timer must not be held
  // past the runtime's end.
  std::shared_ptr<Timer> after(std::chrono::steady_clock::duration delay, Task task,
                               Failure on_failure = {});

  asio::io_context& io() { return io_; }

  // Whether the calling thread is one of this runtime's blocking pool.
  bool on_blocking_thread() const;
  // The blocking pool's threads now, and how many of them run a task.
  struct PoolCount {
    size_t threads = 0;
    size_t busy = 0;
  };
  PoolCount blocking_count() const;

  // The text a failure callback is given for the exception being handled.
  static std::string failure_text(std::exception_ptr e);

 private:
  static void run_contained(const Task& task, const Failure& on_failure);
  void start_workers(size_t count);
  // False when the system gave no thread.
  bool start_pool_thread();
  void pool_thread();

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t running_ = 0;  // worker threads

  // The blocking pool, all under `pool_mu_`.
  mutable std::mutex pool_mu_;
  std::condition_variable pool_cv_;  // a task queued, the pool stopping, or its last thread gone
  std::deque<Task> queue_;
  size_t kept_ = 1;
  std::chrono::steady_clock::duration linger_;
  size_t threads_ = 0;
  size_t idle_ = 0;  // threads waiting for a task
  bool stopping_ = false;
};

template <class F>
auto Runtime::run_blocking(F fn) -> std::future<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto job = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  std::future<R> done = job->get_future();
  // A pool task waiting on a queued job would hold its thread for nothing,
  // and once the system gave no more threads the two would wait on each other.
  if (on_blocking_thread())
    (*job)();
  else
    spawn_blocking([job] { (*job)(); });
  return done;
}

}  // namespace vt::app
