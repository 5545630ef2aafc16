/*
 * Copies the preview record and its player's counters into a plain value, then turns that value
 * into JSON. The copy needs the engine state lock, the JSON does not, so `preview_status_locked`
 * holds the lock just for the copy.
 */
#include "vt-audio/preview/preview_status.h"

#include <algorithm>
#include <filesystem>

#include "os/json_values.h"
#include "vt-audio/engine/engine_documents.h"

namespace vt::audio {

std::optional<PreviewStatus> preview_status_snapshot(const EngineState& state) {
  if (!state.preview) return std::nullopt;
  const PreviewRecord& r = *state.preview;
  PreviewStatus s;
  s.key = r.key;
  s.file_name = std::filesystem::path(r.path).filename().string();
  s.paused = r.paused;
  s.gain = r.gain;
  s.duration_ms = r.duration_ms;
  // A live player knows the current position. Without one the stored position counts, and playing,
  // finished, underflows and error keep their defaults.
  if (const PreviewShared* p = r.player.get()) {
    s.finished = p->ended.load(std::memory_order_acquire);
    s.playing = !r.paused && !s.finished;
    s.position_ms = p->position_ms();
    s.underflows = p->underflows.load(std::memory_order_relaxed);
    s.error = p->error();
  } else {
    s.position_ms = r.position_ms;
  }
  // A duration of 0 means unknown and must not clamp the position to 0. With 180000 ms known, a
  // position of 180020 reports 180000.
  if (s.duration_ms != 0) s.position_ms = std::min(s.position_ms, s.duration_ms);
  return s;
}

nlohmann::json preview_status_json(const std::optional<PreviewStatus>& status) {
  using nlohmann::json;
  if (!status) return nullptr;
  const PreviewStatus& s = *status;
  json o;
  o["key"] = os::or_null(s.key);
  o["fileName"] = s.file_name;
  o["playing"] = s.playing;
  o["paused"] = s.paused;
  o["finished"] = s.finished;
  o["positionMs"] = s.position_ms;
  o["durationMs"] = s.duration_ms;
  o["underflows"] = s.underflows;
  o["gain"] = os::finite_or_null(double(s.gain));
  o["error"] = os::or_null(s.error);
  return o;
}

std::optional<PreviewStatus> preview_status_locked(const AudioEngine& engine) {
  auto st = engine.lock();
  return preview_status_snapshot(*st);
}

}  // namespace vt::audio
