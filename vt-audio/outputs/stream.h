// The render-endpoint output thread ("audio-render"): opens the endpoint in
// the mode the preset and the endpoint allow, reports once to its opener,
// then renders period by period on the device's event until it is stopped or
// the device goes away, keeping the stream's counters and measuring the real
// output delay from the device clock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "os/audio.h"
#include "vt-audio/outputs/output_stream.h"

namespace vt::audio {

// How a stream will open, from the endpoint's periods and the preset.
StreamPlan plan_stream(const DeviceFormat& format, uint8_t preset, const Custom& custom);

// A requested pair is kept when both channels exist; otherwise (0, 1), or
// (0, 0) on a one-channel device.
std::optional<DeviceChannels> checked_route(const std::optional<ChannelPair>& route, uint16_t channels);

// "default" is the default render endpoint; any other text an endpoint id.
os::AudioResult<std::shared_ptr<os::AudioEndpoint>> open_render_endpoint(const std::string& device_id);

// The output delay and dropout estimate from device clock samples: median of
// the last 31 (written minus played) and jumps of the median clock offset.
class DelayEstimator {
 public:
  explicit DelayEstimator(uint64_t period_us);
  // One clock sample; updates the counters' delay, dropouts and dropout time.
  void add(int64_t qpc_us, int64_t pos_us, int64_t written_us, StreamCounters& counters);

 private:
  static constexpr int kSlots = 31;
  std::array<int64_t, kSlots> offsets_{};
  std::array<int64_t, kSlots> delays_{};
  uint64_t count_ = 0;
  std::optional<int64_t> previous_offset_;
  int64_t last_check_us_ = 0;
  int64_t threshold_us_;
};

// The thread body.
StreamThreadReturn wasapi_render_thread(StreamThreadInputs inputs);

}  // namespace vt::audio
