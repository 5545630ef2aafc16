// A value behind its own lock, for the small records of the application state
// that several threads read and write.
#pragma once

#include <mutex>

namespace vt::app {

// A value behind its own lock.
template <class T>
struct Guarded {
  mutable std::mutex mu;
  T value{};

  T get() const {
    std::lock_guard lock(mu);
    return value;
  }
  void set(T v) {
    std::lock_guard lock(mu);
    value = std::move(v);
  }
};

}  // namespace vt::app
