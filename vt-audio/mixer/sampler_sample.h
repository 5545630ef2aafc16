// One sampler sample's audio, held by reference in a sample slot.
#pragma once

#include <cstdint>
#include <vector>

namespace vt::audio {

struct SamplerSample {
  uint32_t sample_rate = 0;
  std::vector<float> samples;  // interleaved stereo; frames = size / 2
};

}  // namespace vt::audio
