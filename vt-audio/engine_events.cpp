/*
 * Holds the delivery of engine events and the builders of their JSON. Each builder starts from
 * typed, which sets the "type" key, and adds its own payload; emit_engine_event hands the finished
 * value to the sink that install_event_sink stored.
 */
#include "vt-audio/engine_events.h"

namespace vt::audio {

using nlohmann::json;

void install_event_sink(EventSinkSlot& slot, EngineEventSink sink) {
  std::lock_guard lock(slot.lock);
  slot.sink = std::move(sink);
}

void emit_engine_event(EventSinkSlot& slot, json event) {
  EngineEventSink sink;
  {
    // Only the copy is made under the lock. The sink runs after it, so it may emit or install
    // again without blocking on this slot, and a sink just replaced can still receive this event.
    std::lock_guard lock(slot.lock);
    sink = slot.sink;
  }
  // With no sink, or an empty one, the event is dropped.
  if (sink && *sink) (*sink)(std::move(event));
}

namespace {
json typed(const char* type) {
  json e = json::object();
  e["type"] = type;
  return e;
}
json text_or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }
}  // namespace

json status_event(json status) {
  json e = typed("status");
  e["status"] = std::move(status);
  return e;
}

json devices_event(json devices) {
  json e = typed("devices");
  e["devices"] = std::move(devices);
  return e;
}

json device_lost_event(const std::optional<std::string>& message) {
  json e = typed("deviceLost");
  e["message"] = text_or_null(message);
  return e;
}

json restarted_event(const std::string& device) {
  json e = typed("restarted");
  e["device"] = device;
  return e;
}

json recovered_event() { return typed("recovered"); }

json default_changed_event() { return typed("defaultChanged"); }

json preview_event(json preview_status) {
  json e = typed("preview");
  e["preview"] = std::move(preview_status);
  return e;
}

json preview_ended_event(const std::optional<std::string>& key) {
  json e = typed("previewEnded");
  e["key"] = text_or_null(key);
  return e;
}

}  // namespace vt::audio
