/*
 * Turns a JSON array into MIDI bytes, leaving out numbers that do not fit a byte instead of
 * wrapping them: 300 vanishes and does not become 44.
 */
#include "app/bridge/midi_bytes.h"

#include <nlohmann/json.hpp>

namespace vt::app {

std::vector<std::uint8_t> json_bytes_array(const nlohmann::json& value) {
  std::vector<std::uint8_t> out;
  if (!value.is_array()) return out;
  out.reserve(value.size());
  for (const auto& element : value) {
    if (element.is_number_unsigned()) {
      auto n = element.get<std::uint64_t>();
      if (n < 256) out.push_back(std::uint8_t(n));
    } else if (element.is_number_integer()) {
      // Only negative or signed-built numbers get here.
      auto n = element.get<std::int64_t>();
      if (n >= 0 && n < 256) out.push_back(std::uint8_t(n));
    }
  }
  return out;
}

}  // namespace vt::app
