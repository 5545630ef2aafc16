/*
 * The sink sits behind a shared pointer guarded by one mutex, so threads can log while another
 * swaps it.
 */
#include "os/log.h"

#include <cstdio>
#include <memory>
#include <mutex>

namespace vt::os {

namespace {

using Sink = std::function<void(std::string_view, std::string_view)>;

std::mutex sink_lock;
std::shared_ptr<const Sink>& sink_slot() {
  static std::shared_ptr<const Sink> slot;
  return slot;
}

}  // namespace

void log_line(std::string_view source, std::string_view text) {
  std::shared_ptr<const Sink> sink;
  {
    // Only the pointer is copied under the lock; the sink runs outside it, so it may log again
    // without deadlock.
    std::lock_guard<std::mutex> lock(sink_lock);
    sink = sink_slot();
  }
  if (sink) {
    (*sink)(source, text);
    return;
  }
  std::fprintf(stderr, "%.*s: %.*s\n", int(source.size()), source.data(), int(text.size()), text.data());
}

void set_log_sink(Sink sink) {
  // An empty function is stored as null, which `log_line` tests for.
  auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  std::lock_guard<std::mutex> lock(sink_lock);
  sink_slot() = std::move(next);
}

}  // namespace vt::os
