/*
 * Builds both events from plain snapshot values, rounding before the finite check. Deck rows are
 * arrays read by position, so reordering their elements changes the format.
 */
#include "vt-audio/decks/deck_reports_json.h"

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "os/json_values.h"
#include "vt-audio/engine/engine_documents.h"

namespace vt::audio {
namespace {

using nlohmann::json;

json rounded(double v, double scale) {
  // With scale 1e6, 1.2345678 becomes 1234567.8, then 1234568, then 1.234568.
  const double r = std::round(v * scale) / scale;  // halves away from zero
  return os::finite_or_null(r);
}

json meter_value(float v) {
  const float r = std::round(v * 1000.0f) / 1000.0f;
  return os::finite_or_null(double(r));
}

}  // namespace

json decks_event(const DeckSnapshot& s) {
  json decks = json::array();
  for (const DeckSnapshotRow& r : s.rows) {
    decks.push_back(json::array({r.gen, rounded(r.position_sec, 1e6), r.playing ? 1 : 0, rounded(r.speed, 1e6),
                                 r.key_lock_active ? 1 : 0, meter_value(r.meter), r.events, r.loaded ? 1 : 0}));
  }
  json e;
  e["type"] = "decks";
  e["at"] = int64_t(s.audible_at_us);
  e["d"] = std::move(decks);
  e["m"] = json::array({f32_number(s.master_meters[0]), f32_number(s.master_meters[1])});
  return e;
}

json sampler_event(uint64_t playing_mask) {
  json e;
  e["type"] = "sampler";
  // As a JSON number, a mask using more than 53 bits could lose its low ones in a reader that
  // stores doubles.
  e["playing"] = std::to_string(playing_mask);
  return e;
}

}  // namespace vt::audio
