// Applying the page's new audio settings: made safe, each route given its
// device's display name, put in force, the outputs reopened with them, then
// saved to "audio.json" and reported as a "status" event (after a "devices"
// event when an ASIO driver is involved, whose details the opening may have
// changed). The only writer of "audio.json".
#pragma once

#include "vt-audio/engine/audio_config.h"
#include "vt-audio/engine/engine.h"
#include "vt-audio/engine/engine_status.h"

namespace vt::audio {

// On a worker thread, never the audio thread; blocks while the outputs
// reopen. The outcome of reopening is in the returned status and never stops
// the save; a file that cannot be written is not reported. Two saves at once
// run one after the other, so the file holds the settings applied last.
EngineStatus set_audio_config(const AudioEngine& engine, AudioConfig config);

// Engine state lock held: the route's name from the device list the engine
// last saw ("default" is the default output's id); unchanged when the device
// is not listed or no default is known.
void resolve_route_device_name(const EngineState& state, Route& route);

}  // namespace vt::audio
