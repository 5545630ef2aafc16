/*
 * Turns the page's activity reports into a keep-awake request, and suspend and resume
 * notifications into counters, stamps and page messages. Reports only change the shared
 * `PowerState` and wake the keep-awake thread, which weighs them against the preference, so the
 * reporting thread never waits for the system. Power events run on their caller's thread and leave
 * slow work to others.
 */
#include "app/power.h"

#include <nlohmann/json.hpp>

#include "app/desktop/event_relay.h"
#include "app/desktop/main_window.h"
#include "app/state.h"
#include "os/clock.h"
#include "os/power.h"
#include "os/thread.h"
#include "vt-audio/engine/engine_start.h"

namespace vt::app {
namespace {

// Also bounds how late the end of the 60 s hold, or a changed preference, is noticed, since
// neither wakes the thread.
constexpr auto kEvaluateEvery = std::chrono::seconds(5);
constexpr auto kAwakeAfterActivity = std::chrono::seconds(60);

// A negative reading becomes 0, the same value as before the first event.
int64_t wall_ms() {
  auto ms = int64_t(os::unix_ms());
  return ms < 0 ? 0 : ms;
}

}  // namespace

void set_power_active(PowerState& power, bool active) {
  power.active = active;
  // Stamped before the wake-up so that the woken thread sees it. A report of inactivity leaves the
  // old stamp: active at 0 s and inactive at 50 s ends the hold at 60 s, not 110 s.
  if (active) power.last_active.set(power.clock->now());
  if (auto wake = power.wake.get()) wake->notify();
}

nlohmann::json power_status_json(const PowerState& power) {
  nlohmann::json j = nlohmann::json::object();
  j["active"] = power.active.load();
  j["keepingAwake"] = power.keeping_awake.load();
  j["lastResume"] = power.last_resume_ms.load();
  j["lastSuspend"] = power.last_suspend_ms.load();
  j["resumes"] = power.resumes.load();
  j["suspends"] = power.suspends.load();
  return j;
}

// The preference overrules everything, then current activity, then the stamp: 59 s after it the
// answer is still yes, at exactly 60 s it is no.
bool keep_awake_wanted(bool keep_awake_pref, bool active, std::optional<os::WaitClock::time_point> last_active,
                       os::WaitClock::time_point now) {
  if (!keep_awake_pref) return false;
  if (active) return true;
  if (!last_active) return false;
  // A stamp later than now counts as recent.
  return *last_active > now || now - *last_active < kAwakeAfterActivity;
}

void keep_awake_evaluate(const AppHandle& app) {
  if (!app.state) return;
  AppState& state = *app.state;
  PowerState& power = state.power;
  bool pref = current_prefs(state).keep_awake;
  bool active = power.active.load();
  bool keep = keep_awake_wanted(pref, active, power.last_active.get(), power.clock->now());
  // `keeping_awake` mirrors the last request made, so repeated evaluations with the same result
  // stay silent.
  if (keep == power.keeping_awake.load()) return;
  os::set_execution_state(keep ? os::kKeepSystemAndDisplayAwake : os::kExecutionContinuous);
  power.keeping_awake = keep;
}

void keep_awake_thread(const AppHandle& app, std::shared_ptr<NotifyOne> wake) {
  const os::WaitClock& clock = app.state ? *app.state->power.clock : os::steady_wait_clock();
  for (;;) {
    (void)wake->wait_until(clock, clock.now() + kEvaluateEvery);
    keep_awake_evaluate(app);
  }
}

void post_power_message(const AppHandle& app, const nlohmann::json& payload) {
  auto main = get_webview_window(app, kMainWindowLabel);
  if (!main) return;
  nlohmann::json message = nlohmann::json::object();
  message["vantzPower"] = payload;
  // With the replace handler, invalid UTF-8 in the payload becomes a substitute character; the
  // default handler would throw.
  main->webview().post_message_json(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void on_power_event(const AppHandle& app, bool suspend) {
  if (!app.state) return;
  AppState& state = *app.state;
  if (suspend) {
    // Counted and stamped before the message goes out, so a page that asks for the status on
    // receiving it finds this event included.
    ++state.power.suspends;
    state.power.last_suspend_ms = wall_ms();
    post_power_message(app, nlohmann::json{{"type", "suspend"}});
    return;
  }
  ++state.power.resumes;
  state.power.last_resume_ms = wall_ms();
  // The outputs reopen 1.5 s after a resume, on a thread of their own so
  // this handler is not held up by the wait or the device opening.
  if (state.audio.state) {
    // Captured by value because the detached thread outlives this call.
    audio::AudioEngine engine = state.audio;
    (void)os::spawn_detached({"audio-reopen"}, [engine] { audio::reopen_outputs_after_resume(engine); });
  }
  if (state.midi) midi::request_midi_rescan(*state.midi);
  net_check_now().notify();
  post_power_message(app, nlohmann::json{{"type", "resume"}});
}

}  // namespace vt::app
