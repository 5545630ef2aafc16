// Placeholder for one open output as the output streams will make it: only
// what other engine parts read of it today. The output stream code replaces
// this record with its full one, keeping these members.
#pragma once

#include <cstdint>
#include <memory>

#include "vt-audio/mixer.h"

namespace vt::audio {

struct OutputStream {
  bool carries_master = false;
  bool carries_headphones = false;
  uint32_t sample_rate = 0;
  std::shared_ptr<MixerHandle> mixer;  // the handle of the mixer this output runs
};

}  // namespace vt::audio
