// The engine's picture for the page: whether it runs, on which outputs, with
// which settings and how healthy each output is. `build_stream_status` takes a
// plain copy under the engine state lock; `engine_status_json` writes it. The
// same object answers the status routes and rides in the "status" event.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The full JSON type: an output's status carries its ASIO channel levels as a value.
#include <nlohmann/json.hpp>

#include "vt-audio/engine/engine.h"
#include "vt-audio/engine/engine_documents.h"
#include "vt-audio/preview/preview_status.h"

namespace vt::audio {

struct StreamStats {
  std::vector<std::string> roles;
  std::string backend;
  std::string device_id;
  std::string device_name;
  StreamPlan plan;
  WaveFormat format;
  uint32_t device_buffer_frames = 0;
  double reported_latency_ms = 0.0;
  std::optional<DeviceChannels> master;
  std::optional<DeviceChannels> cue;
  std::string driver;
  std::string format_label;
  double period_ms = 0.0, buffer_ms = 0.0, estimated_latency_ms = 0.0;
  uint64_t callbacks = 0, dropouts = 0, buffer_empty = 0, late_wakeups = 0, max_render_us = 0;
  double dropout_ms = 0.0, device_delay_ms = 0.0, avg_render_us = 0.0, load_pct = 0.0, thread_cpu_pct = 0.0,
         uptime_s = 0.0;
  std::optional<nlohmann::json> asio;
};

struct EngineStatus {
  uint8_t state = 0;
  std::optional<std::string> message;
  std::optional<std::string> warning;
  std::string driver;
  AudioConfig config;
  std::vector<StreamStats> outputs;
  std::optional<PreviewStatus> preview;
  std::array<float, 2> meters{};
  std::array<uint64_t, 4> counters{};  // opens, deviceLosses, recoveries, defaultChanges
  std::optional<LatencyReport> latency;
  std::optional<LatencyReport> web_latency;
  DeckDiagnostics decks;
};

std::string_view run_state_text(uint8_t state);

// The figures of one open output; reads its counters without a lock and
// takes (clears) its ASIO channel peaks.
StreamStats build_output_stats(const OutputStream& stream, int64_t (*now)() = now_us);

// The caller holds the engine state lock.
EngineStatus build_stream_status(EngineState& state);

nlohmann::json engine_status_json(const EngineStatus& status);

// The settings as the status and the settings route write them; a route
// without a name writes "name": null.
nlohmann::json audio_config_json(const AudioConfig& config);

}  // namespace vt::audio
