// What the audio routes, the deck message handler, the diagnostics and the
// engine's own start and settings code do to the running engine. Each call
// runs on its caller's thread, holds the engine state lock only for its own
// steps and reaches the audio thread only by pushing mixer commands; none
// waits for the audio thread. Results are copies owned by the caller.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "os/result.h"
#include "vt-audio/engine/engine.h"
#include "vt-audio/engine/engine_documents.h"
#include "vt-audio/engine/engine_status.h"
#include "vt-audio/outputs/output_device.h"
#include "vt-audio/preview/preview_status.h"
#include "vt-audio/preview/preview_tasks.h"
#include "vt-audio/engine/sample_map.h"
#include "vt-audio/measure/tone_source.h"

namespace vt::audio {

enum class ToneBus : uint8_t { master = 0, headphones = 1 };

// Starts a test tone on the first output that carries `bus`: frequency
// clamped to [20, 20000] Hz, length to [0.05, 3600] s, level to [-60, -6] dB
// (a value that is not a number takes the lower bound). Returns its source
// id; with no such output fails with the engine's message, else
// "Native audio isn't running.".
Result<uint64_t> start_test_tone(const AudioEngine& engine, ToneBus bus, ToneSide side, double frequency_hz,
                                 double seconds, float level_db);

// Removes every tone started since the last call from every output; the
// preview and measurement clicks keep playing.
void stop_test_tones(const AudioEngine& engine);

// Clamps the gain to [0, 2], sends it to the preview's source and keeps it
// for a restarted preview. Fails with "Nothing is previewing.".
Result<PreviewStatus> set_preview_gain(const AudioEngine& engine, float gain);

// `set_preview_paused` lives with the other preview tasks: a resume may
// have to open the file again.

// Stops the preview player and forgets the preview; nothing without one.
void stop_preview(const AudioEngine& engine);

// Asks the playing ASIO driver to show its control panel (its host thread
// opens it); returns before the panel appears. Fails with "No ASIO driver is
// playing. Choose an ASIO driver as the master output first.".
Status open_asio_control_panel(const AudioEngine& engine);

// Lists the outputs on a fresh thread, so the caller's thread never changes
// its device apartment. Takes no engine lock. A thread that cannot be
// started ends the process ("audio helper thread").
std::vector<OutputDevice> enumerate_outputs_on_helper();
// The same for the cheaper list of ids and the default output's id.
OutputIdsSnapshot output_ids_on_helper();

// With `relist`, lists the outputs first (before the lock) and keeps the new
// list; without it, the list from the last look.
std::vector<OutputDevice> refresh_output_devices(const AudioEngine& engine, bool relist);

// Deep copy of a device list.
inline std::vector<OutputDevice> clone_output_devices(const std::vector<OutputDevice>& devices) {
  return devices;
}

// The status and the deck diagnostics, each taken under the lock.
EngineStatus stream_status_locked(const AudioEngine& engine);
DeckDiagnostics deck_diagnostics_locked(const AudioEngine& engine);

// {"bytes": total, "samples": [{"key", "seconds"}]}: the sampler's cache,
// seconds to the millisecond (null when not finite), in the map's order.
nlohmann::json sample_cache_json(const AudioEngine& engine);

// The caller holds the engine state lock: removes and returns the entry of
// exactly this key.
std::optional<SampleEntry> sample_map_take(SampleMap& samples, std::string_view key);

// The effect byte of a name ("filter" 0 .. "distortion" 8); 255 (no effect)
// for anything else, case included.
uint8_t fx_kind_from_name(std::string_view name);

// A deck command's "gains": the first four of an array of at least four,
// each a finite number or 1.0, clamped to [0, 1.5]; nothing for any other
// value (the caller then uses 1.0 for all four).
std::optional<std::array<float, 4>> parse_gain_quad(const nlohmann::json& value);

// The key's value when `object` is an object and the value a finite number.
std::optional<double> finite_number_field(const nlohmann::json& object, std::string_view key);

}  // namespace vt::audio
