// Placeholder for a decoded song as the deck decoder will make it: only what
// the engine core reads of it without a lock. The deck decoder replaces this
// record with its full one (keeping these members).
#pragma once

#include <atomic>
#include <cstdint>

namespace vt::audio {

struct TrackAudio {
  uint32_t sample_rate = 0;
  uint64_t capacity_frames = 0;              // frames of packed 16-bit stereo the store holds
  std::atomic<uint64_t> decoded_frames{0};   // written by the decoder, read by anyone
  std::atomic<bool> finished{false};         // written by the decoder, read by anyone
};

}  // namespace vt::audio
