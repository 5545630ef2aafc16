// Waiting on a dialog of the desktop shell, which answers through a callback
// on its loop thread. Never call it on that thread.
#pragma once

#include <future>
#include <memory>

namespace vt::app {

// Shows a dialog through `show` (given the callback) and waits for its one
// answer; a callback dropped without being called (the loop ended) gives `none`.
template <class T, class Show>
T await_dialog(Show show, T none) {
  auto answer = std::make_shared<std::promise<T>>();
  std::future<T> done = answer->get_future();
  show([answer](T value) {
    try {
      answer->set_value(std::move(value));
    } catch (const std::future_error&) {
      // answered twice: the first answer counts
    }
  });
  answer.reset();
  try {
    return done.get();
  } catch (const std::future_error&) {
    return none;
  }
}

}  // namespace vt::app
