#include "app/desktop/desktop_placeholders.h"

#include <map>
#include <mutex>

#include "app/desktop/event_relay.h"
#include "app/state.h"
#include "app/desktop/system_hooks.h"
#include "os/clock.h"
#include "os/thread.h"
#include "vt-audio/engine/engine_start.h"

namespace vt::app {
// The engine's events go through the relay: to the page, and the background notifications.
void start_audio_engine(const AppHandle& app, const std::shared_ptr<os::Window>& main) {
  if (!app.state || !app.state->audio.state) return;
  audio::start_audio_engine(make_engine_event_sink(app, main), app.state->audio);
}
void window_rescue_watch(const std::shared_ptr<os::Window>&) {}
void keep_awake_thread(const AppHandle&, std::shared_ptr<std::condition_variable>) {}
void taskbar_thread(const AppHandle&) {}

void on_power_event(const AppHandle& app, const std::shared_ptr<os::Window>& main, bool suspend) {
  if (app.state) {
    auto& power = app.state->power;
    if (suspend) {
      ++power.suspends;
      power.last_suspend_ms = os::unix_ms();
    } else {
      ++power.resumes;
      power.last_resume_ms = os::unix_ms();
    }
  }
  if (main) main->webview().post_message_json(suspend ? R"({"vantzPower":{"type":"suspend"}})"
                                                      : R"({"vantzPower":{"type":"resume"}})");
  if (!suspend) net_check_now().notify();
  if (!suspend && app.state && app.state->midi) midi::request_midi_rescan(*app.state->midi);
  // The outputs reopen 1.5 s after a resume, on a thread of their own so this
  // handler is not held up by the wait or the device opening.
  if (!suspend && app.state && app.state->audio.state) {
    audio::AudioEngine engine = app.state->audio;
    (void)os::spawn_detached({}, [engine] { audio::reopen_outputs_after_resume(engine); });
  }
}

}  // namespace vt::app
