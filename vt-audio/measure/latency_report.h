// The result of a latency measurement: the delays between click requests and
// the onsets the loopback capture heard, with their statistics. The record
// owns its texts and lists, so a plain copy is a deep copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vt::audio {

struct LatencyReport {
  std::string kind;          // "native" or "webAudio"
  std::string device_name;
  std::optional<uint8_t> preset;  // 0 safe, 1 balanced, 2 lowLatency, 3 custom
  std::optional<double> buffer_ms;
  uint64_t requests = 0;
  uint64_t matched = 0;
  double min_ms = 0.0;
  double median_ms = 0.0;
  double p95_ms = 0.0;
  double max_ms = 0.0;
  double mean_ms = 0.0;
  std::vector<double> samples_ms;  // in request order
  std::string measures;            // what the figure measures, for the page
};

}  // namespace vt::audio
