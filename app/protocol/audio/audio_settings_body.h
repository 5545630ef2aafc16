// The settings route's reader: the page sends back the "config" object of
// the last engine status with its changes, and this turns it into the audio
// settings or refuses it with the JSON reader's sentence ("missing field
// `custom`", "invalid type: null, expected struct AudioConfig"). A key given
// twice, at any depth, is refused first ("duplicate field `enabled`"), as the
// settings file refuses it. Otherwise keys are examined in ascending byte
// order, nested records whole before the next key, and missing keys are
// reported only after that; the first fault ends the reading. Records may also come as arrays of their
// values in field order, and the preset as {"<preset>": null}.
#pragma once

#include <string_view>

#include "os/result.h"
#include "vt-audio/engine/audio_config.h"

namespace vt::app {

// Not sanitised: applying the settings does that.
Result<audio::AudioConfig> audio_config_from_body(std::string_view bytes);

}  // namespace vt::app
