// The `vantzMidi` web messages the page receives: event batches, device
// snapshots and clock replies, and a sink that hands them to a poster (the
// main window's event loop) without waiting.
#pragma once

#include <functional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "vt-midi/service.h"

namespace vt::midi {

// {"vantzMidi":{"e":[[handle,tUs,len,b0,b1,b2],...]}}, all three bytes always.
std::string midi_events_message(std::span<const MidiEvent> batch);
// {"vantzMidi":{"devices":snapshot}}
std::string midi_devices_message(const MidiSnapshot& snapshot);
// {"vantzMidi":{"clock":id,"t":now}}
std::string midi_clock_message(const nlohmann::json& id, int64_t now_us);

// Writes compact JSON with invalid UTF-8 replaced, never throwing.
std::string compact_json(const nlohmann::json& value);

class PostingMidiSink final : public MidiSink {
 public:
  // `post` hands one JSON text to the window; it must not wait for the page
  // and drops a text it cannot hand over.
  explicit PostingMidiSink(std::function<void(std::string)> post) : post_(std::move(post)) {}
  void on_events(std::span<const MidiEvent> batch) override { post_(midi_events_message(batch)); }
  void on_devices(const MidiSnapshot& snapshot) override { post_(midi_devices_message(snapshot)); }

 private:
  std::function<void(std::string)> post_;
};

}  // namespace vt::midi
