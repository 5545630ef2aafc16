// The measurement click: a 3 ms, 2 kHz burst with a linear fade to zero whose
// first sample is 0.7, added to both channels. The page builds the same shape
// for its own measurement, so the two figures compare.
#pragma once

#include <cstdint>
#include <span>

#include "vt-audio/mixer/signal_source.h"

namespace vt::audio {

class ClickSource final : public SignalSource {
 public:
  // Audio thread: true while the click still plays, false once it has ended
  // (a call that finishes it exactly at the buffer's end still says true).
  bool render(std::span<float> buffer, uint32_t rate) override { return render_click(buffer, rate); }
  bool render_click(std::span<float> buffer, uint32_t rate);

  uint64_t frames_rendered() const { return frames_; }

 private:
  uint64_t frames_ = 0;
};

}  // namespace vt::audio
