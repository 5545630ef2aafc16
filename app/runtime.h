// The task runtime: one Asio io_context served by worker threads for request
// tasks, a separate pool for blocking work (files, the database, devices), and
// timers. Every task is detached; a task that throws is contained: its failure
// callback runs (a request task answers 500 there) and the runtime goes on.
//
// Request tasks must not block for long on a worker; blocking work goes to the
// pool with `spawn_blocking` or `run_blocking`. The runtime's own threads must
// not destroy it.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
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
    size_t blocking = 16;  // threads of the blocking pool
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
  // Runs `task` on the blocking pool.
  void spawn_blocking(Task task, Failure on_failure = {});
  // Runs `fn` on the blocking pool; its value or exception arrives through the future.
  template <class F>
  auto run_blocking(F fn) -> std::future<std::invoke_result_t<F&>>;
  // Runs `task` on a worker once `delay` has passed. A timer must not be held
  // past the runtime's end.
  std::shared_ptr<Timer> after(std::chrono::steady_clock::duration delay, Task task,
                               Failure on_failure = {});

  asio::io_context& io() { return io_; }
  asio::io_context& blocking_io() { return blocking_io_; }

  // The text a failure callback is given for the exception being handled.
  static std::string failure_text(std::exception_ptr e);

 private:
  static void run_contained(const Task& task, const Failure& on_failure);
  void start_threads(asio::io_context& io, size_t count, const char* name);

  asio::io_context io_;
  asio::io_context blocking_io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> blocking_work_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t running_ = 0;
};

template <class F>
auto Runtime::run_blocking(F fn) -> std::future<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto job = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  std::future<R> done = job->get_future();
  spawn_blocking([job] { (*job)(); });
  return done;
}

}  // namespace vt::app
