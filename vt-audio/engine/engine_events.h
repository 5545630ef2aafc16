// Engine events: one JSON object {"type": ..., ...} per event, handed to the
// engine's single event callback, which posts it to the page as a
// `vantzAudio` message. The engine only builds events and emits them; before
// a callback is installed every event is dropped. Events are always emitted
// after the engine state lock is released.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vt::audio {

// Callable from any thread, possibly from several at once; must return promptly.
using EngineEventSink = std::shared_ptr<const std::function<void(nlohmann::json)>>;

// The slot of the one sink; its lock is held only to copy the reference.
struct EventSinkSlot {
  std::mutex lock;
  EngineEventSink sink;
};

// Installs the sink (the engine start does this once).
void install_event_sink(EventSinkSlot& slot, EngineEventSink sink);

// Calls the installed sink with `event` outside the slot lock, so a sink may
// emit further events and two threads never wait for each other's call.
void emit_engine_event(EventSinkSlot& slot, nlohmann::json event);

// The events whose form the engine core fixes; JSON objects keep their keys
// in ascending byte order.
nlohmann::json status_event(nlohmann::json status);
nlohmann::json devices_event(nlohmann::json devices);
nlohmann::json device_lost_event(const std::optional<std::string>& message);
nlohmann::json restarted_event(const std::string& device);
nlohmann::json recovered_event();
nlohmann::json default_changed_event();
nlohmann::json preview_event(nlohmann::json preview_status);
nlohmann::json preview_ended_event(const std::optional<std::string>& key);

}  // namespace vt::audio
