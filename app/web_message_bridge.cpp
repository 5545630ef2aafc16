#include "app/web_message_bridge.h"

#include <nlohmann/json.hpp>

#include "app/placeholders.h"
#include "os/clock.h"

namespace vt::app {

void attach_web_message_handler(const std::shared_ptr<os::Window>& window, std::shared_ptr<DroppedPathStore> dropped,
                                std::shared_ptr<MidiService> midi) {
  std::weak_ptr<os::Window> weak = window;
  window->webview().set_message_handler([weak, dropped, midi](const os::WebMessage& message) {
    using nlohmann::json;
    json doc = json::parse(message.json, nullptr, false);
    if (!doc.is_object()) return;
    if (auto clock = doc.find("vantzMidiClock"); clock != doc.end()) {
      auto w = weak.lock();
      if (!w) return;
      json answer = json::object();
      json inner = json::object();
      inner["clock"] = *clock;
      inner["t"] = os::monotonic_us();
      answer["vantzMidi"] = std::move(inner);
      w->webview().post_message_json(answer.dump(-1, ' ', false, json::error_handler_t::replace));
      return;
    }
    if (auto id = doc.find("vantzPaths"); id != doc.end() && id->is_string() && dropped) {
      std::lock_guard lock(dropped->mu);
      // Only the request is noted: granting the paths (with their time
      // limits) comes with the dropped-path store.
      dropped->requests.push_back(id->get<std::string>());
    }
  });
}

}  // namespace vt::app
