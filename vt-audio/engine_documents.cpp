/*
 * Turns output devices and their formats into JSON values: output_devices_json collects one
 * output_device_json per device, which in turn nests wave_format_json. Most absent values are
 * written as null so that their key stays, but channelNames and asio are left out altogether when
 * there is nothing to write.
 */
#include "vt-audio/engine_documents.h"

#include "vt-audio/asio_list.h"

#include <cmath>
#include <string_view>

namespace vt::audio {
namespace {

using nlohmann::json;

// A kind not listed here also reads as f32.
std::string_view sample_text(SampleKind k) {
  switch (k) {
    case SampleKind::int16: return "i16";
    case SampleKind::int24_packed: return "i24";
    case SampleKind::int32: return "i32";
    default: return "f32";
  }
}

json text_or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

}  // namespace

// JSON has no way to write NaN or infinity, so both become null.
json finite_number(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

json wave_format_json(const WaveFormat& f) {
  // The braces make an object, not an array, because each element is a pair that starts with a
  // string.
  return {{"rate", f.rate},
          {"channels", f.channels},
          {"sample", sample_text(f.kind)},
          {"bits", f.bits},
          {"validBits", f.valid_bits}};
}

json output_device_json(const OutputDevice& d) {
  json o;
  o["id"] = d.id;
  o["name"] = d.name;
  o["isDefault"] = d.is_default;
  o["mixFormat"] = d.mix_format ? wave_format_json(*d.mix_format) : json(nullptr);
  o["mixFormatLabel"] = text_or_null(d.mix_format_label);
  if (d.caps) {
    const DeviceCaps& c = *d.caps;
    o["caps"] = {{"mixRate", c.mix_rate},
                 {"mixChannels", c.mix_channels},
                 {"defaultPeriodFrames", c.default_period_frames},
                 {"minPeriodFrames", c.min_period_frames},
                 {"fundamentalPeriodFrames", c.fundamental_period_frames},
                 {"maxPeriodFrames", c.max_period_frames},
                 {"minExclusivePeriodHns", c.min_exclusive_period_hns}};
  } else {
    o["caps"] = nullptr;
  }
  o["exclusiveRates"] = d.exclusive_rates;
  o["error"] = text_or_null(d.error);
  o["kind"] = d.kind;
  if (!d.channel_names.empty()) o["channelNames"] = d.channel_names;
  // The details keep their own declared order elsewhere; here they sort like the rest.
  if (d.asio) o["asio"] = json::parse(asio_details_json(*d.asio).dump());
  return o;
}

json output_devices_json(const std::vector<OutputDevice>& devices) {
  // Starting from an explicit array makes an empty device list come out as [] and not as null.
  json out = json::array();
  for (const auto& d : devices) out.push_back(output_device_json(d));
  return out;
}

}  // namespace vt::audio
