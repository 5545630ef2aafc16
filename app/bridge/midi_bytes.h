// The bytes of a MIDI message as the page sends them, a JSON array of
// numbers: read the same way for the bridge's MIDI output and the MIDI
// route's send.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vt::app {

// The elements of a JSON array that are integers in 0..255, in order; every
// other element is skipped, and a value that is not an array gives nothing.
std::vector<std::uint8_t> json_bytes_array(const nlohmann::json& value);

}  // namespace vt::app
