/*
 * Passes each web message through the sender's address check and a depth check before parsing it.
 * The deck handler has first refusal; after it the keys are tried in the order clock, MIDI output,
 * paths, and the first that applies ends the handling.
 */
#include "app/bridge/web_message_bridge.h"

#include <nlohmann/json.hpp>

#include "app/bridge/midi_bytes.h"
#include "app/desktop/navigation.h"
#include "os/json_scan.h"
#include "vt-midi/clock.h"

namespace vt::app {

using nlohmann::json;

std::string clock_reply_text(uint64_t id, int64_t now_us) {
  return "{\"vantzMidi\":{\"clock\":" + std::to_string(id) + ",\"t\":" + std::to_string(now_us) + "}}";
}

// Stops at the first bracket past the limit: with a limit of 2, the third bracket of `[[[` settles
// it.
bool nests_deeper_than(std::string_view text, int limit) {
  int depth = 0;
  return !os::each_byte_outside_strings(text, [&](char c) {
    if (c == '[' || c == '{') return ++depth <= limit;
    if (c == ']' || c == '}') --depth;
    return true;
  });
}

void handle_web_message(const WebMessageBridge& bridge, const os::WebMessage& message, os::WebView& sender) {
  if (!is_own_page_url(sender.current_url())) return;
  // Judged on the raw text, before a document of that depth is built.
  if (nests_deeper_than(message.json, kMaxMessageDepth)) return;
  json doc = json::parse(message.json, nullptr, false);
  if (doc.is_discarded()) return;
  if (bridge.deck && bridge.deck(doc)) return;
  if (!doc.is_object() || doc.empty()) return;

  if (auto clock = doc.find("vantzMidiClock"); clock != doc.end() && clock->is_number_unsigned()) {
    sender.post_message_json(clock_reply_text(clock->get<uint64_t>(), midi::midi_now_us()));
    return;
  }
  if (auto out = doc.find("vantzMidiOut"); out != doc.end()) {
    if (!bridge.midi) return;
    const bool object = out->is_object();
    const bool keyed = object && out->contains("key") && (*out)["key"].is_string();
    // Only the boolean true counts; with 1 or "true" the message is handled as bytes to send.
    if (keyed && out->value("forget", json()) == json(true)) {
      (void)midi::queue_midi_forget_repeats(*bridge.midi, (*out)["key"].get<std::string>());
      return;
    }
    // A value that is not an object, or has no `b`, gives an empty byte list.
    std::vector<uint8_t> bytes = json_bytes_array(object ? out->value("b", json()) : json());
    if (keyed) {
      (void)midi::queue_midi_to_port(*bridge.midi, (*out)["key"].get<std::string>(), bytes);
    } else {
      (void)midi::queue_midi_all_outputs(*bridge.midi, bytes);
    }
    return;
  }
  if (auto id = doc.find("vantzPaths"); id != doc.end()) {
    if (!id->is_string() || id->get_ref<const std::string&>().size() > kMaxPathsRequestId || !bridge.dropped) return;
    std::vector<DroppedPath> paths(
        message.additional.begin(),
        message.additional.begin() + static_cast<ptrdiff_t>(std::min(message.additional.size(), kMaxDroppedObjects)));
    store_dropped_paths(*bridge.dropped, id->get<std::string>(), std::move(paths));
  }
}

void attach_web_message_handler(const std::shared_ptr<os::Window>& window, WebMessageBridge bridge) {
  // A strong pointer here would keep the window alive for as long as its own web view holds the
  // handler.
  std::weak_ptr<os::Window> weak = window;
  window->webview().set_message_handler([weak, bridge = std::move(bridge)](const os::WebMessage& message) {
    auto w = weak.lock();
    if (!w) return;
    handle_web_message(bridge, message, w->webview());
  });
}

}  // namespace vt::app
