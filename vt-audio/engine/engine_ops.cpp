/*
 * Carries out requests from other threads on the running engine: test tones, preview gain and
 * stop, the ASIO panel, device lists and status copies, along with small parsers for deck command
 * values. An operation takes the state lock, changes the engine's records and, where sound is
 * affected, queues a mixer command for the output concerned. Device listing runs on a separate
 * joined thread.
 */
#include "vt-audio/engine/engine_ops.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "os/json_values.h"
#include "os/thread.h"
#include "vt-audio/preview/preview_player.h"

namespace vt::audio {
namespace {

constexpr const char* kNotRunning = "Native audio isn't running.";
constexpr const char* kNothingPreviewing = "Nothing is previewing.";

// fmin/fmax pass over NaN, so a gain that is not a number becomes 0.
float clamp_gain(float v) { return std::fmin(std::fmax(v, 0.0f), 2.0f); }

// Null when no output carries the bus. The pointer belongs to the stream list, so use it only
// while the state lock is held.
OutputStream* first_stream_carrying(EngineState& st, bool headphones) {
  for (auto& s : st.streams)
    if (headphones ? s->carries_cue : s->carries_master) return s.get();
  return nullptr;
}

// A full ring drops the command; these operations keep their state change anyway.
void push_to(OutputStream* stream, MixerCommand command) {
  if (stream && stream->mixer_handle) (void)push_mixer_command(*stream->mixer_handle, std::move(command));
}

Error not_running(const EngineState& st) { return make_error(st.message ? *st.message : kNotRunning); }

// The join is what makes it sound for the job to write into a local by reference. With no thread
// there is no result to return, so the process ends instead of passing off an empty list as real.
template <class T>
T on_helper_thread(T (*job)()) {
  T out{};
  const Status started = os::run_joined({}, [&] { out = job(); });
  if (!started) {
    std::fprintf(stderr, "audio helper thread: %s\n", started.error_text().c_str());
    std::abort();
  }
  return out;
}

}  // namespace

Result<uint64_t> start_test_tone(const AudioEngine& engine, ToneBus bus, ToneSide side, double frequency_hz,
                                 double seconds, float level_db) {
  auto st = engine.lock();
  const bool headphones = bus == ToneBus::headphones;
  OutputStream* stream = first_stream_carrying(*st, headphones);
  if (!stream) return not_running(*st);
  const uint64_t id = st->next_source_id++;
  push_to(stream, MixerCommand::add_source(make_test_tone(frequency_hz, seconds, level_db, side), id, 1.0f, headphones));
  // The id is recorded even if a full ring dropped the command, so stop_test_tones covers it
  // either way.
  st->tone_ids.push_back(id);
  return id;
}

void stop_test_tones(const AudioEngine& engine) {
  auto st = engine.lock();
  // A moved-from vector has no promised content, so the clear makes sure that no id is sent twice.
  std::vector<uint64_t> ids = std::move(st->tone_ids);
  st->tone_ids.clear();
  // Only ids are recorded, not the output each tone went to, so the removal goes to every stream.
  for (auto& stream : st->streams)
    for (uint64_t id : ids) push_to(stream.get(), MixerCommand::remove_source(id));
}

Result<PreviewStatus> set_preview_gain(const AudioEngine& engine, float gain) {
  auto st = engine.lock();
  if (!st->preview) return make_error(kNothingPreviewing);
  const float g = clamp_gain(gain);
  push_to(cue_output(*st), MixerCommand::source_gain(st->preview->source_id, g));
  // The clamped value is kept, not the requested one: 3.5 is stored and sent as 2.0.
  st->preview->gain = g;
  return *preview_status_snapshot(*st);
}

void stop_preview(const AudioEngine& engine) {
  auto st = engine.lock();
  // Moving out of an optional leaves it engaged, so without the reset the engine would still seem
  // to have a preview.
  std::optional<PreviewRecord> rec = std::move(st->preview);
  st->preview.reset();
  if (!rec) return;
  if (rec->player) {
    // The flag must be set before the reference is dropped, as the player cannot be reached from
    // here afterwards.
    rec->player->stop.store(true);
    rec->player.reset();
  }
  push_to(cue_output(*st), MixerCommand::remove_source(rec->source_id));
}

Status open_asio_control_panel(const AudioEngine& engine) {
  auto st = engine.lock();
  for (auto& stream : st->streams) {
    if (!stream->asio_shared) continue;
    // Only the first stream with ASIO state is asked, and only through a flag.
    stream->asio_shared->panel_requested.store(true);
    return {};
  }
  return make_error("No ASIO driver is playing. Choose an ASIO driver as the master output first.");
}

std::vector<OutputDevice> enumerate_outputs_on_helper() { return on_helper_thread(&list_output_devices); }

OutputIdsSnapshot output_ids_on_helper() { return on_helper_thread(&output_ids_snapshot); }

std::vector<OutputDevice> refresh_output_devices(const AudioEngine& engine, bool relist) {
  if (!relist) {
    auto st = engine.lock();
    return clone_output_devices(st->devices);
  }
  // When two relists overlap, the one that locks last decides the kept list; each caller still
  // gets its own.
  std::vector<OutputDevice> fresh = enumerate_outputs_on_helper();
  auto st = engine.lock();
  st->devices = clone_output_devices(fresh);
  return fresh;
}

EngineStatus stream_status_locked(const AudioEngine& engine) {
  auto st = engine.lock();
  return build_stream_status(*st);
}

DeckDiagnostics deck_diagnostics_locked(const AudioEngine& engine) {
  auto st = engine.lock();
  return deck_diagnostics_snapshot(*st);
}

nlohmann::json sample_cache_json(const AudioEngine& engine) {
  auto st = engine.lock();
  nlohmann::json samples = nlohmann::json::array();
  uint64_t bytes = 0;
  for (const auto& [key, entry] : st->samples) {
    bytes += entry.bytes;
    nlohmann::json e;
    e["key"] = key;
    // Rounds to milliseconds: 1.23456 becomes 1235 / 1000 = 1.235.
    e["seconds"] = os::finite_or_null(std::round(entry.seconds * 1000.0) / 1000.0);
    samples.push_back(std::move(e));
  }
  nlohmann::json out;
  out["bytes"] = bytes;
  out["samples"] = std::move(samples);
  return out;
}

std::optional<SampleEntry> sample_map_take(SampleMap& samples, std::string_view key) {
  auto it = samples.find(key);
  if (it == samples.end()) return std::nullopt;
  // Copied first, because erasing invalidates the iterator.
  SampleEntry out = it->second;
  samples.erase(it);
  return out;
}

// Gives the plain index, one below the telemetry byte: "echo" is 2 here and 3 there.
uint8_t fx_kind_from_name(std::string_view name) {
  for (size_t i = 0; i < kEffectNames.size(); ++i)
    if (kEffectNames[i] == name) return uint8_t(i);
  return 255;
}

std::optional<std::array<float, 4>> parse_gain_quad(const nlohmann::json& value) {
  if (!value.is_array() || value.size() < 4) return std::nullopt;
  std::array<float, 4> out{};
  for (size_t i = 0; i < 4; ++i) {
    const nlohmann::json& v = value[i];
    double g = 1.0;
    // Infinity fails this test and so becomes 1.0, not the upper limit. For example [2, -1, "x",
    // 0.5] gives 1.5, 0, 1 and 0.5.
    if (v.is_number() && std::isfinite(v.get<double>())) g = v.get<double>();
    out[i] = float(std::clamp(g, 0.0, 1.5));
  }
  return out;
}

// The type is tested before the value is read, so a missing key, a string or a non-object gives
// nothing instead of throwing.
std::optional<double> finite_number_field(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace vt::audio
