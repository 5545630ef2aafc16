// Loopback capture: records what an output really plays, on the thread
// "audio-loopback", and reduces it to packet statistics, per-channel peak and
// loudness, how pure a test tone is, and the onset times of clicks. Times are
// on the engine's time base, so onsets and click request times subtract.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "os/result.h"
#include "vt-audio/outputs/output_device.h"

namespace vt::audio {

struct CaptureSettings {
  std::optional<double> tone_hz;  // present: measure the tone at this frequency
  uint64_t quiet_us = 60'000;     // hold-off before a new onset
  float threshold = 0.001f;       // onset threshold; half of it is the loudness threshold
};

struct CaptureResult {
  std::optional<uint64_t> first_packet_us;
  std::optional<uint64_t> last_packet_us;
  std::string device_id;
  std::vector<float> peak;  // one per channel
  std::vector<float> rms;   // over the loud 10-ms blocks only
  std::vector<uint64_t> onsets_us;
  std::optional<float> tone_ratio;
  std::optional<float> tone_ratio_min;
  double seconds = 0.0;
  uint64_t frames = 0;
  uint64_t packets = 0;
  uint64_t silent_packets = 0;
  uint64_t discontinuities = 0;
  double loud_seconds = 0.0;
  WaveFormat format;
};

// The result slot the capture thread fills before it ends.
struct LoopbackThreadSlot {
  bool panicked = false;
  std::optional<Result<CaptureResult>> result;
};

// A running capture. Dropping it raises the stop flag, waits for the thread
// and discards its result.
struct LoopbackCapture {
  std::shared_ptr<std::atomic<bool>> stop;
  std::thread thread;
  std::shared_ptr<LoopbackThreadSlot> slot;

  LoopbackCapture() = default;
  LoopbackCapture(LoopbackCapture&&) = default;
  LoopbackCapture& operator=(LoopbackCapture&&) = delete;
  ~LoopbackCapture();
};

// "default" is the default render endpoint; any other id an endpoint id.
// Waits, with no time-out, for the capture to report that it opened.
Result<std::unique_ptr<LoopbackCapture>> start_loopback_capture(const std::string& device_id, CaptureSettings settings);

Result<CaptureResult> stop_loopback_capture(LoopbackCapture& capture);

}  // namespace vt::audio
