// One stretch of a render endpoint's buffer: the master and cue buses from
// the mixer, placed on the chosen device channels, converted to the device's
// sample format, stamped with the time the listener hears the first frame.
// Everything here runs on the output thread and allocates nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "os/audio.h"
#include "vt-audio/mixer/mixer.h"
#include "vt-audio/outputs/output_stream.h"

namespace vt::audio {

// Made once by the render thread before the prefill.
struct PeriodContext {
  os::AudioRenderClient* render_client = nullptr;
  StreamCounters* counters = nullptr;
  uint64_t period_us = 0;
  Mixer* mixer = nullptr;
  std::vector<float> master;  // 2 x C interleaved stereo, C = min(device buffer frames, 8192)
  std::vector<float> cue;
  WaveFormat format;
  std::optional<DeviceChannels> master_route;  // checked against the channel count
  std::optional<DeviceChannels> cue_route;
  std::vector<float> frame;  // one value per device channel
};

// The most frames one render call takes.
inline constexpr uint32_t kMaxPeriodFrames = 8192;

// Audio thread: `frames` must not exceed C; `padding` is what the device
// held before the call (0 in exclusive mode and for the prefill).
os::AudioStatus render_wasapi_period(PeriodContext& context, uint32_t frames, uint32_t rate, uint32_t padding);

// Audio thread: stores one sample, clamped to -1..1, in the device's form
// (little-endian; not-a-number gives 0 in the integer forms).
void write_device_sample(uint8_t* out, SampleKind kind, float value);

}  // namespace vt::audio
