// A sound the mixer plays beside the decks (test tone, measurement click, the
// library preview) until it reports that it has finished.
#pragma once

#include <cstdint>
#include <span>

namespace vt::audio {

class SignalSource {
 public:
  virtual ~SignalSource() = default;
  // Audio thread. Adds the source's sound into `buffer` (interleaved stereo,
  // two samples per frame) at `rate` Hz; false once the source has finished.
  // Must not lock, allocate, free or wait.
  virtual bool render(std::span<float> buffer, uint32_t rate) = 0;
};

}  // namespace vt::audio
