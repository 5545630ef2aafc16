/*
 * Checks and decodes short MIDI messages, with the length expected for the status byte as the
 * common rule. A captured event becomes a diagnostics record that carries its raw bytes next to
 * the decoded message, so bytes that cannot be decoded still show up with a null meaning. Nothing
 * is kept between calls.
 */
#include "vt-midi/event.h"

#include "os/json_values.h"
#include "os/midi.h"

namespace vt::midi {

std::optional<uint8_t> short_message_length(uint8_t status) { return os::midi_short_message_length(status); }

// 90 3C 40 passes; 90 3C is a byte short, and 90 3C 80 fails because its last byte has the top bit
// set, which marks a status byte.
bool is_short_message(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return false;
  auto length = short_message_length(bytes[0]);
  if (!length || *length != bytes.size()) return false;
  for (size_t i = 1; i < bytes.size(); ++i) {
    if (bytes[i] >= 0x80) return false;
  }
  return true;
}

nlohmann::json normalized_message(const MidiEvent& event) {
  if (event.len == 0) return nullptr;
  uint8_t status = event.data[0];
  auto length = short_message_length(status);
  if (!length || *length != event.len) return nullptr;
  unsigned b2 = event.len >= 2 ? event.data[1] : 0;
  unsigned b3 = event.len >= 3 ? event.data[2] : 0;
  unsigned channel = status & 0x0F;
  nlohmann::json m = nlohmann::json::object();
  auto with_number = [&](const char* kind, const char* value_key, unsigned value) {
    m["kind"] = kind;
    m["channel"] = channel;
    m["number"] = b2;
    m[value_key] = value;
  };
  switch (status & 0xF0) {
    case 0x80:
      with_number("note_off", "velocity", b3);
      break;
    case 0x90:
      // By MIDI convention a note-on with velocity 0 is a release, so 90 3C 00 decodes as
      // note_off, number 60, velocity 0.
      with_number(b3 > 0 ? "note_on" : "note_off", "velocity", b3);
      break;
    case 0xA0:
      with_number("poly_pressure", "value", b3);
      break;
    case 0xB0:
      with_number("cc", "value", b3);
      break;
    case 0xC0:
      m["kind"] = "program_change";
      m["channel"] = channel;
      m["program"] = b2;
      break;
    case 0xD0:
      m["kind"] = "channel_pressure";
      m["channel"] = channel;
      m["value"] = b2;
      break;
    case 0xE0:
      m["kind"] = "pitch_bend";
      m["channel"] = channel;
      // The low seven bits come first: E0 00 40 gives 0 + 128 * 64 = 8192, the centre position.
      m["value"] = b2 + 128 * b3;
      break;
    // For system messages the low four bits belong to the status and are no channel, so the whole
    // byte is written.
    default:
      m["kind"] = "system";
      m["status"] = unsigned(status);
      break;
  }
  return m;
}

void midi_event_json(std::span<const MidiEvent> events,
                     const std::map<uint32_t, std::string>& port_names, nlohmann::json& out) {
  // An existing array is appended to; a value of another type is replaced and lost.
  if (!out.is_array()) out = nlohmann::json::array();
  for (const MidiEvent& event : events) {
    nlohmann::json record = nlohmann::json::object();
    auto name = port_names.find(event.handle);
    record["port"] = name == port_names.end() ? std::string() : name->second;
    record["tUs"] = event.tUs;
    record["driverMs"] = os::or_null(event.driverMs);
    nlohmann::json data = nlohmann::json::array();
    for (uint8_t i = 0; i < event.len && i < 3; ++i) data.push_back(unsigned(event.data[i]));
    record["data"] = std::move(data);
    record["normalized"] = normalized_message(event);
    out.push_back(std::move(record));
  }
}

}  // namespace vt::midi
