// The audio settings read from a body already parsed as JSON (the settings
// route), by the rules of the file (audio_config.h), which the output
// threads' headers include and so pull in no JSON.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "os/result.h"
#include "vt-audio/engine/audio_config.h"

namespace vt::audio {

Result<AudioConfig> audio_config_from_json(const nlohmann::json& value);

}  // namespace vt::audio
