// Placeholder for a latency measurement's result; the latency measurement
// replaces it with its full record.
#pragma once

namespace vt::audio {

struct LatencyReport {};

}  // namespace vt::audio
