/*
 * Turns a StemAlignment into JSON, passing its floating-point values through finite_or_null and
 * leaving out the raw offset and ratio in frames.
 */
#include "vt-audio/stems/stem_align_json.h"

#include <nlohmann/json.hpp>

#include "os/json_values.h"

namespace vt::audio {

nlohmann::json alignment_report(const StemAlignment& a) {
  // Made an array from the start, so an alignment that measured no window reports an empty list
  // rather than null.
  nlohmann::json windows = nlohmann::json::array();
  for (const auto& w : a.windows) {
    nlohmann::json o;
    o["atSec"] = os::finite_or_null(w.at_sec);
    o["corr"] = os::finite_or_null(w.corr);
    o["offsetMs"] = os::finite_or_null(w.offset_ms);
    o["used"] = w.used;
    windows.push_back(std::move(o));
  }
  nlohmann::json j;
  j["corr"] = os::finite_or_null(a.corr);
  j["driftPpm"] = os::finite_or_null(a.drift_ppm);
  j["nominal"] = a.nominal;
  j["offsetMs"] = os::finite_or_null(a.offset_ms);
  j["residualMs"] = os::finite_or_null(a.residual_ms);
  j["songRate"] = a.song_rate;
  j["stemRate"] = a.stem_rate;
  j["windows"] = std::move(windows);
  return j;
}

}  // namespace vt::audio
