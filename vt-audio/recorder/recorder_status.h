// The mix recorder's one state record, read by the recording routes, the
// taskbar, the update route and the diagnostics, and the two events the
// recorder thread sends to the page ("rec" and "recLevel").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vt::audio {

inline constexpr const char* kNoteDiskNearlyFull =
    "Stopped by itself: the disk is nearly full. Everything up to then is saved.";
inline constexpr const char* kNoteDiscarded = "Recording discarded.";

struct RecorderError {
  std::string kind;  // "diskFull", "permission", "driveGone" or "io"
  std::string message;
};

struct RecorderStatus {
  std::string state = "idle";  // idle, recording, paused, stopping, done, error
  bool wav24 = false;
  std::vector<std::string> files;  // part paths in creation order
  uint32_t rate = 0;
  uint64_t frames = 0;
  double seconds = 0.0;
  uint64_t bytes = 0;
  float peak = 0.0f;
  double lost_ms = 0.0;
  std::optional<uint64_t> free_bytes;
  bool page = false;
  double page_late_ms = 0.0;
  std::optional<RecorderError> error;
  std::optional<std::string> note;
  double saved_seconds = 0.0;
};

// The status before any recording was started.
inline RecorderStatus idle_recorder_status() { return RecorderStatus{}; }

inline RecorderStatus clone_recorder_status(const RecorderStatus& status) { return status; }

// Recording, paused or stopping.
bool recorder_state_running(const std::string& state);

// The JSON object of the status; floats that are not finite are null.
nlohmann::json recorder_status_to_json(const RecorderStatus& status);

// {"type": "rec", "status": ...}
nlohmann::json rec_event(const RecorderStatus& status);
// {"type": "recLevel", "l": ..., "r": ...}; peaks that are not finite are null.
nlohmann::json rec_level_event(float left, float right);

}  // namespace vt::audio
