/*
 * Builds the engine's JSON events and hands them to the installed sink. The builders share
 * typed(), which sets "type" and at most one further key; emit_engine_event then delivers the
 * finished object.
 */
#include "vt-audio/engine/engine_events.h"

#include "os/json_values.h"

namespace vt::audio {

using nlohmann::json;

void install_event_sink(EventSinkSlot& slot, EngineEventSink sink) {
  std::lock_guard lock(slot.lock);
  slot.sink = std::move(sink);
}

// The copied reference keeps the callback alive through the call, even if install_event_sink
// replaces it meanwhile. An empty function is tested as well as a null pointer, since calling one
// would throw.
void emit_engine_event(EventSinkSlot& slot, json event) {
  EngineEventSink sink;
  {
    std::lock_guard lock(slot.lock);
    sink = slot.sink;
  }
  if (sink && *sink) (*sink)(std::move(event));
}

namespace {
json typed(const char* type) {
  json e = json::object();
  e["type"] = type;
  return e;
}
json typed(const char* type, const char* key, json value) {
  json e = typed(type);
  e[key] = std::move(value);
  return e;
}
}  // namespace

json status_event(json status) { return typed("status", "status", std::move(status)); }
json devices_event(json devices) { return typed("devices", "devices", std::move(devices)); }
// Without a message the key is still sent, as null.
json device_lost_event(const std::optional<std::string>& message) {
  return typed("deviceLost", "message", os::or_null(message));
}
json restarted_event(const std::string& device) { return typed("restarted", "device", device); }
json recovered_event() { return typed("recovered"); }
json default_changed_event() { return typed("defaultChanged"); }
json preview_event(json preview_status) { return typed("preview", "preview", std::move(preview_status)); }
json preview_ended_event(const std::optional<std::string>& key) {
  return typed("previewEnded", "key", os::or_null(key));
}

}  // namespace vt::audio
