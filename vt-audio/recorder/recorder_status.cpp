/*
 * Renders a RecorderStatus as one JSON object, which rec_event wraps under "status", while
 * rec_level_event builds its own small object from two peaks. Each key is set whatever the state,
 * so a reader tests for null rather than for a missing key. Nothing here takes a lock, so a status
 * shared between threads has to be copied under its lock first.
 */
#include "vt-audio/recorder/recorder_status.h"

#include "os/json_values.h"

namespace vt::audio {

using nlohmann::json;

bool recorder_state_running(const std::string& state) {
  // "stopping" still counts as running; "idle", "done", "error" and any unknown text do not.
  return state == "recording" || state == "paused" || state == "stopping";
}

json recorder_status_to_json(const RecorderStatus& s) {
  json out = json::object();
  out["state"] = s.state;
  out["format"] = s.wav24 ? "wav24" : "wav16";
  out["files"] = s.files;
  out["rate"] = s.rate;
  out["frames"] = s.frames;
  out["seconds"] = os::finite_or_null(s.seconds);
  out["bytes"] = s.bytes;
  out["peak"] = os::finite_or_null(s.peak);
  out["lostMs"] = os::finite_or_null(s.lost_ms);
  out["freeBytes"] = os::or_null(s.free_bytes);
  out["page"] = s.page;
  out["pageLateMs"] = os::finite_or_null(s.page_late_ms);
  if (s.error) {
    json e = json::object();
    e["kind"] = s.error->kind;
    e["message"] = s.error->message;
    out["error"] = std::move(e);
  } else {
    out["error"] = nullptr;
  }
  out["note"] = os::or_null(s.note);
  out["savedSeconds"] = os::finite_or_null(s.saved_seconds);
  return out;
}

json rec_event(const RecorderStatus& status) {
  json e = json::object();
  e["type"] = "rec";
  e["status"] = recorder_status_to_json(status);
  return e;
}

json rec_level_event(float left, float right) {
  json e = json::object();
  e["type"] = "recLevel";
  e["l"] = os::finite_or_null(left);
  e["r"] = os::finite_or_null(right);
  return e;
}

}  // namespace vt::audio
