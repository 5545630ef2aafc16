/*
 * Carries engine events to the main page and raises a notification for a lost output or a failed
 * recording. Each event passes from the sink into a relay, which notifies where due and then posts
 * the event as JSON. The relay reaches the window, the preferences and the notifier only through
 * its targets, so others can take their place. The presenter and the count of shown notifications
 * are shared by the whole process.
 */
#include "app/desktop/event_relay.h"

#include "app/state.h"
#include "os/notifications.h"
#include "os/strict_json.h"
#include "vt-audio/engine/engine_start.h"

namespace vt::app {

namespace {

std::atomic<uint64_t> g_shown{0};
std::mutex g_presenter_mu;
NotificationPresenter g_presenter;

bool present(const std::string& title, const std::string& body) {
  NotificationPresenter presenter;
  {
    // Copied out so that the presenter runs without the lock and may be replaced meanwhile.
    std::lock_guard lock(g_presenter_mu);
    presenter = g_presenter;
  }
  if (presenter) return presenter(title, body);
  static os::Notifier notifier("Vantz Tolve DJ");
  return notifier.show({title, body});
}

// The pointer leads into value and holds only while value is alive and unchanged; null stands for
// a missing member and for a value that isn't an object.
const nlohmann::json* member(const nlohmann::json& value, const char* name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

}  // namespace

bool show_notification(const std::string& title, const std::string& body) {
  if (!present(title, body)) return false;
  ++g_shown;
  return true;
}

uint64_t notifications_shown() { return g_shown.load(); }

void set_notification_presenter(NotificationPresenter presenter) {
  std::lock_guard lock(g_presenter_mu);
  g_presenter = std::move(presenter);
}

Prefs current_prefs(const AppState& state) { return state.prefs.prefs.get(); }

void EngineEventRelay::notify_in_background(const std::string& title, const std::string& body) {
  if (!targets_.notifications_on()) return;
  // An unanswered focus question counts as not focused.
  if (targets_.main_window_focused().value_or(false)) return;
  targets_.show(title, body);
}

void EngineEventRelay::on_engine_event(nlohmann::json event) {
  // This and the pointers below lead into event, so everything read from it comes before the move
  // at the end.
  const nlohmann::json* type = member(event, "type");
  if (type && type->is_string()) {
    const auto& name = type->get_ref<const std::string&>();
    if (name == "deviceLost") {
      const nlohmann::json* message = member(event, "message");
      notify_in_background("Audio output lost", message && message->is_string()
                                                    ? message->get<std::string>()
                                                    : "The audio output stopped. The decks are paused.");
    } else if (name == "rec") {
      const nlohmann::json* status = member(event, "status");
      const nlohmann::json* state = status && status->is_object() ? member(*status, "state") : nullptr;
      if (state && state->is_string() && *state == "error") {
        const nlohmann::json* error = member(*status, "error");
        const nlohmann::json* message = error ? member(*error, "message") : nullptr;
        std::string body = message && message->is_string() ? message->get<std::string>() : "The recording had to stop.";
        // Held across the notification so two failures arriving together are
        // told once: the second sees what the first stored.
        std::lock_guard lock(notice_mu_);
        // Only the latest text is compared: failures A, A, B, A are passed on for the first, third
        // and fourth.
        if (body != last_recording_notice_) {
          last_recording_notice_ = body;
          notify_in_background("Recording stopped", body);
        }
      }
    }
  }
  // Done for every event, notified or not: {"type":"rec"} goes out as
  // {"vantzAudio":{"type":"rec"}}.
  nlohmann::json wrapped = nlohmann::json::object();
  wrapped["vantzAudio"] = std::move(event);
  targets_.post(os::dump_compact(wrapped));
}

RelayTargets program_relay_targets(const AppHandle& app, std::shared_ptr<os::Window> main) {
  RelayTargets targets;
  // Weak, because the sink made from these targets is handed to the state's own audio part; a
  // strong pointer could keep the state alive through itself. Once the state is gone,
  // notifications count as off.
  std::weak_ptr<AppState> weak_state = app.state;
  targets.post = [main](std::string json) {
    if (main) main->webview().post_message_json(std::move(json));
  };
  targets.notifications_on = [weak_state] {
    auto state = weak_state.lock();
    return state && current_prefs(*state).notifications;
  };
  // The window's record answers without a trip through the event loop, so
  // engine threads never wait on a busy window.
  targets.main_window_focused = [main]() -> std::optional<bool> {
    if (!main) return std::nullopt;
    return main->geometry().focused;
  };
  targets.show = [](const std::string& title, const std::string& body) { return show_notification(title, body); };
  return targets;
}

audio::EngineEventSink make_engine_event_sink(const AppHandle& app, std::shared_ptr<os::Window> main) {
  return make_engine_event_sink(program_relay_targets(app, main));
}

audio::EngineEventSink make_engine_event_sink(RelayTargets targets) {
  // Shared so that the relay lives as long as any copy of the sink, and the last recording notice
  // is common to them all.
  auto relay = std::make_shared<EngineEventRelay>(std::move(targets));
  return std::make_shared<const std::function<void(nlohmann::json)>>(
      [relay](nlohmann::json event) { relay->on_engine_event(std::move(event)); });
}

void start_audio_engine(const AppHandle& app, const std::shared_ptr<os::Window>& main) {
  if (!app.state || !app.state->audio.state) return;
  audio::start_audio_engine(make_engine_event_sink(app, main), app.state->audio);
}

}  // namespace vt::app
