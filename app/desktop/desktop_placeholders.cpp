#include "app/desktop/desktop_placeholders.h"

#include "app/desktop/event_relay.h"
#include "app/state.h"
#include "vt-audio/engine/engine_start.h"

namespace vt::app {
// The engine's events go through the relay: to the page, and the background notifications.
void start_audio_engine(const AppHandle& app, const std::shared_ptr<os::Window>& main) {
  if (!app.state || !app.state->audio.state) return;
  audio::start_audio_engine(make_engine_event_sink(app, main), app.state->audio);
}

}  // namespace vt::app
