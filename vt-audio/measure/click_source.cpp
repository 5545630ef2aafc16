/*
 * Adds a short decaying sine to a stereo buffer, with frames_ carrying the position across calls
 * of any size.
 */
#include "vt-audio/measure/click_source.h"

#include <cmath>
#include <numbers>

namespace vt::audio {

bool ClickSource::render_click(std::span<float> buffer, uint32_t rate) {
  const uint64_t end = uint64_t(std::floor(0.003 * double(rate)));
  const size_t frames = buffer.size() / 2;
  for (size_t f = 0; f < frames; ++f) {
    if (frames_ >= end) return false;
    const double i = double(frames_);
    // The sine would start at 0, so frame 0 is set to full level for a sharp onset.
    const double v = frames_ == 0 ? 0.7
                                  : 0.7 * std::sin(2.0 * std::numbers::pi * 2000.0 * i / double(rate)) *
                                        (1.0 - i / double(end));
    buffer[2 * f] += float(v);
    buffer[2 * f + 1] += float(v);
    ++frames_;
  }
  return true;
}

}  // namespace vt::audio
