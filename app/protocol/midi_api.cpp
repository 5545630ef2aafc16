/*
 * Lets the page drive the MIDI service: read the clock, devices and diagnostics, start, stop or
 * rescan it, and send bytes. The handler holds the service through a shared pointer for the whole
 * request. With no service, every request ends at the same 404 as an unknown route.
 */
#include "app/protocol/midi_api.h"

#include "app/bridge/midi_bytes.h"
#include "app/protocol/answers.h"
#include "app/protocol/route_families.h"
#include "app/state.h"
#include "vt-midi/clock.h"

namespace vt::app {

namespace {

constexpr std::string_view kPrefix = "/__desktop/midi";

ProtocolResponse devices_answer(midi::MidiService& service) {
  return json_response(200, midi::midi_device_to_json(midi::midi_snapshot(service)));
}

ProtocolResponse send_answer(midi::MidiService& service, const std::string& body) {
  nlohmann::json doc = lenient_json_body(body);
  // The JSON library's value() throws on anything but an object, so other bodies are given a null
  // here.
  nlohmann::json bytes_value = doc.is_object() ? doc.value("bytes", nlohmann::json()) : nlohmann::json();
  std::vector<uint8_t> bytes = json_bytes_array(bytes_value);
  bool queued = false;
  // A text key sends to that one port. Without a key, or with one that is not text, the bytes go
  // to all outputs.
  if (doc.is_object() && doc.contains("key") && doc["key"].is_string()) {
    queued = midi::queue_midi_to_port(service, doc["key"].get<std::string>(), bytes);
  } else {
    queued = midi::queue_midi_all_outputs(service, bytes);
  }
  // "ok" says whether the bytes were queued, not whether a device received them.
  return json_response(200, {{"ok", queued}});
}

}  // namespace

std::string_view midi_sub_path(std::string_view path) {
  while (path.starts_with(kPrefix)) path.remove_prefix(kPrefix.size());
  return path;
}

ProtocolResponse handle_midi_api(const AppHandle& app, ProtocolRequest request) {
  std::shared_ptr<midi::MidiService> service = app.state ? app.state->midi : nullptr;
  std::string path = request.path();
  std::string_view sub = midi_sub_path(path);
  const std::string& method = request.method;
  if (service && method == "GET") {
    if (sub == "/clock") return json_response(200, {{"t", midi::midi_now_us()}});
    if (sub == "/devices") return devices_answer(*service);
    if (sub == "/diagnostics") return json_response(200, midi::midi_diagnostics_json(*service));
  } else if (service && method == "POST") {
    if (sub == "/start") {
      // The flag is set first so the ports are reconciled with the service already active, and the
      // device list is taken last to show the outcome.
      service->active.store(true);
      midi::reconcile_midi_ports(*service);
      return devices_answer(*service);
    }
    if (sub == "/stop") {
      // Stopping clears the flag and leaves the ports to the service; no reconcile is run here.
      service->active.store(false);
      return json_response(200, {{"ok", true}});
    }
    if (sub == "/rescan") {
      midi::reconcile_midi_ports(*service);
      return devices_answer(*service);
    }
    if (sub == "/send") return send_answer(*service, request.body);
  }
  return error_response(404, "unknown MIDI endpoint");
}

}  // namespace vt::app
