// The audio settings: which outputs play the master and the headphones, on
// which device channels, the latency preset, and whether the decks run
// natively. They live in "audio.json" in the data folder, read once when the
// engine is made and written only when the page's new settings are applied.
// Every record is sanitised before use; what the preset means in buffer sizes
// is decided where outputs open, not here.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "os/result.h"

namespace vt::audio {

enum class AudioPreset : uint8_t { safe = 0, balanced = 1, low_latency = 2, custom = 3 };

std::string_view preset_text(AudioPreset preset);

struct Route {
  std::string device = "default";  // "default", an endpoint id or "asio:..."
  std::array<uint16_t, 2> channels{0, 1};  // left, right
  std::optional<std::string> name;         // display name when last applied

  bool operator==(const Route&) const = default;
};

struct Custom {
  bool exclusive = false;
  uint32_t buffer_frames = 480;
  std::optional<uint32_t> sample_rate;

  bool operator==(const Custom&) const = default;
};

struct AudioConfig {
  bool enabled = true;
  Route master;
  std::optional<Route> cue;
  AudioPreset preset = AudioPreset::balanced;
  Custom custom;
  bool native_decks = false;

  bool operator==(const AudioConfig&) const = default;
};

// The record from bytes by the file's rules; the error names the problem and
// the key ("missing field `preset`", "duplicate field `enabled`", "unknown
// variant `x`, expected one of ..."). Not sanitised.
Result<AudioConfig> parse_audio_config(std::string_view bytes);

// Bounds the buffer size, drops unsupported rates, fills empty devices with
// "default" and caps channel indices at 127. Nothing else changes.
AudioConfig sanitize_audio_config(AudioConfig config);

// The sanitised file contents, or the sanitised defaults when the file is
// missing, unreadable or refused. Never reports, never rewrites the file.
AudioConfig load_audio_config(const std::filesystem::path& path);

// The exact written form of the file.
std::string audio_config_text(const AudioConfig& config);

// Writes the file whole (temporary file and rename, so a crash or full disk
// leaves the old file or the new one). Callers that apply and then save must
// hold the engine's save lock across both, so the last save applied is the
// last written.
Status write_audio_json(const std::filesystem::path& path, const AudioConfig& config);

}  // namespace vt::audio
