#include "app/runtime.h"

#include <asio/post.hpp>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "os/thread.h"

namespace vt::app {
namespace {

// The pool the calling thread serves, if any.
thread_local const Runtime* t_pool_of = nullptr;

}  // namespace

Runtime::Runtime(Options options)
    : work_(io_.get_executor()), kept_(std::max<size_t>(1, options.blocking)), linger_(options.linger) {
  size_t workers = options.workers ? options.workers : std::max<size_t>(2, std::thread::hardware_concurrency());
  start_workers(workers);
  for (size_t i = 0; i < kept_; ++i) {
    {
      std::lock_guard lock(pool_mu_);
      ++threads_;
    }
    if (!start_pool_thread()) std::abort();  // start_pool_thread said why
  }
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  std::deque<Task> dropped;
  {
    std::unique_lock lock(pool_mu_);
    stopping_ = true;
    dropped.swap(queue_);
    pool_cv_.notify_all();
  }
  // A dropped task's captures (a request's responder) may call back: not under the lock.
  dropped.clear();
  {
    std::unique_lock lock(pool_mu_);
    pool_cv_.wait(lock, [&] { return threads_ == 0; });
  }
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0; });
}

void Runtime::start_workers(size_t count) {
  for (size_t i = 0; i < count; ++i) {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    auto st = os::spawn_detached({"vt-worker", os::kDefaultStack}, [this] {
      for (;;) {
        try {
          io_.run();
          break;
        } catch (...) {
          // Tasks are wrapped, so only Asio's own faults land here; keep serving.
        }
      }
      std::lock_guard lock(mu_);
      if (--running_ == 0) cv_.notify_all();
    });
    if (!st) {
      // A runtime without its threads cannot serve a single request.
      std::fprintf(stderr, "task runtime: %s\n", st.error_text().c_str());
      std::abort();
    }
  }
}

bool Runtime::start_pool_thread() {
  auto st = os::spawn_detached({"vt-blocking", os::kDefaultStack}, [this] { pool_thread(); });
  if (st) return true;
  std::fprintf(stderr, "task runtime: %s\n", st.error_text().c_str());
  std::lock_guard lock(pool_mu_);
  if (--threads_ == 0) pool_cv_.notify_all();
  return false;
}

void Runtime::pool_thread() {
  t_pool_of = this;
  std::unique_lock lock(pool_mu_);
  for (;;) {
    if (!queue_.empty()) {
      Task job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // its captures go before this thread counts as free
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const bool woken = pool_cv_.wait_for(lock, linger_, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (!woken && threads_ > kept_) break;
  }
  if (--threads_ == 0) pool_cv_.notify_all();
}

bool Runtime::on_blocking_thread() const { return t_pool_of == this; }

Runtime::PoolCount Runtime::blocking_count() const {
  std::lock_guard lock(pool_mu_);
  return {threads_, threads_ - idle_};
}

std::string Runtime::failure_text(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return "task failed";
}

void Runtime::run_contained(const Task& task, const Failure& on_failure) {
  try {
    task();
    return;
  } catch (...) {
    std::string text = failure_text(std::current_exception());
    if (!on_failure) {
      std::fprintf(stderr, "task failed: %s\n", text.c_str());
      return;
    }
    try {
      on_failure(text);
    } catch (...) {
      std::fprintf(stderr, "task failure handler failed: %s\n", text.c_str());
    }
  }
}

void Runtime::spawn(Task task, Failure on_failure) {
  asio::post(io_, [task = std::move(task), on_failure = std::move(on_failure)] {
    run_contained(task, on_failure);
  });
}

void Runtime::spawn_blocking(Task task, Failure on_failure) {
  Task job = [task = std::move(task), on_failure = std::move(on_failure)] { run_contained(task, on_failure); };
  {
    std::lock_guard lock(pool_mu_);
    if (stopping_) return;  // `job` goes after the lock
    queue_.push_back(std::move(job));
    // Each waiting thread takes one queued task; a task beyond them gets a
    // thread of its own.
    if (queue_.size() <= idle_) {
      pool_cv_.notify_one();
      return;
    }
    ++threads_;
  }
  // Without a new thread the task waits for the next free one, which comes:
  // no pool task waits for another.
  (void)start_pool_thread();
}

void Runtime::Timer::cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  timer_.cancel();
}

std::shared_ptr<Runtime::Timer> Runtime::after(std::chrono::steady_clock::duration delay, Task task,
                                               Failure on_failure) {
  auto t = std::make_shared<Timer>(io_);
  std::lock_guard lock(t->mu_);
  t->timer_.expires_after(delay);
  t->timer_.async_wait([t, task = std::move(task), on_failure = std::move(on_failure)](const std::error_code& ec) {
    {
      std::lock_guard lock(t->mu_);
      if (ec || t->cancelled_) return;
    }
    run_contained(task, on_failure);
  });
  return t;
}

}  // namespace vt::app
