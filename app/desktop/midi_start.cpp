#include "app/desktop/midi_start.h"

#include <cstdio>
#include <cstdlib>

#include "app/state.h"
#include "os/midi.h"
#include "vt-midi/page_messages.h"
#include "vt-midi/winmm.h"

namespace vt::app {

void start_midi(const AppHandle& app, const std::shared_ptr<os::Window>& main) {
  if (!app.state || !app.state->midi) return;
  std::shared_ptr<midi::MidiService> service = app.state->midi;
  midi::add_midi_transport(*service, std::make_shared<midi::WinmmTransport>(os::system_midi()));
  midi::add_midi_transport(*service, std::make_shared<midi::HidTransport>());
  std::weak_ptr<os::Window> window = main;
  // Posting is queued onto the window's loop, so the sink never waits for the page.
  auto sink = std::make_shared<midi::PostingMidiSink>([window](std::string text) {
    if (auto w = window.lock()) w->webview().post_message_json(std::move(text));
  });
  Status started = midi::start_midi_service(service, std::move(sink));
  if (!started) {
    // A MIDI thread that cannot be started is a broken invariant on the main thread.
    std::fprintf(stderr, "%s\n", started.error_text().c_str());
    std::abort();
  }
}

}  // namespace vt::app
