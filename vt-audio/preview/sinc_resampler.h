// A fixed-ratio windowed-sinc resampler fed in whole chunks of input frames.
// The kernel is tabulated once (oversampled, read with linear interpolation
// between table points) so each output sample costs one pass over the taps.
// Output frame k is centred on input position (k - output_delay) / ratio,
// where output_delay = floor(taps x ratio / 2) is the latency in whole output
// frames the caller drops. Not for the audio thread: it grows vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "os/result.h"

namespace vt::audio {

struct SincResamplerParams {
  size_t chunk_frames = 1024;
  size_t channels = 2;
  size_t sinc_len = 128;     // taps; even
  double cutoff = 0.95;      // of the input Nyquist; scaled by the ratio when downsampling
  size_t oversampling = 128; // table points per input frame
};

class SincResampler {
 public:
  // ratio = output rate / input rate; positive and finite.
  static vt::Result<SincResampler> create(double ratio, SincResamplerParams params = {});

  double ratio() const { return ratio_; }
  size_t chunk_frames() const { return p_.chunk_frames; }
  size_t channels() const { return p_.channels; }
  // Output frames that come before the one aligned with input frame 0.
  uint64_t output_delay() const;

  // Takes `frames` input frames per channel (in[c][0..frames)); fewer than a
  // chunk (including none) is a partial chunk, padded with silence to a whole
  // one, which is how the filter's tail is pushed out at the end. Appends the
  // output frames now computable to out[c]; returns how many were appended.
  vt::Result<size_t> process(const float* const* in, size_t frames, std::vector<std::vector<float>>& out);

 private:
  SincResampler() = default;
  double kernel(double x) const;  // x in input frames from the output position

  SincResamplerParams p_;
  double ratio_ = 1.0;
  std::vector<float> table_;                 // kernel at x = i / oversampling - sinc_len / 2
  std::vector<std::vector<float>> history_;  // per channel, input from virtual frame `base_`
  uint64_t base_ = 0;                        // virtual index of history_[c][0]
  uint64_t received_ = 0;                    // virtual frames held or dropped so far
  uint64_t next_out_ = 0;
  uint64_t delay_ = 0;
};

}  // namespace vt::audio
