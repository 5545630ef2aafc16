// The outputs the user can choose and what each can do: the active render
// endpoints with their mix format, periods and exclusive rates, then the
// installed ASIO drivers with what their last look found. Listing is slow
// (several audio clients per endpoint) and never runs on the audio thread;
// the ids snapshot is cheap enough for every supervisor round.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "os/audio.h"
#include "vt-audio/outputs/asio/asio_list.h"

namespace vt::audio {

enum class SampleKind : uint8_t { float32 = 0, int16 = 1, int24_packed = 2, int32 = 3, unsupported = 255 };

struct WaveFormat {
  uint32_t rate = 0;
  uint16_t channels = 0;
  uint16_t bits = 0;
  uint16_t valid_bits = 0;
  SampleKind kind = SampleKind::unsupported;

  bool operator==(const WaveFormat&) const = default;
};

struct DeviceFormat {
  int64_t min_device_period_hns = 0;
  uint32_t mix_rate = 0;
  uint16_t mix_channels = 0;
  uint32_t default_period_frames = 0;
  uint32_t min_period_frames = 0;
  uint32_t fundamental_period_frames = 0;
  uint32_t max_period_frames = 0;
  WaveFormat mix_format;
};

struct DeviceCaps {
  uint32_t mix_rate = 0;
  uint16_t mix_channels = 0;
  uint32_t default_period_frames = 0;
  uint32_t min_period_frames = 0;
  uint32_t fundamental_period_frames = 0;
  uint32_t max_period_frames = 0;
  int64_t min_exclusive_period_hns = 0;
};

struct OutputDevice {
  std::string id;
  std::string name;
  bool is_default = false;
  std::optional<WaveFormat> mix_format;
  std::optional<std::string> mix_format_label;
  std::optional<DeviceCaps> caps;
  std::vector<uint32_t> exclusive_rates;
  std::optional<std::string> error;
  std::string kind = "wasapi";  // or "asio"
  std::vector<std::string> channel_names;
  std::optional<AsioDriverDetails> asio;
};

struct OutputIdsSnapshot {
  std::vector<std::string> ids;
  std::optional<std::string> default_id;

  bool operator==(const OutputIdsSnapshot&) const = default;
};

// A failed device call as a code and the user's text for it.
struct DeviceError {
  uint32_t code = os::kAudioFail;
  std::string text;
};

// The text for a failed device call: its description, else the system's
// message for its code, trailing white space removed (may be empty).
std::string device_error_message(const os::AudioError& error);
// The same, never empty: "HRESULT(0x........)" when there is no message.
std::string error_text(const os::AudioError& error);
// A failure's text, never empty: its code as above when it has no text.
std::string device_error_text(const DeviceError& error);

// How a mix format stores its samples.
WaveFormat classify_wave_format(const os::WaveFormatEx& format);
// The device form of one of the probe candidates (always extensible).
os::WaveFormatEx extensible_format(uint32_t rate, uint16_t channels, uint16_t bits, uint16_t valid_bits,
                                   bool is_float);

// Each sets up the calling thread's device apartment first and undoes it
// only when that set-up succeeded.
std::vector<OutputDevice> list_output_devices();
OutputIdsSnapshot output_ids_snapshot();
// For a thread already set up.
std::vector<OutputDevice> collect_output_devices();
OutputIdsSnapshot collect_output_ids();

struct DeviceFormatResult {
  std::optional<DeviceFormat> format;
  DeviceError error;
};
DeviceFormatResult read_device_format(os::AudioEndpoint& endpoint);
std::vector<WaveFormat> probe_exclusive_formats(os::AudioEndpoint& endpoint, uint32_t rate, uint16_t channels);
std::string mix_format_label(const WaveFormat& format);

}  // namespace vt::audio
