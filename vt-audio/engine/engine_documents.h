// JSON documents of the engine: the output list the devices and settings
// routes answer and the supervisor's "devices" event carries, a latency
// measurement's report, and the snapshot of the four native decks that the
// status and the diagnostics show. Objects are built as values, so their keys
// come out in ascending byte order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The full JSON type: a deck's diagnostics row carries the stems report as a value.
#include <nlohmann/json.hpp>

#include "vt-audio/engine/engine.h"
#include "vt-audio/measure/latency_report.h"
#include "vt-audio/outputs/output_device.h"

namespace vt::audio {

struct DeckDiagnosticsRow {
  uint64_t deck = 0;
  bool loaded = false;
  std::optional<std::string> key;
  uint32_t gen = 0;
  uint32_t sample_rate = 0;
  double decoded_sec = 0.0;
  bool decoding = false;
  double memory_mb = 0.0;
  double position_sec = 0.0;
  bool playing = false;
  double rate = 0.0;
  bool key_lock_active = false;
  uint64_t underflows = 0;
  std::array<double, 5> scratch{};
  std::optional<std::string> fx;
  float fx_wet = 0.0f;
  bool auto_fader = false;
  bool auto_fader_cutting = false;
  std::optional<nlohmann::json> stems;
  float stem_blend = 0.0f;
  float stem_probe_max = 0.0f;
  uint64_t stem_probe_frames = 0;
};

struct DeckDiagnostics {
  bool enabled = false;
  bool cue_separate = false;
  std::array<DeckDiagnosticsRow, 4> decks;
  double render_avg_us = 0.0;
  uint64_t render_max_us = 0;
  uint64_t render_us_total = 0;
  uint64_t blocks = 1;
  std::array<float, 2> master_meters{};
  int64_t audible_at_us = 0;
  int64_t now_us = 0;
  uint64_t clock_step_us_total = 0;
  uint64_t clock_steps = 0;
  uint64_t clock_step_us_peak = 0;
};

// The caller holds the engine state lock. Reads the deck reports with the
// sequence check (zeros when a writer kept them busy) and the decks'
// telemetry directly.
DeckDiagnostics deck_diagnostics_snapshot(const EngineState& state, int64_t (*now)() = now_us);
nlohmann::json deck_diagnostics_json(const DeckDiagnostics& diagnostics);

// Effect names by effect kind (0 "filter" .. 8 "distortion").
inline constexpr std::array<std::string_view, 9> kEffectNames{"filter",  "delay",  "echo",   "pingpong",  "flanger",
                                                               "phaser", "chorus", "reverb", "distortion"};

// The effect name of a deck's telemetry byte (1 "filter" .. 9 "distortion");
// nothing for 0 or an unknown byte.
std::optional<std::string> fx_name_from_telemetry(uint8_t code);

// A measurement's report, or null when there is none.
nlohmann::json latency_report_json(const std::optional<LatencyReport>& report);
// A 32-bit figure widened to 64 bits, or null when not finite.
nlohmann::json f32_number(float value);

// {"bits", "channels", "rate", "sample", "validBits"}; "sample" is "i16",
// "i24", "i32" or "f32".
nlohmann::json wave_format_json(const WaveFormat& format);

nlohmann::json output_device_json(const OutputDevice& device);
nlohmann::json output_devices_json(const std::vector<OutputDevice>& devices);

}  // namespace vt::audio
