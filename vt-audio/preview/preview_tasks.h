// The work behind the preview play and seek routes and the sampler's PCM
// upload. Each runs as one task on the blocking pool with its own copy of the
// engine handle; answers are values the routes turn into JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "os/result.h"
#include "vt-audio/engine/engine.h"
#include "vt-audio/preview/preview_status.h"

namespace vt::audio {

// Replaces any preview with one of `path` (the page's song id as `key`) from
// max(start, 0) seconds at `gain` clamped to [0, 2]. The old preview stops at
// once. The file is opened without the engine state lock; a play or stop
// that comes in meanwhile wins and this one answers "The preview was
// replaced before it could start.". Errors (409 for the route): the
// engine's message or "Native audio is switched off in Settings → Audio."
// when the engine is not running, or the player's own texts; every failure
// leaves no preview.
Result<PreviewStatus> preview_play_task(const AudioEngine& engine, const std::string& path, const std::string& key,
                                        double start_seconds, float gain);

// Moves the preview to max(seconds, 0), keeping its gain and pause state.
// "Nothing is previewing." without a preview; a failed restart answers its
// text and leaves the preview where it was. With the engine not running only
// the stored position moves.
Result<PreviewStatus> preview_seek_task(const AudioEngine& engine, double seconds);

// Pauses or resumes the preview. Resuming a preview whose player finished
// restarts it from 0; one whose player is gone restarts where it stood; a
// restart needs the engine running and opens its file without the lock, so
// a play, seek or stop that comes in meanwhile wins (answered "The preview
// was replaced before it could start." or "Nothing is previewing."). Fails
// with "Nothing is previewing.", the engine's message or "Native audio
// isn't running.", or the player's text.
Result<PreviewStatus> set_preview_paused(const AudioEngine& engine, bool paused);

// Lock held: the outputs are open and the preview lost its player when the
// last ones stopped.
bool dropped_preview_waiting(EngineState& state);

// Restarts a dropped preview where it stood, with its gain and pause state,
// opening the file without the lock; a play, seek or stop that comes in
// meanwhile wins and nothing is started. A file that fails keeps the record
// for the next opening or the page's stop. Any thread, no lock held.
Status restart_dropped_preview(const AudioEngine& engine);

// The same on a "preview-restart" thread of its own, for callers that must
// not wait on a file (the supervisor, a settings change); does nothing when
// no dropped preview waits.
void restart_dropped_preview_on_helper(const AudioEngine& engine);

// The body of POST /sampler/pcm: little-endian 32-bit floats; a last group
// of fewer than four bytes is dropped.
std::vector<float> pcm_body_to_samples(std::string_view body);

// Gives `key` a sampler slot (its own, the lowest free one, or the least
// recently used key's) and sends the stereo sample made of `samples`
// (`channels` interleaved, 0 counting as 1) to the main mixer, evicting the
// least recently used other keys while the map holds more than 512 MiB.
// Answers {"ok": true, "key", "slot", "seconds"}, or {"ok": false, "error":
// "no sample"} for an empty key, a rate of 0 or no samples.
nlohmann::json sampler_load_task(const AudioEngine& engine, const std::string& key, const std::vector<float>& samples,
                                 uint32_t channels, uint32_t rate);

}  // namespace vt::audio
