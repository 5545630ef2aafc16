/*
 * Builds the status object and the two event objects from plain values, without locks or side
 * effects. recorder_status_to_json does the main work and rec_event wraps its result; both it and
 * rec_level_event pass their floating-point values through finite_or_null.
 */
#include "vt-audio/recorder_status.h"

#include <cmath>

namespace vt::audio {

using nlohmann::json;

namespace {
// JSON has no spelling for NaN or infinity, so they become null. A float is widened to double on
// the way in: a peak of 0.1f is stored as 0.10000000149011612.
json finite_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }
}  // namespace

bool recorder_state_running(const std::string& state) {
  return state == "recording" || state == "paused" || state == "stopping";
}

json recorder_status_to_json(const RecorderStatus& s) {
  json out = json::object();
  out["state"] = s.state;
  out["format"] = s.wav24 ? "wav24" : "wav16";
  out["files"] = s.files;
  out["rate"] = s.rate;
  out["frames"] = s.frames;
  out["seconds"] = finite_or_null(s.seconds);
  out["bytes"] = s.bytes;
  out["peak"] = finite_or_null(s.peak);
  out["lostMs"] = finite_or_null(s.lost_ms);
  // Tests presence, not value: a known 0 stays 0, and null means the free space is not known.
  out["freeBytes"] = s.free_bytes ? json(*s.free_bytes) : json(nullptr);
  out["page"] = s.page;
  out["pageLateMs"] = finite_or_null(s.page_late_ms);
  if (s.error) {
    json e = json::object();
    e["kind"] = s.error->kind;
    e["message"] = s.error->message;
    out["error"] = std::move(e);
  } else {
    out["error"] = nullptr;
  }
  out["note"] = s.note ? json(*s.note) : json(nullptr);
  out["savedSeconds"] = finite_or_null(s.saved_seconds);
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
  e["l"] = finite_or_null(left);
  e["r"] = finite_or_null(right);
  return e;
}

}  // namespace vt::audio
