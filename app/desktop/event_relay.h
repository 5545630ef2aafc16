// The engine's event callback: every engine event goes to the main window's
// page as {"vantzAudio": event}, and a lost output or a recording that had to
// stop raises a desktop notification while the program is in the background.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/app_handle.h"
#include "app/store/settings.h"
#include "os/shell.h"
#include "vt-audio/engine/engine_events.h"

namespace vt::app {

struct AppState;

// Shows a desktop notification whatever the preferences say; true when it
// was shown, and only then is the shown count raised.
bool show_notification(const std::string& title, const std::string& body);
uint64_t notifications_shown();
// Who presents notifications; tests swap it. Empty: the desktop's notifier.
using NotificationPresenter = std::function<bool(const std::string& title, const std::string& body)>;
void set_notification_presenter(NotificationPresenter presenter);

// The preferences pair, copied under its lock.
Prefs current_prefs(const AppState& state);

// What the relay reaches; the sink made for the running program fills these
// from the application state and the main window.
struct RelayTargets {
  std::function<void(std::string json)> post;  // queued to the main window's page
  std::function<bool()> notifications_on;
  // Whether the main window has the keyboard focus; none when there is no
  // main window or the question could not be answered.
  std::function<std::optional<bool>()> main_window_focused;
  std::function<bool(const std::string& title, const std::string& body)> show;
};

class EngineEventRelay {
 public:
  explicit EngineEventRelay(RelayTargets targets) : targets_(std::move(targets)) {}
  // Called from any engine thread, several at once.
  void on_engine_event(nlohmann::json event);
  // The background rule: only with notifications on and the main window not focused.
  void notify_in_background(const std::string& title, const std::string& body);

 private:
  RelayTargets targets_;
  std::mutex notice_mu_;
  std::string last_recording_notice_;  // body of the last "Recording stopped"
};

// The program's targets: the page of `main`, the preferences, the system's notifications.
RelayTargets program_relay_targets(const AppHandle& app, std::shared_ptr<os::Window> main);
// A sink over `targets`.
audio::EngineEventSink make_engine_event_sink(RelayTargets targets);
// The program's sink for `main`; it holds the window until it is dropped.
audio::EngineEventSink make_engine_event_sink(const AppHandle& app, std::shared_ptr<os::Window> main);
// Starts the audio engine with the program's sink for `main`.
void start_audio_engine(const AppHandle& app, const std::shared_ptr<os::Window>& main);

}  // namespace vt::app
