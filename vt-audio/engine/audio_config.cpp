/*
 * Turns the audio settings from JSON into an `AudioConfig` and back into text. Reading has two
 * entries, raw bytes and an already parsed value; both are checked against one schema and then
 * copied by `config_from`, which relies on that check and does not repeat it. Bounds are a
 * separate step, `sanitize_audio_config`, which `load_audio_config` runs on whatever it ends up
 * with. A key that is added or renamed has to change in the schema, in `config_from` and in
 * `audio_config_text` together, or a written file will not read back.
 */
#include "vt-audio/engine/audio_config.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <nlohmann/json.hpp>

#include "os/files.h"
#include "os/strict_json.h"
#include "vt-audio/engine/audio_config_json.h"

namespace vt::audio {

namespace {

using nlohmann::json;
namespace js = vt::os::json_schema;

// Indexed by the value of `AudioPreset`, both when reading and when writing, so the order must
// match the enum: "lowLatency" is entry 2, as `low_latency` is 2.
constexpr std::array<std::string_view, 4> kPresetTexts = {"safe", "balanced", "lowLatency", "custom"};

// The shape both readers enforce, built on the first call and shared from then on.
const js::Type& settings_type() {
  static const js::Type type = [] {
    js::Type route = js::record("Route", {
                                             js::required("device", js::string()),
                                             js::required("channels", js::array_of(js::u16(), 2)),
                                             js::optional("name", js::string()),
                                         });
    js::Type custom = js::record("Custom", {
                                               js::required("exclusive", js::boolean()),
                                               js::required("bufferFrames", js::u32()),
                                               js::optional("sampleRate", js::u32()),
                                           });
    return js::record("AudioConfig",
                      {
                          js::required("enabled", js::boolean()),
                          js::required("master", route),
                          js::optional("cue", route),
                          js::required("preset", js::one_of({kPresetTexts.begin(), kPresetTexts.end()})),
                          js::required("custom", custom),
                          js::field("nativeDecks", js::boolean(), false),
                      });
  }();
  return type;
}

// Takes both channels by index without a check, because the schema demands an array of two. A null
// name leaves `name` unset.
Route route_from(const json& v) {
  Route r;
  r.device = v["device"].get<std::string>();
  r.channels = {v["channels"][0].get<uint16_t>(), v["channels"][1].get<uint16_t>()};
  if (!v["name"].is_null()) r.name = v["name"].get<std::string>();
  return r;
}

// The normalised value of a successful strict read holds every field.
AudioConfig config_from(const json& v) {
  AudioConfig c;
  c.enabled = v["enabled"].get<bool>();
  c.master = route_from(v["master"]);
  if (!v["cue"].is_null()) c.cue = route_from(v["cue"]);
  const std::string preset = v["preset"].get<std::string>();
  // The position found is the enum value: "custom" matches at 3. The schema accepts only texts of
  // this same table, so a checked value finds its entry.
  for (size_t i = 0; i < kPresetTexts.size(); ++i)
    if (preset == kPresetTexts[i]) c.preset = static_cast<AudioPreset>(i);
  const json& custom = v["custom"];
  c.custom.exclusive = custom["exclusive"].get<bool>();
  c.custom.buffer_frames = custom["bufferFrames"].get<uint32_t>();
  if (!custom["sampleRate"].is_null()) c.custom.sample_rate = custom["sampleRate"].get<uint32_t>();
  c.native_decks = v["nativeDecks"].get<bool>();
  return c;
}

// Empty, or nothing but Unicode white space.
bool blank(const std::string& text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = 0, n = static_cast<int32_t>(text.size());
  while (i < n) {
    UChar32 c;
    // U8_NEXT moves `i` past one character and gives a negative `c` for malformed UTF-8, so broken
    // text counts as not blank and is kept.
    U8_NEXT(s, i, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

// Channels {0, 500} become {0, 127}. A device text with any visible character is kept as it is,
// surrounding spaces included.
void sanitize_route(Route& r) {
  if (blank(r.device)) r.device = "default";
  for (uint16_t& ch : r.channels) ch = std::min<uint16_t>(ch, 127);
}

// The JSON string with its quotes. Non-ASCII text is written unescaped, and invalid UTF-8 is
// replaced; the library's default would throw on it.
std::string quoted(const std::string& text) {
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Starts on the caller's line and ends without a newline, so the caller can add the comma. An
// unset name leaves its line out, and then the channel list must close without a comma.
void write_route(std::string& out, const Route& r) {
  out += "{\n";
  out += "    \"device\": " + quoted(r.device) + ",\n";
  out += "    \"channels\": [\n";
  out += "      " + std::to_string(r.channels[0]) + ",\n";
  out += "      " + std::to_string(r.channels[1]) + "\n";
  out += r.name ? "    ],\n    \"name\": " + quoted(*r.name) + "\n" : "    ]\n";
  out += "  }";
}

}  // namespace

// The mask keeps the index within the four texts whatever value the enum holds.
std::string_view preset_text(AudioPreset preset) { return kPresetTexts[static_cast<size_t>(preset) & 3]; }

Result<AudioConfig> parse_audio_config(std::string_view bytes) {
  // Any key given twice rejects the file, as it refuses a settings body.
  auto v = os::read_strict(bytes, settings_type(), os::RepeatedKeys::refused);
  if (!v) return v.error();
  return config_from(*v);
}

// A parsed object no longer shows repeated keys, so there is no rule for them to pass here.
Result<AudioConfig> audio_config_from_json(const nlohmann::json& value) {
  auto v = os::read_strict_value(value, settings_type());
  if (!v) return v.error();
  return config_from(*v);
}

// A buffer of 16 frames becomes 32 and one of 20000 becomes 8192. An unsupported rate is unset,
// not moved to the nearest one. Running this twice gives the same record as running it once.
AudioConfig sanitize_audio_config(AudioConfig c) {
  c.custom.buffer_frames = std::clamp<uint32_t>(c.custom.buffer_frames, 32, 8192);
  if (c.custom.sample_rate) {
    const uint32_t r = *c.custom.sample_rate;
    if (r != 44100 && r != 48000 && r != 88200 && r != 96000) c.custom.sample_rate.reset();
  }
  sanitize_route(c.master);
  if (c.cue) sanitize_route(*c.cue);
  return c;
}

AudioConfig load_audio_config(const std::filesystem::path& path) {
  // Starts as the defaults and is replaced only by a complete parsed record, so a refused file
  // never leaves a mix of both.
  AudioConfig config;
  if (auto bytes = os::read_state_file(path)) {
    if (auto parsed = parse_audio_config(*bytes)) config = std::move(*parsed);
  }
  return sanitize_audio_config(std::move(config));
}

// Key order and indentation are fixed here line by line. An unset cue or sample rate is written as
// null, while a route's unset name is left out.
std::string audio_config_text(const AudioConfig& c) {
  auto flag = [](bool b) { return b ? std::string("true") : std::string("false"); };
  std::string out = "{\n";
  out += "  \"enabled\": " + flag(c.enabled) + ",\n";
  out += "  \"master\": ";
  write_route(out, c.master);
  out += ",\n  \"cue\": ";
  if (c.cue) {
    write_route(out, *c.cue);
  } else {
    out += "null";
  }
  out += ",\n  \"preset\": \"" + std::string(preset_text(c.preset)) + "\",\n";
  out += "  \"custom\": {\n";
  out += "    \"exclusive\": " + flag(c.custom.exclusive) + ",\n";
  out += "    \"bufferFrames\": " + std::to_string(c.custom.buffer_frames) + ",\n";
  out += "    \"sampleRate\": " + (c.custom.sample_rate ? std::to_string(*c.custom.sample_rate) : "null") + "\n";
  out += "  },\n";
  out += "  \"nativeDecks\": " + flag(c.native_decks) + "\n";
  out += "}";
  return out;
}

Status write_audio_json(const std::filesystem::path& path, const AudioConfig& config) {
  return os::write_file_atomic(path, audio_config_text(config));
}

}  // namespace vt::audio
