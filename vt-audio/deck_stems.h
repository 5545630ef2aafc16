// Placeholder for a song's four decoded stems; the stems loader replaces it.
#pragma once

#include <array>
#include <memory>

#include "vt-audio/track_audio.h"

namespace vt::audio {

struct DeckStems {
  std::array<std::shared_ptr<TrackAudio>, 4> stems;
};

}  // namespace vt::audio
