// The reply of a job handed to the main thread (`Shell::run_on_main_thread`):
// the job carries the sender, the caller keeps the receiver. The reply tells
// the caller one of three things: the job ran and replied, the job was
// destroyed without replying (the loop ended before it ran), or the wait
// ran out first.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "os/wait_clock.h"

namespace vt::os {

enum class ReplyOutcome { answered, closed, timed_out };

namespace detail {
struct ReplyState {
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;
  bool closed = false;
};
}  // namespace detail

// Copies share one channel, which closes when the last copy is gone; a send
// to a waiter that is gone is dropped silently.
class ReplySender {
 public:
  void send() const;

 private:
  friend std::pair<ReplySender, class ReplyReceiver> make_reply_channel();
  struct Token;
  std::shared_ptr<Token> token_;
};

class ReplyReceiver {
 public:
  // Waits on `clock` until the reply, the channel's closing or `deadline`.
  ReplyOutcome wait_until(const WaitClock& clock, WaitClock::time_point deadline) const;

 private:
  friend std::pair<ReplySender, ReplyReceiver> make_reply_channel();
  std::shared_ptr<detail::ReplyState> state_;
};

std::pair<ReplySender, ReplyReceiver> make_reply_channel();

}  // namespace vt::os
