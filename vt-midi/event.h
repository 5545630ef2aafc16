// One captured short MIDI message, the short-message length rule that input,
// output and the send checks share, and the event records the diagnostics
// show. System exclusive messages never exist here.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

namespace vt::midi {

struct MidiEvent {
  std::optional<uint32_t> driverMs;  // the driver's stamp, ms since the input started
  int64_t tUs = 0;                   // capture time on the MIDI clock
  uint32_t handle = 0;               // the port handle the service gave the input
  std::array<uint8_t, 3> data{};     // bytes at and beyond `len` are 0
  uint8_t len = 0;                   // 1, 2 or 3
};

// Length of the message a status byte starts, or nothing for data bytes,
// system exclusive start and end, and the undefined 0xF4 and 0xF5.
std::optional<uint8_t> short_message_length(uint8_t status);

// Exactly one short message: length by its status, data bytes below 0x80.
bool is_short_message(std::span<const uint8_t> bytes);

// The decoded meaning of an event, or null when its bytes are not one
// short message.
nlohmann::json normalized_message(const MidiEvent& event);

// Appends one record per event: port name (by handle, "" when unknown),
// times, bytes and the decoded message.
void midi_event_json(std::span<const MidiEvent> events,
                     const std::map<uint32_t, std::string>& port_names, nlohmann::json& out);

}  // namespace vt::midi
