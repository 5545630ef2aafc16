// Turning the audio settings in force into open outputs. Every opening of the
// outputs (engine start, recoveries, resume, a settings change) goes through
// `apply_output_config`, which always starts from nothing: every output is
// stopped and the main mixer parked before the master (and, when it can, a
// separate headphone output) opens again.
#pragma once

#include <optional>
#include <string>

#include "vt-audio/engine/engine.h"

namespace vt::audio {

// Both expect the engine state lock to be held by the caller for the whole
// call; devices open and threads are joined under it.

// Stops every output, parks the main mixer again (with every command still
// waiting in its ring applied) and releases what the audio threads retired.
void stop_output_streams(EngineState& state);

// Stops the outputs and opens them anew from `config`; the outcome is left
// in `state`, `message`, `warning` and `streams`. A preview whose player
// went with the old outputs stays dropped: the caller restarts it after
// releasing the lock.
void apply_output_config(EngineState& state);

// Whether the main stream plays the headphone bus on a channel pair of its own.
bool cue_separate(const EngineState& state);

}  // namespace vt::audio
