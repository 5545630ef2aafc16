// What the audio settings page measures of what the system really plays:
// the page's own loopback capture (start, then stop with an optional Web
// Audio latency analysis), the native click latency of the master output,
// and the left/right output check of a bus. Each runs as one blocking task
// per request with its own copy of the engine handle, and returns its result
// or the user's sentence.
//
// Lock order: the measurement lock (native latency and output check hold it
// for their whole run, taken without waiting), then the engine state lock,
// which is held only for short reads and writes, never across a sleep. The
// one exception is capture start, which keeps the state lock while the
// capture opens so two starts cannot both fill the capture slot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "os/result.h"
#include "vt-audio/engine/engine.h"
#include "vt-audio/measure/latency_measurement.h"
#include "vt-audio/measure/loopback_capture.h"

namespace vt::audio {

inline constexpr const char* kMeasurementRunning = "A measurement is already running.";
inline constexpr const char* kNoCaptureRunning = "No capture is running.";
inline constexpr const char* kAsioCannotLoopBack =
    "Linux can't record an ASIO output back (ASIO goes straight to the interface), so this check works on ALSA "
    "outputs only. Use Test left / right: the output levels show where the sound went, and the driver's own latency "
    "is shown above.";
inline constexpr const char* kExclusiveLatencyText =
    "Linux can't record an exclusive-mode stream back, so latency can only be estimated from the buffer in "
    "exclusive mode.";
inline constexpr const char* kExclusiveCheckText =
    "Linux can't record an exclusive-mode stream back, so this check only works on the system default output in "
    "shared mode.";

// The settings of a capture the page starts without a `threshold`.
inline constexpr CaptureSettings kPageCaptureDefaults{std::nullopt, 60'000, 0.001f};

// Replaces a capture already in the slot (its result is discarded). `device`
// none means the default output.
Status capture_start_task(AudioEngine engine, std::optional<std::string> device, CaptureSettings settings);

struct CaptureStopAnswer {
  CaptureResult capture;
  std::optional<LatencyReport> latency;  // only when request times were sent
};

// Empties the capture slot and stops its capture; with request times, makes
// the other-sound test (unless `allow_loud`) and the Web Audio analysis, and
// stores the report as the engine's last Web Audio report.
Result<CaptureStopAnswer> web_audio_latency_task(AudioEngine engine, std::optional<std::vector<int64_t>> requests_us,
                                                 bool allow_loud);

// `count` clicks (0 plays one, more than 200 play 200) on the output that
// carries the master bus; stores the report as the last native report. Both
// measurements wait by the engine's `measurement_sleep` when it has one.
Result<LatencyReport> native_latency_task(AudioEngine engine, uint64_t count);

// A 1 kHz tone on the left, then the right channel of the bus's channel pair
// (bus 0 master, 1 cue); the answer object of the check.
Result<nlohmann::json> output_check_task(AudioEngine engine, uint8_t bus);

// Refuses a measurement that heard more than `clicks` x 30 ms + 250 ms of
// sound: other sound was playing and the onsets cannot be trusted.
Status other_sound_test(double loud_seconds, size_t clicks);

// One side of the output check from its capture: `channel` is the device
// channel under test, `other` the pair's other channel. Heard when the tested
// channel carried the tone (RMS above 0.0001, tone share above 0.8) more
// than 30 dB above the other channel.
nlohmann::json output_check_side(uint8_t side, uint64_t channel, uint64_t other, const CaptureResult& capture);

// {capture, latency}
nlohmann::json capture_stop_json(const CaptureStopAnswer& answer);

}  // namespace vt::audio
