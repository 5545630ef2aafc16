// Pairing click request times with the onsets a loopback capture found, and
// the statistics of the delays. Both lists are on the engine's time base
// (microseconds), so an onset minus a request is the delay.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "os/result.h"
#include "vt-audio/measure/latency_report.h"

namespace vt::audio {

inline constexpr const char* kNativeLatencyMeasures =
    "From the play request to the system's audio engine mixing the first sample (loopback capture). The device's own "
    "driver and hardware delay comes on top and can't be measured from software.";
inline constexpr const char* kWebAudioLatencyMeasures =
    "From the studio's Web Audio play request (AudioBufferSourceNode.start) to the system's audio engine mixing the "
    "first sample (loopback capture), on the same clock as the native measurement.";
inline constexpr const char* kNoClickCameBack =
    "No click came back through the system's loopback capture. Check that the output isn't muted and nothing else is "
    "playing, then try again.";

// Each request, in order, takes the first unused onset from 0.5 ms before to
// 500 ms after it; a request without one is left unpaired. Fails when no
// request was paired.
Result<LatencyReport> analyze_latency(std::string kind, std::string device_name, std::optional<uint8_t> preset,
                                      std::optional<double> buffer_ms, const std::vector<int64_t>& requests_us,
                                      const std::vector<int64_t>& onsets_us, std::string measures);

}  // namespace vt::audio
