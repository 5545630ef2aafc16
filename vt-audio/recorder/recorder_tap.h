// What the mixer needs of the mix recorder: the tap writer it receives once
// (command code 28) and keeps for its whole life. The recorder makes the tap,
// its two rings and reads their other ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "vt-audio/mixer/spsc_ring.h"

namespace vt::audio {

inline constexpr uint64_t kTapSampleCapacity = 1'920'000;  // 20 s of stereo at 48 kHz
inline constexpr uint64_t kTapBlockCapacity = 16'384;

// Counters shared by the mixer (audio thread) and the recorder thread.
struct RecorderTap {
  std::atomic<uint64_t> dropped_frames{0};  // mixer adds, recorder reads and resets
  std::atomic<float> left_peak{0.0f};       // mixer raises, recorder swaps with 0
  std::atomic<float> right_peak{0.0f};
  std::atomic<uint8_t> armed{0};            // recorder sets and clears, mixer reads each block
};

// One master block the tap handled.
struct TapBlock {
  uint64_t output_time_us = 0;
  uint32_t frames = 0;
  uint32_t sample_rate = 0;
  uint8_t dropped = 0;  // 1: the samples did not fit and were not written
};

struct RecorderTapWriter {
  SpscProducer<float> samples;   // master samples, interleaved left, right
  SpscProducer<TapBlock> blocks;
  std::shared_ptr<RecorderTap> tap;
};

}  // namespace vt::audio
