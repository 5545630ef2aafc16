// The page's audio settings card: applying new settings and listing the
// outputs. Both run as blocking tasks with their own copy of the engine
// handle, since opening devices and listing them can take long.
#pragma once

#include <vector>

#include "vt-audio/engine/audio_config.h"
#include "vt-audio/engine/engine.h"
#include "vt-audio/engine/engine_status.h"
#include "vt-audio/outputs/output_device.h"

namespace vt::audio {

// `set_audio_config` (sanitise, name the routes, put in force, reopen the
// outputs, save "audio.json", post the events) run one at a time with the
// ASIO driver probes, so no two ASIO drivers are started at once.
EngineStatus apply_audio_config_task(AudioEngine engine, AudioConfig config);

// The stored list, or (with `refresh`) the outputs listed afresh, which then
// replace the stored list. Posts no event.
std::vector<OutputDevice> device_list_task(AudioEngine engine, bool refresh);

}  // namespace vt::audio
