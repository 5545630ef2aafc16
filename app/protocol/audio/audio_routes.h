// The "/__desktop/audio/" routes: the settings card (status, outputs,
// settings, ASIO probe and control panel, test tones, output check, latency
// and the page's own loopback capture), the library preview player, the
// sampler and the audio diagnostics. `handle_audio_api` (route_families.h)
// is the entry; this header holds the pieces its files share.
//
// Every request's body is parsed once as JSON (empty or broken: null) and
// read leniently: a missing key, or one of another kind, takes the route's
// default. Only the settings route refuses a body.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/protocol/answers.h"
#include "app/app_handle.h"
#include "app/protocol/request.h"
#include "vt-audio/engine/engine.h"
#include "vt-audio/measure/loopback_capture.h"

namespace vt::app {

// ---- Body readers -----------------------------------------------------------

// The key's value, or null when it is absent or the body is not an object.
const nlohmann::json& audio_body_key(const nlohmann::json& body, const char* key);

double body_number(const nlohmann::json& body, const char* key, double fallback);
// A non-negative JSON integer; floats, negatives and strings are not counts.
uint64_t body_count(const nlohmann::json& body, const char* key, uint64_t fallback);
std::optional<std::string> body_text(const nlohmann::json& body, const char* key);
bool body_flag(const nlohmann::json& body, const char* key, bool fallback);

// 1 (cue) for exactly "cue", else 0 (master).
uint8_t bus_from_json(const nlohmann::json& value);
// 1 for exactly "left", 2 for "right", else 0 (both channels).
uint8_t side_from_json(const nlohmann::json& value);

// Only a body with a `threshold` key (of any kind) carries capture settings:
// threshold any number (else 0.01) clamped to [0.00001, 0.9]; quietUs a
// non-negative integer within [100, 1000000] (else 60000); toneHz any number.
std::optional<audio::CaptureSettings> capture_settings_from_body(const nlohmann::json& body);

// The array's integer elements in order (non-negative ones up to 2^63-1, and
// negative ones); floats and non-numbers are skipped; not an array: none.
std::optional<std::vector<int64_t>> request_times_from_json(const nlohmann::json& value);

// ---- Running a route's blocking task -----------------------------------------

// The request already runs on the blocking pool, so the task runs right here:
// handing it to another pool thread and waiting would only risk a full pool
// waiting on itself. A task that throws ended abnormally: nothing.
template <class F>
auto run_route_task(F&& task) -> std::optional<decltype(task())> {
  try {
    return task();
  } catch (...) {
    return std::nullopt;
  }
}

// ---- Records ------------------------------------------------------------------

// {cpuMs, pid, privateMb, workingSetMb} of the running process.
nlohmann::json process_usage_json();

// ---- Sampler file cache ("cache/samples" in the data folder) -------------------

// The file of a sample-library id: its SHA-256 as 64 lower-case hex digits.
std::filesystem::path sample_cache_path(const std::filesystem::path& data_dir, std::string_view id);
ProtocolResponse sampler_cache_get(const std::filesystem::path& data_dir, const std::optional<std::string>& id);
ProtocolResponse sampler_cache_put(const std::filesystem::path& data_dir, const std::optional<std::string>& id,
                                   std::string_view body);

}  // namespace vt::app
