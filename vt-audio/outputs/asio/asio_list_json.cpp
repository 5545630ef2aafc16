/*
 * Copies a driver's details into a JSON object whose members keep the order in which they are
 * assigned, so moving a line moves the member.
 */
#include "vt-audio/outputs/asio/asio_list_json.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace vt::audio {

nlohmann::ordered_json asio_details_json(const AsioDriverDetails& d) {
  nlohmann::ordered_json j;
  j["driverName"] = d.driver_name;
  j["inputs"] = d.inputs;
  auto outputs = nlohmann::ordered_json::array();
  for (const auto& c : d.outputs) {
    nlohmann::ordered_json o;
    o["index"] = c.index;
    o["name"] = c.name;
    o["sampleType"] = c.sample_type;
    o["supported"] = c.supported;
    outputs.push_back(std::move(o));
  }
  j["outputs"] = std::move(outputs);
  // JSON has no form for infinity or NaN, so such a rate is sent as null.
  j["rate"] = std::isfinite(d.rate) ? nlohmann::ordered_json(d.rate) : nlohmann::ordered_json(nullptr);
  j["rates"] = d.rates;
  nlohmann::ordered_json b;
  b["min"] = d.buffer.min;
  b["max"] = d.buffer.max;
  b["preferred"] = d.buffer.preferred;
  b["granularity"] = d.buffer.granularity;
  j["buffer"] = std::move(b);
  j["allowedBuffers"] = d.allowed_buffers;
  j["outputLatency"] = d.output_latency;
  // The member is present either way; null means no error was noted.
  j["error"] = d.error ? nlohmann::ordered_json(*d.error) : nlohmann::ordered_json(nullptr);
  return j;
}

}  // namespace vt::audio
