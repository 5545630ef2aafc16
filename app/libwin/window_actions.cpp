/*
 * Carries window work from a calling thread to the main thread and blocks the caller until a reply
 * comes back. The job sends that reply as its last step, and the wait is cut into short slices on
 * the runtime's clock so that a stalled main thread shows up in the log.
 */
#include "app/libwin/window_actions.h"

#include "app/libwin/libwin_log.h"
#include "app/libwin/libwin_state.h"

namespace vt::app {

void run_window_action(const AppHandle& app, std::shared_ptr<os::Window> window, const std::string& label,
                       std::function<void(os::Window&)> body) {
  if (!app.shell || !window) return;
  auto [sender, receiver] = os::make_reply_channel();
  // The job owns the window, the body and the sender: dropped unrun, it
  // releases them and the closed reply tells the waiter at once.
  Status handed = app.shell->run_on_main_thread(
      [app, window = std::move(window), label, body = std::move(body), sender = std::move(sender)] {
        append_libwin_log(app, "app: " + label);
        body(*window);
        append_libwin_log(app, "app: " + label + ": done");
        sender.send();
      });
  // Giving up on the wait does not withdraw the job, which may still run later, so `body` must not
  // refer to the caller's locals.
  if (!handed) return;
  (void)await_main_thread(app, label, receiver);
}

os::ReplyOutcome await_main_thread(const AppHandle& app, const std::string& label, const os::ReplyReceiver& reply) {
  const os::WaitClock& clock = *libwin_runtime(app).clock;
  const auto start = clock.now();
  for (;;) {
    os::ReplyOutcome outcome = reply.wait_until(clock, clock.now() + kMainThreadStep);
    if (outcome != os::ReplyOutcome::timed_out) return outcome;
    auto waited = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count();
    append_libwin_log(app, "app: the main thread hasn't answered for " + std::to_string(waited) + " s (" + label + ")");
    // Strictly greater: slices ending at exactly 60 s get one more, up to 63 s.
    if (clock.now() - start > kMainThreadLimit) return os::ReplyOutcome::timed_out;
  }
}

}  // namespace vt::app
