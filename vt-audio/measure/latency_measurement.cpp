/*
 * Times clicks through a running output. The loopback capture opens first, each click's request
 * time is noted just before the click goes to the mixer, and the captured onsets are then analysed
 * against those times. A failed analysis stays inside the returned run, so the caller still gets
 * the capture.
 */
#include "vt-audio/measure/latency_measurement.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "vt-audio/measure/click_source.h"
#include "vt-audio/outputs/stream.h"

namespace vt::audio {

void sleep_for_ms(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The spacing runs from 110 to 162 ms: k = 0 gives 110, k = 1 gives 147, and k = 2 gives 110 + 74
// mod 53 = 131.
uint32_t click_spacing_ms(uint32_t k) { return 110 + (37 * k) % 53; }

Result<NativeLatencyRun> run_native_latency(const NativeLatencyTarget& target, uint32_t clicks,
                                            const std::function<uint64_t()>& next_source_id,
                                            const MeasurementSleep& sleep) {
  const uint32_t n = std::clamp<uint32_t>(clicks, 1, 200);
  // The 60 ms hold-off is shorter than the smallest spacing, which leaves room for each click to
  // raise its own onset.
  auto capture = start_loopback_capture(target.device_id, CaptureSettings{std::nullopt, 60'000, 0.001f});
  if (!capture) return make_error(capture.error_text());
  sleep(250);
  NativeLatencyRun run;
  for (uint32_t k = 0; k < n; ++k) {
    const uint64_t id = next_source_id();
    run.requests_us.push_back(now_us());
    // A full ring drops the click; its request still counts.
    (void)push_mixer_command(*target.mixer, MixerCommand::add_source(std::make_unique<ClickSource>(), id, 1.0f, false));
    sleep(click_spacing_ms(k));
  }
  sleep(300);
  auto result = stop_loopback_capture(*capture.value());
  if (!result) return make_error(result.error_text());
  run.capture = std::move(result.value());
  run.report = analyze_latency("native", target.device_name, target.preset, target.buffer_ms, run.requests_us,
                               std::vector<int64_t>(run.capture.onsets_us.begin(), run.capture.onsets_us.end()),
                               kNativeLatencyMeasures);
  return run;
}

}  // namespace vt::audio
