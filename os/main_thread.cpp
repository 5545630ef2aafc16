/*
 * Carries a one-shot reply between threads through a mutex, two flags and a condition variable
 * that the sender's copies and the receiver share.
 */
#include "os/main_thread.h"

namespace vt::os {

struct ReplySender::Token {
  std::shared_ptr<detail::ReplyState> state;
  ~Token() {
    if (!state) return;
    {
      // Setting the flag under the mutex keeps a waiter from missing the wake-up between its check
      // and its sleep.
      std::lock_guard lock(state->mu);
      state->closed = true;
    }
    state->cv.notify_all();
  }
};

void ReplySender::send() const {
  if (!token_) return;
  auto& state = *token_->state;
  {
    std::lock_guard lock(state.mu);
    state.answered = true;
  }
  state.cv.notify_all();
}

ReplyOutcome ReplyReceiver::wait_until(const WaitClock& clock, WaitClock::time_point deadline) const {
  std::unique_lock lock(state_->mu);
  clock.wait_until(lock, state_->cv, deadline, [this] { return state_->answered || state_->closed; });
  // Tested before closed: a job that replies and is then destroyed sets both flags, and still
  // counts as answered.
  if (state_->answered) return ReplyOutcome::answered;
  return state_->closed ? ReplyOutcome::closed : ReplyOutcome::timed_out;
}

std::pair<ReplySender, ReplyReceiver> make_reply_channel() {
  auto state = std::make_shared<detail::ReplyState>();
  ReplySender sender;
  // Made in place: a temporary token would close the channel as it went.
  sender.token_ = std::make_shared<ReplySender::Token>();
  sender.token_->state = state;
  ReplyReceiver receiver;
  receiver.state_ = std::move(state);
  return {std::move(sender), std::move(receiver)};
}

}  // namespace vt::os
