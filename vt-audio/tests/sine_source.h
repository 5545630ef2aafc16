// A signal source with a known output: a sine on the left, its negation on
// the right, from frame 0 on, so a test can tell what a device was given.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>

#include "vt-audio/mixer/signal_source.h"

struct SineSource final : vt::audio::SignalSource {
  bool render(std::span<float> buf, uint32_t rate) override {
    for (size_t i = 0; i + 1 < buf.size(); i += 2, ++frame) {
      const float v = value(frame, rate);
      buf[i] += v;
      buf[i + 1] -= v;
    }
    return true;
  }
  static float value(uint64_t frame, uint32_t rate) {
    return float(0.8 * std::sin(2.0 * M_PI * 440.0 * double(frame) / double(rate)));
  }
  uint64_t frame = 0;
};
