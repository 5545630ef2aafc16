#include "app/protocol/audio/audio_settings_body.h"

#include "os/strict_json.h"
#include "vt-audio/engine/audio_config_json.h"

namespace vt::app {
namespace {

namespace js = os::json_schema;

// Differs from the settings file's record only where the page's array forms
// need it: a route's trailing `name` may be left off.
const js::Type& body_type() {
  static const js::Type type = [] {
    js::Type route = js::record("Route", {
                                             js::required("device", js::string()),
                                             js::required("channels", js::array_of(js::u16(), 2)),
                                             js::field("name", js::nullable(js::string()), nullptr),
                                         });
    js::Type custom = js::record("Custom", {
                                               js::required("exclusive", js::boolean()),
                                               js::required("bufferFrames", js::u32()),
                                               js::optional("sampleRate", js::u32()),
                                           });
    return js::record("AudioConfig", {
                                         js::required("enabled", js::boolean()),
                                         js::required("master", route),
                                         js::optional("cue", route),
                                         js::required("preset", js::one_of({"safe", "balanced", "lowLatency", "custom"})),
                                         js::required("custom", custom),
                                         js::field("nativeDecks", js::boolean(), false),
                                     });
  }();
  return type;
}

}  // namespace

Result<audio::AudioConfig> audio_config_from_body(std::string_view bytes) {
  // A key given twice is refused before anything else; bytes that are not
  // JSON at all read as null, as the page has always been told.
  auto once = os::parse_json(bytes, os::RepeatedKeys::refused);
  if (!once && os::parse_json(bytes)) return once.error();
  auto read = os::read_strict_value(once ? *once : nlohmann::json(nullptr), body_type());
  if (!read) return read.error();
  // The normalised value is a complete object in the settings' own form.
  return audio::audio_config_from_json(*read);
}

}  // namespace vt::app
