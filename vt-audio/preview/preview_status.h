// The library preview's status as the page sees it: a plain copy taken from
// the engine's preview record and its player under the engine state lock.
// It answers the preview routes, rides in the engine status and in the
// supervisor's "preview" events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "vt-audio/engine/engine.h"

namespace vt::audio {

struct PreviewStatus {
  std::optional<std::string> key;
  std::string file_name;
  bool playing = false;
  bool paused = false;
  bool finished = false;
  uint64_t position_ms = 0;
  uint64_t duration_ms = 0;
  uint64_t underflows = 0;
  float gain = 1.0f;
  std::optional<std::string> error;
};

// None when nothing is previewing. The caller holds the engine state lock;
// the player's error is read under the player's own lock.
std::optional<PreviewStatus> preview_status_snapshot(const EngineState& state);

// Keys key, fileName, playing, paused, finished, positionMs, durationMs,
// underflows, gain, error; null for no status.
nlohmann::json preview_status_json(const std::optional<PreviewStatus>& status);

// Takes the engine state lock for one snapshot.
std::optional<PreviewStatus> preview_status_locked(const AudioEngine& engine);

}  // namespace vt::audio
