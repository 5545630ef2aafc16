// Lenient readers of the audio routes' bodies: every value that is absent or
// of another kind takes the route's default, so a broken body never fails a
// route by itself.
#include <algorithm>
#include <limits>

#include "app/protocol/audio/audio_routes.h"
#include "vt-audio/measure/measurement_tasks.h"

namespace vt::app {

using nlohmann::json;

// The result refers into `body` or to one shared null, so `body` must outlive it. A body that is
// not an object and an absent key both read as null, which fails the type checks of the readers
// below.
const json& audio_body_key(const json& body, const char* key) {
  static const json none;
  if (!body.is_object()) return none;
  auto it = body.find(key);
  return it == body.end() ? none : *it;
}

double body_number(const json& body, const char* key, double fallback) {
  const json& v = audio_body_key(body, key);
  return v.is_number() ? v.get<double>() : fallback;
}

// Only whole numbers from zero up count: -1, 2.5 and 3.0 all give the fallback, as the parser
// stores 3.0 as a floating-point value.
uint64_t body_count(const json& body, const char* key, uint64_t fallback) {
  const json& v = audio_body_key(body, key);
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return uint64_t(v.get<int64_t>());
  return fallback;
}

std::optional<std::string> body_text(const json& body, const char* key) {
  const json& v = audio_body_key(body, key);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

bool body_flag(const json& body, const char* key, bool fallback) {
  const json& v = audio_body_key(body, key);
  return v.is_boolean() ? v.get<bool>() : fallback;
}

uint8_t bus_from_json(const json& value) {
  return value.is_string() && value.get_ref<const std::string&>() == "cue" ? 1 : 0;
}

uint8_t side_from_json(const json& value) {
  if (!value.is_string()) return 0;
  const std::string& s = value.get_ref<const std::string&>();
  return s == "left" ? 1 : s == "right" ? 2 : 0;
}

// The key `threshold` decides by being present, not by its kind: {"threshold": "x"} still gives
// settings, with 0.01.
std::optional<audio::CaptureSettings> capture_settings_from_body(const json& body) {
  if (!body.is_object() || !body.contains("threshold")) return std::nullopt;
  audio::CaptureSettings s;
  const double threshold = body_number(body, "threshold", 0.01);
  s.threshold = static_cast<float>(std::clamp(threshold, 0.00001, 0.9));
  const json& quiet = audio_body_key(body, "quietUs");
  s.quiet_us = 60'000;
  // The sign is checked before the unsigned read, as a negative would wrap to a huge count and
  // clamp to 1'000'000; instead it keeps 60'000. A quiet time of 50 becomes 100.
  if (quiet.is_number_unsigned() || (quiet.is_number_integer() && quiet.get<int64_t>() >= 0))
    s.quiet_us = std::clamp<uint64_t>(quiet.get<uint64_t>(), 100, 1'000'000);
  const json& tone = audio_body_key(body, "toneHz");
  if (tone.is_number()) s.tone_hz = tone.get<double>();
  return s;
}

// Elements that are not integers are dropped, so positions can shift: [5, "x", 7] gives {5, 7}.
std::optional<std::vector<int64_t>> request_times_from_json(const json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<int64_t> out;
  for (const json& e : value) {
    if (e.is_number_unsigned()) {
      const uint64_t u = e.get<uint64_t>();
      // A larger value would turn negative in the cast, so it is dropped.
      if (u <= uint64_t(std::numeric_limits<int64_t>::max())) out.push_back(int64_t(u));
    } else if (e.is_number_integer()) {
      out.push_back(e.get<int64_t>());
    }
  }
  return out;
}

}  // namespace vt::app
