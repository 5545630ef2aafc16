// The page's form of a loopback capture's record. Built as a JSON value, so
// keys are written in ascending byte order; a figure that is not finite is
// written as null.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "vt-audio/measure/loopback_capture.h"

namespace vt::audio {

// {deviceId, format (or null), seconds, frames, packets, silentPackets,
// discontinuities, peak, rms, loudSeconds, toneRatio, toneRatioMin, onsetsUs,
// firstPacketUs, lastPacketUs}
nlohmann::json capture_result_json(const CaptureResult& capture);

}  // namespace vt::audio
