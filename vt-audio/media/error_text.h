// A text that one thread writes when its work fails and others read: the
// reason a decoder stopped early. Behind its own small lock, never taken on
// the audio thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace vt::audio {

class ErrorText {
 public:
  void set(std::string text) {
    std::lock_guard lock(lock_);
    text_ = std::move(text);
  }
  std::optional<std::string> get() const {
    std::lock_guard lock(lock_);
    return text_;
  }

 private:
  mutable std::mutex lock_;
  std::optional<std::string> text_;
};

}  // namespace vt::audio
