// What the page last reported of its playback: whether a mix is being
// recorded and how many decks play. Keep-awake, the taskbar and updates read it.
#pragma once
#include <cstdint>

namespace vt::app {

struct PlaybackSnapshot {
  bool recording = false;
  uint32_t decks_playing = 0;
};

}  // namespace vt::app
