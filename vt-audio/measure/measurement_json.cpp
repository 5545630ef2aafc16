/*
 * Turns a CaptureResult into the page's JSON object, with null wherever a value was not measured.
 */
#include "vt-audio/measure/measurement_json.h"

#include "os/json_values.h"
#include "vt-audio/engine/engine_documents.h"

namespace vt::audio {

using nlohmann::json;


namespace {

// Starting from an array value makes an empty list come out as [] and not as null.
json f32_list(const std::vector<float>& values) {
  json out = json::array();
  for (float v : values) out.push_back(f32_number(v));
  return out;
}

}  // namespace

json capture_result_json(const CaptureResult& c) {
  json o;
  o["deviceId"] = c.device_id;
  // A capture that never opened its stream has no format to show.
  const bool has_format = c.format.rate != 0 || c.format.channels != 0;
  o["format"] = has_format ? wave_format_json(c.format) : json(nullptr);
  o["seconds"] = os::finite_or_null(c.seconds);
  o["frames"] = c.frames;
  o["packets"] = c.packets;
  o["silentPackets"] = c.silent_packets;
  o["discontinuities"] = c.discontinuities;
  o["peak"] = f32_list(c.peak);
  o["rms"] = f32_list(c.rms);
  o["loudSeconds"] = os::finite_or_null(c.loud_seconds);
  // Null means that no tone was asked for; 0 means that one was, but no loud tone block was heard.
  o["toneRatio"] = c.tone_ratio ? f32_number(*c.tone_ratio) : json(nullptr);
  o["toneRatioMin"] = c.tone_ratio_min ? f32_number(*c.tone_ratio_min) : json(nullptr);
  o["onsetsUs"] = c.onsets_us;
  // Both packet times are null when the capture ran but received no packet.
  o["firstPacketUs"] = os::or_null(c.first_packet_us);
  o["lastPacketUs"] = os::or_null(c.last_packet_us);
  return o;
}

}  // namespace vt::audio
