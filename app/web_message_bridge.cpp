/*
 * Routes each JSON message from the page by the first key that matches, tried in the order clock,
 * MIDI output, dropped paths, so a message carrying two of them has only the earlier one handled.
 */
#include "app/web_message_bridge.h"

#include <nlohmann/json.hpp>

#include "app/dropped_paths.h"
#include "app/protocol/answers.h"
#include "vt-midi/clock.h"
#include "vt-midi/page_messages.h"

namespace vt::app {

void attach_web_message_handler(const std::shared_ptr<os::Window>& window, std::shared_ptr<DroppedPathStore> dropped,
                                std::shared_ptr<midi::MidiService> midi) {
  // The handler is kept by the window's own web view, so a shared pointer captured in it would
  // keep the window alive.
  std::weak_ptr<os::Window> weak = window;
  window->webview().set_message_handler([weak, dropped, midi](const os::WebMessage& message) {
    using nlohmann::json;
    // With exceptions off, malformed text gives a discarded value, which the object test below
    // drops.
    json doc = json::parse(message.json, nullptr, false);
    if (!doc.is_object()) return;
    if (auto clock = doc.find("vantzMidiClock"); clock != doc.end()) {
      auto w = weak.lock();
      if (!w) return;
      w->webview().post_message_json(midi::midi_clock_message(*clock, midi::midi_now_us()));
      return;
    }
    if (auto out = doc.find("vantzMidiOut"); out != doc.end()) {
      if (!midi) return;
      json bytes_value = out->is_object() ? out->value("b", json()) : json();
      std::vector<uint8_t> bytes = json_bytes_array(bytes_value);
      // A missing or non-string "key" sends the bytes to all outputs.
      if (out->is_object() && out->contains("key") && (*out)["key"].is_string()) {
        (void)midi::queue_midi_to_port(*midi, (*out)["key"].get<std::string>(), bytes);
      } else {
        (void)midi::queue_midi_all_outputs(*midi, bytes);
      }
      return;
    }
    if (auto id = doc.find("vantzPaths"); id != doc.end() && id->is_string() && dropped) {
      store_dropped_paths(*dropped, id->get<std::string>(), message.additional);
    }
  });
}

}  // namespace vt::app
