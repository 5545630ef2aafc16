// The page's audio settings card: applying new settings and listing the
// outputs. Both run as blocking tasks with their own copy of the engine
// handle, since opening devices and listing them can take long.
#pragma once

#include <vector>

#include "vt-audio/audio_config.h"
#include "vt-audio/engine.h"
#include "vt-audio/engine_status.h"
#include "vt-audio/output_device.h"

namespace vt::audio {

// Fills a route's display name from the stored device list ("default" stands
// for the default output last seen; unknown when none was). A device that is
// not listed keeps the name it came with. The caller holds the state lock.
void resolve_route_device_name(const EngineState& state, Route& route);

// Sanitises the settings, names their routes, puts them in force, reopens the
// outputs, relists the outputs when a route names an ASIO driver (posting a
// "devices" event), writes "audio.json" (a failed write is ignored), posts a
// "status" event and returns that status. Settings changes and ASIO probes
// run one at a time, so the file always holds the settings applied last and
// no two ASIO drivers are started at once.
EngineStatus apply_audio_config_task(AudioEngine engine, AudioConfig config);

// The stored list, or (with `refresh`) the outputs listed afresh, which then
// replace the stored list. Posts no event.
std::vector<OutputDevice> device_list_task(AudioEngine engine, bool refresh);

}  // namespace vt::audio
