#include "app/runtime.h"

#include <asio/post.hpp>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "os/thread.h"

namespace vt::app {

Runtime::Runtime(Options options) : work_(io_.get_executor()), blocking_work_(blocking_io_.get_executor()) {
  size_t workers = options.workers ? options.workers : std::max<size_t>(2, std::thread::hardware_concurrency());
  start_threads(io_, workers, "vt-worker");
  start_threads(blocking_io_, std::max<size_t>(1, options.blocking), "vt-blocking");
}

Runtime::~Runtime() {
  work_.reset();
  blocking_work_.reset();
  io_.stop();
  blocking_io_.stop();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0; });
}

void Runtime::start_threads(asio::io_context& io, size_t count, const char* name) {
  for (size_t i = 0; i < count; ++i) {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    auto st = os::spawn_detached({name, os::kDefaultStack}, [this, &io] {
      for (;;) {
        try {
          io.run();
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
  asio::post(blocking_io_, [task = std::move(task), on_failure = std::move(on_failure)] {
    run_contained(task, on_failure);
  });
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
