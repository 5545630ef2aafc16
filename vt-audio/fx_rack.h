// Placeholder for a deck's effect rack until the effects are built: it keeps
// the settings the fx command gives (kind, wet and dry, the delay unit's time
// and feedback) and processes nothing, so a deck with an effect sounds dry.
// The effects replace this file with the real rack, keeping these members.
#pragma once

#include <cstdint>
#include <span>

namespace vt::audio {

inline constexpr uint8_t kFxNone = 255;

struct FxDelayUnit {
  double delay_frames = 0;
  float feedback = 0;
};

struct FxRack {
  explicit FxRack(uint32_t rate_hz) : rate(rate_hz) {}
  uint32_t rate;
  uint8_t kind = kFxNone;
  float wet = 0;
  float dry = 1;
  FxDelayUnit delay;
};

// The fx command's effect on the rack.
inline void set_fx(FxRack& rack, uint8_t kind, float wet) {
  rack.kind = kind;
  if (kind == kFxNone) {
    rack.wet = 0;
    rack.dry = 1;
    return;
  }
  rack.wet = wet;
  rack.dry = 1.0f - 0.85f * wet;
  if (kind == 1) {
    rack.delay.delay_frames = 0.25 * rack.rate;
    rack.delay.feedback = 0.28f;
  } else if (kind == 2) {
    rack.delay.delay_frames = 0.45 * rack.rate;
    rack.delay.feedback = 0.45f;
  }
}

// Audio thread. The placeholder leaves the chunk as it is.
inline void process_fx(FxRack&, std::span<float>) {}
// Whether the rack still rings out after its input went silent.
inline bool fx_has_work(const FxRack&) { return false; }

}  // namespace vt::audio
