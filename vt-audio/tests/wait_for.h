// Polls a condition every 2 ms until it holds or the limit passes. The limit
// only bounds a failing test: a sanitizer build on a busy machine can take
// many seconds to reach a state a quiet one reaches at once.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

inline bool wait_for(const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}
