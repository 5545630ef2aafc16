// The native latency measurement's run: a loopback capture on the measured
// output, clicks pushed into that output's mixer at irregular spacings, and
// the analysis of request times against the captured onsets. The caller
// (the audio routes) finds the output, holds the measurement lock, refuses
// ASIO and exclusive-mode outputs, makes the other-sound test on the capture
// and stores the report.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/result.h"
#include "vt-audio/measure/latency_analysis.h"
#include "vt-audio/measure/loopback_capture.h"
#include "vt-audio/mixer/mixer.h"

namespace vt::audio {

struct NativeLatencyTarget {
  std::string device_id;
  std::string device_name;
  std::shared_ptr<MixerHandle> mixer;  // of the output that carries the master bus
  std::optional<uint8_t> preset;
  double buffer_ms = 0.0;  // plan buffer frames x 1000 / max(rate, 1)
};

struct NativeLatencyRun {
  CaptureResult capture;
  std::vector<int64_t> requests_us;
  Result<LatencyReport> report = make_error(kNoClickCameBack);
};

// Waits between steps; tests shorten them.
using MeasurementSleep = std::function<void(uint32_t ms)>;
void sleep_for_ms(uint32_t ms);

// The spacing after click k: 110 + (37 k mod 53) ms.
uint32_t click_spacing_ms(uint32_t k);

// `clicks` is clamped to 1..200; `next_source_id` takes a fresh id under the
// engine state lock. Fails only when the capture fails to start or stop.
Result<NativeLatencyRun> run_native_latency(const NativeLatencyTarget& target, uint32_t clicks,
                                            const std::function<uint64_t()>& next_source_id,
                                            const MeasurementSleep& sleep = sleep_for_ms);

}  // namespace vt::audio
