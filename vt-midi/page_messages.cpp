/*
 * Builds the JSON texts for the page in two ways. Event batches are formatted straight into a
 * string, while device snapshots and clock replies are built as JSON values and written by
 * compact_json.
 */
#include "vt-midi/page_messages.h"

#include <cstdio>

namespace vt::midi {

std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string midi_events_message(std::span<const MidiEvent> batch) {
  // Written by hand: this runs for every batch of a controller flood.
  std::string text;
  text.reserve(24 + batch.size() * 40);
  text += "{\"vantzMidi\":{\"e\":[";
  char buffer[96];
  for (size_t i = 0; i < batch.size(); ++i) {
    const MidiEvent& e = batch[i];
    // The longest entry takes 50 characters: a comma, a 10-digit handle, a 20-character time, four
    // numbers of up to 3 digits and the punctuation. It fits the buffer, so n is the exact length
    // to append.
    int n = std::snprintf(buffer, sizeof buffer, "%s[%u,%lld,%u,%u,%u,%u]", i ? "," : "", e.handle,
                          static_cast<long long>(e.tUs), unsigned(e.len), unsigned(e.data[0]),
                          unsigned(e.data[1]), unsigned(e.data[2]));
    text.append(buffer, size_t(n));
  }
  text += "]}}";
  return text;
}

std::string midi_devices_message(const MidiSnapshot& snapshot) {
  nlohmann::json message = {{"vantzMidi", {{"devices", midi_device_to_json(snapshot)}}}};
  return compact_json(message);
}

std::string midi_clock_message(const nlohmann::json& id, int64_t now_us) {
  nlohmann::json message = {{"vantzMidi", {{"clock", id}, {"t", now_us}}}};
  return compact_json(message);
}

}  // namespace vt::midi
