// JSON documents of the engine's outputs: the output list the devices and
// settings routes answer and the supervisor's "devices" event carries.
// Objects are built as values, so their keys come out in ascending byte order.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "vt-audio/output_device.h"

namespace vt::audio {

// A 64-bit figure as a JSON number, or null when it is not finite (a 32-bit
// float is widened first by the caller's conversion).
nlohmann::json finite_number(double value);

// {"bits", "channels", "rate", "sample", "validBits"}; "sample" is "i16",
// "i24", "i32" or "f32".
nlohmann::json wave_format_json(const WaveFormat& format);

nlohmann::json output_device_json(const OutputDevice& device);
nlohmann::json output_devices_json(const std::vector<OutputDevice>& devices);

}  // namespace vt::audio
