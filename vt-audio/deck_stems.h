// Placeholder for a song's four decoded stems; the stems loader replaces it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "vt-audio/track_audio.h"

namespace vt::audio {

struct DeckStems {
  std::array<std::shared_ptr<TrackAudio>, 4> stems;  // vocals, drums, bass, other
  std::array<uint64_t, 4> frames{};                 // each stem's frame count
  // The stems' position for a song position p is p x ratio + offset.
  double ratio = 1.0;
  double offset = 0.0;
};

}  // namespace vt::audio
