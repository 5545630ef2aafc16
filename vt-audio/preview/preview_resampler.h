// The preview decode thread's resampling state: decoded frames queue here and
// leave as interleaved stereo at the output rate. The sinc stage runs in
// fixed chunks; its leading delay is skipped and, at the end, its tail is
// pushed out until exactly round(input x ratio) frames were delivered.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "vt-audio/preview/sinc_resampler.h"

namespace vt::audio {

struct PreviewResampler {
  // Without a sinc stage when the rates are equal (frames pass through).
  PreviewResampler(uint32_t file_rate, uint32_t output_rate);

  void append(float left, float right);

  std::deque<float> left, right;
  std::optional<SincResampler> sinc;
  double ratio = 1.0;  // output rate / file rate
  uint64_t input_frames = 0;
  uint64_t delivered = 0;
  uint64_t to_skip = 0;
};

// Interleaved output of what can be resampled now; with `flush`, everything
// queued plus the filter's tail, ending at the exact expected count.
std::vector<float> resample_preview(PreviewResampler& r, bool flush);

}  // namespace vt::audio
