// Placeholder for one sampler sample's audio; the sampler replaces it.
#pragma once

#include <cstdint>
#include <vector>

namespace vt::audio {

struct SamplerSample {
  uint32_t sample_rate = 0;
  std::vector<float> samples;  // interleaved stereo
};

}  // namespace vt::audio
